/*
 * Checks the text forms exchanged over MQTT. These are the JSON payload of a reading with its
 * value, quality and UTC time stamp, number text that reads back exactly, and local wall time
 * turned into Unix milliseconds under the process time zone. They also cover write requests parsed
 * into a number or a reason, the JSON answers to writes and how two item values compare. Each test
 * runs a table of cases through one free function.
 */
#include "mqtt/MqttPayload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace tav::mqtt {
namespace {

// The base time for the cases, which add milliseconds to it.
constexpr std::int64_t kNoon = 1'797'069'600'000;  // 2026-12-12T10:00:00.000Z

TEST(MqttPayload, ItemPayloadIsJsonWithValueQualityAndUtcTime) {
    struct Case {
        ItemValue value;
        std::uint16_t quality;
        std::int64_t millis;
        std::string payload;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {ItemValue::of(12.5), 192, kNoon,
         R"({"value": 12.5, "quality": 192, "timestamp": "2026-12-12T10:00:00.000Z"})"},
        {ItemValue::of(0.1), 20, kNoon + 7,
         R"({"value": 0.1, "quality": 20, "timestamp": "2026-12-12T10:00:00.007Z"})"},
        {ItemValue::of(-3), 8, kNoon + 86'399'999,
         R"({"value": -3, "quality": 8, "timestamp": "2026-12-13T09:59:59.999Z"})"},
        {ItemValue::of(1e21), 28, 0,
         R"({"value": 1e+21, "quality": 28, "timestamp": "1970-01-01T00:00:00.000Z"})"},
        {ItemValue::of(nan), 192, kNoon,
         R"({"value": "nan", "quality": 192, "timestamp": "2026-12-12T10:00:00.000Z"})"},
        {ItemValue::of(-inf), 192, kNoon,
         R"({"value": "-inf", "quality": 192, "timestamp": "2026-12-12T10:00:00.000Z"})"},
        {ItemValue::ofText("ttyUSB0"), 192, kNoon,
         R"({"value": "ttyUSB0", "quality": 192, "timestamp": "2026-12-12T10:00:00.000Z"})"},
        {ItemValue::ofText("a\"b\\c\n"), 192, kNoon,
         R"({"value": "a\"b\\c\u000a", "quality": 192, "timestamp": "2026-12-12T10:00:00.000Z"})"},
        {ItemValue{}, 28, kNoon,
         R"({"value": null, "quality": 28, "timestamp": "2026-12-12T10:00:00.000Z"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatPayload(c.value, c.quality, c.millis), c.payload);
    }
}

TEST(MqttPayload, NumbersReadBackAsTheSameDouble) {
    // The hard cases are the smallest subnormal, the largest finite double, 1/3, and 2e15 + 1,
    // which needs all sixteen digits; -0.0 compares equal to 0.0, so its sign goes unchecked.
    const double values[] = {0.1,  1.0 / 3,  123456.789, 5e-324, 1.7976931348623157e308,
                             -0.0, 2e15 + 1, 46000.25};
    for (double v : values) {
        const std::string text = formatNumber(v);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
}

TEST(MqttPayload, LocalTimeBecomesUtcByTheZoneRules) {
    const char* saved = std::getenv("TZ");
    // The pointer from getenv may not survive setenv, so the old zone is copied first.
    const std::string before = saved ? saved : "";
    struct Case {
        const char* zone;
        LocalDateTime local;
        std::int64_t millis;
    };
    // POSIX TZ offsets have the opposite sign, so MSK-3 and <+05>-5 are three and five hours ahead
    // of UTC, and 13:00:00.250 and 15:00 local both map back to the base time, the first with its
    // 250 ms.
    const Case cases[] = {
        {"UTC0", {2026, 12, 12, 10, 0, 0, 0}, kNoon},
        {"MSK-3", {2026, 12, 12, 13, 0, 0, 250}, kNoon + 250},
        {"<+05>-5", {2026, 12, 12, 15, 0, 0, 0}, kNoon},
    };
    for (const auto& c : cases) {
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        EXPECT_EQ(unixMillisOf(c.local), c.millis) << c.zone;
    }
    // Puts the zone back, or removes TZ if it was unset, so later tests see the process's own
    // setting.
    if (saved) {
        ::setenv("TZ", before.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST(MqttPayload, WritePayloadsGiveANumberOrTheReason) {
    struct Case {
        std::string payload;
        std::optional<double> value;
        std::string error;  // a part of the reason
    };
    // A payload is either a bare JSON number or an object whose value member is a number, with
    // other members skipped, nested ones included. Numbers follow the strict JSON grammar, so nan,
    // hex, leading zeros, a leading + and a bare leading point fail, and a key spelled with an
    // escape is not taken as value. Over-long and deeply nested input is refused.
    const Case cases[] = {
        {"12.5", 12.5, ""},
        {" -3e2 \n", -300, ""},
        {"0", 0, ""},
        {R"({"value": 12.5})", 12.5, ""},
        {R"({ "unit": "m3", "value" : -1, "note": {"a": [1, true, null]} })", -1, ""},
        {R"({"value": 1, })", std::nullopt, "malformed"},
        {R"({"value": "12.5"})", std::nullopt, "not a number"},
        {R"({"value": true})", std::nullopt, "not a number"},
        {R"({"value": 1, "value": 2})", std::nullopt, "twice"},
        {R"({"other": 1})", std::nullopt, "no member"},
        {R"({})", std::nullopt, "no member"},
        {R"({"val\u0075e": 1})", std::nullopt, "no member"},
        {"", std::nullopt, "empty"},
        {" \n", std::nullopt, "empty"},
        {"\"12\"", std::nullopt, "expected a number"},
        {"[12]", std::nullopt, "expected a number"},
        {"nan", std::nullopt, "malformed"},
        {"inf", std::nullopt, "malformed"},
        {"0x10", std::nullopt, "malformed"},
        {"012", std::nullopt, "malformed"},
        {"1.", std::nullopt, "not a number"},
        {".5", std::nullopt, "malformed"},
        {"+1", std::nullopt, "malformed"},
        {"1e999", std::nullopt, "out of range"},
        {"12 13", std::nullopt, "malformed"},
        {R"({"value": 12.5)", std::nullopt, "malformed"},
        {std::string(5000, '1'), std::nullopt, "longer than"},
        {std::string(100, '[') + std::string(100, ']'), std::nullopt, "malformed"},
    };
    for (const auto& c : cases) {
        const WriteValue w = parseWritePayload(c.payload);
        EXPECT_EQ(w.value, c.value) << c.payload;
        if (!c.value) {
            EXPECT_NE(w.error.find(c.error), std::string::npos) << c.payload << ": " << w.error;
        }
    }
}

TEST(MqttPayload, WriteResultsSayWhatHappened) {
    // An accepted write echoes the stored number, and a refusal carries its reason as an escaped
    // JSON string.
    EXPECT_EQ(formatWriteAccepted(12.5), R"({"ok": true, "value": 12.5})");
    EXPECT_EQ(formatWriteRefused("the item is \"read-only\""),
              R"({"ok": false, "error": "the item is \"read-only\""})");
}

TEST(MqttPayload, ValuesCompareAsTheOpcSideDoes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        ItemValue a, b;
        bool same;
    };
    // NaN equals NaN and the kind matters: an empty text differs from 0, and two empty values are
    // equal.
    const Case cases[] = {
        {ItemValue::of(1), ItemValue::of(1), true},
        {ItemValue::of(1), ItemValue::of(2), false},
        {ItemValue::of(nan), ItemValue::of(nan), true},
        {ItemValue::of(nan), ItemValue::of(0), false},
        {ItemValue::ofText("a"), ItemValue::ofText("a"), true},
        {ItemValue::ofText("a"), ItemValue::ofText("b"), false},
        {ItemValue::ofText(""), ItemValue::of(0), false},
        {ItemValue{}, ItemValue{}, true},
        {ItemValue{}, ItemValue::of(0), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.same(c.b), c.same);
    }
}

}  // namespace
}  // namespace tav::mqtt
