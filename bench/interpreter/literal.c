/* The interpreter's cycle as a literal switch loop: module-level machine
   state, one case per operation, printf-style output. It is the yardstick
   the fast engine's speed-up is measured against, so it stays exactly this
   plain. */
#include "literal.h"

#include <string.h>

/* Runs a P-code program on a stack of 32-bit cells. literalrun copies the instructions into code,
   resets the registers, then fetches code[pc] and switches on its op until an instruction leaves
   pc at 0. Calls and variable accesses find their frame through sbase, which reads the same static
   base and stack, so only one run can be in progress at a time. */
enum { NUL, ADD, SUB, MPY, DVD, NEG, ODD, EQL, NEQ, LSS, GTR, LEQ, GEQ, LIT, RET, CAL, LOD, STO,
       INT, JPU, JPC, INP, PRN, ASC, PRS, PRL };

static struct literalins code[5000];
static int32_t stack[10000];
static int32_t base, sptr, pc, jumpswitch;

/* Follows l static links, each kept in the first cell of its frame; level 0 gives the current
   base. */
static int32_t sbase(int32_t l) {
    int32_t b = base;
    while (l-- > 0) b = stack[b];
    return b;
}

void literalrun(const struct literalins* program, int count, FILE* out) {
    memset(code, 0, sizeof code);
    memcpy(code, program, sizeof *program * (size_t)count);
    memset(stack, 0, sizeof stack);
    base = 0;
    sptr = 2;
    pc = 0;
    /* Counts as a jump, so the first pass does not step over instruction 0. */
    jumpswitch = 1;
    do {
        if (!jumpswitch) ++pc;
        jumpswitch = 0;
        const struct literalins* i = &code[pc];
        int32_t b;
        switch (i->op) {
            /* The right operand is on top: with 7 then 2 pushed, SUB leaves 5. */
            case ADD: --sptr; stack[sptr] = stack[sptr] + stack[sptr + 1]; break;
            case SUB: --sptr; stack[sptr] = stack[sptr] - stack[sptr + 1]; break;
            case MPY: --sptr; stack[sptr] = stack[sptr] * stack[sptr + 1]; break;
            case DVD: --sptr; stack[sptr] = stack[sptr] / stack[sptr + 1]; break;
            case NEG: stack[sptr] = -stack[sptr]; break;
            case ODD: stack[sptr] = stack[sptr] % 2; break;
            case EQL: --sptr; stack[sptr] = stack[sptr] == stack[sptr + 1]; break;
            case NEQ: --sptr; stack[sptr] = stack[sptr] != stack[sptr + 1]; break;
            case LSS: --sptr; stack[sptr] = stack[sptr] < stack[sptr + 1]; break;
            case GTR: --sptr; stack[sptr] = stack[sptr] > stack[sptr + 1]; break;
            case LEQ: --sptr; stack[sptr] = stack[sptr] <= stack[sptr + 1]; break;
            case GEQ: --sptr; stack[sptr] = stack[sptr] >= stack[sptr + 1]; break;
            case LIT: ++sptr; stack[sptr] = i->arg; break;
            case RET:
                /* Drops the whole frame; base must be read here before its caller's value replaces
                   it. The restored pc is the CAL's own address, which the next pass steps past, so
                   returning to a CAL at 0 ends the run. */
                sptr = base - 1;
                pc = stack[sptr + 3];
                base = stack[sptr + 2];
                break;
            case CAL:
                /* Needs the caller's base, so it comes first. With base 0 and sptr 2, the links
                   fill cells 3 to 5 and base becomes 3. */
                b = sbase(i->lev);
                stack[sptr + 1] = b;
                stack[sptr + 2] = base;
                stack[sptr + 3] = pc;
                base = sptr + 1;
                sptr += 3;
                pc = i->arg;
                jumpswitch = 1;
                break;
            case LOD: b = sbase(i->lev); ++sptr; stack[sptr] = stack[b + i->arg]; break;
            case STO: b = sbase(i->lev); stack[b + i->arg] = stack[sptr]; --sptr; break;
            case INT: sptr += i->arg; break;
            case JPU: pc = i->arg; jumpswitch = 1; break;
            case JPC:
                if (stack[sptr] == 0) {
                    pc = i->arg;
                    jumpswitch = 1;
                }
                --sptr;
                break;
            case INP: ++sptr; if (fscanf(stdin, "%d", &stack[sptr]) != 1) {} break;
            case PRN: fprintf(out, "  %6d", stack[sptr]); --sptr; break;
            case PRS:
                /* The text lies in the arg fields of the following slots, which pc then skips: at
                   pc 10 with arg 5, slots 11 to 15 print and 16 runs next. */
                for (int32_t k = 1; k <= i->arg; ++k) fprintf(out, "%c", (char)code[pc + k].arg);
                pc += i->arg;
                break;
            case PRL: fprintf(out, "\n"); break;
            default: fprintf(stderr, "Unknown opcode %d\n", i->op); return;
        }
    } while (pc != 0);
}
