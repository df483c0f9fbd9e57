/*
 * Checks VarInit, which turns the variable tree, the instrument rows and the optional lists into a
 * device table in the registry and sizes the value block, together with its list-parsing helpers.
 * The fixture builds the tree with buildVariableTree before VarInit, because VarInit takes the
 * active instruments from that tree's check marks. check() sets those marks by caption.
 */
#include "publish/VarInit.h"

#include <gtest/gtest.h>

#include "publish/TreeBuilder.h"
#include "publish/VariableListFile.h"

namespace tav {
namespace {

// Every row is in group G, and the port defaults to ttyS0.
InstrumentRow row(int number, std::string model, int branch, std::string port = "ttyS0") {
    InstrumentRow r;
    r.grName = "G";
    r.prNum = number;
    r.prTip = std::move(model);
    r.branch = branch;
    r.pNum = std::move(port);
    return r;
}

TEST(VariableListFile, ParsingLists) {
    struct Case {
        const char* value;
        std::vector<std::string> names;
    };
    // Only the text after the first '*' is split on runs of spaces, so a second '*' stays a name.
    const Case cases[] = {
        {"A.3 * q1 V1", {"q1", "V1"}},
        {" *   q1    V1   ", {"q1", "V1"}},
        {"B.11 *", {}},
        {"q1 V1", {"q1", "V1"}},  // no "*": the whole value
        {"A.1 * q1 * V1", {"q1", "*", "V1"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(splitVariableNames(systemListText(c.value)), c.names) << c.value;
    }
    // dPd12I6 counts as internal but dP1I2 does not. Internal names are dropped from the tree and
    // the name list.
    EXPECT_TRUE(isInternalName("dPd12I6"));
    EXPECT_FALSE(isInternalName("dP1I2"));
}

class VarInitTest : public ::testing::Test {
protected:
    VarInitResult init(const std::vector<InstrumentRow>& rows, const char* lists) {
        buildVariableTree(tree, rows, IniFile::fromBytes(lists));
        return VarInit(tree, rows, IniFile::fromBytes(lists), registry, values);
    }
    // Checks the variable `name` (tree order) wherever it appears.
    void check(const std::string& instrument, const std::string& name) {
        tree.forEach([&](TreeNode& n) {
            // A level-4 node's parent is a system and its grandparent the instrument, captioned
            // with its number.
            if (n.level() == 4 && n.data.Caption == name &&
                n.parent->parent->data.Caption == instrument) {
                n.checkState = CheckState::Checked;
            }
        });
    }

    VariableTree tree;
    DeviceRegistry registry;
    VarValues values;
};

TEST_F(VarInitTest, Tav913MIdentifiersFromTheSlotRules) {
    const auto result = init({row(7, "ТАВ-913.M", 200)},
                             "[7]\nСистема №1=A.3 * q1 V1 m1 M1 t1 P1 W1 Q1\n"
                             "Система №2=A.1 * Date Diam2 L1 Angle1 eq1<1 Er41 eBogus xyz\n");
    EXPECT_FALSE(result.error);
    const auto table = registry.snapshot();
    ASSERT_EQ(table->DevVars.size(), 1u);
    const TDevVar& d = table->DevVars[0];
    // Ids count from branch 200, so q1 gets 201. Names without a rule, such as eBogus and xyz, get
    // 0. Both systems' names run on in one list.
    EXPECT_EQ(d.VarIds, (std::vector<std::int32_t>{201, 205, 211, 215, 221, 231, 241, 243, 251, 254,
                                                   255, 257, 261, 294, 0, 0}));
    EXPECT_EQ(d.SysVars[0], "q1 V1 m1 M1 t1 P1 W1 Q1");
    // SysVars is indexed by system number minus one, so the unlisted third system stays empty.
    EXPECT_EQ(d.SysVars[2], "");
    EXPECT_EQ(branchName(d), "TAV-913M_7");
    // Here one entry with branch 200 gives a block of 200 values.
    EXPECT_EQ(values.size(), 200u);
}

TEST_F(VarInitTest, Tav914RIdentifiersAndInternalNames) {
    init({row(3, "ТАВ-914.R", 100)},
         "[3]\nСистема №1= * dP1I2 P1I2 dPd12I6 t1I1+Const1 Vн1 eCh1\n");
    const TDevVar& d = registry.snapshot()->DevVars.at(0);
    // dPd12I6 is internal and dropped, leaving five names and five ids.
    EXPECT_EQ(d.VarNames,
              (std::vector<std::string>{"dP1I2", "P1I2", "t1I1+Const1", "Vн1", "eCh1"}));
    EXPECT_EQ(d.VarIds, (std::vector<std::int32_t>{134, 121, 124, 114, 139}));
    EXPECT_EQ(branchName(d), "TAV-914_3");
    // The tree numbers the names after an internal one without a gap.
    const TreeNode& system = *tree.topLevel()[0]->children[0]->children[0]->children[0];
    EXPECT_EQ(system.children[2]->data.Caption, "t1I1+Const1");
    EXPECT_EQ(system.children[2]->data.Index, 2);
}

TEST_F(VarInitTest, OtherModelsGetNoIdentifiersAndEmptyBranchNames) {
    init({row(5, "ТАВ-913.AP", 100)}, "[5]\nСистема №1=A.1 * q1 V1\n");
    const TDevVar& d = registry.snapshot()->DevVars.at(0);
    // One 0 per name, so VarIds keeps the length of the name list.
    EXPECT_EQ(d.VarIds, (std::vector<std::int32_t>{0, 0}));
    EXPECT_EQ(branchName(d), "");
}

TEST_F(VarInitTest, ActiveInstrumentsFromCheckMarksWithoutRepeats) {
    const std::vector<InstrumentRow> rows = {row(7, "ТАВ-913.M", 100), row(8, "ТАВ-914.R", 200),
                                             row(9, "ТАВ-913.M", 300)};
    const char* lists =
        "[7]\nСистема №1=A.1 * q1\nСистема №2=A.1 * q2\n[8]\nСистема №1= * G1\n"
        "[9]\nСистема №1=A.1 * q1\n";
    buildVariableTree(tree, rows, IniFile::fromBytes(lists));
    VarInit(tree, rows, IniFile::fromBytes(lists), registry, values);
    EXPECT_TRUE(registry.snapshot()->ActiveDevs.empty()) << "nothing checked";
    // Every instrument gets an entry whether or not it is checked.
    EXPECT_EQ(registry.snapshot()->DevVars.size(), 3u) << "every instrument has an entry";

    check("9", "q1");
    check("7", "q1");
    check("7", "q2");
    VarInit(tree, rows, IniFile::fromBytes(lists), registry, values);
    const auto table = registry.snapshot();
    // Instrument 7 appears once though two of its variables are checked. The order follows the
    // rows, not the order of the check() calls, and 8 has nothing checked.
    EXPECT_EQ(table->ActiveDevs, (std::vector<TSmalliD>{{7, "ТАВ-913.M"}, {9, "ТАВ-913.M"}}));
    EXPECT_TRUE(table->isActive(9, "ТАВ-913.M"));
    EXPECT_FALSE(table->isActive(8, "ТАВ-914.R"));
}

TEST_F(VarInitTest, RunningTwiceGivesTheSameTableAndKeepsValues) {
    const std::vector<InstrumentRow> rows = {row(7, "ТАВ-913.M", 100), row(8, "ТАВ-914.R", 200)};
    const char* lists = "[7]\nСистема №1=A.1 * q1 V1\n[8]\nСистема №1= * G1 P1I3\n";
    buildVariableTree(tree, rows, IniFile::fromBytes(lists));
    VarInit(tree, rows, IniFile::fromBytes(lists), registry, values);
    const auto first = registry.snapshot();
    values.write(101, 12.5);
    values.write(221, -3.0);
    VarInit(tree, rows, IniFile::fromBytes(lists), registry, values);
    // A second run rebuilds an equal table and leaves values already written in place.
    EXPECT_EQ(registry.snapshot()->DevVars, first->DevVars);
    EXPECT_EQ(values.size(), 300u);
    EXPECT_EQ(values.read(101), 12.5);
    EXPECT_EQ(values.read(221), -3.0);
}

TEST_F(VarInitTest, AConversionErrorKeepsTheEntriesBuiltSoFar) {
    const std::vector<InstrumentRow> rows = {row(1, "ТАВ-913.M", 100), row(2, "ТАВ-913.M", 200),
                                             row(3, "ТАВ-913.M", 300)};
    const auto result = init(rows, "[1]\nСистема №1=A.1 * q1\n[2]\nСистема №1=A.1 * q2 qX q3\n");
    // qX does not convert, so the second entry stops after qX, q3 is never added and the third row
    // gets no entry. The entries built before the error stay in the registry.
    ASSERT_TRUE(result.error);
    EXPECT_EQ(*result.error, "VarInit: 'X' is not a valid integer value");
    const auto table = registry.snapshot();
    ASSERT_EQ(table->DevVars.size(), 2u) << "the third record is not read";
    EXPECT_EQ(table->DevVars[1].VarNames, (std::vector<std::string>{"q2", "qX"}));
    // Two entries give 300 values here, as two complete entries do in the previous test.
    EXPECT_EQ(values.size(), 300u) << "the size still follows the entries";
}

TEST_F(VarInitTest, MissingListsAndNoInstruments) {
    const std::vector<InstrumentRow> rows = {row(4, "ТАВ-913.M", 100)};
    // Without lists the instrument still gets an entry, just with no variable names.
    VarInit(tree, rows, std::nullopt, registry, values);
    EXPECT_TRUE(registry.snapshot()->DevVars.at(0).VarNames.empty());
    EXPECT_EQ(values.size(), 200u);

    values.write(150, 9.0);
    // With no rows VarInit sets noVariables and leaves the value block untouched.
    const auto result = VarInit(tree, {}, std::nullopt, registry, values);
    EXPECT_TRUE(result.noVariables);
    EXPECT_EQ(values.size(), 200u) << "the value block keeps its size and contents";
    EXPECT_EQ(values.read(150), 9.0);
}

}  // namespace
}  // namespace tav
