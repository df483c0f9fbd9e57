#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tav {

// The text forms the programs' machine-readable outputs share (tav847-opc --json, the MQTT
// payloads), so that a consumer reading both sees one spelling.

// A JSON string literal of UTF-8 text: quotes, backslashes and control characters escaped.
std::string jsonString(std::string_view text);

// ISO 8601 in UTC with milliseconds, "2026-12-12T10:00:00.000Z", of a time given as
// milliseconds since 1970-01-01 00:00 UTC (earlier times too).
std::string utcIso8601(std::int64_t unixMillis);

}  // namespace tav
