/*
 * Rebuilds the variable tree from the instrument rows in two passes. First it gathers the distinct
 * port names, in first-seen order, from the rows that pass the group filter. Then, for each port,
 * it adds every row on that port as an instrument, and under it the instrument's system and
 * variable nodes taken from the lists.
 */
#include "publish/TreeBuilder.h"

#include <algorithm>

#include "common/TextCodec.h"
#include "publish/VariableListFile.h"

namespace tav {

bool buildVariableTree(VariableTree& tree, const std::vector<InstrumentRow>& rows,
                       const std::optional<IniFile>& lists,
                       const std::optional<std::string>& group) {
    if (rows.empty()) {
        // The check comes before tree.clear, so an empty query leaves the old tree in place.
        return false;
    }
    std::vector<std::string> ports;
    for (const auto& row : rows) {
        // The group only chooses which ports appear; the second pass ignores it.
        if (group && trimmed(row.grName) != trimmed(*group)) {
            continue;
        }
        if (std::find(ports.begin(), ports.end(), row.pNum) == ports.end()) {
            ports.push_back(row.pNum);
        }
    }
    tree.clear();
    TreeNode& root = tree.addTopLevel({kTreeRootCaption, 0, ""});
    for (std::size_t p = 0; p < ports.size(); ++p) {
        TreeNode& port = root.addChild({ports[p], static_cast<std::int32_t>(p), ""});
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const InstrumentRow& row = rows[i];
            if (row.pNum != ports[p]) {
                continue;
            }
            TreeNode& instrument =
                port.addChild({std::to_string(row.prNum), static_cast<std::int32_t>(i), row.prTip});
            if (!lists) {
                continue;
            }
            // Up to four systems are read; a missing one adds no node.
            for (int n = 1; n <= 4; ++n) {
                const auto text = systemList(*lists, row.prNum, n);
                if (!text) {
                    continue;
                }
                // A system's index is n-1 whether or not earlier systems exist: systems 1 and 3
                // get 0 and 2.
                TreeNode& system = instrument.addChild({systemKey(n), n - 1, ""});
                // The index advances only for names that are kept, so the kept variables are
                // numbered 0, 1, 2 and so on.
                std::int32_t index = 0;
                for (const auto& name : splitVariableNames(*text)) {
                    if (isInternalName(name)) {
                        continue;
                    }
                    TreeNode& variable = system.addChild({name, index++, ""});
                    variable.checkType = CheckType::CheckBox;
                }
            }
        }
    }
    return true;
}

}  // namespace tav
