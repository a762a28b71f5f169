/* The benchmark algorithms in C (algorithms.c). */
#ifndef QUARN_BENCH_ALGORITHMS_H
#define QUARN_BENCH_ALGORITHMS_H
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results returned as int are left to the caller to print; the void functions write to `out`
   themselves. */
int cprimes(int limit);
int cfib(int n);
/* The bytes written must equal the interpreted program's output. */
void cprimesfib(int limit, int fibarg, FILE* out);
int cackermann(int m, int n, int rounds);
int chanoi(int n);
void coutput(int limit, FILE* out);

#ifdef __cplusplus
}
#endif
#endif
