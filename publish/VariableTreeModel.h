#pragma once

#include <QAbstractItemModel>
#include <QColor>
#include <functional>
#include <optional>
#include <unordered_map>

#include "publish/LiveValues.h"
#include "publish/VariableTree.h"

namespace tav {

// A Qt item model over a VariableTree: each node shows its Caption; variables (level 4) carry a
// check box that the user can set and clear, every other level has none. With live values the
// model has the columns Value, Quality and Time for variables, and instrument nodes show their
// label and a status colour; refreshLive() tells views that the live cells of some rows changed.
// The tree is owned by the caller and changed only through change() (or by the model's own
// setData), so views never see a node that has gone. Main thread only.
class VariableTreeModel final : public QAbstractItemModel {
    Q_OBJECT
public:
    explicit VariableTreeModel(VariableTree& tree, QObject* parent = nullptr);

    enum Columns { kName = 0, kValue, kQuality, kTime, kColumnCount };
    // The live values shown (null: the name column alone). They must outlive the model.
    void setLive(const LiveValues* live);
    // The live cells of the rows first..last (siblings) may have changed.
    void refreshLive(const QModelIndex& first, const QModelIndex& last);
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // The colour of an instrument state (good green, failing red, port unavailable dark red,
    // no answer yet amber, not polled grey).
    static QColor stateColour(InstrumentState state);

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
    const LiveValues* live_ = nullptr;
    // The cells read for the rows shown since the last refreshLive(): a row's three cells are
    // read once, not once per column and role.
    mutable std::unordered_map<const TreeNode*, std::optional<LiveValues::Cells>> cells_;
};

}  // namespace tav
