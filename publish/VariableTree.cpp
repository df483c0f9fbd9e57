/*
 * Holds the tree behind an invisible root node that owns the top-level nodes. Every node owns its
 * children through unique_ptr and points back to its parent. forEach walks the whole tree with an
 * explicit stack and never visits the root.
 */
#include "publish/VariableTree.h"

namespace tav {

TreeNode& TreeNode::addChild(TVSTRecord record) {
    auto node = std::make_unique<TreeNode>();
    // Returns a reference that stays valid when more children are added, because each child lives
    // in its own unique_ptr.
    node->data = std::move(record);
    node->parent = this;
    children.push_back(std::move(node));
    return *children.back();
}

int TreeNode::level() const {
    // Starting at -1 cancels the invisible root. A top-level node has one ancestor and is level 0,
    // and a variable under "Порты", port, instrument and system is level 4.
    int level = -1;
    for (const TreeNode* n = parent; n; n = n->parent) {
        ++level;
    }
    return level;
}

VariableTree::VariableTree() {
    root_.hasData = false;
}

void VariableTree::clear() {
    root_.children.clear();
}

TreeNode& VariableTree::addTopLevel(TVSTRecord record) {
    return root_.addChild(std::move(record));
}

namespace {

// Children are pushed in reverse so that popping visits the first child first. With children A and
// B, where A has A1, the order is A, A1, B.
template <typename Node, typename Visit>
void walk(Node& node, const Visit& visit) {
    // Iterative, so that deep trees from files cannot exhaust the stack.
    std::vector<Node*> stack;
    for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) {
        stack.push_back(it->get());
    }
    while (!stack.empty()) {
        Node* n = stack.back();
        stack.pop_back();
        visit(*n);
        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) {
            stack.push_back(it->get());
        }
    }
}

}  // namespace

void VariableTree::forEach(const std::function<void(const TreeNode&)>& visit) const {
    walk(root_, visit);
}

void VariableTree::forEach(const std::function<void(TreeNode&)>& visit) {
    walk(root_, visit);
}

std::size_t VariableTree::nodeCount() const {
    std::size_t n = 0;
    forEach([&](const TreeNode&) { ++n; });
    return n;
}

}  // namespace tav
