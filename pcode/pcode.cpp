// Code file writer line and loader.
#include "pcode/pcode.h"

#include <cstdio>

#include "common/failure.h"

namespace pcode {

std::string formatline(int index, const Instruction& ins) {
    const char* name = ins.op >= 0 && ins.op < opcount ? codemnemo[ins.op] : "???";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%03d  %s %2d %5d\n", index, name, ins.lev, ins.arg);
    return buf;
}

namespace {

// A cursor over the file that converts fields as "%d" and "%Ns" would:
// white space before a field is skipped and never counts toward its width.
class FieldReader {
public:
    explicit FieldReader(std::string_view text) : text_(text) {}

    // "%d" with an optional maximum width (0 = unlimited). False when no
    // digit could be read; the value saturates instead of overflowing.
    bool number(std::size_t width, std::int32_t& out) {
        skipspace();
        std::size_t used = 0;
        auto room = [&] { return width == 0 || used < width; };
        bool negative = false;
        if (pos_ < text_.size() && room() && (text_[pos_] == '-' || text_[pos_] == '+')) {
            negative = text_[pos_] == '-';
            ++pos_;
            ++used;
        }
        std::int64_t value = 0;
        bool digits = false;
        while (pos_ < text_.size() && room() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            if (value < (std::int64_t{1} << 32)) value = value * 10 + (text_[pos_] - '0');
            ++pos_;
            ++used;
            digits = true;
        }
        if (!digits) return false;
        if (negative) value = -value;
        if (value > INT32_MAX) value = INT32_MAX;
        if (value < INT32_MIN) value = INT32_MIN;
        out = static_cast<std::int32_t>(value);
        return true;
    }

    // "%Ns": up to `width` characters that are not white space, at least one.
    bool word(std::size_t width, std::string& out) {
        skipspace();
        const std::size_t start = pos_;
        while (pos_ < text_.size() && pos_ - start < width && !isspace(text_[pos_])) ++pos_;
        out.assign(text_.substr(start, pos_ - start));
        return pos_ > start;
    }

private:
    static bool isspace(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }
    void skipspace() {
        while (pos_ < text_.size() && isspace(text_[pos_])) ++pos_;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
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
        if (op == opcount) throw common::Failure("Unknown opcode symbol " + name + "\n");
        ins.op = op;
        result.code.push_back(ins);
        result.mnemo.push_back(std::move(name));
    }
    if (static_cast<int>(result.code.size()) == capacity)
        throw common::Failure("Program too long.\n");
    return result;
}

}  // namespace pcode
