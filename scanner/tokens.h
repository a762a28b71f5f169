// Token codes: the vocabulary shared by the scanner (which writes them to the
// token file) and the parser (which reads them back). The numbers are part of
// the token file format and must never change.
#pragma once
#include <cstdint>

namespace scanner {

enum TokenCode : std::int32_t {
    tk_eol = -1,  // line mark: exists only in the token file
    tk_null = 0,  // begins no token; code of the reserved-word sentinel
    tk_ident = 1,
    tk_number = 2,
    tk_plus = 3,
    tk_minus = 4,
    tk_times = 5,
    tk_slash = 6,
    tk_odd = 7,
    tk_eql = 8,
    tk_neq = 9,
    tk_lss = 10,
    tk_leq = 11,
    tk_gtr = 12,
    tk_geq = 13,
    tk_lparen = 14,
    tk_rparen = 15,
    tk_comma = 16,
    tk_semicolon = 17,
    tk_period = 18,
    tk_assign = 19,
    tk_begin = 20,
    tk_end = 21,
    tk_if = 22,
    tk_then = 23,
    tk_while = 24,
    tk_do = 25,
    tk_call = 26,
    tk_const = 27,
    tk_var = 28,
    tk_procedure = 29,
    tk_read = 30,
    tk_write = 31,
    tk_writeln = 32,
    tk_string = 33,
    // 34 to 38 are not assigned.
    tk_else = 39,
    tk_colon = 40,
};

}  // namespace scanner
