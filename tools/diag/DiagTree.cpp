#include <ostream>

#include "DiagCommands.h"

namespace tav::diag {

// Variable tree files are read and written by the tree commands once the tree model exists.
int runTree(const std::vector<std::string>&, std::ostream&, std::ostream& err) {
    err << "tav847-diag: the tree command is not available in this build\n";
    return 2;
}

}  // namespace tav::diag
