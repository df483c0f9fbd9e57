// tav847-diag: builds instrument requests and decodes captured blocks by hand.
#include <iostream>

#include "platform/ProgramVersion.h"
#include "tools/diag/DiagCommands.h"

int main(int argc, char** argv) {
    if (tav::versionRequested(argc, argv)) {
        tav::printVersion("tav847-diag");
        return 0;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    return tav::diag::run(args, std::cout, std::cerr);
}
