// Fuzz target for the translator: a code file, either as raw bytes or built
// from the input as instructions (so that valid mnemonics and shapes are
// common). Besides surviving, a run must either fail with one message line
// or write a whole file: lines within 79 characters, every label and
// procedure that is jumped to or called defined, and the last line in place.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "common/failure.h"
#include "pcode/pcode.h"
#include "translator/translator.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::string fromtriples(const std::uint8_t* data, std::size_t size) {
    std::string text;
    int index = 0;
    for (std::size_t i = 0; i + 3 <= size; i += 3, ++index) {
        const int op = data[i] % pcode::opcount;
        const int lev = static_cast<std::int8_t>(data[i + 1]) % 4;
        const int arg = static_cast<std::int8_t>(data[i + 2]);
        text += pcode::formatline(index, {op, lev, arg});
    }
    return text;
}

void checkoutput(const std::string& out) {
    std::set<std::string> defined, used;
    std::size_t at = 0;
    std::string line;
    while (at < out.size()) {
        const std::size_t lf = out.find('\n', at);
        check(lf != std::string::npos);  // every line ends
        line = out.substr(at, lf - at);
        at = lf + 1;
        check(line.size() <= 79);
        if (line.size() >= 2 && line[0] == 'l' && line.back() == ':')
            defined.insert(line.substr(0, line.size() - 1));
        if (line.rfind("pr", 0) == 0 && line.find("   proc") != std::string::npos)
            defined.insert(line.substr(0, line.find(' ')));
        // Jumps to instruction labels and calls of block procedures.
        for (const std::string ref : {"jmp     far ptr l", "        call    pr"}) {
            const auto p = line.find(ref);
            if (p == std::string::npos) continue;
            const std::string digits = line.substr(p + ref.size());
            if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
            used.insert(ref.substr(ref.size() - (ref.back() == 'l' ? 1 : 2)) + digits);
        }
    }
    check(line == "        end      start");
    for (const auto& name : used) check(defined.count(name) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    const std::string text = flags & 4 ? fromtriples(data + 1, size - 1)
                                       : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string out;
    try {
        translator::generate(text, flags & 1, flags & 2, out);
    } catch (const common::Failure& f) {
        const auto& m = f.message;
        check(m == "Program too long." ||
              (!m.empty() && m.back() == '\n' && m.find('\n') == m.size() - 1));
        return 0;
    }
    checkoutput(out);
    return 0;
}
