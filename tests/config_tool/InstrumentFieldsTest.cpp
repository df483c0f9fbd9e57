/*
 * Tests the instrument-field helpers: the order in which checkNewInstrument reports the first bad
 * field, the tab page of each field, name uniqueness, the values offered for a new instrument, the
 * byte delay per model, the column table and the underscore filter. Each parameterized check case
 * starts from complete(), lets its spoil function break some fields, and then expects either no
 * failure or the first failing field with its message. Cases that break two fields at once fix the
 * relative order of the checks.
 */
#include "config_tool/InstrumentFields.h"

#include <gtest/gtest.h>

namespace tav::settool {
namespace {

// Only four strings are set here and every other field keeps its default. The "Complete" case
// expects no failure, so these four plus the defaults must pass every check.
InstrumentFields complete() {
    InstrumentFields f;
    f.grName = "Котельная";
    f.prName = "Узел 1";
    f.prTip = "ТАВ-913.M";
    f.pNum = "ttyS0";
    return f;
}

// Field empty means the spoiled fields are still expected to pass, and then message is not
// compared. Name becomes the test's suffix through the name generator.
struct CheckCase {
    const char* name;
    void (*spoil)(InstrumentFields&);
    std::optional<Field> field;
    const char* message;
};

class AddChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(AddChecks, FirstFailingFieldAndItsMessage) {
    InstrumentFields f = complete();
    GetParam().spoil(f);
    const auto failure = checkNewInstrument(f);
    // With no expected field the failure must be absent; the case's message is ignored.
    if (!GetParam().field) {
        EXPECT_FALSE(failure.has_value());
        return;
    }
    // ASSERT stops the test here, so the failure is never dereferenced when it is empty.
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->field, *GetParam().field);
    EXPECT_EQ(failure->message, GetParam().message);
}

// Empty numbers fail with kNotPositive and empty texts with kFillAllFields. The pairs show the
// order: name, phone, number, branch before attempts, command time before model, connection before
// group, group before port.
INSTANTIATE_TEST_SUITE_P(
    InOrder, AddChecks,
    ::testing::Values(CheckCase{"Complete", [](InstrumentFields&) {}, std::nullopt, ""},
                      CheckCase{"NameEmpty", [](InstrumentFields& f) { f.prName.clear(); },
                                Field::EPribName, kFillAllFields},
                      // The name comes first even when everything else is missing too.
                      CheckCase{"NameBeforeEverything",
                                [](InstrumentFields& f) {
                                    // Resetting to defaults empties the name, model, group and
                                    // port, and zero breaks the number as well, yet only the name
                                    // is reported.
                                    f = InstrumentFields{};
                                    f.prNum = 0;
                                },
                                Field::EPribName, kFillAllFields},
                      CheckCase{"ModemWithoutPhone", [](InstrumentFields& f) { f.uModem = true; },
                                Field::ETnum, kFillAllFields},
                      CheckCase{"PhoneNotNeededWithoutModem",
                                [](InstrumentFields& f) { f.telef.clear(); }, std::nullopt, ""},
                      CheckCase{"PhoneBeforeNumbers",
                                [](InstrumentFields& f) {
                                    // With the modem on, the default empty phone fails. Zero
                                    // number is broken too, but the phone is reported first.
                                    f.uModem = true;
                                    f.prNum = 0;
                                },
                                Field::ETnum, kFillAllFields},
                      CheckCase{"NumberZero", [](InstrumentFields& f) { f.prNum = 0; },
                                Field::SENumPrib, kNotPositive},
                      CheckCase{"BranchNegative", [](InstrumentFields& f) { f.branch = -100; },
                                Field::SEUNum, kNotPositive},
                      CheckCase{"AttemptsZero", [](InstrumentFields& f) { f.kolP = 0; },
                                Field::SEKolOpr, kNotPositive},
                      CheckCase{"CommandTimeZero", [](InstrumentFields& f) { f.timeKm = 0; },
                                Field::SEKZad, kNotPositive},
                      CheckCase{"NumbersInOrder",
                                [](InstrumentFields& f) {
                                    // Both fail the positive check; the branch wins, so the branch
                                    // is checked before the attempts.
                                    f.kolP = 0;
                                    f.branch = 0;
                                },
                                Field::SEUNum, kNotPositive},
                      CheckCase{"NumbersBeforeLists",
                                [](InstrumentFields& f) {
                                    // Command time is a number and model is a list, so numbers
                                    // come before lists.
                                    f.timeKm = 0;
                                    f.prTip.clear();
                                },
                                Field::SEKZad, kNotPositive},
                      CheckCase{"ModelEmpty", [](InstrumentFields& f) { f.prTip.clear(); },
                                Field::CBTipPrib, kFillAllFields},
                      CheckCase{"ConnectionEmpty", [](InstrumentFields& f) { f.spConn.clear(); },
                                Field::CBTipConn, kFillAllFields},
                      CheckCase{"GroupEmpty", [](InstrumentFields& f) { f.grName.clear(); },
                                Field::CBGroup, kFillAllFields},
                      CheckCase{"ListsInOrder",
                                [](InstrumentFields& f) {
                                    // Connection is reported over group, so the connection list is
                                    // checked first.
                                    f.grName.clear();
                                    f.spConn.clear();
                                },
                                Field::CBTipConn, kFillAllFields},
                      CheckCase{"PortBlank", [](InstrumentFields& f) { f.pNum = "  "; },
                                Field::CBPort, kFillAllFields},
                      CheckCase{"GroupBeforePort",
                                [](InstrumentFields& f) {
                                    // Empty port and empty group: the group is reported, so the
                                    // port is checked last.
                                    f.pNum.clear();
                                    f.grName.clear();
                                },
                                Field::CBGroup, kFillAllFields}),
    [](const auto& info) { return std::string(info.param.name); });

// The window uses pageOf to switch to the page of a failed check: phone and port map to TabS3, the
// eight other fields to TabS2.
TEST(AddChecks, PhoneAndPortAreOnThePortPageTheOthersOnTheInstrumentPage) {
    EXPECT_EQ(pageOf(Field::ETnum), Page::TabS3);
    EXPECT_EQ(pageOf(Field::CBPort), Page::TabS3);
    for (Field f : {Field::EPribName, Field::SENumPrib, Field::SEUNum, Field::SEKolOpr,
                    Field::SEKZad, Field::CBTipPrib, Field::CBTipConn, Field::CBGroup}) {
        EXPECT_EQ(pageOf(f), Page::TabS2);
    }
}

// Label names the instantiated case. Taken is the expected result of comparing candidate against
// every existing name.
struct NameCase {
    const char* label;
    const char* candidate;
    std::vector<std::string> existing;
    bool taken;
};

class Uniqueness : public ::testing::TestWithParam<NameCase> {};

// The cases pin the rule. Latin letters compare without case, and blanks at either end are
// ignored. Cyrillic letters must match exactly, so "Насос 1" vs "насос 1" is free.
TEST_P(Uniqueness, LatinLettersFoldCyrillicCompareExactlyBlanksTrimmed) {
    EXPECT_EQ(isNameTaken(GetParam().candidate, GetParam().existing), GetParam().taken)
        << GetParam().candidate;
}

INSTANTIATE_TEST_SUITE_P(
    Names, Uniqueness,
    ::testing::Values(NameCase{"LatinCaseAndTrailingBlank", "pump 1", {"PUMP 1 "}, true},
                      NameCase{"LeadingBlanks", "  Pump 1", {"pUMP 1"}, true},
                      NameCase{"CyrillicCaseDiffers", "Насос 1", {"насос 1"}, false},
                      NameCase{"CyrillicSame", "Насос 1", {"Насос 1"}, true},
                      NameCase{"CyrillicCapitals", "узел", {"УЗЕЛ"}, false},
                      NameCase{"OtherNames", "pump 1", {"pump 2", "pump 10"}, false},
                      NameCase{"EmptyTable", "pump", {}, false},
                      // Latin letters inside Cyrillic names still fold.
                      NameCase{"LatinInsideCyrillic", "Узел m", {"Узел M"}, true}),
    [](const auto& info) { return std::string(info.param.label); });

// The second argument is the largest branch in use. The new branch is that value plus 100, so 700
// gives 800. Instrument fields are reset to fixed offers, while the shown port settings carry
// over.
TEST(NewInstrument, OfferedValuesAndBranchAfterTheLargest) {
    InstrumentFields shown = complete();
    shown.pStB = "2";
    shown.pBiD = "7";
    shown.pKontr = "None";
    shown.pEvents = "Even";
    shown.rsTip = "RS-485";
    shown.prNum = 55;
    shown.kolP = 9;
    // Shown deliberately has prNum 55 and kolP 9 so the test can see them replaced by 1 and 3.
    const InstrumentFields f = newInstrumentFields(shown, 700);
    EXPECT_EQ(f.branch, 800);
    EXPECT_EQ(f.grName, "");
    EXPECT_EQ(f.prName, "");
    EXPECT_EQ(f.prNum, 1);
    EXPECT_EQ(f.prTip, "");
    EXPECT_EQ(f.spConn, "Прямой");
    EXPECT_FALSE(f.uModem);
    EXPECT_EQ(f.telef, "");
    EXPECT_EQ(f.kolP, 3);
    EXPECT_EQ(f.pSkor, "38400");
    EXPECT_EQ(f.timeKm, 16);
    EXPECT_EQ(f.toUse, 0);
    EXPECT_EQ(f.zWriteB, 1);
    EXPECT_EQ(f.zReadB, 4);
    // The port settings keep what is shown.
    EXPECT_EQ(f.pNum, "ttyS0");
    EXPECT_EQ(f.pStB, "2");
    EXPECT_EQ(f.pBiD, "7");
    EXPECT_EQ(f.pKontr, "None");
    EXPECT_EQ(f.pEvents, "Even");
    EXPECT_EQ(f.rsTip, "RS-485");

    // No largest branch and a largest of 0 both give the first branch, 100.
    EXPECT_EQ(newInstrumentFields(shown, std::nullopt).branch, 100);
    EXPECT_EQ(newInstrumentFields(shown, 0).branch, 100);
}

// The three ТАВ-913 variants give 10, and every other model listed gives 1.
TEST(NewInstrument, ByteDelayFollowsTheModel) {
    const std::pair<const char*, int> cases[] = {{"ТАВ-913", 10},    {"ТАВ-913.M", 10},
                                                 {"ТАВ-913.AP", 10}, {"ТАВ-914.R", 1},
                                                 {"ТАВ-951", 1},     {"Уровнемер-936", 1}};
    for (const auto& [model, delay] : cases) {
        EXPECT_EQ(byteDelayForModel(model), delay) << model;
    }
}

// The Column enum's numeric order must match this list, and columnByName must invert columnName. A
// name outside the list, such as "settS", gives no column.
TEST(Columns, PositionsNamesAndTypesMatchTheTable) {
    const char* names[] = {"COD",    "GrName",  "PrName", "PrNum",  "PrTip", "SpConn",  "Branch",
                           "UModem", "Telef",   "KolP",   "PNum",   "PSkor", "PStB",    "PBiD",
                           "PKontr", "PEvents", "RSTip",  "TimeKm", "ToUse", "ZWriteB", "ZReadB"};
    // Column index i maps to names[i], so kColumnCount must not exceed the 21 names listed.
    for (int i = 0; i < kColumnCount; ++i) {
        EXPECT_STREQ(columnName(static_cast<Column>(i)), names[i]);
        EXPECT_EQ(columnByName(names[i]), static_cast<Column>(i));
    }
    EXPECT_FALSE(columnByName("settS").has_value());
    // A field set from its own stored value comes back unchanged.
    InstrumentFields f = complete();
    f.uModem = true;
    InstrumentFields copy;
    // Starting at 1 skips COD, column 0. Writing each other column's value into an empty copy must
    // rebuild the whole field set.
    for (int i = 1; i < kColumnCount; ++i) {
        copy.set(static_cast<Column>(i), f.value(static_cast<Column>(i)));
    }
    EXPECT_EQ(copy, f);
    // A true modem flag is stored as the integer 1.
    EXPECT_EQ(f.value(Column::UModem).toInt(), 1);
}

// Any underscore anywhere makes a text reserved; the empty text holds none.
TEST(KeyFilter, UnderscoreIsReserved) {
    EXPECT_TRUE(holdsReservedCharacter("_"));
    EXPECT_TRUE(holdsReservedCharacter("a_b"));
    EXPECT_FALSE(holdsReservedCharacter("a-b"));
    EXPECT_FALSE(holdsReservedCharacter(""));
}

}  // namespace
}  // namespace tav::settool
