// Implementation of the assembler test helpers.
#include "tests/assembler/support.h"

#include <sstream>

#include "tests/support/process.h"

namespace asmtest {

// Wraps snippets in a complete program, assembles them and turns bytes into text that tests can
// compare. codeof runs program, the assembler and the reader in turn, while disassemble passes raw
// bytes through an outside tool.
std::string program(const std::string& body) {
    // The label start stands alone before the body, so the body's code begins at offset 0.
    return "        .model  small\n        .data\nbvar    db      1\nwvar    dw      2\n"
           "dvar    dd      3\n        .code\nstart:\n" + body + "\n        end     start\n";
}

std::vector<std::uint8_t> codeof(const std::string& body, std::vector<std::string>& errors) {
    const auto r = assembler::assemble("case.asm", program(body));
    errors = r.errors;
    if (!errors.empty()) return {};
    const auto m = omftest::read(r.object);
    if (!m.error.empty()) {
        // The prefix tells a malformed object from an error in the source.
        errors.push_back("object: " + m.error);
        return {};
    }
    return m.segments.at(0).image;
}

// Looks at the same fixed path that disassemble runs.
bool havendisasm() { return testsupport::exists("/usr/bin/ndisasm"); }

std::string disassemble(const std::vector<std::uint8_t>& bytes) {
    testsupport::TempDir dir;
    testsupport::spit(dir.file("code.bin"), std::string(bytes.begin(), bytes.end()));
    const auto r = testsupport::run({"/usr/bin/ndisasm", "-b", "16", "code.bin"}, dir.path());
    std::istringstream in(r.out);
    std::string line, out;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string offset, code, text, word;
        // Drops the offset and hex columns; rejoining the remaining words with single spaces
        // removes ndisasm's padding.
        words >> offset >> code;
        while (words >> word) text += (text.empty() ? "" : " ") + word;
        if (!out.empty()) out += "; ";
        out += text;
    }
    return out;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (auto b : bytes) {
        if (!s.empty()) s += ' ';
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

}  // namespace asmtest
