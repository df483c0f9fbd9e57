/*
 * Handles the "--version" option: detects it in the arguments, builds the product line and prints
 * it flushed to standard output.
 */
#include "platform/ProgramVersion.h"

#include <cstdio>
#include <cstring>

#include "ProductVersion.h"

namespace tav {

bool versionRequested(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        // The program name in argv[0] is skipped, and null entries are ignored.
        if (argv[i] && std::strcmp(argv[i], "--version") == 0) {
            return true;
        }
    }
    return false;
}

std::string versionLine(const std::string& program) {
    // The product's own program prints without the parenthesised product name.
    if (program == kProductName) {
        return program + " " + kProductVersion;
    }
    return program + " (" + kProductName + ") " + kProductVersion;
}

void printVersion(const std::string& program) {
    std::printf("%s\n", versionLine(program).c_str());
    std::fflush(stdout);
}

}  // namespace tav
