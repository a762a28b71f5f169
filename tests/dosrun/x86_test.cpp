// The instruction table against the engines that run from it: every opcode
// byte and group row the interpreter core refuses is a row marked invalid
// and no other, the ModR/M and immediate columns give the length the core
// steps over, and the translating engine takes exactly the rows that name
// an emitter.
#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "dosrun/dosrun.h"
#include "dosrun/jit/decode.h"
#include "dosrun/x86.h"

namespace {

namespace x86 = dosrun::x86;

constexpr std::uint16_t codeseg = 0x1000;

struct Stepped {
    dosrun::Stop stop;
    int length;  // bytes IP moved on
};

// Steps the core once over `code` at codeseg:0, with zeroed memory and
// registers (so a memory operand [SI] is the word at DS:0).
Stepped step(const std::vector<std::uint8_t>& code) {
    auto cpu = dosrun::makecpu();
    cpu->write(std::uint32_t(codeseg) << 4, code.data(), code.size());
    dosrun::Registers r;
    r.cs = codeseg;
    r.ss = 0x2000;
    r.sp = 0x1000;
    r.ds = r.es = 0x3000;
    cpu->setregisters(r);
    std::uint64_t budget = 1;
    const dosrun::Stop stop = cpu->step(budget);
    return {stop, int(cpu->registers().ip)};
}

std::string describe(int op, int modrm) {
    std::ostringstream text;
    text << std::hex << std::uppercase << std::setfill('0') << std::setw(2) << op << " " << std::setw(2) << modrm;
    return text.str();
}

TEST(InstructionTable, CoreRefusesExactlyTheInvalidRows) {
    for (int op = 0; op < 256; ++op) {
        const x86::Opcode& o = x86::opcodes[std::size_t(op)];
        // Each reg field, with a memory operand ([SI]) and a register.
        for (int reg = 0; reg < 8; ++reg) {
            for (int mod : {0, 3}) {
                const int modrm = mod << 6 | reg << 3 | (mod == 0 ? 4 : 0);
                const x86::Row& row = x86::row(std::uint8_t(op), reg);
                const bool invalid = row.has(x86::Invalid) || (row.has(x86::MemOnly) && mod == 3);
                const Stepped s = step({std::uint8_t(op), std::uint8_t(modrm), 0, 0, 0, 0});
                EXPECT_EQ(s.stop == dosrun::Stop::invalid, invalid) << describe(op, modrm) << " " << row.mnemonic;
                if (invalid || s.stop != dosrun::Stop::budget || row.has(x86::Ends) || row.has(x86::Traps) ||
                    o.has(x86::Prefix))
                    continue;
                bool immediate = true;
                if (o.group()) immediate = x86::grouprow(o, reg).immediate;
                const int length = 1 + (o.hasmodrm() ? 1 : 0) + (immediate ? o.immbytes() : 0);
                EXPECT_EQ(s.length, length) << describe(op, modrm) << " " << row.mnemonic;
            }
        }
    }
}

// With operands every emitter takes (AL or AX, ES, a word at [SI]) a row
// is translated if and only if it names an emitter; with any operands, no
// other row is. (A segment prefix is decoded with the instruction after it.)
TEST(InstructionTable, EngineTranslatesTheRowsWithEmitters) {
    std::vector<std::uint8_t> code(0x10000);
    for (int op = 0; op < 256; ++op) {
        if (x86::opcodes[std::size_t(op)].has(x86::Prefix)) continue;
        for (int reg = 0; reg < 8; ++reg) {
            for (int mod : {0, 3}) {
                const int modrm = mod << 6 | reg << 3 | (mod == 0 ? 4 : 0);
                code[0] = std::uint8_t(op);
                code[1] = std::uint8_t(modrm);
                const x86::Row& row = x86::row(std::uint8_t(op), reg);
                dosrun::jit::Insn d;
                const bool translated = dosrun::jit::decode(code.data(), 0, d);
                if (translated) {
                    EXPECT_EQ(d.row, &row) << describe(op, modrm);
                }
                if (mod == 0 && (reg == 0 || x86::opcodes[std::size_t(op)].group())) {
                    EXPECT_EQ(translated, row.translated()) << describe(op, modrm) << " " << row.mnemonic;
                } else if (translated) {
                    EXPECT_TRUE(row.translated()) << describe(op, modrm) << " " << row.mnemonic;
                }
            }
        }
    }
}

}  // namespace
