/*
 * Presents a caller-owned VariableTree to Qt views as a tree model whose indexes carry a pointer
 * to their own TreeNode, so parent() and indexOf() work from the node's parent link and its
 * position among its siblings. The name column shows captions, instrument labels, state colours,
 * tooltips and the variables' check marks. With live values set, three more columns show each
 * row's value, quality and time; these are read once per row into cells_ and dropped by
 * refreshLive(), setLive() or change(). Every change to the tree's shape goes through change(),
 * which resets the views around the edit.
 */
#include "publish/VariableTreeModel.h"

namespace tav {

VariableTreeModel::VariableTreeModel(VariableTree& tree, QObject* parent)
    : QAbstractItemModel(parent), tree_(tree) {}

// The reset brackets the edit so views drop every index before nodes can be freed; cells_ is
// cleared inside it because its keys are node addresses, and the edit may free or reuse them.
void VariableTreeModel::change(const std::function<void(VariableTree&)>& edit) {
    beginResetModel();
    cells_.clear();
    edit(tree_);
    endResetModel();
}

TreeNode* VariableTreeModel::nodeAt(const QModelIndex& index) const {
    return index.isValid() ? static_cast<TreeNode*>(index.internalPointer()) : nullptr;
}

const TreeNode& VariableTreeModel::parentNode(const QModelIndex& parent) const {
    return parent.isValid() ? *nodeAt(parent) : tree_.invisibleRoot();
}

// Finds the node's row by a linear search of its parent's children and gives a column-0 index; the
// invisible root, which has no parent, gives an invalid index, as does a node not found among its
// parent's children.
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

// A reset rather than dataChanged, because columnCount() switches between 1 and kColumnCount with
// live_.
void VariableTreeModel::setLive(const LiveValues* live) {
    beginResetModel();
    cells_.clear();
    live_ = live;
    endResetModel();
}

// first and last must be siblings, since each row between them is reached through siblingAtRow of
// first; only their cache entries are dropped, so the next data() call reads them again. The name
// column is included because instrument labels, colours and tooltips also come from live_.
void VariableTreeModel::refreshLive(const QModelIndex& first, const QModelIndex& last) {
    if (!live_ || !first.isValid() || !last.isValid()) {
        return;
    }
    for (int row = first.row(); row <= last.row(); ++row) {
        cells_.erase(nodeAt(first.siblingAtRow(row)));
    }
    emit dataChanged(first.siblingAtColumn(kName), last.siblingAtColumn(kTime),
                     {Qt::DisplayRole, Qt::DecorationRole, Qt::ToolTipRole});
}

// NotPolled, and any value outside the listed cases, ends at the grey return below.
QColor VariableTreeModel::stateColour(InstrumentState state) {
    switch (state) {
        case InstrumentState::Good:
            return QColor(0x2E, 0x9D, 0x3A);
        case InstrumentState::Failing:
            return QColor(0xD9, 0x30, 0x25);
        case InstrumentState::PortUnavailable:
            return QColor(0x8B, 0x1A, 0x1A);
        case InstrumentState::Waiting:
            return QColor(0xE0, 0xA0, 0x10);
        case InstrumentState::NotPolled:
            break;
    }
    return QColor(0x9A, 0x9A, 0x9A);
}

QVariant VariableTreeModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return {};
    }
    static const char* const kCaptions[] = {"Переменная", "Значение", "Качество", "Время"};
    return section >= 0 && section < kColumnCount ? QString::fromUtf8(kCaptions[section])
                                                  : QVariant();
}

// The created index points at the child node itself, not at its parent, which is why parent()
// starts from node->parent.
QModelIndex VariableTreeModel::index(int row, int column, const QModelIndex& parent) const {
    const TreeNode& p = parentNode(parent);
    if (column < 0 || column >= columnCount() || row < 0 ||
        static_cast<std::size_t>(row) >= p.children.size()) {
        return {};
    }
    return createIndex(row, column, p.children[row].get());
}

QModelIndex VariableTreeModel::parent(const QModelIndex& child) const {
    const TreeNode* node = nodeAt(child);
    // Top-level rows have the invisible root as parent and so report the invalid index, as Qt
    // expects for children of the root.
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
    return live_ ? kColumnCount : 1;
}

QVariant VariableTreeModel::data(const QModelIndex& index, int role) const {
    const TreeNode* node = nodeAt(index);
    if (node == nullptr) {
        return {};
    }
    if (index.column() != kName) {
        if (role != Qt::DisplayRole || !live_) {
            return {};
        }
        auto cached = cells_.find(node);
        // A missing cells result is cached too, so a row without cells is not asked for again
        // until refreshLive() or a reset.
        if (cached == cells_.end()) {
            cached = cells_.emplace(node, live_->cellsOf(*node)).first;
        }
        const auto& cells = cached->second;
        if (!cells) {
            return {};
        }
        const std::string& text = index.column() == kValue     ? cells->value
                                  : index.column() == kQuality ? cells->quality
                                                               : cells->time;
        return QString::fromStdString(text);
    }
    if (role == Qt::DisplayRole) {
        // Level-2 nodes take their label from live_ instead of their stored Caption while live
        // values are shown.
        if (live_ && node->level() == 2) {
            return QString::fromStdString(live_->labelOf(*node));
        }
        return QString::fromStdString(node->data.Caption);
    }
    if (live_ && node->level() == 2 && (role == Qt::DecorationRole || role == Qt::ToolTipRole)) {
        // A node with no known state is drawn and described as NotPolled; its tooltip is the full
        // health text whenever live_ has health for it.
        const InstrumentState state = live_->stateOf(*node).value_or(InstrumentState::NotPolled);
        if (role == Qt::DecorationRole) {
            return stateColour(state);
        }
        const InstrumentHealth* h = live_->healthOf(*node);
        return QString::fromStdString(h ? healthText(*h) : std::string(stateText(state)));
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
    // Any value other than Qt::Checked clears the mark, Qt::PartiallyChecked included.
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
    // The new state is the opposite of isChecked(), and it goes through setData() so that the same
    // dataChanged signal is sent.
    return setData(index, node->isChecked() ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
}

Qt::ItemFlags VariableTreeModel::flags(const QModelIndex& index) const {
    const TreeNode* node = nodeAt(index);
    if (node == nullptr) {
        return Qt::NoItemFlags;
    }
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (hasCheckBox(*node) && index.column() == kName) {
        f |= Qt::ItemIsUserCheckable;
    }
    return f;
}

}  // namespace tav
