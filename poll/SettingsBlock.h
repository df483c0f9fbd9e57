#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/IniFile.h"
#include "common/Reports.h"
#include "poll/SlotCatalogue.h"
#include "poll/ValueTarget.h"

namespace tav {

// One entry of an instrument's section in OPCVar.Ini: "Система №k" = scheme * names.
struct VariableListEntry {
    std::string key;
    std::string value;
    friend bool operator==(const VariableListEntry&, const VariableListEntry&) = default;
};

// The variable lists a settings block describes, for a model text containing "913" (the
// ТАВ-913 family) or "914". The ТАВ-913 step clears bit 7 of the channel bytes in the block
// itself. `ok` is false when composing failed; `error` then holds the reason and no entry is
// to be written. `family` is false for models of neither family (nothing to write).
struct VariableLists {
    bool family = false;
    bool ok = true;
    std::string error;
    std::vector<VariableListEntry> entries;
};
VariableLists composeVariableLists(std::string_view modelText, std::span<std::uint8_t> block);

// The label of a ТАВ-913 scheme code 1..17 ("A.1".."A.9", "A.4a".."A.9a", "B.10", "B.11").
std::string_view schemeLabel(int code);
// The name of a ТАВ-914 current input code 0..16 ("I0", "I1".."I8", "I1+Const1".."I8+Const8");
// empty for codes outside the table.
std::string inputName(int code);

// The poll thread's step after a successful settings exchange: writes the instrument's lists
// into OPCVar.Ini (section = the instrument number) and leaves the settings-read report.
// Returns 1 (done, also when there was nothing to do) or 2 (composing the ТАВ-913 lists failed;
// its message is in MsgText and nothing was written). An OPCVar.Ini that cannot be written
// throws std::runtime_error with the reason.
struct SaveDataState {
    bool SetRun = false;
    bool SetCycle = false;
    std::string MsgText;
    bool ShowMsg = false;
    bool ShowSetMsg = false;
};
std::uint8_t SaveData(std::span<std::uint8_t> block, std::string_view modelText, int number,
                      IniFileStore& opcVar, SaveDataState& state);

// Stores the constants of a settings block of a ТАВ-913.M or ТАВ-914.R into the target at
// Branch + slot, rounded by their patterns, in table order. At the first value that cannot be
// stored the rest is skipped and the failure is reported as a pane line and a run-log line.
void storeSettingsValues(DecodedModel model, std::span<const std::uint8_t> block, int branch,
                         int number, ValueTarget& values, Reports& reports);

}  // namespace tav
