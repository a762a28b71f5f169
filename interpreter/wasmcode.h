// The WebAssembly binary format, as far as the translations made at run time
// (wasm.cpp, wasmproven.cpp) write it: encodings, instruction bytes, types.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pcode/pcode.h"

namespace interpreter::wasmcode {

// The bytes of a module, in the binary format's encodings.
class Code {
public:
    std::vector<std::uint8_t> bytes;
    void byte(std::uint8_t b) { bytes.push_back(b); }
    void u32(std::uint32_t v) {
        do {
            std::uint8_t b = v & 0x7f;
            v >>= 7;
            if (v) b |= 0x80;
            byte(b);
        } while (v);
    }
    void s64(std::int64_t v) {
        for (;;) {
            const std::uint8_t b = v & 0x7f;
            v >>= 7;  // arithmetic: the sign stays
            if ((v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40))) {
                byte(b);
                return;
            }
            byte(b | 0x80);
        }
    }
    void append(const Code& other) { bytes.insert(bytes.end(), other.bytes.begin(), other.bytes.end()); }
    void section(std::uint8_t id, const Code& body) {
        byte(id);
        u32(static_cast<std::uint32_t>(body.bytes.size()));
        append(body);
    }
};

// Instruction bytes of the format.
enum Op : std::uint8_t {
    unreachable = 0x00, block = 0x02, loop = 0x03, if_ = 0x04, else_ = 0x05, end = 0x0b, br = 0x0c,
    brtable = 0x0e, ret = 0x0f, localget = 0x20, localset = 0x21, localtee = 0x22, i32load = 0x28,
    i64load = 0x29, i32store = 0x36, i64store = 0x37, i32const = 0x41, i64const = 0x42, i32eqz = 0x45,
    i32eq = 0x46, brif = 0x0d, i32ne = 0x47, i32lts = 0x48, i32ltu = 0x49, i32gts = 0x4a, i32gtu = 0x4b, i32les = 0x4c,
    i32ges = 0x4e, i64eqz = 0x50, i64lts = 0x53, i64ltu = 0x54, i64gts = 0x55, i32add = 0x6a, i32sub = 0x6b,
    i32mul = 0x6c, i32divs = 0x6d, i32rems = 0x6f, i32shl = 0x74, i64add = 0x7c, i64sub = 0x7d,
    i64extends = 0xac, call = 0x10,
};
constexpr std::uint8_t voidtype = 0x40, i32type = 0x7f, i64type = 0x7e;

// The WebAssembly instruction of a two-operand operation, from the
// machine's table (for DVD the division alone: its translations guard its
// operands first).
inline Op binaryinstruction(std::int32_t operation) {
    switch (operation) {
#define BINOP(name, result, allowed, cc, wasm) \
    case pcode::name:                          \
        return wasm;
#include "interpreter/binops.def"
#undef BINOP
    default: throw std::logic_error("no WebAssembly instruction for operation " + std::to_string(operation));
    }
}

// What a translation writes its functions' instructions with, into `f`.
class Writer {
protected:
    Code* f = nullptr;
    std::uint32_t depth = 0;  // blocks opened inside the code being written, for branch depths
    // An `if` of no value on the test on the operand stack, and its end.
    void open() {
        op(if_), f->byte(voidtype);
        ++depth;
    }
    void close() {
        op(end);
        --depth;
    }
    void op(Op o) { f->byte(o); }
    void get(std::uint32_t x) { f->byte(localget), f->u32(x); }
    void set(std::uint32_t x) { f->byte(localset), f->u32(x); }
    void tee(std::uint32_t x) { f->byte(localtee), f->u32(x); }
    void constant(std::int32_t v) { f->byte(i32const), f->s64(v); }
    void constant64(std::int64_t v) { f->byte(i64const), f->s64(v); }
    void load32(std::uint32_t offset) { f->byte(i32load), f->u32(2), f->u32(offset); }
    void store32(std::uint32_t offset) { f->byte(i32store), f->u32(2), f->u32(offset); }
    void load64(std::uint32_t offset) { f->byte(i64load), f->u32(3), f->u32(offset); }
    void store64(std::uint32_t offset) { f->byte(i64store), f->u32(3), f->u32(offset); }
    // n + 1 blocks, and a br_table on local `selector` into them: the code
    // up to the first `end` after it runs for 0, up to the next for 1, and
    // so on; past the nth for n and any larger value.
    void dispatchtable(std::uint32_t n, std::uint32_t selector) {
        for (std::uint32_t k = 0; k <= n; ++k) op(block), f->byte(voidtype);
        get(selector);
        op(brtable);
        f->u32(n);
        for (std::uint32_t k = 0; k <= n; ++k) f->u32(k);
        op(end);
    }
    // The quotient of the operands `left` and `right` put on the stack, the
    // right one known not to be 0: -2147483648 / -1 wraps, where the
    // division would trap.
    template <class Left, class Right>
    void divide(Left left, Right right) {
        right(), constant(-1), op(i32eq);
        op(if_), f->byte(i32type);
        constant(0), left(), op(i32sub);
        op(else_);
        left(), right(), op(binaryinstruction(pcode::DVD));
        op(end);
    }
};

