/* The call benchmarks compiled ahead of time the best way that still writes
   what the machine writes: the code of fib.cod, ackermann.cod and hanoi.cod
   instruction by instruction over an array of 32-bit cells, every cell
   write in its order (the link cells of a CAL, each push of LOD and LIT,
   each result of an operation, each STO), with no checks. The frame base
   and the stack top are C ints, a procedure is a C function taking its new
   frame base and its static link, a CAL a C call. A value the code reads
   back from a cell it wrote itself stays in a C local, as a register
   allocator that knows the frame layout would keep it; cells written by a
   callee are read from the array. The array escapes, so every store before
   a call happens; gcc may still drop stores it proves dead in straight
   code, which only makes this the more optimistic bound for a JIT that
   must leave the stack exactly as the machine does. The main block's
   literals come in as arguments so nothing folds away; its final stack is
   the machine's, checked by the benchmark. */
#include <stdint.h>

#include "cells.h"

int32_t cellstack[cellstacksize];

/* 32-bit wrapping arithmetic, as the machine's cells do it. */
static int32_t add(int32_t a, int32_t b) { return (int32_t)((uint32_t)a + (uint32_t)b); }
static int32_t sub(int32_t a, int32_t b) { return (int32_t)((uint32_t)a - (uint32_t)b); }

#define C cellstack
/* CAL: the link cells above the top, then the callee's frame there. */
#define CALL(proc, staticlink, at) \
    (C[t + 1] = (staticlink), C[t + 2] = b, C[t + 3] = (at), proc(t + 1, (staticlink)))

/* fib.cod: the procedure at 1; s + 3 is n, s + 4 is r; b + 3 is k, b + 4 is a. */
static void fib(int b, int s) {
    int t = b + 2;
    t += 2;                          /* INT 0 2 */
    int32_t n = C[s + 3];
    C[++t] = n;                      /* LOD 1 3 */
    C[++t] = 2;                      /* LIT 2 */
    int32_t c = n < 2;
    C[--t] = c;                      /* LSS */
    --t;                             /* JPC 9 */
    if (c) {
        C[++t] = n;                  /* LOD 1 3 */
        C[s + 4] = n, --t;           /* STO 1 4 */
        return;                      /* JPU 29, RET */
    }
    C[++t] = n;                      /* LOD 1 3 */
    int32_t k = n;
    C[b + 3] = k, --t;               /* STO 0 3 */
    C[++t] = k;                      /* LOD 0 3 */
    C[++t] = 1;                      /* LIT 1 */
    int32_t v = sub(k, 1);
    C[--t] = v;                      /* SUB */
    C[s + 3] = v, --t;               /* STO 1 3 */
    CALL(fib, s, 15);                /* CAL 1 1 */
    int32_t a = C[s + 4];
    C[++t] = a;                      /* LOD 1 4 */
    C[b + 4] = a, --t;               /* STO 0 4 */
    C[++t] = k;                      /* LOD 0 3 */
    C[++t] = 2;                      /* LIT 2 */
    v = sub(k, 2);
    C[--t] = v;                      /* SUB */
    C[s + 3] = v, --t;               /* STO 1 3 */
    CALL(fib, s, 22);                /* CAL 1 1 */
    C[++t] = a;                      /* LOD 0 4 */
    int32_t r = C[s + 4];
    C[++t] = r;                      /* LOD 1 4 */
    v = add(a, r);
    C[--t] = v;                      /* ADD */
    C[s + 4] = v, --t;               /* STO 1 4 */
    C[++t] = k;                      /* LOD 0 3 */
    C[s + 3] = k, --t;               /* STO 1 3 */
}                                    /* RET */

/* The main block of fib.cod, entered by CAL 0 30 from the fresh machine. */
int cellsfib(int n) {
    int t = 2, b = 0;
    C[t + 1] = b, C[t + 2] = b, C[t + 3] = 0;  /* CAL 0 30 */
    b = t + 1, t += 3;
    t += 2;                          /* INT 0 2 */
    C[++t] = n;                      /* LIT 30 */
    C[b + 3] = n, --t;               /* STO 0 3 */
    CALL(fib, b, 33);                /* CAL 0 1 */
    int32_t r = C[b + 4];
    C[++t] = r;                      /* LOD 0 4 */
    --t;                             /* PRN, PRL, RET */
    return r;
}

