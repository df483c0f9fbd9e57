#pragma once

#include "platform/Clock.h"

namespace tav {

// The proleptic Gregorian calendar in day numbers (after H. Hinnant's algorithms).

// Days from 1970-01-01 to a civil date.
long long daysFromCivil(long long y, unsigned m, unsigned d) noexcept;
// The civil date of a day number.
void civilFromDays(long long z, int& y, int& m, int& d) noexcept;

// A local date-time as an OLE automation date: days since 1899-12-30, the time of day as the
// fraction (for dates before that epoch the fraction counts away from it, as OLE dates do).
double oleDateOf(const LocalDateTime& t) noexcept;
// The local date-time of an OLE automation date, rounded to the millisecond.
LocalDateTime localDateTimeOfOleDate(double value) noexcept;

}  // namespace tav
