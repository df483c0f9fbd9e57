/*
 * Tests InstrumentLists, which builds the group list and the instrument list from rows of the
 * instruments table and stores each change of an instrument's ToUse mark at once through a
 * StoreToUse callback. fillGroups collects the group names and shows the first group, changeGroup
 * shows the group held in groupText, and selecting a line makes that row's PrNum current.
 * FakeStore records each stored (PrNum, ToUse) pair or fails with a given message, so the tests
 * see which rows were written and in what order.
 */
#include "common/InstrumentLists.h"

#include <gtest/gtest.h>

namespace tav {
namespace {

// Builds a row with a fixed instrument type; toUse is 1 for a marked instrument and 0 otherwise.
InstrumentRow row(std::string group, std::string name, int number, int toUse) {
    InstrumentRow r;
    r.grName = std::move(group);
    r.prName = std::move(name);
    r.prNum = number;
    r.prTip = "ТАВ-913.M";
    r.toUse = toUse;
    return r;
}

// Rows in PrNum order, as the query returns them.
std::vector<InstrumentRow> sampleRows() {
    // The group names include one with a trailing blank, an empty one and one of blanks only, to
    // test how names are compared and which are skipped.
    return {
        row("Котельная", "К1", 1, 0),  row("", "Без группы", 2, 1),  row("Цех", "Ц1", 3, 1),
        row("Котельная ", "К2", 4, 0), row("Котельная", "К3", 5, 1), row("   ", "Пустая", 6, 0),
    };
}

// Records every store and can be told to fail.
struct FakeStore {
    std::vector<std::pair<int, int>> stored;  // (PrNum, ToUse)
    std::optional<std::string> failWith;
    // The returned callback captures this, so the FakeStore must outlive the InstrumentLists that
    // holds the callback.
    InstrumentLists::StoreToUse function() {
        return [this](const InstrumentRow& r, int toUse) -> std::optional<std::string> {
            // While failWith is set, every store fails with it and nothing is recorded.
            if (failWith) {
                return failWith;
            }
            stored.emplace_back(r.prNum, toUse);
            return std::nullopt;
        };
    }
};

TEST(InstrumentLists, GroupsInFirstAppearanceOrderBlankNamesSkippedTrailingBlanksKept) {
    FakeStore store;
    InstrumentLists lists(sampleRows(), store.function());
    lists.fillGroups();
    // Empty and all-blank names are left out, and "Котельная " with its trailing blank is listed
    // as a group of its own, in the order groups first appear.
    EXPECT_EQ(lists.groups(), (std::vector<std::string>{"Котельная", "Цех", "Котельная "}));
    EXPECT_EQ(lists.groupText(), "Котельная");
    // The first fill compares names exactly: "Котельная " is not shown with "Котельная".
    EXPECT_EQ(lists.lines(), (std::vector<InstrumentLine>{{"К1", false}, {"К3", true}}));
    // The first line is selected, and its row's PrNum, 1, becomes current.
    EXPECT_EQ(lists.selectedLine(), 0);
    EXPECT_EQ(lists.selPrNum(), 1);
}

TEST(InstrumentLists, ChangingGroupComparesTrimmedNamesAndTakesItsFirstInstrument) {
    FakeStore store;
    InstrumentLists lists(sampleRows(), store.function());
    lists.fillGroups();
    lists.setGroupText("Цех");
    // changeGroup takes the group from groupText, not from the group list.
    lists.changeGroup();
    EXPECT_EQ(lists.lines(), (std::vector<InstrumentLine>{{"Ц1", true}}));
    EXPECT_EQ(lists.selPrNum(), 3);

    // Both spellings of the group select the same instruments.
    for (const char* text : {"Котельная ", " Котельная"}) {
        lists.setGroupText(text);
        lists.changeGroup();
        // With the trimmed comparison К2, whose group has a trailing blank, joins К1 and К3, and
        // the current instrument becomes К1, the first line.
        EXPECT_EQ(lists.lines(),
                  (std::vector<InstrumentLine>{{"К1", false}, {"К2", false}, {"К3", true}}))
            << text;
        EXPECT_EQ(lists.selPrNum(), 1);
    }

    // A group that matches nothing empties the list and keeps the current instrument.
    lists.setGroupText("Нет такой");
    lists.changeGroup();
    // When nothing matches, no line is selected, shown as -1.
    EXPECT_TRUE(lists.lines().empty());
    EXPECT_EQ(lists.selectedLine(), -1);
    EXPECT_EQ(lists.selPrNum(), 1);
}

TEST(InstrumentLists, MarksAreStoredAtOnce) {
    FakeStore store;
    InstrumentLists lists(sampleRows(), store.function());
    lists.fillGroups();
    ASSERT_FALSE(lists.setMark(1, false));  // К3 unticked
    EXPECT_EQ(store.stored, (std::vector<std::pair<int, int>>{{5, 0}}));
    EXPECT_FALSE(lists.lines()[1].marked);
    // The mark is also written into the row itself.
    EXPECT_EQ(lists.rows()[4].toUse, 0);
    ASSERT_FALSE(lists.setMark(0, true));
    EXPECT_EQ(store.stored.back(), (std::pair<int, int>{1, 1}));
}

TEST(InstrumentLists, FailedStoreKeepsTheStoredMarkAndSaysWhy) {
    FakeStore store;
    store.failWith = "database is locked";
    InstrumentLists lists(sampleRows(), store.function());
    lists.fillGroups();
    auto message = lists.setMark(1, false);
    ASSERT_TRUE(message.has_value());
    // The store's message comes back prefixed with "PribChecked: ".
    EXPECT_EQ(*message, "PribChecked: database is locked");
    // On failure both the shown line and the row keep the value last stored.
    EXPECT_TRUE(lists.lines()[1].marked);
    EXPECT_EQ(lists.rows()[4].toUse, 1);
}

TEST(InstrumentLists, MarkAllReachesRowsWithoutGroupAndMarkGroupOnlyTheShownGroup) {
    FakeStore store;
    InstrumentLists lists(sampleRows(), store.function());
    lists.fillGroups();
    // markGroup also compares trimmed names, so it stores all three Котельная rows in PrNum order,
    // and the shown list then includes К2.
    lists.markGroup();
    std::vector<int> numbers;
    for (auto& [number, toUse] : store.stored) {
        EXPECT_EQ(toUse, 1);
        numbers.push_back(number);
    }
    EXPECT_EQ(numbers, (std::vector<int>{1, 4, 5}));
    EXPECT_EQ(lists.lines(),
              (std::vector<InstrumentLine>{{"К1", true}, {"К2", true}, {"К3", true}}));

    store.stored.clear();
    lists.setMark(0, false);
    // markAll stores every row, including those with an empty or blank group: one store from
    // setMark plus six gives seven.
    lists.markAll();
    for (const auto& r : lists.rows()) {
        EXPECT_EQ(r.toUse, 1) << r.prName;
    }
    EXPECT_EQ(store.stored.size(), 1u + 6u);
}

TEST(InstrumentLists, SelectingALineMakesItsInstrumentCurrent) {
    FakeStore store;
    InstrumentLists lists(sampleRows(), store.function());
    lists.fillGroups();
    lists.selectLine(1);
    EXPECT_EQ(lists.selectedLine(), 1);
    EXPECT_EQ(lists.selPrNum(), 5);
    lists.selectLine(7);  // out of range: nothing changes
    EXPECT_EQ(lists.selPrNum(), 5);
}

TEST(InstrumentLists, TableWithOnlyBlankGroupsShowsNoInstruments) {
    FakeStore store;
    // Neither row has a usable group name.
    InstrumentLists lists({row("", "A", 1, 0), row(" ", "B", 2, 1)}, store.function());
    lists.fillGroups();
    EXPECT_TRUE(lists.groups().empty());
    EXPECT_TRUE(lists.lines().empty());
    lists.markAll();  // still reaches every row
    EXPECT_EQ(store.stored.size(), 2u);
    // markAll does not make rows with a blank group appear in the list.
    EXPECT_TRUE(lists.lines().empty());
}

}  // namespace
}  // namespace tav
