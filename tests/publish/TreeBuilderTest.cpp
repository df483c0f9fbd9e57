/*
 * Checks that buildVariableTree turns instrument rows and optional system lists into a tree of
 * root, port, instrument, system and variable levels, both for every instrument and for a single
 * group. The outline helper flattens the tree in forEach order, so each expected string shows
 * every node's level, caption, index, model and check box.
 */
#include "publish/TreeBuilder.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tav {
namespace {

InstrumentRow row(std::string group, int number, std::string model, std::string port,
                  int branch = 0) {
    InstrumentRow r;
    r.grName = std::move(group);
    r.prNum = number;
    r.prTip = std::move(model);
    r.pNum = std::move(port);
    r.branch = branch;
    return r;
}

// The tree as lines "level caption index prtip check".
std::string outline(const VariableTree& tree) {
    std::ostringstream out;
    tree.forEach([&](const TreeNode& n) {
        out << n.level() << " " << n.data.Caption << " " << n.data.Index << " " << n.data.PrTip
            << (n.checkType == CheckType::CheckBox ? " [ ]" : "") << "\n";
    });
    return out.str();
}

// Instruments 3 and 7 share ttyS0 but lie in different groups, which the group-mode test relies
// on.
const std::vector<InstrumentRow> kRows = {
    row("Котельная", 3, "ТАВ-913.M", "ttyS0"),
    row("Цех", 5, "ТАВ-914.R", "ttyS1"),
    row("Цех", 7, "ТАВ-951", "ttyS0"),
    row("Склад", 9, "ТАВ-913.M", "ttyUSB0"),
};

const char* kLists =
    "[3]\nСистема №1=A.3 * q1   V1 t1\nСистема №3=B.10 *\n"
    "[5]\nСистема №2= * P2I1 dPd22I0 t2I2\n";

TEST(TreeBuilder, AllInstrumentsByPortInFirstSeenOrder) {
    VariableTree tree;
    ASSERT_TRUE(buildVariableTree(tree, kRows, IniFile::fromBytes(kLists)));
    // Ports take their first-seen order and instruments their row position (7 is index 2). Systems
    // take their number minus one. dPd22I0 is left out, so t2I2 follows with index 1. Instruments
    // 7 and 9 have no list section and get no systems.
    EXPECT_EQ(outline(tree),
              "0 Порты 0 \n"
              "1 ttyS0 0 \n"
              "2 3 0 ТАВ-913.M\n"
              "3 Система №1 0 \n"
              "4 q1 0  [ ]\n"
              "4 V1 1  [ ]\n"
              "4 t1 2  [ ]\n"
              "3 Система №3 2 \n"
              "2 7 2 ТАВ-951\n"
              "1 ttyS1 1 \n"
              "2 5 1 ТАВ-914.R\n"
              "3 Система №2 1 \n"
              "4 P2I1 0  [ ]\n"
              "4 t2I2 1  [ ]\n"
              "1 ttyUSB0 2 \n"
              "2 9 3 ТАВ-913.M\n");
}

TEST(TreeBuilder, GroupModeListsTheGroupsPortsWithAllTheirInstruments) {
    VariableTree tree;
    // The trailing space still matches Цех. The group's ports come in its row order, so ttyS1 is
    // first. Instrument 3 of another group appears because it shares ttyS0.
    ASSERT_TRUE(buildVariableTree(tree, kRows, std::nullopt, std::string("Цех ")));
    EXPECT_EQ(outline(tree),
              "0 Порты 0 \n"
              "1 ttyS1 0 \n"
              "2 5 1 ТАВ-914.R\n"
              "1 ttyS0 1 \n"
              "2 3 0 ТАВ-913.M\n"
              "2 7 2 ТАВ-951\n");
    // The last record alone on its port.
    ASSERT_TRUE(buildVariableTree(tree, kRows, std::nullopt, std::string("Склад")));
    EXPECT_EQ(outline(tree), "0 Порты 0 \n1 ttyUSB0 0 \n2 9 3 ТАВ-913.M\n");
}

TEST(TreeBuilder, NoRowsLeavesTheTreeAsItWas) {
    VariableTree tree;
    ASSERT_TRUE(buildVariableTree(tree, kRows, std::nullopt));
    const std::string before = outline(tree);
    // An empty row list reports false and must leave the earlier tree untouched.
    EXPECT_FALSE(buildVariableTree(tree, {}, std::nullopt));
    EXPECT_EQ(outline(tree), before);
}

}  // namespace
}  // namespace tav
