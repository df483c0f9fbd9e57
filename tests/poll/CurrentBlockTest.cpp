/*
 * Exercises decodeCurrentData, which decodes an instrument's current-data block into numbered
 * value slots under a branch identifier, for the Tav913M and Tav914R models. Problems are reported
 * as a log line plus a pane line. The fixture holds 1000 values, so slot s of the decode is read
 * back at identifier kBranch + s. Blocks are 450 zero-filled bytes from BlockBuilder, with the
 * clock in bytes 0..5. The tests check the rounding, which slots are written, and which slots keep
 * values set earlier by a client or by an earlier block.
 */
#include "poll/CurrentBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "BlockBuilder.h"
#include "poll/ValueRounding.h"
#include "poll/VarValues.h"

namespace tav {
namespace {

using test::BlockBuilder;

// Every slot number in these tests is an offset from this identifier; for example, slot 52 is read
// at identifier 252.
constexpr int kBranch = 200;

class CurrentDataTest : public ::testing::Test {
protected:
    // 1000 values make room for every kBranch + s the tests read;
    // IdentifiersOutsideTheBlockAreSkipped shrinks this on purpose.
    CurrentDataTest() { values.resize(1000); }

    // The four texts belong to systems 1 to 4. Tav913MSystemCodes shows that a system with an
    // empty text keeps its code slot unwritten, so by default only system 1 is coded.
    void decode913(const BlockBuilder& b,
                   std::array<std::string, 4> texts = {"q1 t1 P1", "", "", ""}) {
        // The instrument number 7 appears in the report texts as "№7".
        decodeCurrentData(DecodedModel::Tav913M, b.bytes, kBranch, 7, texts, values, reports);
    }
    void decode914(const BlockBuilder& b) {
        decodeCurrentData(DecodedModel::Tav914R, b.bytes, kBranch, 12, {}, values, reports);
    }
    // The read is dereferenced without a check, so it holds only for slots inside the current
    // size.
    double slot(int s) { return *values.read(kBranch + s); }
    void setSlot(int s, double v) { values.write(kBranch + s, v); }

