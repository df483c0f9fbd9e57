// tav847-diag: builds instrument requests and decodes captured blocks by hand.
#include <iostream>

#include "DiagCommands.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return tav::diag::run(args, std::cout, std::cerr);
}
