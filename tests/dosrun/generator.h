// Random 8086 instruction sequences as nasm source, for the runner's
// differential tests: every addressing mode, ALU, shifts, multiply and
// divide, string instructions with and without REP, flags consumers after
// flags producers, forward jumps and calls of every form, ending in HLT.
#pragma once
#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>

namespace dosruntest {

// Writes random but repeatable nasm text: the seed fixes the random stream, and each choice is
// drawn from it in order. sequence() clears the text and calls instruction(), which picks
// straight-line code, a string instruction or a control transfer. Control transfers wrap short
// bodies made by straight(), so they never nest. The pieces append to one shared stream and take
// labels from one counter. Stack use is restricted so that calls return and SP is not loaded with
// random values.
class Generator {
public:
    Generator(std::uint32_t seed, std::uint16_t codeseg) : rng_(seed), codeseg_(codeseg) {}

    std::string sequence(int count) {
        // Text and label numbers restart, but the random stream carries on, so a second call on
        // the same object continues with new choices. The count is of instruction() calls; one
        // call may write several lines.
        out_.str({});
        label_ = 0;
        for (int i = 0; i < count; ++i) instruction();
        out_ << "hlt\n";
        return out_.str();
    }

private:
    std::mt19937 rng_;
    std::uint16_t codeseg_;  // for far calls into the sequence
    std::ostringstream out_;
    int label_ = 0;

    // Gives 0 to n - 1, so n must be positive.
    int pick(int n) { return int(rng_() % unsigned(n)); }
    template <std::size_t N> const char* of(const std::array<const char*, N>& a) { return a[pick(N)]; }
    int imm(int bits) { return int(rng_() & ((1u << bits) - 1)); }

    static constexpr std::array<const char*, 8> r8 = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
    // Leaves out sp, because this list supplies destinations: a random value in SP would misplace
    // later pushes and return addresses. The r16 list below includes sp and is used for sources
    // only.
    static constexpr std::array<const char*, 7> r16w = {"ax", "cx", "dx", "bx", "bp", "si", "di"};
    static constexpr std::array<const char*, 8> r16 = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
    static constexpr std::array<const char*, 8> alu = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
    static constexpr std::array<const char*, 7> shifts = {"rol", "ror", "rcl", "rcr", "shl", "shr", "sar"};
    static constexpr std::array<const char*, 16> jcc = {"jo", "jno", "jb", "jnb", "jz", "jnz", "jbe", "ja",
                                                        "js", "jns", "jp", "jnp", "jl", "jge", "jle", "jg"};
    // The two empty entries stand for a plain address with no base register, so that form comes up
    // in 2 of 10 picks.
    static constexpr std::array<const char*, 10> bases = {"bx+si", "bx+di", "bp+si", "bp+di", "si",
                                                          "di", "bp", "bx", "", ""};
    static constexpr std::array<const char*, 4> segs = {"", "es:", "ss:", "ds:"};

    // A memory operand in every addressing mode, with or without override.
    std::string mem(const char* size) {
        std::ostringstream m;
        m << size << " [" << segs[pick(4)];
        const char* b = of(bases);
        int disp = 0;
        // No displacement, one in the signed byte range (-128 to 127), or one in the signed word
        // range, so that short and long encodings both occur.
        switch (pick(3)) {
        case 0: break;
        case 1: disp = pick(256) - 128; break;
        default: disp = pick(65536) - 32768; break;
        }
        // A bare address must be an unsigned offset, so -2 becomes 65534. With a base the sign is
        // written apart from the magnitude, as in [bx-2].
        if (*b == 0) {
            m << (disp & 0xFFFF);
        } else {
            m << b;
            if (disp) m << (disp < 0 ? "-" : "+") << std::abs(disp);
        }
        m << "]";
        return m.str();
    }
    std::string rm8() { return pick(2) ? r8[pick(8)] : mem("byte"); }
    std::string rm16() { return pick(2) ? r16w[pick(7)] : mem("word"); }
    std::string label() { return "L" + std::to_string(++label_); }
    void line(const std::string& s) { out_ << s << "\n"; }

    // A short run of straight-line instructions, for bodies of jumps and
    // calls; inside a subroutine nothing may move the return address.
    bool insub_ = false;
    // Writes zero to two straight() picks, few enough for a short jump to reach over them. The
    // flag is cleared afterwards so that later code may use the stack again.
    void body(bool sub = false) {
        insub_ = sub;
        for (int n = pick(3); n > 0; --n) straight();
        insub_ = false;
    }

    void instruction() {
        switch (pick(10)) {
        case 0: control(); break;
        case 1: strings(); break;
        default: straight(); break;
        }
    }

