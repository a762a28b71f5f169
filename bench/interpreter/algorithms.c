/* The benchmark programs' algorithms in C, statement for statement as the
   PL/0 sources write them, for the native time the interpreter is held
   against. Arithmetic is 32-bit like the machine's cells. */
#include <stdio.h>
#include <stdint.h>

#include "algorithms.h"

int cprimes(int limit) {
    int count = 0;
    for (int n = 2; n < limit; n = n + 1) {
        int isprime = 1;
        int d = 2;
        while (d <= n / d) {
            if (n - n / d * d == 0) {
                isprime = 0;
                d = n;
            }
            d = d + 1;
        }
        if (isprime == 1) count = count + 1;
    }
    return count;
}

/* Argument in a global, saved state in locals, as the PL/0 procedure does. */
static int fibn, fibr;
static void fib(void);
static void fib(void) {
    if (fibn < 2) {
        fibr = fibn;
    } else {
        int k = fibn;
        fibn = k - 1;
        fib();
        int a = fibr;
        fibn = k - 2;
        fib();
        fibr = a + fibr;
        fibn = k;
    }
}

/* The primes with the loop as written in the acceptance program, d * d <= n,
   then fib(25) (primes_fib.pl0). */
void cprimesfib(int limit, int fibarg, FILE* out) {
    int count = 0;
    for (int n = 2; n < limit; n = n + 1) {
        int isprime = 1;
        int d = 2;
        while (d * d <= n) {
            if (n - n / d * d == 0) {
                isprime = 0;
                d = 1000;
            }
            d = d + 1;
        }
        if (isprime == 1) count = count + 1;
    }
    fprintf(out, "  %6d\n", count);
    fibn = fibarg;
    fib();
    fprintf(out, "  %6d\n", fibr);
}

int cfib(int n) {
    fibn = n;
    fib();
    return fibr;
}

/* Ackermann's function with its arguments and result in globals, the
   arguments saved in locals across the calls. */
static int ackm, ackn, ackr;
static void ack(void) {
    if (ackm == 0) {
        ackr = ackn + 1;
    } else {
        int sm = ackm;
        int sn = ackn;
        if (ackn == 0) {
            ackm = sm - 1;
            ackn = 1;
            ack();
        } else {
            ackn = sn - 1;
            ack();
            ackm = sm - 1;
            ackn = ackr;
            ack();
        }
        ackm = sm;
        ackn = sn;
    }
}

int cackermann(int m, int n, int rounds) {
    for (int round = 0; round < rounds; round = round + 1) {
        ackm = m;
        ackn = n;
        ack();
    }
    return ackr;
}

/* Towers of Hanoi moving n discs, counting the moves, the pegs in globals. */
static int hanoin, hanoisrc, hanoidst, hanoivia, hanoimoves;
static void hanoi(void) {
    if (hanoin > 0) {
        int k = hanoin, s = hanoisrc, d = hanoidst, v = hanoivia;
        hanoin = k - 1;
        hanoidst = v;
        hanoivia = d;
        hanoi();
        hanoimoves = hanoimoves + 1;
        hanoin = k - 1;
        hanoisrc = v;
        hanoidst = d;
        hanoivia = s;
        hanoi();
        hanoin = k;
        hanoisrc = s;
        hanoidst = d;
        hanoivia = v;
    }
}

int chanoi(int n) {
    hanoimoves = 0;
    hanoin = n;
    hanoisrc = 1;
    hanoidst = 3;
    hanoivia = 2;
    hanoi();
    return hanoimoves;
}

void coutput(int limit, FILE* out) {
    for (int i = 0; i < limit; i = i + 1) {
        fprintf(out, "line ");
        fprintf(out, "  %6d", i);
        fprintf(out, " of the output loop");
        fprintf(out, "  %6d", (int32_t)((uint32_t)i * 7u));
        fprintf(out, "\n");
    }
}
