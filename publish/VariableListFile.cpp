/*
 * Reads the per-instrument variable lists. systemList looks up the section named by the
 * instrument's decimal number and the key from systemKey, and systemListText keeps the part after
 * the first "*". splitVariableNames then cuts that text into names, and isInternalName lets
 * callers drop internal ones.
 */
#include "publish/VariableListFile.h"

#include "common/TextCodec.h"

namespace tav {

std::string systemKey(int system) {
    return "Система №" + std::to_string(system);
}

std::string systemListText(std::string_view value) {
    const auto star = value.find('*');
    return trim(star == std::string_view::npos ? value : value.substr(star + 1));
}

std::vector<std::string> splitVariableNames(std::string_view text) {
    std::vector<std::string> names;
    std::string_view rest = trimmed(text);
    while (!rest.empty()) {
        const auto space = rest.find(' ');
        names.push_back(trim(rest.substr(0, space)));
        // The rest is trimmed after each name, so "a   b" gives "a" and "b". Names are split only
        // at space characters.
        rest = space == std::string_view::npos ? std::string_view() : trimmed(rest.substr(space));
    }
    return names;
}

bool isInternalName(std::string_view name) {
    // Matches anywhere in the name and is case-sensitive.
    return name.find("dPd") != std::string_view::npos;
}

std::optional<std::string> systemList(const IniFile& lists, int instrumentNumber, int system) {
    auto value = lists.value(std::to_string(instrumentNumber), systemKey(system));
    if (!value) {
        return std::nullopt;
    }
    return systemListText(*value);
}

}  // namespace tav