    void straight() {
        // The instruction is built in a local stream and written last, so set-up lines sent
        // through line() in the cases below come out before it.
        std::ostringstream s;
        int kind = pick(24);
        while (insub_ && (kind == 18 || kind == 20 || kind == 21)) kind = pick(24);
        // Within a subroutine, kinds 18, 20 and 21 have been redrawn by now, since they contain
        // the pushes and pops that touch the stack around the return address.
        switch (kind) {
        case 0: s << of(alu) << " " << r8[pick(8)] << ", " << rm8(); break;
        case 1: s << of(alu) << " " << rm8() << ", " << r8[pick(8)]; break;
        case 2: s << of(alu) << " " << r16w[pick(7)] << ", " << (pick(4) ? rm16() : "sp"); break;
        case 3: s << of(alu) << " " << rm16() << ", " << r16w[pick(7)]; break;
        case 4: s << of(alu) << " " << rm8() << ", " << imm(8); break;
        case 5: s << of(alu) << " " << rm16() << ", " << imm(16); break;
        // The byte keyword asks for the form whose 8-bit immediate is sign-extended to a word.
        case 6: s << of(alu) << " " << mem("word") << ", byte " << (pick(256) - 128); break;
        case 7: s << (pick(2) ? "test " : "xchg ") << rm16() << ", " << r16w[pick(7)]; break;
        case 8: s << (pick(2) ? "inc " : "dec ") << (pick(2) ? rm8() : rm16()); break;
        case 9: {
            static constexpr std::array<const char*, 6> g3 = {"not", "neg", "mul", "imul", "test", "test"};
            const char* op = of(g3);
            bool w = pick(2);
            s << op << " " << (w ? rm16() : rm8());
            // Only test takes a second operand; the other operations in the list work on one.
            if (op[0] == 't') s << ", " << imm(w ? 16 : 8);
            break;
        }
        case 10: {  // divide, usually with a dividend small enough to fit
            bool w = pick(2);
            // Three times in four the high half of the dividend is made small. An unsigned
            // quotient fits when the divisor exceeds that half: DX = 3 and AX = 0 divided by 4
            // gives 49152, but by 3 gives 65536, which overflows. Divide errors therefore remain
            // possible.
            if (pick(4)) line(w ? "mov dx, " + std::to_string(pick(8)) : "mov ah, " + std::to_string(pick(4)));
            s << (pick(2) ? "div " : "idiv ") << (w ? rm16() : rm8());
            break;
        }
        case 11: {
            // Two counts in three are 0 to 19, which covers zero and values past the operand
            // width; the rest range up to 255.
            if (pick(2)) line("mov cl, " + std::to_string(pick(3) ? pick(20) : pick(256)));
            const char* op = of(shifts);
            bool w = pick(2);
            std::string dst = w ? rm16() : rm8();
            switch (pick(3)) {
            case 0: s << op << " " << dst << ", 1"; break;
            case 1: s << op << " " << dst << ", cl"; break;
            default: s << op << " " << dst << ", " << (pick(3) ? pick(20) : pick(256)); break;
            }
            break;
        }
        case 12: s << "mov " << r16w[pick(7)] << ", " << (pick(3) ? rm16() : "sp"); break;
        case 13: s << "mov " << rm16() << ", " << r16[pick(8)]; break;
        case 14: s << "mov " << rm8() << ", " << (pick(2) ? std::string(r8[pick(8)]) : std::to_string(imm(8))); break;
        case 15: s << "mov " << r16w[pick(7)] << ", " << imm(16); break;
        case 16: s << "lea " << r16w[pick(7)] << ", " << mem(""); break;
        case 17: {
            static constexpr std::array<const char*, 8> ax = {"mov al, [", "mov ax, [", "mov [", "mov [",
                                                              "mov ax, es", "mov ax, cs", "mov ax, ss", "mov ax, ds"};
            int k = pick(8);
            s << ax[k];
            // The first four entries are open memory forms that need an address and a bracket, and
            // entries 2 and 3 also need their source: k = 2 can give "mov [1234], al". The last
            // four are already complete.
            if (k < 4) s << imm(16) << "]";
            if (k == 2) s << ", al";
            if (k == 3) s << ", ax";
            break;
        }
        case 18: {
            static constexpr std::array<const char*, 21> one = {
                "cbw", "cwd", "clc", "stc", "cmc", "cld", "std", "lahf", "sahf", "daa", "das", "aaa", "aas",
                "salc", "xlatb", "nop", "pusha", "popa", "pushf", "cli", "sti"};
            s << of(one);
            break;
        }
        // The operand starts at 1 because AAM divides by it and zero would raise a divide error.
        case 19: s << (pick(2) ? "aam " : "aad ") << 1 + pick(255); break;
        case 20: {  // push and pop in every form, PUSH SP included
            switch (pick(6)) {
            case 0: s << "push " << r16[pick(8)]; break;
            case 1: s << "push " << mem("word"); break;
            case 2: s << "push " << (pick(2) ? "word " + std::to_string(imm(16)) : "byte " + std::to_string(pick(256) - 128)); break;
            case 3: s << "push " << of(std::array<const char*, 4>{"es", "cs", "ss", "ds"}); break;
            case 4: s << "pop " << r16w[pick(7)]; break;
            default: s << "pop " << mem("word"); break;
            }
            break;
        }
        case 21: {  // POPF with a value that leaves TF clear
            // The mask keeps the arithmetic, interrupt and direction flags and drops bit 8, TF,
            // which would start single-stepping: 0xFFFF becomes 0x0ED5.
            line("push word " + std::to_string(imm(16) & 0x0ED5));
            s << "popf";
            break;
        }
        case 22: s << "imul " << r16w[pick(7)] << ", " << rm16() << ", " << (pick(2) ? imm(16) : pick(256) - 128); break;
        default:
            if (pick(2)) {
                s << "bound " << r16w[pick(7)] << ", " << mem("");
            } else {  // a frame, taken down at once so BP and SP stay even
                s << "enter " << 2 * pick(8) << ", " << pick(4) << "\nleave";
            }
            break;
        }
        line(s.str());
    }

