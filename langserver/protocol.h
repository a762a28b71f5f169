// The protocol's framing on a byte stream: each message is a header of
// "Name: value" lines ended by an empty line, of which Content-Length gives
// the length in bytes of the JSON body that follows.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace langserver {

// A body larger than this is refused: far more than the largest document a
// learner's editor sends, escaped.
inline constexpr std::size_t maxbody = 256u << 20;
// A header longer than this is no header.
inline constexpr std::size_t maxheader = 8192;

class MessageReader {
public:
    enum class Result {
        more,       // nothing complete yet: feed more bytes
        message,    // `body` holds the next message's body
        malformed,  // `problem` says what was wrong; the reader has moved past it
    };

    void feed(std::string_view bytes);
    Result next(std::string& body, std::string& problem);

private:
    std::string buffer_;
    std::size_t start_ = 0;  // the first byte not yet taken
    void take(std::size_t n);
    // Drops what cannot be read, up to where the next header may begin.
    void resync();
};

// The header and body of one message.
std::string frame(std::string_view body);

}  // namespace langserver
