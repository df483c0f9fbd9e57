#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/IniFile.h"
#include "common/InstrumentRow.h"
#include "publish/VariableTree.h"

namespace tav {

// Builds the variable tree from the instrument rows (in query order) and the variable lists:
// the root "Порты", one node per port in first-seen order, under each port every instrument on
// it (whatever its group), under each instrument its systems and their variables (internal
// "dPd" names skipped without shifting the numbering). With `group`, only the ports used by
// that group's instruments are listed (group names compared after trimming); their instruments
// of other groups are still shown. `lists` is empty when OPCVar.Ini does not exist.
//
// Returns false, leaving the tree unchanged, when there are no rows.
bool buildVariableTree(VariableTree& tree, const std::vector<InstrumentRow>& rows,
                       const std::optional<IniFile>& lists,
                       const std::optional<std::string>& group = std::nullopt);

inline constexpr const char* kTreeRootCaption = "Порты";

}  // namespace tav
