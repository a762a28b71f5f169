#include "langserver/protocol.h"

#include "common/text.h"

namespace langserver {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

void MessageReader::feed(std::string_view bytes) {
    // What was taken is dropped before the buffer grows, so it never holds
    // much more than one message.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(bytes);
}

// After a header that cannot be read, nothing says where its message ends:
// reading goes on at the next "Content-Length" (a part of one kept, in case
// the rest is still to come).
void MessageReader::resync() {
    static constexpr std::string_view key = "Content-Length";
    const std::string_view rest = std::string_view(buffer_).substr(start_);
    if (rest.empty()) return;
    const std::size_t next = rest.find(key, 1);
    if (next != std::string_view::npos) {
        take(next);
        return;
    }
    // Keep only an end that may be the start of the key, never the first byte.
    std::size_t keep = std::min(rest.size() - 1, key.size() - 1);
    while (keep > 0 && !key.starts_with(rest.substr(rest.size() - keep))) --keep;
    take(rest.size() - keep);
}

void MessageReader::take(std::size_t n) {
    start_ += n;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
}

MessageReader::Result MessageReader::next(std::string& body, std::string& problem) {
    const std::string_view rest = std::string_view(buffer_).substr(start_);
    // Line ends between messages are no header.
    std::size_t lead = 0;
    while (lead < rest.size() && (rest[lead] == '\r' || rest[lead] == '\n')) ++lead;
    if (lead > 0) {
        take(lead);
        return next(body, problem);
    }
    // The header ends with an empty line; "\n" alone is taken for "\r\n".
    std::size_t end = std::string_view::npos, bodystart = 0;
    for (std::size_t i = 0; i < rest.size() && i <= maxheader; ++i) {
        if (rest[i] != '\n') continue;
        if (i + 1 < rest.size() && rest[i + 1] == '\n') {
            end = i;
            bodystart = i + 2;
            break;
        }
        if (i + 2 < rest.size() && rest[i + 1] == '\r' && rest[i + 2] == '\n') {
            end = i;
            bodystart = i + 3;
            break;
        }
    }
    if (end == std::string_view::npos) {
        if (rest.size() <= maxheader) return Result::more;
        resync();
        problem = "header without an end";
        return Result::malformed;
    }
    std::string_view header = rest.substr(0, end);
    long long length = -1;
    bool broken = false;
    while (!header.empty()) {
        const std::size_t eol = header.find('\n');
        const std::string_view line = trim(header.substr(0, eol));
        header = eol == std::string_view::npos ? std::string_view() : header.substr(eol + 1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            broken = true;
            continue;
        }
        // Header names are told apart without regard to case.
        if (common::upper(trim(line.substr(0, colon))) != "CONTENT-LENGTH") continue;
        const std::string_view value = trim(line.substr(colon + 1));
        long long v = 0;
        bool digits = !value.empty();
        for (char c : value) {
            if (c < '0' || c > '9') {
                digits = false;
                break;
            }
            if (v <= static_cast<long long>(maxbody)) v = v * 10 + (c - '0');  // beyond it, too large is enough
        }
        if (!digits) broken = true;
        else length = v;
    }
    if (broken || length < 0) {
        problem = length < 0 ? "header without a valid Content-Length" : "header line without a colon";
        resync();
        return Result::malformed;
    }
    if (static_cast<std::size_t>(length) > maxbody) {
        problem = "a message longer than " + std::to_string(maxbody) + " bytes is not taken";
        resync();
        return Result::malformed;
    }
    if (rest.size() - bodystart < static_cast<std::size_t>(length)) return Result::more;
    body.assign(rest.substr(bodystart, static_cast<std::size_t>(length)));
    take(bodystart + static_cast<std::size_t>(length));
    return Result::message;
}

std::string frame(std::string_view body) {
    std::string message = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    message += body;
    return message;
}

}  // namespace langserver
