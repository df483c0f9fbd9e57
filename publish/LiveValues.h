#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/InstrumentRow.h"
#include "poll/DeviceTable.h"
#include "poll/InstrumentHealth.h"
#include "poll/VarValues.h"
#include "publish/VariableTree.h"

namespace tav {

// The text of an OPC quality as the windows show it ("GOOD", "BAD last known" ...).
std::string qualityText(std::uint16_t quality);

// An instrument's health in a few lines for a tool tip: its state, the time of the last good
// block, the failures in a row and the counts of its exchanges.
std::string healthText(const InstrumentHealth& health);

// What the windows show of the running server next to the variable tree: a variable's value,
// quality and time, an instrument's state and label. It reads the value block, the device table
// and the health board the way the OPC server does (the same item identifiers, the same
// qualities), so a window and a client never disagree. Widget-free; main thread (the data it
// reads may change on other threads meanwhile, each read being consistent on its own).
class LiveValues {
public:
    struct Cells {
        std::string value;    // the value, as the pane shows numbers ("" when none)
        std::string quality;  // qualityText()
        std::string time;     // "dd.MM.yyyy hh:mm:ss" of the instrument's last good block
        std::uint16_t qualityCode = 0;
    };

    // `rows` gives the instrument records (names for the labels); `health` and `legacyQuality`
    // may be null (then every value is good, as without a health board).
    LiveValues(const DeviceRegistry& registry, const VarValues& values, const HealthBoard* health,
               const std::atomic<bool>* legacyQuality,
               std::function<std::vector<InstrumentRow>()> rows);

    // The item identifier of a variable node (level 4), or nothing when the variable has no slot
    // or its instrument is not in the device table (not published).
    std::optional<int> itemIdOf(const TreeNode& variable) const;
    // A variable node's cells; nothing for other nodes.
    std::optional<Cells> cellsOf(const TreeNode& variable) const;
    // An instrument node's (level 2) state.
    std::optional<InstrumentState> stateOf(const TreeNode& instrument) const;
    // An instrument node's label: its number, the instrument's name and model
    // ("7 — Котельная К1, ТАВ-913.M"); the caption alone when the table does not know it.
    std::string labelOf(const TreeNode& instrument) const;
    // The health entry of an instrument node, or null.
    const InstrumentHealth* healthOf(const TreeNode& instrument) const;

private:
    // The published branch of an instrument node (its device-table entry), or nothing.
    std::optional<int> branchOf(const TreeNode& instrument) const;

    // The branches of the device table last seen, by instrument (number and model): looked up
    // for every cell, so rebuilt only when VarInit replaced the table.
    struct BranchIndex {
        std::shared_ptr<const DeviceTable> table;
        std::map<std::pair<int, std::string>, int> branches;
    };
    mutable BranchIndex index_;

    const DeviceRegistry& registry_;
    const VarValues& values_;
    const HealthBoard* health_;
    const std::atomic<bool>* legacyQuality_;
    std::function<std::vector<InstrumentRow>()> rows_;
};

}  // namespace tav
