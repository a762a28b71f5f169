// placer NAME: the page's way to show compile-time messages as quarn shows
// them. Standard input holds what quarnlex and quarnsyn wrote on standard
// error for NAME.pl0; standard output gets the same lines, each message
// placed in the source (FILE:LINE:COLUMN:, the source line, a caret).
#include <iostream>
#include <iterator>
#include <string>

#include "common/textfile.h"
#include "diagnostics/diagnostics.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "Usage: placer NAME\n";
        return 1;
    }
    const std::string sourcename = std::string(argv[1]) + ".pl0";
    const std::string messages{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    diagnostics::Placer placer(common::readfile(sourcename).value_or(""), sourcename);
    std::cout << placer.place(messages);
    return std::cout.flush() ? 0 : 1;
}
