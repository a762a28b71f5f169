// String constants: their data declarations and the outstring calls that
// print them.
//
// outstring prints from its start up to the first "$" it finds from the
// second byte on. The data of a string is therefore its bytes followed by one
// "$", and the string is printed in pieces: one call at offset 0 and one more
// at every "$" of the string itself, whose own search then ends at the next
// "$" (so "a$b" is declared as 'a$b$' and printed by calls at +0 and +1).
//
// The declaration holds bytes the assembler cannot take between quotes - the
// quote itself and control characters - as decimal numbers, and goes on over
// lines of at most 79 characters:
//   str01   db      'it',39,'s a line',13,10,'$'
//           db      'more text$'
#include <cstdio>
#include <string>

#include "common/text.h"
#include "translator/generator.h"

namespace translator {

namespace {

constexpr std::size_t linemax = 79;  // what one line of the assembler file may hold

bool quotable(unsigned char c) { return c != '\'' && c >= 32 && c != 127; }

}  // namespace

std::string Generator::stringname(int number) {
    return common::format("str%02d", number);
}

std::string Generator::stringtext(int pc) const {
    std::string text;
    for (int i = 1; i <= code[pc].arg; ++i)
        text += static_cast<char>(code[pc + i].arg & 0xFF);
    return text;
}

std::vector<int> Generator::stringcalls(const std::string& text) {
    std::vector<int> calls{0};
    for (std::size_t i = 1; i < text.size(); ++i)
        if (text[i] == '$') calls.push_back(static_cast<int>(i));
    return calls;
}

void Generator::stringdata(const std::string& name, const std::string& text) {
    std::string line = name + "   db      ";
    bool quoted = false;  // a quoted run is open at the end of `line`
    bool items = false;   // `line` holds at least one item
    auto flush = [&] {
        if (quoted) line += '\'';
        writeline(0, line);
        line = "        db      ";
        quoted = items = false;
    };
    for (const char ch : text + "$") {
        const auto c = static_cast<unsigned char>(ch);
        if (quotable(c)) {
            const std::size_t need = quoted ? 1 : (items ? 1 : 0) + 1 + 1;
            if (line.size() + need + 1 > linemax) flush();
            if (!quoted) {
                if (items) line += ',';
                line += '\'';
                quoted = true;
            }
            line += ch;
        } else {
            const std::string number = std::to_string(c);
            const std::size_t need = (quoted ? 1 : 0) + (items ? 1 : 0) + number.size();
            if (line.size() + need > linemax) flush();
            if (quoted) line += '\'';
            quoted = false;
            if (items) line += ',';
            line += number;
        }
        items = true;
    }
    if (quoted) line += '\'';
    writeline(0, line);
}

}  // namespace translator
