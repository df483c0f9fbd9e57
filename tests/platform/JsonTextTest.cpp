/*
 * Checks jsonString quoting and utcIso8601 time formatting against tables of inputs and the exact
 * text each must produce.
 */
#include "platform/JsonText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tav {
namespace {

TEST(JsonText, StringsEscapeQuotesBackslashesAndControlCharactersOnly) {
    struct Case {
        std::string text;
        std::string literal;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"TAV-913M_7.q1", R"("TAV-913M_7.q1")"},
        {R"(a"b\c)", R"("a\"b\\c")"},
        {std::string("x\ny\t\x01", 5), R"("x\u000ay\u0009\u0001")"},
        {"Связь с прибором", "\"Связь с прибором\""},  // UTF-8 passes as it is
        {"/ + # %", R"("/ + # %")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jsonString(c.text), c.literal) << c.text;
    }
}

TEST(JsonText, TimesAreUtcWithMillisecondsRoundedDownAlsoBefore1970) {
    struct Case {
        std::int64_t unixMillis;
        const char* text;
    };
    // Negative values round toward the earlier time: -1 ms becomes 23:59:59.999 on the day before,
    // and -1000 lands exactly on a whole second.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1'797'069'600'123, "2026-12-12T10:00:00.123Z"},
        {951'782'400'999, "2000-02-29T00:00:00.999Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {-1000, "1969-12-31T23:59:59.000Z"},
        {-2'209'161'600'000, "1899-12-30T00:00:00.000Z"},  // the OPC date's day zero
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utcIso8601(c.unixMillis), c.text) << c.unixMillis;
    }
}

}  // namespace
}  // namespace tav
