#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/IniFile.h"

namespace tav {

// OPCVar.Ini, the variable lists per instrument: section [PrNum], keys "Система №1".."Система
// №4", values "scheme * name name ...".
inline constexpr const char* kVariableListFileName = "OPCVar.Ini";

std::string systemKey(int system);  // "Система №" + system

// The names part of a list value: everything after the first "*", trimmed (the whole value
// when it has no "*").
std::string systemListText(std::string_view value);

// The names of a list, split at blanks (a run of blanks separates like one).
std::vector<std::string> splitVariableNames(std::string_view text);

// Names containing "dPd" are internal: kept in the file, never shown or published.
bool isInternalName(std::string_view name);

// The list text of system 1..4 of an instrument, or nothing when the section or key is absent.
std::optional<std::string> systemList(const IniFile& lists, int instrumentNumber, int system);

}  // namespace tav
