/*
 * Derives the group list, the check list and the current instrument from the rows, and stores poll
 * marks through storeToUse_. fillGroups runs first. changeGroup rebuilds lines_ and lineBranches_
 * together, index for index, for the group text. setMark, selectLine, markAll and markGroup then
 * work against the same rows.
 */
#include "common/InstrumentLists.h"

#include <algorithm>

#include "common/TextCodec.h"

namespace tav {

InstrumentLists::InstrumentLists(std::vector<InstrumentRow> rows, StoreToUse storeToUse)
    : rows_(std::move(rows)), storeToUse_(std::move(storeToUse)) {}

void InstrumentLists::fillGroups() {
    groups_.clear();
    for (const auto& row : rows_) {
        if (isBlank(row.grName)) {
            continue;
        }
        if (std::find(groups_.begin(), groups_.end(), row.grName) == groups_.end()) {
            groups_.push_back(row.grName);
        }
    }
    lines_.clear();
    lineBranches_.clear();
    selectedLine_ = -1;
    if (groups_.empty()) {
        groupText_.clear();
        return;
    }
    groupText_ = groups_.front();
    bool first = true;
    for (const auto& row : rows_) {
        // The match here is exact, unlike inShownGroup, so the first group shows only rows that
        // spell it exactly.
        if (row.grName != groupText_) {
            continue;
        }
        lines_.push_back({row.prName, row.toUse != 0});
        lineBranches_.push_back(row.branch);
        if (first) {
            selPrNum_ = row.prNum;
            first = false;
        }
    }
    selectedLine_ = lines_.empty() ? -1 : 0;
}

bool InstrumentLists::inShownGroup(const InstrumentRow& row) const {
    const std::string_view shown = trimmed(groupText_);
    // A blank group text shows no rows, not even rows whose group name is blank.
    return !shown.empty() && trimmed(row.grName) == shown;
}

void InstrumentLists::changeGroup() {
    lines_.clear();
    lineBranches_.clear();
    bool first = true;
    for (const auto& row : rows_) {
        if (!inShownGroup(row)) {
            continue;
        }
        lines_.push_back({row.prName, row.toUse != 0});
        lineBranches_.push_back(row.branch);
        if (first) {
            selPrNum_ = row.prNum;
            first = false;
        }
    }
    selectedLine_ = lines_.empty() ? -1 : 0;
}

bool InstrumentLists::store(InstrumentRow& row, int toUse, std::string* error) {
    if (auto failure = storeToUse_(row, toUse)) {
        if (error) {
            *error = *failure;
        }
        return false;
    }
    row.toUse = toUse;
    return true;
}

std::optional<std::string> InstrumentLists::setMark(int line, bool marked) {
    if (line < 0 || line >= static_cast<int>(lines_.size())) {
        return std::nullopt;
    }
    selectedLine_ = line;
    const std::string_view name = trimmed(lines_[line].name);
    std::optional<std::string> message;
    bool anyStored = false;
    for (auto& row : rows_) {
        // Every row of the shown group with this trimmed name is stored, so duplicates get the
        // same mark. Only the first failure becomes the message.
        if (!inShownGroup(row) || trimmed(row.prName) != name) {
            continue;
        }
        std::string error;
        if (store(row, marked ? 1 : 0, &error)) {
            anyStored = true;
        } else if (!message) {
            message = "PribChecked: " + error;
        }
    }
    if (anyStored && !message) {
        lines_[line].marked = marked;
    }
    return message;
}

void InstrumentLists::selectLine(int line) {
    if (line < 0 || line >= static_cast<int>(lines_.size())) {
        return;
    }
    selectedLine_ = line;
    for (const auto& row : rows_) {
        // Searches every row, of any group, for an exact name match; the first match wins, and
        // with none selPrNum_ stays.
        if (row.prName == lines_[line].name) {
            selPrNum_ = row.prNum;
            return;
        }
    }
}

void InstrumentLists::markAll() {
    for (auto& row : rows_) {
        store(row, 1, nullptr);
    }
    // The rebuild reads each row's ToUse, so a failed store shows as unmarked; the selection moves
    // to the group's first line.
    changeGroup();
}

void InstrumentLists::markGroup() {
    for (auto& row : rows_) {
        if (inShownGroup(row)) {
            store(row, 1, nullptr);
        }
    }
    changeGroup();
}

}  // namespace tav
