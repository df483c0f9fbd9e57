#include "com/DateTime.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/Calendar.h"

namespace tav {

namespace {

constexpr std::int64_t kUnixToFileTimeSeconds = 11644473600LL;

}  // namespace

DATE LocalDateTimeToDate(const LocalDateTime& t) noexcept {
    return oleDateOf(t);
}

LocalDateTime DateToLocalDateTime(DATE value) noexcept {
    return localDateTimeOfOleDate(value);
}

DATE NowAsDate(const Clock& clock) noexcept {
    return LocalDateTimeToDate(clock.localNow());
}

namespace {

// mktime for a local date-time, serialised: it re-reads the time-zone rules into the C library's
// shared state on every call. -1 with `ok` false when there is no such time.
std::time_t utcSecondsOf(const LocalDateTime& t, int second, bool& ok) {
    std::tm parts{};
    parts.tm_year = t.year - 1900;
    parts.tm_mon = t.month - 1;
    parts.tm_mday = t.day;
    parts.tm_hour = t.hour;
    parts.tm_min = t.minute;
    parts.tm_sec = second;
    parts.tm_isdst = -1;
    std::time_t utcSeconds;
    {
        static std::mutex timeZoneMutex;
        std::lock_guard lock(timeZoneMutex);
        utcSeconds = std::mktime(&parts);
    }
    ok = utcSeconds != static_cast<std::time_t>(-1) || t.year == 1969 || t.year == 1970;
    return utcSeconds;
}

// The UTC second of the start of each local minute converted lately, per thread. mktime costs a
// file-system look at the zone rules and a shared lock per call; OPC reads and subscriptions
// convert thousands of time stamps of the same few minutes per second. An entry is trusted for
// one second of monotonic time and only under the same TZ variable, so a change of the machine's
// rules takes effect within a second, as with mktime itself.
class MinuteCache {
public:
    bool lookup(const LocalDateTime& t, std::time_t& start, bool& ok) {
        const Entry& e = entries_[slot(t)];
        if (!e.used || e.key != key(t) || std::chrono::steady_clock::now() - e.stored > kLife ||
            !sameZoneVariable()) {
            return false;
        }
        start = e.start;
        ok = e.ok;
        return true;
    }
    void store(const LocalDateTime& t, std::time_t start, bool ok) {
        forgetOnZoneChange();
        entries_[slot(t)] = Entry{true, key(t), start, ok, std::chrono::steady_clock::now()};
    }

private:
    static constexpr auto kLife = std::chrono::seconds(1);
    struct Entry {
        bool used = false;
        long long key = 0;
        std::time_t start = 0;
        bool ok = false;
        std::chrono::steady_clock::time_point stored;
    };
    static long long key(const LocalDateTime& t) {
        return (((static_cast<long long>(t.year) * 16 + t.month) * 32 + t.day) * 24 + t.hour) * 60 +
               t.minute;
    }
    static std::size_t slot(const LocalDateTime& t) {
        return static_cast<std::size_t>(key(t)) % kSlots;
    }
    bool sameZoneVariable() const {
        const char* tz = std::getenv("TZ");
        return tz ? (hasZone_ && zone_ == tz) : !hasZone_;
    }
    void forgetOnZoneChange() {
        if (!sameZoneVariable()) {
            for (Entry& e : entries_) {
                e.used = false;
            }
            const char* tz = std::getenv("TZ");
            hasZone_ = tz != nullptr;
            zone_ = tz ? tz : "";
        }
    }

    static constexpr std::size_t kSlots = 16;
    Entry entries_[kSlots];
    bool hasZone_ = false;
    std::string zone_;
};

bool ordinaryFields(const LocalDateTime& t) {
    return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 && t.hour >= 0 &&
           t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 && t.second < 60;
}

}  // namespace

FILETIME LocalDateTimeToFileTime(const LocalDateTime& t) noexcept {
    std::time_t utcSeconds = 0;
    bool ok = false;
    if (ordinaryFields(t)) {
        thread_local MinuteCache cache;
        std::time_t start = 0;
        if (!cache.lookup(t, start, ok)) {
            start = utcSecondsOf(t, 0, ok);
            cache.store(t, start, ok);
        }
        utcSeconds = start + t.second;
    } else {
        utcSeconds = utcSecondsOf(t, t.second, ok);
    }
    if (!ok) {
        return FILETIME{};
    }
    const std::int64_t seconds = static_cast<std::int64_t>(utcSeconds) + kUnixToFileTimeSeconds;
    if (seconds < 0) {
        return FILETIME{};
    }
    return FileTimeFromTicks(static_cast<std::uint64_t>(seconds) * 10000000ULL +
                             static_cast<std::uint64_t>(t.millisecond) * 10000ULL);
}

FILETIME LocalDateToFileTime(DATE value) noexcept {
    if (!std::isfinite(value) || value < -700000.0 || value > 3000000.0) {
        return FILETIME{};
    }
    return LocalDateTimeToFileTime(DateToLocalDateTime(value));
}

}  // namespace tav
