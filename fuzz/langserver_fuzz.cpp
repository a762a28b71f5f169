// Fuzz target for the language server. The first byte chooses:
//   even: the rest is what an editor sends, fed to the server in pieces
//         after its "initialize"; every answer must be one framed JSON
//         message.
//   odd:  the rest is a document; it is opened, asked every request at
//         positions taken from its own bytes, and laid out: a laid-out text
//         must parse clean, hold the same tokens in the same order, and lay
//         out to itself.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "langserver/document.h"
#include "langserver/format.h"
#include "langserver/protocol.h"
#include "langserver/server.h"

namespace {

using langserver::json;

void check(bool ok) {
    if (!ok) std::abort();
}

std::string framed(const json& message) {
    return langserver::frame(message.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Every answer is "Content-Length: N\r\n\r\n" and N bytes of JSON.
void checkanswers(const std::string& out) {
    std::size_t at = 0;
    while (at < out.size()) {
        check(out.compare(at, 16, "Content-Length: ") == 0);
        const std::size_t end = out.find("\r\n\r\n", at);
        check(end != std::string::npos);
        const std::size_t length = std::stoul(out.substr(at + 16, end - at - 16));
        check(end + 4 + length <= out.size());
        check(json::accept(out.substr(end + 4, length)));
        at = end + 4 + length;
    }
}

std::vector<std::string> spellings(const langserver::Document& doc) {
    std::vector<std::string> out;
    for (int t = 0; t < doc.tokencount(); ++t) out.emplace_back(doc.spelling(t));
    return out;
}

const json initialize = {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", json::object()}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::ostringstream out;
    langserver::Server server(out);
    server.receive(framed(initialize));

    if ((data[0] & 1) == 0) {
        // The pieces' sizes come from the first byte, so splits vary too.
        const std::size_t piece = 1 + data[0] / 2;
        for (std::size_t at = 0; at < input.size() && !server.finished(); at += piece)
            server.receive(input.substr(at, piece));
        checkanswers(out.str());
        return 0;
    }

    const std::string text(input);
    const langserver::Document doc(text);
    const std::string uri = "file:///f.pl0";
    server.receive(framed({{"jsonrpc", "2.0"}, {"method", "textDocument/didOpen"},
                           {"params", {{"textDocument", {{"uri", uri}, {"version", 1}, {"text", text}}}}}}));
    const auto lines = doc.lines().position(text.size()).line + 2;
    int id = 1;
    for (std::size_t i = 0; i + 1 < input.size() && i < 8; i += 2) {
        const json position = {{"line", static_cast<unsigned char>(input[i]) % lines},
                               {"character", static_cast<unsigned char>(input[i + 1]) % 64}};
        const json params = {{"textDocument", {{"uri", uri}}}, {"position", position}, {"newName", "zz"},
                             {"context", {{"includeDeclaration", true}}}};
        for (const char* method : {"textDocument/hover", "textDocument/definition", "textDocument/references",
                                   "textDocument/documentHighlight", "textDocument/completion",
                                   "textDocument/prepareRename", "textDocument/rename"})
            server.receive(framed({{"jsonrpc", "2.0"}, {"id", id++}, {"method", method}, {"params", params}}));
    }
    server.receive(framed({{"jsonrpc", "2.0"}, {"id", id++}, {"method", "textDocument/documentSymbol"},
                           {"params", {{"textDocument", {{"uri", uri}}}}}}));
    server.receive(framed({{"jsonrpc", "2.0"}, {"id", id++}, {"method", "textDocument/formatting"},
                           {"params", {{"textDocument", {{"uri", uri}}}, {"options", json::object()}}}}));
    checkanswers(out.str());

    if (const auto laidout = langserver::format(doc)) {
        const langserver::Document again(*laidout);
        check(again.clean());
        check(spellings(again) == spellings(doc));
        const auto twice = langserver::format(again);
        check(twice && *twice == *laidout);
    }
    return 0;
}
