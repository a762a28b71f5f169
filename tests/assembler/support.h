// Helpers shared by the assembler tests: assemble in-process, read the
// object back, and disassemble bytes with the independent ndisasm.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "assembler/assembler.h"
#include "tests/assembler/omfreader.h"

namespace asmtest {

// A program around `body`: small model, three variables bvar (db), wvar (dw)
// and dvar (dd) in .data, then `body` in .code after the label start.
std::string program(const std::string& body);

// The bytes of _TEXT after assembling program(body); errors become a test
// failure through `errors`.
std::vector<std::uint8_t> codeof(const std::string& body, std::vector<std::string>& errors);

// ndisasm -b 16 over the bytes: the instruction texts joined by "; ", or
// empty when ndisasm is not installed.
std::string disassemble(const std::vector<std::uint8_t>& bytes);
bool havendisasm();

std::string hex(const std::vector<std::uint8_t>& bytes);

}  // namespace asmtest
