/*
 * Copies the text to out in one pass and rewrites each number once its digits come up, taking back
 * the blanks and sign already copied to the end of out.
 */
#include "tests/support/dosform.h"

namespace testsupport {

bool dosform(const std::string& in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size();) {
        if (in[i] == '\n') {
            out += "\r\n";
            ++i;
            continue;
        }
        if (in[i] < '0' || in[i] > '9') {
            out += in[i++];
            continue;
        }
        std::size_t e = i;
        while (e < in.size() && in[e] >= '0' && in[e] <= '9') ++e;
        const bool negative = !out.empty() && out.back() == '-';
        // For -42 field is 6: five blanks and the sign are cut from out and "   -42 " goes in,
        // seven columns instead of eight.
        const std::size_t field = 8 - (e - i);  // blanks and sign before the digits
        if (e - i > 6 || out.size() < field) return false;
        const std::string head = out.substr(out.size() - field);
        if (head.find_first_not_of(' ') != (negative ? field - 1 : std::string::npos)) return false;
        const long v = std::stol(in.substr(i, e - i)) * (negative ? -1 : 1);
        if (v < -32768 || v > 32767) return false;
        out.resize(out.size() - field);
        out += head.substr(2) + in.substr(i, e - i) + " ";
        i = e;
    }
    return true;
}

}  // namespace testsupport
