// quarnlex NAME: scans NAME.pl0 into the listing NAME.lst and the token file
// NAME.tok.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "common/failure.h"
#include "scanner/scanner.h"

int main(int argc, char** argv) {
    // Unsynchronised and buffered: a garbage source can produce millions of
    // messages, and both streams are flushed before the program ends.
    std::ios::sync_with_stdio(false);
    std::cerr.unsetf(std::ios::unitbuf);
    int status = 0;
    try {
        status = scanner::quarnlex(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
    } catch (const common::Failure& f) {
        std::cerr << f.message;
        status = 1;
    } catch (const std::exception& e) {
        std::cerr << "quarnlex: " << e.what() << "\n";
        status = 1;
    }
    std::cout.flush();
    std::cerr.flush();
    return status;
}
