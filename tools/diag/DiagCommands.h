#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace tav::diag {

// The commands of tav847-diag, run in-process: `args` are the command line without the program
// name; normal output goes to `out`, messages and errors to `err`. Returns the exit code:
// 0 done, 1 a bad or unreadable block (or check byte, or tree file), 2 wrong arguments.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The usage text printed for --help and after argument errors.
std::string usage();

// The model text for a model argument: the model texts themselves, or their Latin spellings
// (TAV-913.M, TAV-914.R, TAV-913, TAV-913.AP, TAV-951, LEVEL-936), any letter case.
std::string modelText(const std::string& argument);

}  // namespace tav::diag
