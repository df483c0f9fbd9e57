#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Clock.h"

namespace tav::mqtt {

// The messages of an item: what it holds now and the answers to writes. Pure functions.

// An item's value: a number (the instruments' variables, most diagnostics), a text (the
// diagnostics leaf Port) or none (an identifier the value block does not hold).
struct ItemValue {
    enum class Kind { Number, Text, None };
    Kind kind = Kind::None;
    double number = 0;
    std::string text;

    static ItemValue of(double value) { return {Kind::Number, value, {}}; }
    static ItemValue ofText(std::string value) { return {Kind::Text, 0, std::move(value)}; }
    // Equal kinds and contents; two NaNs count as equal (a value that stays NaN is no change).
    bool same(const ItemValue& other) const;
};

// The retained message of an item:
//   {"value": 12.5, "quality": 192, "timestamp": "2026-12-12T10:00:00.000Z"}
// A number is written in the fewest digits that read back as the same double; NaN and the
// infinities, which JSON has no numbers for, as the strings "nan", "inf", "-inf" (as
// tav847-opc --json writes them); a text as a JSON string; no value as null.
std::string formatPayload(const ItemValue& value, std::uint16_t quality, std::int64_t unixMillis);
std::string formatNumber(double value);
// A local date and time as milliseconds since 1970 UTC, by the machine's time-zone rules.
std::int64_t unixMillisOf(const LocalDateTime& local);

// A write's payload: a JSON number ("12.5") or a JSON object with a member "value" holding a
// number ({"value": 12.5}, other members ignored), with blanks around. Everything else is
// refused with the reason: other JSON values, NaN or infinite numbers, numbers out of the double
// range, malformed JSON, payloads over kLongestWrite bytes.
struct WriteValue {
    std::optional<double> value;
    std::string error;  // when there is no value
};
WriteValue parseWritePayload(std::string_view payload);
inline constexpr std::size_t kLongestWrite = 4096;

// The answers on "<item topic>/set/result": {"ok": true, "value": 12.5} for a value stored,
// {"ok": false, "error": "..."} for a write refused.
std::string formatWriteAccepted(double value);
std::string formatWriteRefused(std::string_view reason);

}  // namespace tav::mqtt
