/* The benchmark programs over an array of machine cells (cells.c). */
#ifndef QUARN_BENCH_CELLS_H
#define QUARN_BENCH_CELLS_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* As many cells as the machine's stack. */
enum { cellstacksize = 10000 };

/* The cells the functions below write, as the machine's stack. */
extern int32_t cellstack[cellstacksize];

int cellsfib(int n);
int cellsackermann(int m, int n, int rounds);
int cellshanoi(int n);

#ifdef __cplusplus
}
#endif
#endif
