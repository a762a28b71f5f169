// Fuzzes the loader and the three engines in-process: the bytes before the
// first NUL are a code file, the rest is standard input. Each run has a budget
// of control transfers, so endless programs end; the engines must agree on
// output, error line, status and final state, or the fuzzer stops.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/failure.h"
#include "interpreter/interpreter.h"

namespace {

struct Outcome {
    std::string out, error;
    interpreter::Status status = interpreter::Status::running;
    std::vector<std::int32_t> stack;
    std::int32_t sptr = 0, base = 0, pc = 0;
    bool operator==(const Outcome&) const = default;
};

Outcome run(const std::vector<pcode::Instruction>& code, const std::string& input, interpreter::Engine e) {
    Outcome o;
    std::size_t pos = 0;
    interpreter::Io io;
    io.write = [&](std::string_view s) {
        if (o.out.size() < (1u << 20)) o.out.append(s);
    };
    io.read = [&](char* buf, std::size_t n) {
        const std::size_t got = std::min(n, input.size() - pos);
        input.copy(buf, got, pos);
        pos += got;
        return got;
    };
    interpreter::Machine m(code, io);
    try {
        o.status = m.run(e, 5000);
    } catch (const common::Failure& f) {
        o.error = f.message;
    }
    o.stack = m.stack;
    o.sptr = m.sptr;
    o.base = m.base;
    o.pc = m.pc;
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string all(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = all.find('\0');
    const std::string text = all.substr(0, cut);
    const std::string input = cut == std::string::npos ? "" : all.substr(cut + 1);
    std::vector<pcode::Instruction> code;
    try {
        code = pcode::readcode(text, pcode::interpcapacity).code;
    } catch (const common::Failure&) {
        return 0;
    }
    const Outcome ref = run(code, input, interpreter::Engine::reference);
    if (!(ref == run(code, input, interpreter::Engine::fast))) std::abort();
    if (!(ref == run(code, input, interpreter::Engine::jit))) std::abort();
    return 0;
}
