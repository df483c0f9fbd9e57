/*
 * Tests three steps applied to a settings block. composeVariableLists turns scheme and channel
 * bytes into per-system variable lists. SaveData writes those lists to the OPCVar.Ini store and
 * sets the report state. storeSettingsValues copies rounded reals from the block into VarValues
 * slots. Blocks are 512 bytes built with BlockBuilder, with bytes and reals placed at fixed
 * offsets, and expected lists are compared whole as pairs of system name and list text.
 */
#include "poll/SettingsBlock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>

#include "BlockBuilder.h"
#include "TempDir.h"
#include "poll/VarValues.h"

namespace tav {
namespace {

using test::BlockBuilder;

// The names that follow the label of the first present system's list, for the ТАВ-913 family.
const std::string kHead913 =
    "Date Time Diam1 L1 Angle1 Diam2 L2 Angle2 dt1 dt2 q1max q2max q1pred q2pred q3pred q4pred "
    "q3min q4min Aq3 Aq4 eq1<1 eq2<1 eq3<1 eq4<1 eq1>110 eq2>110 eq3>110 eq4>110 eq1NoASign "
    "eq2NoASign et1<dop et2<dop et3<dop eq1rev eq2rev et1>dop et2>dop et3>dop etRaz et1KZ et2KZ "
    "et3KZ eP1Av eP2Av eP3Av edt1<dop edt2<dop eq1neNorm eq2neNorm eNoAnswer Er11 Er21 Er31 Er41 ";

// A ТАВ-913 settings block: scheme codes of systems 1..4, flow channels 1..4, temperature
// channels 1..3, pressure channels 1..3.
BlockBuilder block913(std::array<int, 4> schemes, std::array<int, 4> flows,
                      std::array<int, 3> temps, std::array<int, 3> pressures) {
    // Scheme codes sit at 263..266, flow channels at 267..270, temperature channels at 271..273
    // and pressure channels at 274..276.
    BlockBuilder b(512);
    for (int i = 0; i < 4; ++i) {
        b.byte(263 + i, schemes[i]).byte(267 + i, flows[i]);
    }
    for (int i = 0; i < 3; ++i) {
        b.byte(271 + i, temps[i]).byte(274 + i, pressures[i]);
    }
    return b;
}

std::vector<VariableListEntry> lists(std::string_view model, BlockBuilder& b) {
    // composeVariableLists may rewrite the bytes, hence the mutable builder. An error result fails
    // the test without stopping it, and its entries are still returned.
    const auto result = composeVariableLists(model, b.bytes);
    EXPECT_TRUE(result.ok) << result.error;
    return result.entries;
}

TEST(VariableLists913, WorkedExample) {
    // Scheme 3 makes system 1 present with label A.3. Flow byte 0 adds q1 V1 m1 M1, temperature
    // bytes 0 and 1 add t1 t2, pressure byte 2 adds P1, and bytes of 16 add nothing.
    auto b = block913({3, 0, 0, 0}, {0, 16, 16, 16}, {0, 1, 16}, {2, 16, 16});
    EXPECT_EQ(lists("ТАВ-913.M", b),
              (std::vector<VariableListEntry>{
                  {"Система №1", "A.3 * " + kHead913 + " q1 V1 m1 M1 W1 Q1 t1 t2 P1"}}));
}

TEST(VariableLists913, SchemesChannelsAndSystems) {
    struct Case {
        const char* name;
        BlockBuilder block;
        std::vector<VariableListEntry> expected;
    };
    // Scheme 0 marks an absent system. In these cases channel bytes 0, 1 and 2 land in system 1, 4
    // and 7 in system 2, 8 in system 3, and 12 and 13 in system 4, while 16, 17, 0x50 and 0x7F
    // join none. A list without the head keeps both separators, so its label is followed by two
    // spaces.
    const Case cases[] = {
        {"B.11 gets only q and V and no W Q",
         block913({17, 0, 0, 0}, {0, 1, 16, 16}, {16, 16, 16}, {16, 16, 16}),
         {{"Система №1", "B.11 * " + kHead913 + " q1 V1 q2 V2"}}},
        {"B.10 keeps m and M but gets no W Q",
         block913({16, 0, 0, 0}, {0, 16, 16, 16}, {16, 16, 16}, {16, 16, 16}),
         {{"Система №1", "B.10 * " + kHead913 + " q1 V1 m1 M1"}}},
        {"systems 3 and 4 never get W and Q; the head goes to the first present system",
         block913({0, 0, 1, 15}, {8, 12, 16, 16}, {16, 16, 16}, {16, 16, 13}),
         {{"Система №3", "A.1 * " + kHead913 + " q1 V1 m1 M1"},
          {"Система №4", "A.9a *  q2 V2 m2 M2 P3"}}},
        {"system 2 gets W2 Q2",
         block913({1, 10, 0, 0}, {16, 4, 16, 16}, {16, 16, 7}, {16, 16, 16}),
         {{"Система №1", "A.1 * " + kHead913 + " W1 Q1"},
          {"Система №2", "A.4a *  q2 V2 m2 M2 W2 Q2 t3"}}},
        {"bit 7 is ignored; a channel of an absent system adds nothing",
         block913({2, 0, 0, 0}, {0x81, 0x84, 16, 0x90}, {16, 16, 16}, {16, 16, 16}),
         {{"Система №1", "A.2 * " + kHead913 + " q1 V1 m1 M1 W1 Q1"}}},
        {"a channel byte naming a system beyond 4 is skipped",
         block913({5, 0, 0, 0}, {0x50, 16, 16, 16}, {0x7F, 16, 16}, {17, 16, 16}),
         {{"Система №1", "A.5 * " + kHead913 + " W1 Q1"}}},
        {"an unknown scheme code keeps the system without a label",
         block913({99, 0, 0, 0}, {16, 16, 16, 16}, {16, 16, 16}, {16, 16, 16}),
         {{"Система №1", "* " + kHead913 + " W1 Q1"}}},
        {"all systems absent", block913({0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0}, {0, 0, 0}), {}},
    };
    for (const auto& c : cases) {
        // Copied because lists takes a mutable builder.
        BlockBuilder b = c.block;
        EXPECT_EQ(lists("ТАВ-913", b), c.expected) << c.name;
    }
}

TEST(VariableLists913, ChannelBytesLoseBit7InTheBlock) {
    // Composing clears bit 7 in the block itself: 0x81 becomes 0x01 and 0x90 becomes 0x10.
    auto b = block913({1, 0, 0, 0}, {0x81, 16, 16, 16}, {0x90, 16, 16}, {16, 16, 16});
    lists("ТАВ-913.AP", b);
    EXPECT_EQ(b.bytes[267], 0x01);
    EXPECT_EQ(b.bytes[271], 0x10);
}

// The head and the per-system name groups of a ТАВ-914 list.
const std::string kHead914 =
    "Date Time I1 I2 I3 I4 I5 I6 I7 I8 eAll Patm eNoAnswer ei1Obr ei2Obr ei3Obr ei4Obr ei5Obr "
    "ei6Obr ei7Obr ei8Obr ei1Per ei2Per ei3Per ei4Per ei5Per ei6Per ei7Per ei8Per";
const std::string kPart1 =
    "eCh1 eq1>qmax edP1<dPmin e1H2O eP1<Pmin CO_s1 N2_s1 p_s1 dPmin11 dPmin12 dPmin13 qpred1 G1 "
    "Q1 Qa1 q1 V1 Va1 Vн1";
const std::string kPart2 =
    "eCh2 eq2>qmax edP2<dPmin e2H2O eP2<Pmin CO_s2 N2_s2 p_s2 dPmin21 dPmin22 dPmin23 qpred2 G2 "
    "Q2 Qa2 q2 V2 Va2 Vн2";
const std::string kPart3 =
    "eCh3 eKq>qmax eKq<qmin eKP<Pmin eKAvar eKq=0 eKH2O CO_s3 N2_s3 p_s3 VIm qmin3 qpred3 q3k q3pk "
    "V3k V3нk V3ak V3p V3нp V3ap";

BlockBuilder block914(std::array<int, 12> inputs, float vim) {
    // Input codes go at 103..114 and the VIm real at 99.
    BlockBuilder b(512);
    for (int i = 0; i < 12; ++i) {
        b.byte(103 + i, inputs[i]);
    }
    b.real(99, vim);
    return b;
}

// Codes 1 to 8 name inputs I1 to I8 and 0 names I0. For the differential sensors, 9 to 16 add a
// constant: dPd13 code 9 gives I1+Const1 and dPd22 code 16 gives I8+Const8. P and t codes 17 and
// 200 leave the name bare. Here systems 1 and 2 appear when dP1 or dP2 is nonzero and system 3
// when VIm is; every entry has an empty label before the asterisk.
TEST(VariableLists914, HeadGoesToTheFirstPresentSystemAndInputsJoinTheirSensors) {
    struct Case {
        const char* name;
        BlockBuilder block;
        std::vector<VariableListEntry> expected;
    };
    // Input codes at 103..114: P1 P2 Pk t1 t2 tk dP1 dPd12 dPd13 dP2 dPd22 dPd23.
    const Case cases[] = {
        {"all three systems",
         block914({2, 3, 4, 5, 6, 7, 1, 0, 9, 8, 16, 12}, 1.5f),
         {{"Система №1",
           " * " + kHead914 + " " + kPart1 + " P1I2 t1I5 K1 dP1I1 dPd12I0 dPd13I1+Const1"},
          {"Система №2", " * " + kPart2 + " P2I3 t2I6 K2 dP2I8 dPd22I8+Const8 dPd23I4+Const4"},
          {"Система №3", " * " + kPart3 + " PkI4 tkI7 Kk"}}},
        {"only system 2 carries the head",
         block914({0, 1, 0, 0, 2, 0, 0, 0, 0, 5, 0, 0}, 0.0f),
         {{"Система №2", " * " + kHead914 + " " + kPart2 + " P2I1 t2I2 K2 dP2I5 dPd22I0 dPd23I0"}}},
        {"only system 3 carries the head",
         block914({0, 0, 3, 0, 0, 4, 0, 0, 0, 0, 0, 0}, -2.0f),
         {{"Система №3", " * " + kHead914 + " " + kPart3 + " PkI3 tkI4 Kk"}}},
        {"an input code beyond the table leaves the sensor name bare",
         block914({17, 0, 0, 200, 0, 0, 3, 0, 0, 0, 0, 0}, 0.0f),
         {{"Система №1", " * " + kHead914 + " " + kPart1 + " P1 t1 K1 dP1I3 dPd12I0 dPd13I0"}}},
        {"no system", block914({1, 1, 1, 1, 1, 1, 0, 1, 1, 0, 1, 1}, 0.0f), {}},
    };
    for (const auto& c : cases) {
        BlockBuilder b = c.block;
        EXPECT_EQ(lists("ТАВ-914.R", b), c.expected) << c.name;
    }
}

class SaveDataTest : public ::testing::Test {
protected:
    // A fresh directory per test, so each one starts without the file.
    test::TempDir dir;
    IniFileStore opcVar{dir.file("OPCVar.Ini")};
    SaveDataState state;
};

TEST_F(SaveDataTest, WritesTheListsUnderTheInstrumentsSectionAndReports) {
    auto b = block913({3, 0, 0, 0}, {0, 16, 16, 16}, {0, 1, 16}, {2, 16, 16});
    // SetRun writes the lists under the section named by the instrument number, sets the success
    // text and raises ShowMsg, not ShowSetMsg.
    state.SetRun = true;
    EXPECT_EQ(SaveData(b.bytes, "ТАВ-913.M", 7, opcVar, state), 1);
    EXPECT_EQ(state.MsgText, "Настройки прибора №7 считаны успешно!");
    EXPECT_TRUE(state.ShowMsg);
    EXPECT_FALSE(state.ShowSetMsg);
    EXPECT_EQ(test::readFile(opcVar.path()),
              "[7]\nСистема №1=A.3 * " + kHead913 + " q1 V1 m1 M1 W1 Q1 t1 t2 P1\n");

    // A periodic read replaces the lists and keeps entries of systems now absent.
    auto b2 = block913({0, 2, 0, 0}, {4, 16, 16, 16}, {16, 16, 16}, {16, 16, 16});
    state.SetRun = false;
    // With SetCycle the report flag is ShowSetMsg instead. System 2 now carries the head, since
    // system 1 is absent, and flow byte 4 puts q1 V1 m1 M1 into it.
    state.SetCycle = true;
    EXPECT_EQ(SaveData(b2.bytes, "ТАВ-913.M", 7, opcVar, state), 1);
    EXPECT_FALSE(state.ShowMsg);
    EXPECT_TRUE(state.ShowSetMsg);
    const IniFile ini = opcVar.load();
    EXPECT_TRUE(ini.hasKey("7", "Система №1"));
    EXPECT_EQ(ini.value("7", "Система №2"), "A.2 * " + kHead913 + " q1 V1 m1 M1 W2 Q2");
}

TEST_F(SaveDataTest, NothingToDo) {
    auto b = block913({3, 0, 0, 0}, {0, 16, 16, 16}, {0, 1, 16}, {2, 16, 16});
    state.MsgText = "old";
    state.ShowMsg = true;
    // With neither flag set, the call returns 1, clears the message and its flag, and writes no
    // file.
    EXPECT_EQ(SaveData(b.bytes, "ТАВ-913.M", 7, opcVar, state), 1) << "a current-data pass";
    EXPECT_TRUE(state.MsgText.empty());
    EXPECT_FALSE(state.ShowMsg);
    EXPECT_FALSE(opcVar.exists());

    state.SetRun = true;
    // Models outside the two decoded families write nothing and set no message, even with SetRun.
    for (const char* model : {"ТАВ-951", "Уровнемер-936"}) {
        EXPECT_EQ(SaveData(b.bytes, model, 7, opcVar, state), 1);
        EXPECT_TRUE(state.MsgText.empty()) << model;
        EXPECT_FALSE(opcVar.exists()) << model;
    }

    auto absent = block913({0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0}, {0, 0, 0});
    // With every system absent the success text is still set, but no file is created because there
    // is no list to write.
    EXPECT_EQ(SaveData(absent.bytes, "ТАВ-913.M", 7, opcVar, state), 1);
    EXPECT_EQ(state.MsgText, "Настройки прибора №7 считаны успешно!");
    EXPECT_FALSE(opcVar.exists());
}

TEST_F(SaveDataTest, UnwritableFileIsThrown) {
    // A directory at the file's path makes the write fail, and SaveData throws instead of
    // returning a code.
    ASSERT_EQ(::mkdir(opcVar.path().c_str(), 0755), 0);  // a folder in the file's place
    auto b = block913({3, 0, 0, 0}, {0, 16, 16, 16}, {0, 1, 16}, {2, 16, 16});
    state.SetRun = true;
    EXPECT_THROW(SaveData(b.bytes, "ТАВ-913.M", 7, opcVar, state), std::runtime_error);
}

TEST(SettingsValues, Tav913MTableWithRounding) {
    BlockBuilder b(512);
    b.real(140, 100.126f).real(144, 50.5f).real(148, 45.004f).real(152, 30.0f);
    b.real(156, 12.345f).real(160, 7.0f);
    b.real(214, 1.23456f).real(218, 2.0f).real(222, 0.0004f).real(226, 0.0006f);
    b.real(230, 1.23456f).real(320, -3.14159f);
    b.real(4, 250.0f).real(8, 125.5f).real(12, 240.0f).real(16, 0.1f);
    VarValues values;
    values.resize(300);
    Reports reports;
    // Base 200 places the slots from 200; the number appears in report texts, as the ТАВ-914.R
    // case shows.
    storeSettingsValues(DecodedModel::Tav913M, b.bytes, 200, 7, values, reports);
    EXPECT_TRUE(reports.empty());
    struct Expect {
        int slot;
        double value;
    };
    // Slots do not follow offset order: 148 goes to 57 and 156 to 55. Values from 140 to 160 keep
    // two places, so 100.126 gives 100.13 and 45.004 gives 45.0. Those at 214..230 and 320 keep
    // three: 1.23456 gives 1.235, 0.0004 gives 0.0 and 0.0006 gives 0.001. Those at 4..16 are
    // stored as given.
    const Expect expected[] = {
        {53, 100.13}, {54, 50.5},  {57, 45.0},  {58, 30.0},  {55, 12.35}, {56, 7.0},
        {26, 1.235},  {27, 2.0},   {28, 0.0},   {29, 0.001}, {49, 1.235}, {50, -3.142},
        {45, 250.0},  {46, 125.5}, {47, 240.0}, {48, 0.1},
    };
    for (const auto& e : expected) {
        EXPECT_DOUBLE_EQ(*values.read(200 + e.slot), e.value) << "slot " << e.slot;
    }
}

TEST(SettingsValues, Tav914RTableAndTheFirstBadValueStopsIt) {
    BlockBuilder b(512);
    const std::size_t offsets[] = {47,  51,  55,  59,  63,  67, 71, 75, 79,  187, 256,
                                   264, 272, 260, 268, 276, 83, 87, 99, 280, 284};
    const int slots[] = {61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71,
                         72, 73, 74, 75, 76, 77, 78, 36, 37, 38};
    for (std::size_t i = 0; i < std::size(offsets); ++i) {
        // Each real is its index plus 0.500012, so rounding has digits to drop.
        b.real(offsets[i], 0.5f + static_cast<float>(i) + 0.000012f);
    }
    VarValues values;
    values.resize(200);
    Reports reports;
    storeSettingsValues(DecodedModel::Tav914R, b.bytes, 100, 12, values, reports);
    EXPECT_TRUE(reports.empty());
    for (std::size_t i = 0; i < std::size(slots); ++i) {
        // Slot 36 keeps five places and the rest keep four. At index 18 (slot 36), 18.500012 gives
        // 18.50001; at index 0 (slot 61), 0.500012 gives 0.5.
        const double places = slots[i] == 36 ? 1e5 : 1e4;
        const double raw = 0.5f + static_cast<float>(i) + 0.000012f;
        EXPECT_DOUBLE_EQ(*values.read(100 + slots[i]), std::round(raw * places) / places)
            << "slot " << slots[i];
    }

    // A NaN in Patm: values before it are stored, Patm and the rest keep what they had.
    VarValues fresh;
    fresh.resize(200);
    fresh.write(100 + 71, -1.0);
    // Offset 187 feeds slot 70. Storing stops there: slot 69 gets 8.5, slot 70 stays 0 and slot 71
    // keeps −1. The log line starts with a space and the pane line does not.
    b.real(187, std::nanf(""));
    storeSettingsValues(DecodedModel::Tav914R, b.bytes, 100, 12, fresh, reports);
    EXPECT_DOUBLE_EQ(*fresh.read(100 + 69), 8.5);
    EXPECT_EQ(*fresh.read(100 + 70), 0.0);
    EXPECT_EQ(*fresh.read(100 + 71), -1.0);
    EXPECT_EQ(
        reports,
        (Reports{
            {ReportKind::LogLine, " №12 - Настройки : 'NAN' is not a valid floating point value"},
            {ReportKind::PaneLine, "№12 - Настройки : 'NAN' is not a valid floating point value"},
        }));
}

}  // namespace
}  // namespace tav
