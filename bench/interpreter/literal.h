/* The benchmark's baseline (literal.c): the interpreter's fetch-execute
   cycle written down literally, as a plain switch loop over the instruction
   record with the standard formatted output, no decoding and no checks. */
#ifndef QUARN_BENCH_LITERAL_H
#define QUARN_BENCH_LITERAL_H
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

struct literalins {
    int32_t op, lev, arg;
};

/* Runs `count` instructions of code (the rest of the 5000 slots are empty)
   and writes the program's output to `out`. Only for well-behaved
   programs: nothing is checked. */
void literalrun(const struct literalins* code, int count, FILE* out);

#ifdef __cplusplus
}
#endif
#endif
