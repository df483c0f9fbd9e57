#pragma once

#include <string>
#include <vector>

namespace tav {

// The message pane's size rule: a pane holding more than 2100 lines loses the 101 lines that
// follow its first two (lines 3 to 103), so the first two lines are never removed.
inline constexpr std::size_t kPaneLineLimit = 2100;
inline constexpr std::size_t kPaneKeptHead = 2;
inline constexpr std::size_t kPaneTrimCount = 101;

// Applies the rule once; returns whether lines were removed.
bool trimPaneLines(std::vector<std::string>& lines);

// The lines of a message pane, trimmed after every append. Main thread only.
class MessagePaneModel {
public:
    void append(std::string line);
    const std::vector<std::string>& lines() const { return lines_; }
    void clear() { lines_.clear(); }

private:
    std::vector<std::string> lines_;
};

}  // namespace tav