/* ackermann.cod: s + 3 is m, s + 4 n, s + 5 r; b + 3 is sm, b + 4 sn. */
static void ack(int b, int s) {
    int t = b + 2;
    t += 2;                          /* INT 0 2 */
    int32_t m = C[s + 3];
    C[++t] = m;                      /* LOD 1 3 */
    C[++t] = 0;                      /* LIT 0 */
    int32_t c = m == 0;
    C[--t] = c;                      /* EQL */
    --t;                             /* JPC 11 */
    int32_t n, v;
    if (c) {
        n = C[s + 4];
        C[++t] = n;                  /* LOD 1 4 */
        C[++t] = 1;                  /* LIT 1 */
        v = add(n, 1);
        C[--t] = v;                  /* ADD */
        C[s + 5] = v, --t;           /* STO 1 5 */
        return;                      /* JPU 43, RET */
    }
    C[++t] = m;                      /* LOD 1 3 */
    int32_t sm = m;
    C[b + 3] = sm, --t;              /* STO 0 3 */
    n = C[s + 4];
    C[++t] = n;                      /* LOD 1 4 */
    int32_t sn = n;
    C[b + 4] = sn, --t;              /* STO 0 4 */
    C[++t] = n;                      /* LOD 1 4 */
    C[++t] = 0;                      /* LIT 0 */
    c = n == 0;
    C[--t] = c;                      /* EQL */
    --t;                             /* JPC 27 */
    if (c) {
        C[++t] = sm;                 /* LOD 0 3 */
        C[++t] = 1;                  /* LIT 1 */
        v = sub(sm, 1);
        C[--t] = v;                  /* SUB */
        C[s + 3] = v, --t;           /* STO 1 3 */
        C[++t] = 1;                  /* LIT 1 */
        C[s + 4] = 1, --t;           /* STO 1 4 */
        CALL(ack, s, 25);            /* CAL 1 1 */
    } else {                         /* JPU 39 */
        C[++t] = sn;                 /* LOD 0 4 */
        C[++t] = 1;                  /* LIT 1 */
        v = sub(sn, 1);
        C[--t] = v;                  /* SUB */
        C[s + 4] = v, --t;           /* STO 1 4 */
        CALL(ack, s, 31);            /* CAL 1 1 */
        C[++t] = sm;                 /* LOD 0 3 */
        C[++t] = 1;                  /* LIT 1 */
        v = sub(sm, 1);
        C[--t] = v;                  /* SUB */
        C[s + 3] = v, --t;           /* STO 1 3 */
        int32_t r = C[s + 5];
        C[++t] = r;                  /* LOD 1 5 */
        C[s + 4] = r, --t;           /* STO 1 4 */
        CALL(ack, s, 38);            /* CAL 1 1 */
    }
    C[++t] = sm;                     /* LOD 0 3 */
    C[s + 3] = sm, --t;              /* STO 1 3 */
    C[++t] = sn;                     /* LOD 0 4 */
    C[s + 4] = sn, --t;              /* STO 1 4 */
}                                    /* RET */

/* The main block of ackermann.cod: b + 3 is m, b + 4 n, b + 5 r, b + 6 round. */
int cellsackermann(int m, int n, int rounds) {
    int t = 2, b = 0;
    C[t + 1] = b, C[t + 2] = b, C[t + 3] = 0;  /* CAL 0 44 */
    b = t + 1, t += 3;
    t += 4;                          /* INT 0 4 */
    C[++t] = 0;                      /* LIT 0 */
    int32_t round = 0;
    C[b + 6] = round, --t;           /* STO 0 6 */
    for (;;) {
        C[++t] = round;              /* LOD 0 6 */
        C[++t] = rounds;             /* LIT 16 */
        int32_t c = round < rounds;
        C[--t] = c;                  /* LSS */
        --t;                         /* JPC 61 */
        if (!c) break;
        C[++t] = m;                  /* LIT 3 */
        C[b + 3] = m, --t;           /* STO 0 3 */
        C[++t] = n;                  /* LIT 6 */
        C[b + 4] = n, --t;           /* STO 0 4 */
        CALL(ack, b, 55);            /* CAL 0 1 */
        C[++t] = round;              /* LOD 0 6 */
        C[++t] = 1;                  /* LIT 1 */
        round = add(round, 1);
        C[--t] = round;              /* ADD */
        C[b + 6] = round, --t;       /* STO 0 6 */
    }                                /* JPU 47 */
    int32_t r = C[b + 5];
    C[++t] = r;                      /* LOD 0 5 */
    --t;                             /* PRN, PRL, RET */
    return r;
}

