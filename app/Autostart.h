#pragma once

#include <optional>
#include <string>

namespace tav {

// Starting the program when the user logs on: an XDG autostart entry "VaskServB.desktop" in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart) whose Exec is the program's path.
namespace autostart {

inline constexpr const char* kEntryName = "VaskServB";

std::string folder();  // the autostart folder of the current user
std::string entryPath(const std::string& folder);

// Writes or removes the entry; returns the failure's text. Removing a missing entry succeeds.
std::optional<std::string> set(bool enabled, const std::string& programPath,
                               const std::string& folder);

// The desktop entry's text for a program path (quoted for the Exec key where needed).
std::string entryText(const std::string& programPath);

}  // namespace autostart
}  // namespace tav