    VarValues values;
    Reports reports;
};

// A valid clock: 10:15:30 on 05.06.09.
BlockBuilder withClock(BlockBuilder b) {
    // Bytes 0..5 hold second, minute, hour, day, month and two-digit year, in that order.
    return b.byte(0, 30).byte(1, 15).byte(2, 10).byte(3, 5).byte(4, 6).byte(5, 9);
}

// Days are counted from 1 January 1971, and an impossible date gives an empty result. Worked
// example: 1 March 1972 is 365 days of 1971, plus 31 of January, plus 29 of leap February.
// Two-digit years 0..69 map to 20xx and 70..99 map to 19xx.
TEST(CurrentDataClock, SecondsSince1971) {
    EXPECT_EQ(secondsSince1971(1971, 1, 1), 0);
    EXPECT_EQ(secondsSince1971(1971, 1, 2), 86400);
    EXPECT_EQ(secondsSince1971(1972, 3, 1), (365 + 31 + 29) * 86400LL);
    // 38 years, 10 of them leap years, give 13880 days up to 2009; then 155 more days reach 5
    // June.
    EXPECT_EQ(secondsSince1971(2009, 6, 5), 14035LL * 86400);
    EXPECT_EQ(secondsSince1971(1970, 12, 31), -86400);
    EXPECT_FALSE(secondsSince1971(2009, 2, 29));
    EXPECT_TRUE(secondsSince1971(2008, 2, 29));
    EXPECT_FALSE(secondsSince1971(2009, 13, 1));
    EXPECT_FALSE(secondsSince1971(2009, 0, 1));
    EXPECT_FALSE(secondsSince1971(2009, 6, 0));
    EXPECT_EQ(expandTwoDigitYear(9), 2009);
    EXPECT_EQ(expandTwoDigitYear(69), 2069);
    EXPECT_EQ(expandTwoDigitYear(70), 1970);
    EXPECT_EQ(expandTwoDigitYear(99), 1999);
}

TEST_F(CurrentDataTest, ClockGivesDateAndTime) {
    decode913(withClock(BlockBuilder(450)));
    // Slot 52 gets the time of day in seconds (36930), and slot 51 gets the date as seconds since
    // 1971.
    EXPECT_EQ(slot(52), 10 * 3600 + 15 * 60 + 30);
    EXPECT_EQ(slot(51), 14035.0 * 86400);
    EXPECT_TRUE(reports.empty());
}

TEST_F(CurrentDataTest, InvalidDateKeepsDateAndTimeAndTheRestIsDecoded) {
    setSlot(51, 111);
    setSlot(52, 222);
    // Day 0 makes the date invalid. Slots 51 and 52 keep their earlier values, the two report
    // lines carry the same text, and the rest of the block is still decoded: 12.345f at offset 16
    // rounds to 12.35.
    decode914(withClock(BlockBuilder(450)).byte(3, 0).real(16, 12.345f));
    EXPECT_EQ(slot(51), 111);
    EXPECT_EQ(slot(52), 222);
    EXPECT_DOUBLE_EQ(slot(1), 12.35) << "values still decoded";
    EXPECT_EQ(reports,
              (Reports{{ReportKind::LogLine, "№12 - DateTime: недопустимая дата 00.06.09"},
                       {ReportKind::PaneLine, "№12 - DateTime: недопустимая дата 00.06.09"}}));
}

// Totals join a count and a fraction: 1000 + 0.25 gives 1000.25, the count 0xFFFFFFFF is read
// unsigned as 4294967295 + 0.5, and 42 + 0.99999 rounds to 43. Some large negative readings come
// back as the codes listed below, while -2e15 in slot 4 keeps its value.
TEST_F(CurrentDataTest, Tav913MValuesTable) {
    BlockBuilder b = withClock(BlockBuilder(450));
    b.real(24, 12.34567f).real(28, -2e6f).real(88, -2e5f).real(92, -2e15f);
    b.count(264, 1000).real(304, 0.25f);
    b.count(268, 0xFFFFFFFF).real(308, 0.5f);
    b.count(272, 0).real(312, -50000.0f);  // totals get no code mapping
    b.real(40, 1.234567f).real(44, 2.0f).real(104, 3.0f).real(108, 4.0f);
    b.count(280, 7).real(320, 0.123456f);
    b.real(56, 20.1234f).real(60, 21.0f).real(64, 22.0f);
    b.real(68, 1.005f).real(72, 2.0f).real(76, 3.0f);
    b.real(70, 0.0f);  // dt1 overlaps P1 and P2: set after them on purpose
    b.real(16, 5.55555f).real(20, -1e6f);
    b.count(256, 42).real(296, 0.99999f);
    decode913(b);
    EXPECT_TRUE(reports.empty()) << reports.front().text;
    struct Expect {
        int slot;
        double value;
    };
    const Expect expected[] = {
        {1, 12.3457}, {2, -508},         {3, -509},   {4, static_cast<double>(-2e15f)},
        {5, 1000.25}, {6, 4294967295.5}, {7, -50000}, {11, 1.23457},
        {12, 2.0},    {13, 3.0},         {14, 4.0},   {15, 7.1235},
        {21, 20.123}, {22, 21.0},        {23, 22.0},  {41, 5.5556},
        {42, -509},   {43, 43.0},
    };
    for (const auto& e : expected) {
        EXPECT_DOUBLE_EQ(slot(e.slot), e.value) << "slot " << e.slot;
    }
    // dt1 at 70..73, P1 at 68..71 and P2 at 72..75 share bytes: each reads its own offset.
    EXPECT_EQ(slot(24), 0.0);
    // The overlapping fields are checked against whatever floats the final bytes give at offsets
    // 68, 72 and 74, rounded by the same patterns, instead of against fixed numbers.
    EXPECT_EQ(slot(31), roundToPattern(fieldFloat(b.bytes, 68), "#0.00"));
    EXPECT_EQ(slot(32), roundToPattern(fieldFloat(b.bytes, 72), "#0.00"));
    EXPECT_EQ(slot(25), roundToPattern(fieldFloat(b.bytes, 74), "#0.000"));
}

// The table is decoded in order. Slots 1..8 get 1..8 from their reals and from counts with zero
// fractions. The NaN at offset 40 stops decoding at slot 11, so slot 12 and later slots keep what
// they held. The log line starts with a space and the pane line does not.
TEST_F(CurrentDataTest, NotANumberStopsTheValueTable) {
    BlockBuilder b = withClock(BlockBuilder(450));
    b.real(24, 1.0f).real(28, 2.0f).real(88, 3.0f).real(92, 4.0f);
    b.count(264, 5).count(268, 6).count(272, 7).count(276, 8);
    b.real(40, std::numeric_limits<float>::quiet_NaN()).real(44, 9.0f);
    setSlot(12, -77);
    decode913(b);
    for (int s : {1, 2, 3, 4, 5, 6, 7, 8}) {
        EXPECT_EQ(slot(s), s) << "slot " << s;
    }
    EXPECT_EQ(slot(11), 0.0);
    EXPECT_EQ(slot(12), -77) << "values after the failing one keep their old values";
    EXPECT_EQ(reports,
              (Reports{{ReportKind::LogLine,
                        " №7 - Текущие данные : 'NAN' is not a valid floating point value"},
                       {ReportKind::PaneLine,
                        "№7 - Текущие данные : 'NAN' is not a valid floating point value"}}));
}

// Status bytes 8..13 set the code slots 91..94 for systems 1..4. For example, byte 8 = 0x05 sets
// bits 0 and 2, which gives code 1 to systems 1 and 3. Where several faults apply, the
// higher-ranked code wins: 2 over 1, and 10 for a pressure named in a system's text.
TEST_F(CurrentDataTest, Tav913MSystemCodes) {
    struct Case {
        const char* name;
        std::array<std::uint8_t, 6> status;  // bytes 8..13
        std::array<std::string, 4> texts;
        std::array<double, 4> codes;  // Er11..Er41; NAN: untouched
    };
    const double untouched = -1;
    const Case cases[] = {
        {"all clear", {0, 0, 0, 0, 0, 0}, {"q1", "q2", "q3", "q4"}, {0, 0, 0, 0}},
        {"q<1 on systems 1 and 3", {0x05, 0, 0, 0, 0, 0}, {"q1", "q2", "q3", "q4"}, {1, 0, 1, 0}},
        {"q>110 beats q<1",
         {0x11, 0, 0, 0, 0, 0},
         {"q1", "", "", ""},
         {2, untouched, untouched, untouched}},
        {"no-sign, reverse, difference only for systems 1 and 2",
         {0, 0x03, 0x02, 0, 0, 0},
         {"q1", "q2", "q3", ""},
         {3, 4, 0, untouched}},
        {"etRaz for systems 1 and 2",
         {0, 0, 0, 0x01, 0, 0},
         {"q1", "q2", "q3", ""},
         {11, 11, 0, untouched}},
        {"dt and not-normal",
         {0, 0, 0, 0, 0, 0x09},
         {"q1", "q2", "", ""},
         {5, 6, untouched, untouched}},
        {"temperature faults follow the system's texts",
         {0, 0x04, 0x08, 0x08, 0, 0},
         {"t1", "t2", "t3", "t2 t3"},
         {7, 8, 9, 9}},
        {"pressure fault beats all",
         {0x01, 0, 0, 0, 0x02, 0},
         {"q1 P2", "P1", "", ""},
         {10, 0, untouched, untouched}},
    };
    for (const auto& c : cases) {
        for (int k = 1; k <= 4; ++k) {
            // Every code slot is reset to -1 before each case, so a slot the decode leaves alone
            // is told apart from one it writes as 0.
            setSlot(90 + k, untouched);
        }
        BlockBuilder b = withClock(BlockBuilder(450));
        for (int i = 0; i < 6; ++i) {
            b.byte(8 + i, c.status[i]);
        }
        decode913(b, c.texts);
        for (int k = 1; k <= 4; ++k) {
            EXPECT_EQ(slot(90 + k), c.codes[k - 1]) << c.name << ", system " << k;
        }
    }
}

TEST_F(CurrentDataTest, Tav913MFlagsAndNoAnswerMark) {
    for (int s : {61, 62, 79, 89}) {
        setSlot(s, 1);
    }
    setSlot(63, 7);  // written by a client
    setSlot(90, 1);  // the no-answer mark of a failed exchange
    BlockBuilder b = withClock(BlockBuilder(450));
    b.byte(8, 0x82).byte(9, 0x1F).byte(12, 0x04).byte(13, 0x08);
    // Slots 61 and 79 start as 1 and come out as 0, so the decode rewrites them from clear bits.
    // Slot 63 keeps the client's 7, and a successful decode clears the no-answer mark in slot 90.
    decode913(b);
    struct Expect {
        int slot;
        double value;
    };
    const Expect expected[] = {
        {61, 0}, {62, 1}, {63, 7}, {68, 1}, {69, 1}, {70, 1}, {71, 1}, {72, 1},
        {73, 1}, {74, 0}, {79, 0}, {85, 1}, {89, 1}, {88, 0}, {90, 0},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(slot(e.slot), e.value) << "slot " << e.slot;
    }
}

TEST_F(CurrentDataTest, Tav914RChannelCodesAndFlags) {
    setSlot(79, 1);
    setSlot(98, 7);  // written by a client: stays while its bit is clear
    setSlot(40, 3);  // eCh2 from an earlier block: bit 1 of byte 11 is now clear
    // Byte 8 = 0x14 sets eCh1, eCh3 and eAll. When several rules match eCh1, the last one whose
    // bit is set decides its value of 2.
    decode914(withClock(BlockBuilder(450)).byte(8, 0x14));
    EXPECT_EQ(slot(39), 2) << "eCh1: the last rule with its bit set";
    EXPECT_EQ(slot(49), 14) << "eCh3";
    EXPECT_EQ(slot(50), 1) << "eAll";
    EXPECT_EQ(slot(79), 0) << "eNoAnswer";
    EXPECT_EQ(slot(98), 7);
    EXPECT_EQ(slot(40), 0);

    // With every status byte zero, the channel codes fall back to 0, so no code carries over from
    // the previous block.
    decode914(withClock(BlockBuilder(450)));
    EXPECT_EQ(slot(39), 0) << "the code's own bit is clear now";
    EXPECT_EQ(slot(49), 0);
    EXPECT_EQ(slot(50), 0);

    decode914(withClock(BlockBuilder(450))
                  .byte(8, 0xAA)
                  .byte(9, 0x81)
                  .byte(10, 0x01)
                  .byte(12, 0xC3)
                  .byte(14, 0x03)
                  .byte(11, 0xC0));
    struct Expect {
        int slot;
        double value;
    };
    const Expect expected[] = {
        {27, 12}, {28, 13}, {29, 14}, {30, 15}, {81, 1}, {80, 0}, {82, 1}, {89, 1},
        {90, 1},  {91, 0},  {98, 1},  {99, 1},  {7, 1},  {8, 1},  {9, 1},  {10, 1},
        {19, 1},  {20, 1},  {40, 2},  {50, 1},  {39, 0}, {49, 0},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(slot(e.slot), e.value) << "slot " << e.slot;
    }
}

// Slots 53..60 come from offsets 180..208 in steps of 4: 4.123456 becomes 4.1235, and so on up to
// 11.1235. Rounding works on the float's exact value, so 101.325f, which is just below 101.325,
// gives 101.324, while 20.555f, just above 20.555, gives 20.56. The count 3 plus 0.0005 rounds to
// 3.001, and slots 46..48 take plain counts from offsets 352, 364 and 356.
TEST_F(CurrentDataTest, Tav914RValuesTable) {
    BlockBuilder b = withClock(BlockBuilder(450));
    for (int i = 0; i < 8; ++i) {
        b.real(180 + 4 * i, 4.0f + i + 0.123456f);
    }
    b.real(16, -5e11f).real(20, -5e9f).real(88, -2e32f).real(92, 3.14159f);
    b.count(256, 10).real(304, 0.5f).count(296, 20).real(344, 0.25f);
    b.count(414, 0xFFFFFFFF).real(422, 0.5f);
    b.real(24, 1.2345678f).real(96, -5e11f).real(168, 101.325f);
    b.real(28, 20.555f).real(32, 0.99876543f).real(40, 12.3456f);
    b.real(212, 7.777f).count(276, 3).real(324, 0.0005f);
    b.count(352, 123).count(364, 456).count(356, 789);
    decode914(b);
    EXPECT_TRUE(reports.empty()) << reports.front().text;
    struct Expect {
        int slot;
        double value;
    };
    const Expect expected[] = {
        {53, 4.1235},
        {60, 11.1235},
        {1, -621},
        {11, -623},
        {4, static_cast<double>(-2e32f)},
        {15, 3.14},
        {2, 10.5},
        {3, 20.25},
        {14, 4294967295.5},
        {21, 1.23456},
        {22, -621},
        {23, 101.324},
        {24, 20.56},
        {31, 0.998765},
        {34, 12.346},
        {41, 7.78},
        {43, 3.001},
        {46, 123},
        {47, 456},
        {48, 789},
    };
    for (const auto& e : expected) {
        EXPECT_DOUBLE_EQ(slot(e.slot), e.value) << "slot " << e.slot;
    }
}

TEST_F(CurrentDataTest, ShortBlockEndsDecodingWithTheModelsLine) {
    // 100 bytes is far short of the 450 the other tests use. Decoding stops with a report whose
    // lines begin with the model's name and number; a prefix match with rfind(…, 0) == 0 checks
    // this.
    decodeCurrentData(DecodedModel::Tav913M, std::vector<std::uint8_t>(100, 0), kBranch, 7, {},
                      values, reports);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].text.rfind(" Разбор ТАВ-913.M №7 : ", 0), 0u) << reports[0].text;
    EXPECT_EQ(reports[1].text.rfind("Разбор ТАВ-913.M №7 : ", 0), 0u);
}

TEST_F(CurrentDataTest, IdentifiersOutsideTheBlockAreSkipped) {
    values.resize(250);  // slots above 49 of branch 200 lie outside
    // With 250 values, the identifiers end at 249, so slot 51 (identifier 251) is skipped without
    // a report, while slot 1 is still written.
    decode913(withClock(BlockBuilder(450)).real(24, 1.5f));
    EXPECT_EQ(slot(1), 1.5);
    EXPECT_FALSE(values.read(kBranch + 51).has_value());
    EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace tav
