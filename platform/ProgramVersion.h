#pragma once

#include <string>

namespace tav {

// The "--version" option that every program of the product answers before it does anything
// else (no lock, no window, no data folder): it prints one line and the program ends with 0.

// True when one of the arguments after the program's name is exactly "--version".
bool versionRequested(int argc, const char* const* argv);

// The line printed for "--version": "TAV847 1.0.0" for the server itself, "<program> (TAV847)
// 1.0.0" for the others, with the version the build was made with.
std::string versionLine(const std::string& program);

// Prints versionLine(program) and a line end to standard output.
void printVersion(const std::string& program);

}  // namespace tav
