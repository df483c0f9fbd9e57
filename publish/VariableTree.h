#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tav {

// The data of one node of the variable tree.
struct TVSTRecord {
    std::string Caption;
    std::int32_t Index = 0;
    std::string PrTip;
    friend bool operator==(const TVSTRecord&, const TVSTRecord&) = default;
};

// Check states and check box types as the tree files store them.
enum class CheckState : std::uint8_t {
    Unchecked = 0,
    UncheckedPressed = 1,
    Checked = 2,
    CheckedPressed = 3,
    Mixed = 4,
    MixedPressed = 5,
};
enum class CheckType : std::uint8_t { None = 0, TriState = 1, CheckBox = 2, Radio = 3, Button = 4 };

// Node state flags kept in tree files.
namespace node_flags {
inline constexpr std::uint16_t kInitialised = 1 << 0;
inline constexpr std::uint16_t kExpanded = 1 << 5;
inline constexpr std::uint16_t kVisible = 1 << 7;
// Transient states that are never saved.
inline constexpr std::uint16_t kTransient = (1 << 1) | (1 << 2) | (1 << 4) | (1 << 9) | (1 << 13);
}  // namespace node_flags

// One node: its data, its check box and its children. Owned by its parent (or the tree).
struct TreeNode {
    TVSTRecord data;
    bool hasData = true;  // nodes loaded from a file without a user chunk have none
    CheckState checkState = CheckState::Unchecked;
    CheckType checkType = CheckType::None;
    std::uint32_t height = 18;
    std::uint16_t flags = node_flags::kInitialised | node_flags::kVisible;
    std::uint8_t alignment = 0;
    TreeNode* parent = nullptr;
    std::vector<std::unique_ptr<TreeNode>> children;

    TreeNode& addChild(TVSTRecord record);
    // Depth below the top level: top-level nodes are level 0.
    int level() const;
    bool isChecked() const {
        return checkState == CheckState::Checked || checkState == CheckState::CheckedPressed;
    }
};

// The OPC window's variable tree, independent of any widget: levels 0 "Порты", 1 ports,
// 2 instruments, 3 systems, 4 variables; only variables carry a check box. Main thread only.
class VariableTree {
public:
    VariableTree();

    void clear();
    bool empty() const { return root_.children.empty(); }
    TreeNode& addTopLevel(TVSTRecord record);
    const std::vector<std::unique_ptr<TreeNode>>& topLevel() const { return root_.children; }
    std::vector<std::unique_ptr<TreeNode>>& topLevel() { return root_.children; }

    // Every node in tree order (a node before its children, children in order).
    void forEach(const std::function<void(const TreeNode&)>& visit) const;
    void forEach(const std::function<void(TreeNode&)>& visit);
    std::size_t nodeCount() const;

    // The hidden parent of the top-level nodes (used when loading files).
    TreeNode& invisibleRoot() { return root_; }

private:
    TreeNode root_;
};

}  // namespace tav
