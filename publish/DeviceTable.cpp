/*
 * Builds the device table from the checked variable tree and the instrument rows, and publishes it
 * through DeviceRegistry. The registry swaps whole tables under its mutex and hands out shared
 * snapshots, so a reader keeps a consistent table while VarInit publishes a new one. VarInit also
 * sizes the value block to fit the table's item identifiers.
 */
#include "DeviceTable.h"

#include <algorithm>
#include <exception>

#include "IniFile.h"
#include "SlotCatalogue.h"
#include "TextCodec.h"
#include "VariableListFile.h"

namespace tav {

// An instrument is identified by number and type together; the same number with another type does
// not match.
bool DeviceTable::isActive(std::int32_t prNum, const std::string& prTip) const {
    return std::any_of(ActiveDevs.begin(), ActiveDevs.end(),
                       [&](const TSmalliD& a) { return a.PrNum == prNum && a.PrTip == prTip; });
}

// Returns the first entry with this number and type whose type has a decoded model.
const TDevVar* DeviceTable::decodedEntry(std::int32_t prNum, const std::string& prTip) const {
    for (const auto& d : DevVars) {
        if (d.PrNum == prNum && d.PrTip == prTip && decodedModelOf(d.PrTip) != DecodedModel::None) {
            return &d;
        }
    }
    return nullptr;
}

// "913.M" is tested first; a type containing neither text gives an empty name.
std::string branchName(const TDevVar& entry) {
    if (entry.PrTip.find("913.M") != std::string::npos) {
        return "TAV-913M_" + std::to_string(entry.PrNum);
    }
    if (entry.PrTip.find("914.R") != std::string::npos) {
        return "TAV-914_" + std::to_string(entry.PrNum);
    }
    return {};
}

std::shared_ptr<const DeviceTable> DeviceRegistry::snapshot() const {
    std::lock_guard lock(mutex_);
    return table_;
}

void DeviceRegistry::replace(std::shared_ptr<const DeviceTable> table) {
    std::lock_guard lock(mutex_);
    table_ = std::move(table);
}

namespace {

// Active instruments from the checked variables, in tree order, without repeats. A checked
// node without an instrument above it, or an instrument caption that is not a number, ends
// the walk; what was found stays.
std::vector<TSmalliD> activeDevices(const VariableTree& tree) {
    std::vector<TSmalliD> active;
    bool stopped = false;
    tree.forEach([&](const TreeNode& node) {
        if (stopped || !node.isChecked()) {
            return;
        }
        // The instrument node is two levels above the checked variable.
        const TreeNode* instrument = node.parent ? node.parent->parent : nullptr;
        const auto number =
            instrument ? IniFile::parseInteger(instrument->data.Caption) : std::nullopt;
        if (!number || isBlank(instrument->data.Caption)) {
            stopped = true;
            return;
        }
        TSmalliD entry{*number, instrument->data.PrTip};
        // Keeps the first-seen order and drops repeats by a linear search.
        if (std::find(active.begin(), active.end(), entry) == active.end()) {
            active.push_back(entry);
        }
    });
    return active;
}

}  // namespace

VarInitResult VarInit(const VariableTree& tree, const std::vector<InstrumentRow>& rows,
                      const std::optional<IniFile>& lists, DeviceRegistry& registry,
                      VarValues& values) {
    VarInitResult result;
    auto table = std::make_shared<DeviceTable>();
    table->ActiveDevs = activeDevices(tree);
    try {
        for (const auto& row : rows) {
            // Each row gets an entry even without lists, so DevVars follows the rows in order.
            table->DevVars.push_back(TDevVar{row.prNum, row.prTip, row.branch, {}, {}, {}});
            TDevVar& entry = table->DevVars.back();
            if (!lists) {
                continue;
            }
            const DecodedModel model = decodedModelOf(entry.PrTip);
            // Lists 1 to 4 go to SysVars[0] to SysVars[3]; a missing list leaves its text empty.
            for (int n = 1; n <= 4; ++n) {
                const auto text = systemList(*lists, entry.PrNum, n);
                if (!text) {
                    continue;
                }
                entry.SysVars[n - 1] = *text;
                for (const auto& name : splitVariableNames(*text)) {
                    if (isInternalName(name)) {
                        continue;
                    }
                    entry.VarNames.push_back(name);
                    // VarIds runs parallel to VarNames: 0 for a name without a slot, else Branch +
                    // slot. Branch 300 with slot 12 gives 312.
                    entry.VarIds.push_back(0);
                    const int slot = slotOf(model, name);
                    if (slot > 0) {
                        entry.VarIds.back() = entry.Branch + slot;
                    }
                }
            }
        }
    } catch (const std::exception& e) {
        // The loop stops at the exception, but the entries made so far are kept and the table is
        // still published.
        result.error = std::string("VarInit: ") + e.what();
    }
    if (table->DevVars.empty()) {
        result.noVariables = true;
    } else {
        // 100 identifiers per entry plus 100 more: three rows give 400. With no entries the block
        // keeps its size.
        values.resize(100 * (table->DevVars.size() + 1));
    }
    registry.replace(std::move(table));
    return result;
}

}  // namespace tav