    void strings() {
        static constexpr std::array<const char*, 10> ops = {"movsb", "movsw", "cmpsb", "cmpsw", "stosb",
                                                            "stosw", "lodsb", "lodsw", "scasb", "scasw"};
        const char* op = of(ops);
        std::string prefix;
        switch (pick(4)) {
        case 0: break;
        case 1: prefix = "rep "; break;
        case 2: prefix = "repe "; break;
        default: prefix = "repne "; break;
        }
        // Bounds the repeat to 0 to 23 rounds, where an arbitrary CX could run to 65535. Zero
        // tests that a repeated instruction does nothing.
        if (!prefix.empty()) line("mov cx, " + std::to_string(pick(24)));
        // STOS and SCAS address memory through ES:DI, which cannot be overridden, so they get no
        // segment. For the others "es:" is cut to "es " and used as a prefix, as in "rep es
        // movsb".
        std::string seg = op[0] == 's' ? "" : segs[pick(4)];
        if (!seg.empty()) seg = seg.substr(0, 2) + " ";
        line(prefix + seg + op);
    }

    // Forward jumps and calls only, so every sequence ends.
    void control() {
        // Cases that break have this label placed after their body by the last line. The call
        // cases place it themselves and return, since defining it twice would not assemble.
        std::string to = label();
        switch (pick(9)) {
        case 0: line(std::string(of(jcc)) + " short " + to); body(); break;
        case 1: line("jmp short " + to); body(); break;
        case 2: line("jmp near " + to); body(); break;
        case 3: line(std::string(of(std::array<const char*, 4>{"loop", "loopz", "loopnz", "jcxz"})) + " " + to); body(); break;
        case 4: {  // near call with RET or RET n
            std::string after = label();
            // RET n must drop just what was pushed: n = 4 goes with two pushes of AX, leaving SP
            // as it was. The jump after the call keeps execution from running into the subroutine
            // a second time.
            int n = 2 * pick(3);
            for (int i = 0; i < n / 2; ++i) line("push ax");
            line("call " + to);
            line("jmp " + after);
            line(to + ":");
            body(true);
            line(n ? "ret " + std::to_string(n) : "ret");
            line(after + ":");
            return;
        }
        case 5: {  // far call through an immediate pointer
            std::string after = label();
            // The label supplies only the offset, so codeseg_ must be the segment the sequence
            // runs in. RETF then pops both offset and segment.
            line("call " + std::to_string(codeseg_) + ":" + to);
            line("jmp " + after);
            line(to + ":");
            body(true);
            line("retf");
            line(after + ":");
            return;
        }
        case 6: {  // indirect call through a register
            std::string after = label();
            line("mov bx, " + to);
            line("call bx");
            line("jmp " + after);
            line(to + ":");
            body(true);
            line("ret");
            line(after + ":");
            return;
        }
        case 7: {  // indirect jump through memory
            // The pointer is an even offset from 0 to 59998. The store overwrites that word with
            // the target, and the jump reads it back through the same SI.
            line("mov si, " + std::to_string(2 * pick(30000)));
            line("mov word [si], " + to);
            line("jmp word [si]");
            body();
            break;
        }
        default: line("mov di, " + to); line("jmp di"); body(); break;
        }
        line(to + ":");
    }
};

}  // namespace dosruntest