// A name as the format spells one: its length, then its bytes.
inline void name(Code& c, std::string_view v) {
    c.u32(static_cast<std::uint32_t>(v.size()));
    for (char ch : v) c.byte(static_cast<std::uint8_t>(ch));
}

// A function type: its parameters' and results' value types.
inline Code functiontype(std::initializer_list<std::uint8_t> params, std::initializer_list<std::uint8_t> results) {
    Code c;
    c.byte(0x60);
    c.u32(static_cast<std::uint32_t>(params.size()));
    for (std::uint8_t t : params) c.byte(t);
    c.u32(static_cast<std::uint32_t>(results.size()));
    for (std::uint8_t t : results) c.byte(t);
    return c;
}

// A function's body: its locals after the parameters, as {count, type}
// groups, then its instructions.
inline Code functionbody(std::initializer_list<std::pair<std::uint32_t, std::uint8_t>> locals, const Code& instructions) {
    Code c;
    c.u32(static_cast<std::uint32_t>(locals.size()));
    for (const auto& [count, type] : locals) c.u32(count), c.byte(type);
    c.append(instructions);
    return c;
}

struct Function {
    std::uint32_t type;  // its index in the module's types
    Code body;
};

// A module over the program's own memory, imported as env.memory: the
// functions `imports` names (env.NAME, of the type given) come first in the
// index space, then `functions`; the function of index `run` is exported as
// "run".
inline std::vector<std::uint8_t> assemble(const std::vector<Code>& types,
                                          const std::vector<std::pair<std::string_view, std::uint32_t>>& imports,
                                          const std::vector<Function>& functions, std::uint32_t run) {
    Code m;
    const std::uint8_t head[] = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
    m.bytes.assign(head, head + sizeof head);
    Code typesection;
    typesection.u32(static_cast<std::uint32_t>(types.size()));
    for (const Code& t : types) typesection.append(t);
    m.section(1, typesection);
    Code importsection;
    importsection.u32(static_cast<std::uint32_t>(1 + imports.size()));
    name(importsection, "env"), name(importsection, "memory");
    importsection.byte(0x02), importsection.byte(0x00), importsection.u32(1);  // a memory of at least one page
    for (const auto& [function, type] : imports) {
        name(importsection, "env"), name(importsection, function);
        importsection.byte(0x00), importsection.u32(type);
    }
    m.section(2, importsection);
    Code functionsection;
    functionsection.u32(static_cast<std::uint32_t>(functions.size()));
    for (const Function& f : functions) functionsection.u32(f.type);
    m.section(3, functionsection);
    Code exports;
    exports.u32(1);
    name(exports, "run"), exports.byte(0x00), exports.u32(run);
    m.section(7, exports);
    Code code;
    code.u32(static_cast<std::uint32_t>(functions.size()));
    for (const Function& f : functions) {
        code.u32(static_cast<std::uint32_t>(f.body.bytes.size()));
        code.append(f.body);
    }
    m.section(10, code);
    return m.bytes;
}

}  // namespace interpreter::wasmcode
