#pragma once

#include <QAbstractItemModel>
#include <functional>

#include "publish/VariableTree.h"

namespace tav {

// A Qt item model over a VariableTree, one column: each node shows its Caption; variables
// (level 4) carry a check box that the user can set and clear, every other level has none.
// The tree is owned by the caller and changed only through change() (or by the model's own
// setData), so views never see a node that has gone. Main thread only.
class VariableTreeModel final : public QAbstractItemModel {
    Q_OBJECT
public:
    explicit VariableTreeModel(VariableTree& tree, QObject* parent = nullptr);

    // Changes the tree's shape (clear, build, load) and resets the views.
    void change(const std::function<void(VariableTree&)>& edit);

    TreeNode* nodeAt(const QModelIndex& index) const;
    QModelIndex indexOf(const TreeNode* node) const;
    // Sets or clears a variable's check mark; false for a node without a check box.
    bool toggleCheck(const QModelIndex& index);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Only variables are checkable.
    static bool hasCheckBox(const TreeNode& node) { return node.level() == 4; }

private:
    const TreeNode& parentNode(const QModelIndex& parent) const;

    VariableTree& tree_;
};

}  // namespace tav
