#pragma once

#include <string>
#include <vector>

namespace tav {

// The server program TAV847: single instance, start-up, the main window (or, with --headless
// or without a display, no window: pane lines on standard output, boxes printed and answered
// with their default, SIGTERM/SIGINT running the shut-down sequence), the event loop, and
// shut-down. Returns the process's exit status.
int runServerProgram(int argc, char** argv);

// Whether the program runs without windows: asked for, or no display to show them on.
bool headlessWanted(const std::vector<std::string>& args);

inline constexpr const char* kApplicationTitle = "ТАВ-847 OPC сервер ";

}  // namespace tav
