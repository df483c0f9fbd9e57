#include "publish/VariableTreeModel.h"

namespace tav {

VariableTreeModel::VariableTreeModel(VariableTree& tree, QObject* parent)
    : QAbstractItemModel(parent), tree_(tree) {}

void VariableTreeModel::change(const std::function<void(VariableTree&)>& edit) {
    beginResetModel();
    edit(tree_);
    endResetModel();
}

TreeNode* VariableTreeModel::nodeAt(const QModelIndex& index) const {
    return index.isValid() ? static_cast<TreeNode*>(index.internalPointer()) : nullptr;
}

const TreeNode& VariableTreeModel::parentNode(const QModelIndex& parent) const {
    return parent.isValid() ? *nodeAt(parent) : tree_.invisibleRoot();
}

QModelIndex VariableTreeModel::indexOf(const TreeNode* node) const {
    if (node == nullptr || node->parent == nullptr) {
        return {};
    }
    const auto& siblings = node->parent->children;
    for (std::size_t row = 0; row < siblings.size(); ++row) {
        if (siblings[row].get() == node) {
            return createIndex(static_cast<int>(row), 0, const_cast<TreeNode*>(node));
        }
    }
    return {};
}

QModelIndex VariableTreeModel::index(int row, int column, const QModelIndex& parent) const {
    const TreeNode& p = parentNode(parent);
    if (column != 0 || row < 0 || static_cast<std::size_t>(row) >= p.children.size()) {
        return {};
    }
    return createIndex(row, 0, p.children[row].get());
}

QModelIndex VariableTreeModel::parent(const QModelIndex& child) const {
    const TreeNode* node = nodeAt(child);
    if (node == nullptr || node->parent == &tree_.invisibleRoot()) {
        return {};
    }
    return indexOf(node->parent);
}

int VariableTreeModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid() && parent.column() != 0) {
        return 0;
    }
    return static_cast<int>(parentNode(parent).children.size());
}

int VariableTreeModel::columnCount(const QModelIndex&) const {
    return 1;
}

QVariant VariableTreeModel::data(const QModelIndex& index, int role) const {
    const TreeNode* node = nodeAt(index);
    if (node == nullptr) {
        return {};
    }
    if (role == Qt::DisplayRole) {
        return QString::fromStdString(node->data.Caption);
    }
    if (role == Qt::CheckStateRole && hasCheckBox(*node)) {
        switch (node->checkState) {
            case CheckState::Checked:
            case CheckState::CheckedPressed:
                return Qt::Checked;
            case CheckState::Mixed:
            case CheckState::MixedPressed:
                return Qt::PartiallyChecked;
            default:
                return Qt::Unchecked;
        }
    }
    return {};
}

bool VariableTreeModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    TreeNode* node = nodeAt(index);
    if (node == nullptr || role != Qt::CheckStateRole || !hasCheckBox(*node)) {
        return false;
    }
    const bool checked = value.toInt() == Qt::Checked;
    node->checkType = CheckType::CheckBox;
    node->checkState = checked ? CheckState::Checked : CheckState::Unchecked;
    emit dataChanged(index, index, {Qt::CheckStateRole});
    return true;
}

bool VariableTreeModel::toggleCheck(const QModelIndex& index) {
    const TreeNode* node = nodeAt(index);
    if (node == nullptr || !hasCheckBox(*node)) {
        return false;
    }
    return setData(index, node->isChecked() ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
}

Qt::ItemFlags VariableTreeModel::flags(const QModelIndex& index) const {
    const TreeNode* node = nodeAt(index);
    if (node == nullptr) {
        return Qt::NoItemFlags;
    }
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (hasCheckBox(*node)) {
        f |= Qt::ItemIsUserCheckable;
    }
    return f;
}

}  // namespace tav
