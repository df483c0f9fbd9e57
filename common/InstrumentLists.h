#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/InstrumentRow.h"

namespace tav {

// One line of the instrument check list: the instrument's name and its poll mark.
struct InstrumentLine {
    std::string name;
    bool marked = false;
    friend bool operator==(const InstrumentLine&, const InstrumentLine&) = default;
};

// The main window's group list, instrument check list and current instrument, decided over the
// rows read from SettS at start-up (in PrNum order). The window only shows what this says.
//
// Group names are compared exactly when the group list is first filled (so names differing by
// trailing blanks are separate entries) and after trimming everywhere else (so such entries
// select the same instruments). Rows whose group name is blank belong to no group.
//
// Poll marks are stored through `storeToUse` at once; a row's mark in memory changes only when
// the store succeeded, so the list always shows what is stored. Main thread only.
class InstrumentLists {
public:
    using StoreToUse = std::function<std::optional<std::string>(const InstrumentRow&, int)>;

    InstrumentLists(std::vector<InstrumentRow> rows, StoreToUse storeToUse);

    // Fills the group list and shows the first group with its instruments.
    void fillGroups();

    // The group box: its items, and its text (which LoadIni may set to a stored name).
    const std::vector<std::string>& groups() const { return groups_; }
    const std::string& groupText() const { return groupText_; }
    void setGroupText(std::string text) { groupText_ = std::move(text); }

    // Rebuilds the check list for the group text; the current instrument becomes the group's
    // first (unchanged when the group has none).
    void changeGroup();

    const std::vector<InstrumentLine>& lines() const { return lines_; }
    // The branch number of a line's instrument (0 for a line that is not there).
    int lineBranch(int line) const {
        return line >= 0 && line < static_cast<int>(lineBranches_.size()) ? lineBranches_[line] : 0;
    }
    int selectedLine() const { return selectedLine_; }
    int selPrNum() const { return selPrNum_; }

    // The user ticked or unticked a line: stores ToUse of the matching rows. On failure the
    // line keeps its stored mark and the message ("PribChecked: " + error) is returned.
    std::optional<std::string> setMark(int line, bool marked);

    // The user clicked a line: it becomes selected and its instrument the current one.
    void selectLine(int line);

    // Marks every instrument, or those of the shown group, as polled; then rebuilds the list.
    // Neither clears a mark. Store failures leave the row unmarked and are not reported.
    void markAll();
    void markGroup();

    const std::vector<InstrumentRow>& rows() const { return rows_; }

private:
    bool inShownGroup(const InstrumentRow& row) const;
    bool store(InstrumentRow& row, int toUse, std::string* error);

    std::vector<InstrumentRow> rows_;
    StoreToUse storeToUse_;
    std::vector<std::string> groups_;
    std::string groupText_;
    std::vector<InstrumentLine> lines_;
    std::vector<int> lineBranches_;
    int selectedLine_ = -1;
    int selPrNum_ = 0;
};

}  // namespace tav
