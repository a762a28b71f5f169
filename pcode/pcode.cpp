// Code file writer line and loader.
#include "pcode/pcode.h"

#include <cstdio>

#include "common/failure.h"
#include "common/fieldreader.h"
#include "common/text.h"

namespace pcode {

std::string formatline(int index, const Instruction& ins) {
    const char* name = ins.op >= 0 && ins.op < opcount ? codemnemo[ins.op] : "???";
    return common::format("%03d  %s %2d %5d\n", index, name, ins.lev, ins.arg);
}

namespace {

// A cursor over the file that converts fields as "%d" and "%Ns" would:
// white space before a field is skipped and never counts toward its width.
class FieldReader {
public:
    explicit FieldReader(std::string_view text) : source_(text, pos_) {}

    // "%d" with an optional maximum width (0 = unlimited). False when no
    // digit could be read; the value saturates instead of overflowing.
    bool number(std::size_t width, std::int32_t& out) {
        return common::readfield(source_, out, width) == common::Field::read;
    }

    // "%Ns": up to `width` characters that are not white space, at least one.
    bool word(std::size_t width, std::string& out) {
        out.assign(source_.word(width));
        return !out.empty();
    }

private:
    std::size_t pos_ = 0;
    common::TextSource source_;
};

}  // namespace

Loaded readcode(std::string_view text, int capacity) {
    Loaded result;
    FieldReader in(text);
    while (static_cast<int>(result.code.size()) < capacity) {
        std::int32_t index = 0;
        std::string name;
        Instruction ins;
        if (!in.number(0, index) || !in.word(3, name) || !in.number(2, ins.lev) ||
            !in.number(5, ins.arg))
            break;
        int op = 0;
        while (op < opcount && name != codemnemo[op]) ++op;
        if (op == opcount) throw common::Failure("Unknown opcode symbol " + common::printable(name) + "\n");
        ins.op = op;
        result.code.push_back(ins);
        result.mnemo.push_back(std::move(name));
    }
    if (static_cast<int>(result.code.size()) == capacity)
        throw common::Failure("Program too long.\n");
    return result;
}

}  // namespace pcode
