#pragma once

#include <cstdint>

#include "com/Variant.h"
#include "platform/Clock.h"

namespace tav {

// A file time: 100-nanosecond ticks since 1601-01-01 00:00 UTC, split in two 32-bit halves.
struct FILETIME {
    std::uint32_t dwLowDateTime = 0;
    std::uint32_t dwHighDateTime = 0;

    friend bool operator==(const FILETIME&, const FILETIME&) = default;
};

inline std::uint64_t FileTimeTicks(const FILETIME& ft) noexcept {
    return (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}
inline FILETIME FileTimeFromTicks(std::uint64_t ticks) noexcept {
    return FILETIME{static_cast<std::uint32_t>(ticks), static_cast<std::uint32_t>(ticks >> 32)};
}

// A calendar date-time as a DATE (days since 1899-12-30) and back; DateToLocalDateTime rounds to
// the millisecond.
DATE LocalDateTimeToDate(const LocalDateTime& t) noexcept;
LocalDateTime DateToLocalDateTime(DATE value) noexcept;

// The clock's local "now" as a DATE.
DATE NowAsDate(const Clock& clock) noexcept;

// A local date-time as a UTC file time, converted with the machine's current time-zone rules.
// A date-time before 1601-01-01 00:00 UTC has no file time: the result is then zero.
FILETIME LocalDateTimeToFileTime(const LocalDateTime& t) noexcept;
FILETIME LocalDateToFileTime(DATE value) noexcept;

}  // namespace tav
