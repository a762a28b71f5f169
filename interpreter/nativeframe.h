// What both JIT translations (jit.cpp, proven.cpp) put around their code,
// for any Xbyak code generator: the bytes before the entry, and the
// callee-saved registers, saved on entry and given back in the reverse
// order on leaving.
#pragma once
#include <cstddef>

namespace interpreter {

// Bytes before the entry: a checker of indirect calls may look in front of
// the function it calls, and there it finds no signature of a C++ function.
inline constexpr std::size_t lead = 16;

template <class Generator>
void traplead(Generator& g) {
    for (std::size_t i = 0; i < lead; ++i) g.int3();
}

template <class Generator>
void savecalleesaved(Generator& g) {
    g.push(g.rbp);
    g.push(g.rbx);
    g.push(g.r12);
    g.push(g.r13);
    g.push(g.r14);
    g.push(g.r15);
}

template <class Generator>
void restorecalleesaved(Generator& g) {
    g.pop(g.r15);
    g.pop(g.r14);
    g.pop(g.r13);
    g.pop(g.r12);
    g.pop(g.rbx);
    g.pop(g.rbp);
}

}  // namespace interpreter
