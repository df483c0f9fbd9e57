/*
 * Checks the numeric helpers applied to instrument values: rounding to the decimal places of a
 * format pattern, and rounding to a count of places with exact binary ties going away from zero.
 * It also covers the general and seven-character text forms and the SmenaNika mapping of large
 * negative values to band codes. Non-finite input fails with DecodeError carrying its text. Floats
 * widened to double must round back to the decimal they were sent as.
 */
#include "poll/ValueRounding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "poll/FieldCodec.h"

namespace tav {
namespace {

TEST(ValueRounding, PatternsKeepTheirDecimalPlaces) {
    struct Case {
        const char* pattern;
        double value;
        double expected;
    };
    // The place count is every digit symbol after the point, 0 or #: #0.0# and #0.00 both round to
    // two places, #0.00# to three. 99.99996 rounded to four places carries up to 100.
    const Case cases[] = {
        {"#0.0#", 12.3456, 12.35},
        {"#0.00", 12.3449, 12.34},
        {"#0.00#", 0.12345, 0.123},
        {"#0.000", -1.23456, -1.235},
        {"#0.0000", 1.234567, 1.2346},
        {"0.0000", 99.99996, 100.0},
        {"#.0000", 0.5, 0.5},
        {"#0.####", 7.123449, 7.1234},
        {"#0.0000#", 3.1415926, 3.14159},
        {"0.00000", 0.0000149, 0.00001},
        {"#0.000000", 1.23456789, 1.234568},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(roundToPattern(c.value, c.pattern), c.expected) << c.pattern;
    }
}

TEST(ValueRounding, RoundsFloatsAsTheyWereSent) {
    // A float such as 1.1f is 1.10000002384...; four places keep 1.1.
    EXPECT_EQ(roundToPattern(static_cast<double>(1.1f), "#0.0000"), 1.1);
    EXPECT_EQ(roundToPattern(static_cast<double>(273.15f), "#0.00"), 273.15);
    // Totals: count + fraction beyond float precision.
    EXPECT_EQ(roundToPattern(4294967295.0 + 0.5, "#0.####"), 4294967295.5);
}

TEST(ValueRounding, ExactTiesRoundAwayFromZero) {
    struct Case {
        double value;
        int places;
        double expected;
    };
    // 0.125, 0.0625 and 1.0078125 are exact in binary, so they are true ties and go away from
    // zero, for negative values too.
    const Case cases[] = {
        {0.125, 2, 0.13},
        {-0.125, 2, -0.13},
        {2.5, 0, 3.0},
        {0.0625, 3, 0.063},
        {1.0078125, 6, 1.007813},
        // Not a tie in binary: 0.145 is stored as 0.14499999999999999.
        {0.145, 2, 0.14},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(roundToPlaces(c.value, c.places), c.expected) << c.value;
    }
    // -0.0001 rounded to two places must come out as +0, not -0.
    EXPECT_FALSE(std::signbit(roundToPlaces(-0.0001, 2))) << "no negative zero";
}

TEST(ValueRounding, NonFiniteValuesFailWithTheirText) {
    struct Case {
        double value;
        const char* message;
    };
    // The message spells non-finite values as NAN, INF and -INF.
    const Case cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), "'NAN' is not a valid floating point value"},
        {std::numeric_limits<double>::infinity(), "'INF' is not a valid floating point value"},
        {-std::numeric_limits<double>::infinity(), "'-INF' is not a valid floating point value"},
    };
    for (const auto& c : cases) {
        try {
            roundToPattern(c.value, "#0.00");
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const DecodeError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(ValueRounding, GeneralText) {
    struct Case {
        double value;
        const char* text;
    };
    // Up to fifteen significant digits are shown, so 1.1f prints its float noise. Magnitudes from
    // 1E15 up and below 0.00001 switch to exponent form, with a capital E and no plus sign or
    // leading zeros in the exponent.
    const Case cases[] = {
        {0.0, "0"},
        {1.5, "1.5"},
        {-2.25, "-2.25"},
        {100.0, "100"},
        {static_cast<double>(1.1f), "1.10000002384186"},
        {123456789012345.0, "123456789012345"},
        {1e15, "1E15"},
        {-2.5e20, "-2.5E20"},
        {0.00001, "0.00001"},
        {0.000001, "1E-6"},
        {1.5e-7, "1.5E-7"},
        {-500000000000.0, "-500000000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(generalText(c.value), c.text) << c.value;
    }
}

TEST(ValueRounding, ShortTextKeepsSevenCharacters) {
    struct Case {
        double value;
        double expected;
    };
    // The general text is cut to its first seven characters and parsed back: -0.0123456 becomes
    // -0.0123 and 12345678.9 becomes 1234567. Texts of seven characters or fewer, such as 1.5E-7
    // and -2.5E20, survive whole.
    const Case cases[] = {
        {static_cast<double>(1.2345678f), 1.23456},
        {static_cast<double>(101.325f), 101.324},  // 101.32499694...: cut, not rounded
        {-0.0123456, -0.0123},
        {12345678.9, 1234567.0},  // the text is cut, not rounded
        {1.5e-7, 1.5e-7},
        {-2.5e20, -2.5e20},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(shortTextRound(c.value), c.expected) << c.value;
    }
    // "1.23456E20" cut to "1.23456" and "-1.2345E-6"-like texts still parse.
    EXPECT_DOUBLE_EQ(shortTextRound(1.23456789e20), 1.23456);
    // NaN fails here as it does in roundToPattern, rather than yielding a short text.
    EXPECT_THROW(shortTextRound(std::numeric_limits<double>::quiet_NaN()), DecodeError);
}

TEST(ValueRounding, SmenaNikaBandEdges) {
    struct Case {
        double value;
        int kind;
        double expected;
    };
    // Kind 1 replaces values below -100000, down to -1e14, with a code for their decade. A
    // magnitude in (1e5,1e6] gives -509, and each further decade adds one, up to -501 for
    // (1e13,1e14]. -100000 itself, positive values and values beyond -1e14 pass unchanged. Kind 2
    // gives -623 from -2e5 through -1e10, then one more per decade up to -601 for (1e31,1e32].
    // -99999 and -2e32 pass unchanged.
    const Case cases[] = {
        // Kind 1.
        {-50000, 1, -50000},
        {-100000, 1, -100000},
        {-100000.5, 1, -509},
        {-2e5, 1, -509},
        {-1e6, 1, -509},
        {-1000000.5, 1, -508},
        {-2e6, 1, -508},
        {-1e7, 1, -508},
        {-1.5e7, 1, -507},
        {-1e13, 1, -502},
        {-9.99e13, 1, -501},
        {-1e14, 1, -501},
        {-1.0000001e14, 1, -1.0000001e14},
        {-2e15, 1, -2e15},
        {12.5, 1, 12.5},
        // Kind 2.
        {-2e5, 2, -623},
        {-5e9, 2, -623},
        {-1e10, 2, -623},
        {-1.5e10, 2, -622},
        {-5e11, 2, -621},
        {-1e31, 2, -602},
        {-5e31, 2, -601},
        {-1e32, 2, -601},
        {-2e32, 2, -2e32},
        {-99999, 2, -99999},
    };
    for (const auto& c : cases) {
        // An exact match: codes and passed-through values must come back unaltered.
        EXPECT_EQ(SmenaNika(c.value, c.kind), c.expected) << c.value << " kind " << c.kind;
    }
}

}  // namespace
}  // namespace tav