/* hanoi.cod: s + 3 is n, s + 4 src, s + 5 dst, s + 6 via, s + 7 moves;
   b + 3 is k, b + 4 s, b + 5 d, b + 6 v. */
static void hanoi(int b, int s) {
    int t = b + 2;
    t += 4;                          /* INT 0 4 */
    int32_t n = C[s + 3];
    C[++t] = n;                      /* LOD 1 3 */
    C[++t] = 0;                      /* LIT 0 */
    int32_t c = n > 0;
    C[--t] = c;                      /* GTR */
    --t;                             /* JPC 46 */
    if (!c) return;                  /* RET */
    C[++t] = n;                      /* LOD 1 3 */
    int32_t k = n;
    C[b + 3] = k, --t;               /* STO 0 3 */
    int32_t sv = C[s + 4];
    C[++t] = sv;                     /* LOD 1 4 */
    C[b + 4] = sv, --t;              /* STO 0 4 */
    int32_t d = C[s + 5];
    C[++t] = d;                      /* LOD 1 5 */
    C[b + 5] = d, --t;               /* STO 0 5 */
    int32_t v = C[s + 6];
    C[++t] = v;                      /* LOD 1 6 */
    C[b + 6] = v, --t;               /* STO 0 6 */
    C[++t] = k;                      /* LOD 0 3 */
    C[++t] = 1;                      /* LIT 1 */
    int32_t x = sub(k, 1);
    C[--t] = x;                      /* SUB */
    C[s + 3] = x, --t;               /* STO 1 3 */
    C[++t] = v;                      /* LOD 0 6 */
    C[s + 5] = v, --t;               /* STO 1 5 */
    C[++t] = d;                      /* LOD 0 5 */
    C[s + 6] = d, --t;               /* STO 1 6 */
    CALL(hanoi, s, 22);              /* CAL 1 1 */
    int32_t moves = C[s + 7];
    C[++t] = moves;                  /* LOD 1 7 */
    C[++t] = 1;                      /* LIT 1 */
    x = add(moves, 1);
    C[--t] = x;                      /* ADD */
    C[s + 7] = x, --t;               /* STO 1 7 */
    C[++t] = k;                      /* LOD 0 3 */
    C[++t] = 1;                      /* LIT 1 */
    x = sub(k, 1);
    C[--t] = x;                      /* SUB */
    C[s + 3] = x, --t;               /* STO 1 3 */
    C[++t] = v;                      /* LOD 0 6 */
    C[s + 4] = v, --t;               /* STO 1 4 */
    C[++t] = d;                      /* LOD 0 5 */
    C[s + 5] = d, --t;               /* STO 1 5 */
    C[++t] = sv;                     /* LOD 0 4 */
    C[s + 6] = sv, --t;              /* STO 1 6 */
    CALL(hanoi, s, 37);              /* CAL 1 1 */
    C[++t] = k;                      /* LOD 0 3 */
    C[s + 3] = k, --t;               /* STO 1 3 */
    C[++t] = sv;                     /* LOD 0 4 */
    C[s + 4] = sv, --t;              /* STO 1 4 */
    C[++t] = d;                      /* LOD 0 5 */
    C[s + 5] = d, --t;               /* STO 1 5 */
    C[++t] = v;                      /* LOD 0 6 */
    C[s + 6] = v, --t;               /* STO 1 6 */
}                                    /* RET */

/* The main block of hanoi.cod: b + 3 is n, b + 4 src, b + 5 dst, b + 6 via,
   b + 7 moves. */
int cellshanoi(int n) {
    int t = 2, b = 0;
    C[t + 1] = b, C[t + 2] = b, C[t + 3] = 0;  /* CAL 0 47 */
    b = t + 1, t += 3;
    t += 5;                          /* INT 0 5 */
    C[++t] = 0;                      /* LIT 0 */
    C[b + 7] = 0, --t;               /* STO 0 7 */
    C[++t] = n;                      /* LIT 20 */
    C[b + 3] = n, --t;               /* STO 0 3 */
    C[++t] = 1;                      /* LIT 1 */
    C[b + 4] = 1, --t;               /* STO 0 4 */
    C[++t] = 3;                      /* LIT 3 */
    C[b + 5] = 3, --t;               /* STO 0 5 */
    C[++t] = 2;                      /* LIT 2 */
    C[b + 6] = 2, --t;               /* STO 0 6 */
    CALL(hanoi, b, 58);              /* CAL 0 1 */
    int32_t moves = C[b + 7];
    C[++t] = moves;                  /* LOD 0 7 */
    --t;                             /* PRN, PRL, RET */
    return moves;
}
