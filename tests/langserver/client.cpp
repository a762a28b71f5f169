/*
 * Drives a server process over two pipes and gives tests blocking calls on top of them. Outgoing
 * messages are framed by send and written by raw; incoming bytes gather in buffer_, from which
 * next cuts one message at a time. Both request and diagnostics loop over next and put what they
 * were not waiting for into notifications, where diagnostics looks first. A session opens with
 * initialize and finishes with wait or the destructor. The free functions at the end build
 * positions and apply edits to a text.
 */
#include "tests/langserver/client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "tests/support/process.h"

namespace lsclient {

Client::Client() {
    int toserver[2], fromserver[2];
    if (pipe(toserver) != 0 || pipe(fromserver) != 0) throw std::runtime_error("pipe");
    const std::string program = testsupport::bindir() + "/quarnls";
    pid_ = fork();
    if (pid_ == 0) {
        dup2(toserver[0], 0);
        dup2(fromserver[1], 1);
        close(toserver[0]);
        // If the child kept the write end of its own input, it would never see that input end.
        close(toserver[1]);
        close(fromserver[0]);
        close(fromserver[1]);
        execl(program.c_str(), "quarnls", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(toserver[0]);
    // While the parent held this write end, reading out_ could not report end of file after the
    // server died.
    close(fromserver[1]);
    in_ = toserver[1];
    out_ = fromserver[0];
    signal(SIGPIPE, SIG_IGN);  // a server that died shows as a failed read, not a dead test
}

Client::~Client() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
        int status = 0;
        // Closing the input asks the server to finish; it then gets about two seconds (100 polls
        // of 20 ms) before SIGKILL.
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(20000);
        // If the loop has already collected the child, this call returns -1 rather than 0, and the
        // kill is skipped.
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    if (out_ >= 0) close(out_);
}

void Client::raw(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A pipe may accept only part of the bytes, hence the loop. With SIGPIPE ignored, writing
        // to a dead server comes back as an error here.
        const ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) throw std::runtime_error("the server's input is closed");
        done += static_cast<std::size_t>(n);
    }
}

void Client::send(const json& message) {
    const std::string body = message.dump();
    // The length counts the bytes of the UTF-8 body, not its characters.
    raw("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

json Client::next(int timeoutms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutms);
    for (;;) {
        const std::size_t end = buffer_.find("\r\n\r\n");
        if (end != std::string::npos) {
            const std::size_t key = buffer_.find("Content-Length: ");
            if (key == std::string::npos || key > end) throw std::runtime_error("a message without Content-Length: " + buffer_.substr(0, end));
            // 16 is the length of "Content-Length: ". For a header holding only "Content-Length:
            // 2", end is 17, the digits are the one character at 16, and the message is complete
            // at 17 + 4 + 2 = 23 bytes. Conversion stops at the first non-digit, so further header
            // lines do no harm.
            const std::size_t length = std::stoul(buffer_.substr(key + 16, end - key - 16));
            if (buffer_.size() >= end + 4 + length) {
                const std::string body = buffer_.substr(end + 4, length);
                // Bytes after this message stay buffered, and the next call may answer from them
                // without reading.
                buffer_.erase(0, end + 4 + length);
                return json::parse(body);  // the server must send JSON
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return json(json::value_t::discarded);
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        std::string chunk(1 << 16, '\0');
        const ssize_t n = read(out_, chunk.data(), chunk.size());
        // End of file gives the same discarded value as a timeout.
        if (n <= 0) return json(json::value_t::discarded);
        buffer_.append(chunk, 0, static_cast<std::size_t>(n));
    }
}

json Client::request(const std::string& method, const json& params) {
    const int id = nextid_++;
    json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) message["params"] = params;
    send(message);
    for (;;) {
        json m = next();
        if (m.is_discarded()) return m;
        // A message with both an id and a method is a request from the server, whose numbers may
        // coincide with ours, so it is not taken as the response.
        if (m.contains("id") && m["id"] == id && !m.contains("method")) return m;
        notifications.push_back(std::move(m));
    }
}

void Client::notify(const std::string& method, const json& params) {
    json message = {{"jsonrpc", "2.0"}, {"method", method}};
    if (!params.is_null()) message["params"] = params;
    send(message);
}

json Client::diagnostics(const std::string& uri) {
    // Kept messages are searched oldest first, and the one found is removed so that a second call
    // moves on to later diagnostics.
    for (auto it = notifications.begin(); it != notifications.end(); ++it) {
        if ((*it)["method"] == "textDocument/publishDiagnostics" && (*it)["params"]["uri"] == uri) {
            json d = (*it)["params"]["diagnostics"];
            notifications.erase(it);
            return d;
        }
    }
    for (;;) {
        json m = next();
        if (m.is_discarded()) return m;
        if (m.value("method", "") == "textDocument/publishDiagnostics" && m["params"]["uri"] == uri) return m["params"]["diagnostics"];
        notifications.push_back(std::move(m));
    }
}

json Client::initialize() {
    json r = request("initialize", {{"processId", nullptr}, {"rootUri", nullptr}, {"capabilities", json::object()}});
    notify("initialized", json::object());
    return r;
}

json Client::open(const std::string& uri, const std::string& text, int version) {
    notify("textDocument/didOpen", {{"textDocument", {{"uri", uri}, {"languageId", "pl0"}, {"version", version}, {"text", text}}}});
    return diagnostics(uri);
}

// Leaves in_ and pid_ at -1, so the destructor neither closes nor waits again. A server that
// outlasts 20 seconds is killed and gives -1; one ended by a signal gives 128 plus its number,
// such as 139 for signal 11.
int Client::wait() {
    close(in_);
    in_ = -1;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        usleep(10000);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

json at(long long line, long long character) { return {{"line", line}, {"character", character}}; }

json doc(const std::string& uri, long long line, long long character) {
    return {{"textDocument", {{"uri", uri}}}, {"position", at(line, character)}};
}

// Offsets of positions counted in UTF-16 units, as the server must count.
namespace {
std::size_t offsetof16(const std::string& text, long long line, long long character) {
    std::size_t at = 0;
    for (long long l = 0; l < line && at < text.size(); ++at)
        if (text[at] == '\n') ++l;
    long long units = 0;
    while (at < text.size() && text[at] != '\n' && units < character) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        // The lead byte tells the length of the UTF-8 sequence, so the walk must always stand on
        // the start of a character.
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // Four-byte characters take a surrogate pair. In "a😀b", character 3 is reached after 1 + 2
        // units, at byte 1 + 4 = 5.
        units += len == 4 ? 2 : 1;
        at += len;
    }
    return at;
}
}  // namespace

std::string apply(const std::string& text, const json& edits) {
    std::vector<json> list(edits.begin(), edits.end());
    // From the end, so earlier offsets stay valid.
    std::sort(list.begin(), list.end(), [](const json& a, const json& b) {
        const auto& x = a["range"]["start"];
        const auto& y = b["range"]["start"];
        return std::make_pair(x["line"].get<long long>(), x["character"].get<long long>()) >
               std::make_pair(y["line"].get<long long>(), y["character"].get<long long>());
    });
    std::string out = text;
    for (const json& e : list) {
        const auto& r = e["range"];
        // Both offsets are taken in the partly edited text, which holds because the edits made so
        // far lie further on; the ranges must therefore not overlap.
        const std::size_t from = offsetof16(out, r["start"]["line"], r["start"]["character"]);
        const std::size_t to = offsetof16(out, r["end"]["line"], r["end"]["character"]);
        out.replace(from, to - from, e["newText"].get<std::string>());
    }
    return out;
}

}  // namespace lsclient
