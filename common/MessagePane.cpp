#include "common/MessagePane.h"

namespace tav {

bool trimPaneLines(std::vector<std::string>& lines) {
    if (lines.size() <= kPaneLineLimit) {
        return false;
    }
    auto first = lines.begin() + kPaneKeptHead;
    lines.erase(first, first + kPaneTrimCount);
    return true;
}

void MessagePaneModel::append(std::string line) {
    lines_.push_back(std::move(line));
    trimPaneLines(lines_);
}

}  // namespace tav
