/*
 * Rebuilds the device table used for polling. activeDevices collects each instrument that has a
 * checked variable, and VarInit adds one TDevVar per instrument row, filled with the names and
 * slot ids from that instrument's system lists. The finished table is installed in the registry
 * even after an error, and the value block is resized to match.
 */
#include "publish/VarInit.h"

#include <algorithm>
#include <exception>

#include "common/IniFile.h"
#include "common/TextCodec.h"
#include "poll/SlotCatalogue.h"
#include "publish/VariableListFile.h"

namespace tav {

namespace {

// Active instruments from the checked variables, in tree order, without repeats. A checked
// node without an instrument above it, or an instrument caption that is not a number, ends
// the walk; what was found stays.
std::vector<TSmalliD> activeDevices(const VariableTree& tree) {
    std::vector<TSmalliD> active;
    // forEach has no early exit, so this flag makes every later node a no-op.
    bool stopped = false;
    tree.forEach([&](const TreeNode& node) {
        if (stopped || !node.isChecked()) {
            return;
        }
        // Per the tree's levels, a checked variable's parent is its system and its grandparent is
        // its instrument, which supplies the number and type.
        const TreeNode* instrument = node.parent ? node.parent->parent : nullptr;
        const auto number =
            instrument ? IniFile::parseInteger(instrument->data.Caption) : std::nullopt;
        if (!number || isBlank(instrument->data.Caption)) {
            stopped = true;
            return;
        }
        TSmalliD entry{*number, instrument->data.PrTip};
        // The linear search keeps the order in which instruments were first seen and drops
        // repeats.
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
            table->DevVars.push_back(TDevVar{row.prNum, row.prTip, row.branch, {}, {}, {}});
            TDevVar& entry = table->DevVars.back();
            // Without a list file, each row still gets an entry, but with no variables.
            if (!lists) {
                continue;
            }
            const DecodedModel model = decodedModelOf(entry.PrTip);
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
                    entry.VarIds.push_back(0);
                    // A name with no slot keeps id 0. Otherwise the id is the row's branch plus
                    // the slot, so branch 200 with slot 7 gives 207.
                    const int slot = slotOf(model, name);
                    if (slot > 0) {
                        entry.VarIds.back() = entry.Branch + slot;
                    }
                }
            }
        }
    } catch (const std::exception& e) {
        result.error = std::string("VarInit: ") + e.what();
    }
    if (table->DevVars.empty()) {
        result.noVariables = true;
    } else {
        // For example, three entries give 400 values.
        values.resize(100 * (table->DevVars.size() + 1));
    }
    // Runs after a caught error too, so the entries built up to that point are installed.
    registry.replace(std::move(table));
    return result;
}

}  // namespace tav
