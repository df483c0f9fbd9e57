#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/IniFile.h"
#include "common/InstrumentRow.h"
#include "poll/DeviceTable.h"
#include "poll/VarValues.h"
#include "publish/VariableTree.h"

namespace tav {

// What VarInit tells the user.
struct VarInitResult {
    // Building stopped at an error: "VarInit: " + error text (an error line of the OPC window's
    // pane, copied to the main window's pane). The entries built before it stay.
    std::optional<std::string> error;
    // No instrument at all: beep, the pane line "VarInit: Внимание! Не выбрана ни одна
    // переменная." and the warning box "Внимание! Не выбрана ни одна переменная."; the value
    // block keeps its size.
    bool noVariables = false;
};

inline constexpr const char* kNoVariablesText = "Внимание! Не выбрана ни одна переменная.";

// Rebuilds the device table from the tree's check marks, the instrument rows and the variable
// lists (empty when OPCVar.Ini does not exist), and resizes the value block to
// 100 × (entries + 1), keeping its values. Main thread.
VarInitResult VarInit(const VariableTree& tree, const std::vector<InstrumentRow>& rows,
                      const std::optional<IniFile>& lists, DeviceRegistry& registry,
                      VarValues& values);

}  // namespace tav
