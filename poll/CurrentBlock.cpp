/*
 * Decodes a current-data block of a 913.M or 914.R instrument into numbered value slots, offset by
 * the channel's branch. The clock bytes fill the date and time slots, status bits fill flag and
 * code slots, and floats, totals and counts fill rounded values listed in a per-model table. Each
 * stage catches its own errors and turns them into report lines, so a failing stage leaves earlier
 * writes in place and later stages still run. Flags are applied relative to what the slots already
 * hold, so the same ValueTarget must be passed poll after poll.
 */
#include "poll/CurrentBlock.h"

#include <functional>
#include <stdexcept>

#include "poll/FieldCodec.h"
#include "poll/Protocol.h"
#include "poll/ValueRounding.h"

namespace tav {

namespace {

// Bit 0 is the lowest bit of the byte.
bool bit(std::span<const std::uint8_t> block, std::size_t byte, int bitIndex) {
    return (fieldByte(block, byte) >> bitIndex) & 1;
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Each problem goes twice: once to the log and once to the pane.
void report(Reports& reports, const std::string& logText, const std::string& paneText) {
    reports.push_back({ReportKind::LogLine, logText});
    reports.push_back({ReportKind::PaneLine, paneText});
}

// Pads to two digits for the date text: 5 becomes "05".
std::string twoDigits(int v) {
    return (v < 10 ? "0" : "") + std::to_string(v);
}

// Bytes 3, 4 and 5 hold day, month and two-digit year; bytes 2, 1 and 0 hold hours, minutes and
// seconds. The date goes into branch+51 as seconds since 1971-01-01, and the time of day goes into
// branch+52 in seconds, so 12:30:05 gives 45005. A bad date is reported here and the rest of the
// block is still decoded.
void decodeClock(std::span<const std::uint8_t> block, int branch, int number, ValueTarget& values,
                 Reports& reports) {
    try {
        const int day = fieldByte(block, 3);
        const int month = fieldByte(block, 4);
        const int yy = fieldByte(block, 5);
        // For example, day 29, month 2, year 23 becomes 2023, which is not a leap year, so the
        // text "недопустимая дата 29.02.23" results.
        const auto date = secondsSince1971(expandTwoDigitYear(yy), month, day);
        if (!date) {
            throw DecodeError("недопустимая дата " + twoDigits(day) + "." + twoDigits(month) + "." +
                              twoDigits(yy));
        }
        const double time =
            fieldByte(block, 2) * 3600.0 + fieldByte(block, 1) * 60.0 + fieldByte(block, 0);
        values.write(branch + 51, static_cast<double>(*date));
        values.write(branch + 52, time);
    } catch (const std::exception& e) {
        const std::string text = "№" + std::to_string(number) + " - DateTime: " + e.what();
        report(reports, text, text);
    }
}

// Covers only the four channels whose system text is non-empty; an empty text leaves the slot
// branch+90+k as it was. Each covered slot is reset to 0 and then rewritten by the rules in order.
// The text decides which temperature and pressure bits apply, by whether it contains t1..t3 or
// P1..P3.
void decodeSystemCodes913M(std::span<const std::uint8_t> block, int branch, int number,
                           const std::array<std::string, 4>& systemTexts, ValueTarget& values,
                           Reports& reports) {
    static constexpr const char* kChannelTexts[] = {
        " - Ошибки по 1-му каналу: ",
        " - Ошибки по 2-му каналу: ",
        " - Ошибки по 3-му каналу: ",
        " - Ошибки по 4-му каналу: ",
    };
    for (int k = 1; k <= 4; ++k) {
        const std::string& text = systemTexts[k - 1];
        if (text.empty()) {
            continue;
        }
        const long long slot = branch + 90 + k;
        values.write(slot, 0.0);
        try {
            // Each rule whose condition holds overwrites the code: the last one wins.
            auto rule = [&](bool condition, int value) {
                if (condition) {
                    values.write(slot, value);
                }
            };
            // For channel 1, byte 8 bit 0 gives 1 and bit 4 gives 2; with both set, the code ends
            // as 2.
            rule(bit(block, 8, k - 1), 1);
            rule(bit(block, 8, k + 3), 2);
            if (k <= 2) {
                rule(bit(block, 9, k - 1), 3);
                rule(bit(block, 10, k - 1), 4);
                // Byte 11 bit 0 is shared: it gives code 11 on both channel 1 and channel 2.
                rule(bit(block, 11, 0), 11);
                rule(bit(block, 13, k - 1), 5);
                rule(bit(block, 13, k + 1), 6);
            }
            static constexpr struct {
                const char* sensor;
                int bit9, bit10, bit11;
            } kTemperatures[] = {{"t1", 2, 2, 1}, {"t2", 3, 3, 2}, {"t3", 4, 4, 3}};
            // A text that names several sensors applies each one in turn, so the last sensor with
            // a set bit decides the code.
            for (const auto& t : kTemperatures) {
                if (contains(text, t.sensor)) {
                    rule(bit(block, 9, t.bit9), 7);
                    rule(bit(block, 10, t.bit10), 8);
                    rule(bit(block, 11, t.bit11), 9);
                }
            }
            static constexpr const char* kPressures[] = {"P1", "P2", "P3"};
            for (int p = 0; p < 3; ++p) {
                if (contains(text, kPressures[p])) {
                    rule(bit(block, 12, p), 10);
                }
            }
        } catch (const std::exception& e) {
            // A channel's failure goes only to the log, and the other channels still run.
            reports.push_back({ReportKind::LogLine,
                               "№" + std::to_string(number) + kChannelTexts[k - 1] + e.what()});
        }
    }
}

// A flag slot: bit set gives `value`; bit clear leaves the slot, unless it holds `value`, in
// which case it becomes 0. Returns whether the bit was set.
bool applyFlag(ValueTarget& values, long long id, bool set, double value) {
    // Clearing only a slot that holds this rule's own value lets several rules share one slot: a
    // clear bit does not wipe a code that another rule set.
    if (set) {
        values.write(id, value);
        return true;
    }
    if (values.read(id) == value) {
        values.write(id, 0.0);
    }
    return false;
}

// Each of 29 bits maps to its own slot from branch+61 to branch+89, set to 1 when the bit is set
// and 0 when it is clear.
void decodeFlags913M(std::span<const std::uint8_t> block, int branch, ValueTarget& values) {
    struct Flag {
        int slot;
        int byte;
        int bit;
    };
    static constexpr Flag kFlags[] = {
        {61, 8, 0},  {62, 8, 1},  {63, 8, 2},  {64, 8, 3},  {65, 8, 4},  {66, 8, 5},
        {67, 8, 6},  {68, 8, 7},  {69, 9, 0},  {70, 9, 1},  {71, 9, 2},  {72, 9, 3},
        {73, 9, 4},  {74, 10, 0}, {75, 10, 1}, {76, 10, 2}, {77, 10, 3}, {78, 10, 4},
        {79, 11, 0}, {80, 11, 1}, {81, 11, 2}, {82, 11, 3}, {83, 12, 0}, {84, 12, 1},
        {85, 12, 2}, {86, 13, 0}, {87, 13, 1}, {88, 13, 2}, {89, 13, 3},
    };
    for (const auto& f : kFlags) {
        applyFlag(values, branch + f.slot, bit(block, f.byte, f.bit), 1.0);
    }
    // A 1 left in branch+90 is cleared; any other value there stays.
    if (values.read(branch + 90) == 1.0) {
        values.write(branch + 90, 0.0);
    }
}

// branch+50 is reset to 0 and then set to 1 whenever any rule below finds its bit set. It
// therefore tells whether any of the listed bits in bytes 8..14 is set in this block.
void decodeFlags914R(std::span<const std::uint8_t> block, int branch, ValueTarget& values) {
    const long long eAll = branch + 50;
    values.write(eAll, 0.0);
    // No rule below writes branch+79, so a 1 there is only ever cleared.
    if (values.read(branch + 79) == 1.0) {
        values.write(branch + 79, 0.0);
    }
    auto rule = [&](int byte, int bitIndex, int slot, double value) {
        if (applyFlag(values, branch + slot, bit(block, byte, bitIndex), value)) {
            values.write(eAll, 1.0);
        }
    };
    // eCh1 and eCh2: the code of each value, eCh1's rule before eCh2's.
    static constexpr struct {
        int byte, bit1, bit2;
    } kChannelCodes[] = {
        {8, 2, 3},  {8, 4, 5},  {11, 0, 1}, {11, 2, 3}, {11, 4, 5}, {12, 2, 3}, {12, 4, 5},
        {13, 0, 1}, {13, 2, 3}, {13, 4, 5}, {13, 6, 7}, {14, 2, 3}, {14, 4, 5}, {14, 6, 7},
    };
    // Row v-1 holds the bits for code v. The codes run from 1 to 14, so the highest set code wins.
    // If only bits 8.2 and 11.0 are set, slot 39 becomes 1 and then 3.
    for (int value = 1; value <= 14; ++value) {
        const auto& c = kChannelCodes[value - 1];
        rule(c.byte, c.bit1, 39, value);
        rule(c.byte, c.bit2, 40, value);
    }
    // Slot 49 takes code 12..15 from bits 8.0, 8.2, 8.4 and 8.6, and the highest set bit wins.
    // Bits 8.6 and 8.7 also set slots 80 and 81.
    rule(8, 0, 49, 12);
    rule(8, 2, 49, 13);
    rule(8, 4, 49, 14);
    rule(8, 6, 49, 15);
    rule(8, 6, 80, 1);
    rule(8, 7, 81, 1);
    for (int b = 0; b < 8; ++b) {
        rule(9, b, 82 + b, 1);
    }
    for (int b = 0; b < 8; ++b) {
        rule(10, b, 90 + b, 1);
    }
    rule(11, 6, 98, 1);
    rule(11, 7, 99, 1);
    rule(12, 0, 7, 1);
    rule(12, 1, 8, 1);
    rule(12, 6, 9, 1);
    rule(12, 7, 10, 1);
    rule(14, 0, 19, 1);
    rule(14, 1, 20, 1);
    // Slots 27..30 each carry one of the codes 12..15 from bits 8.1, 8.3, 8.5 and 8.7, one slot
    // per bit.
    rule(8, 1, 27, 12);
    rule(8, 3, 28, 13);
    rule(8, 5, 29, 14);
    rule(8, 7, 30, 15);
}

// One value of a value table: where it comes from and how it is rounded.
struct Value {
    enum Source { Float, Total, Count } source;
    int slot;
    std::size_t offset;   // the float, or the count of a total
    std::size_t offset2;  // the float of a total
    const char* pattern;  // nullptr: short-text rounding
    bool smenaNika;
};

constexpr Value F(int slot, std::size_t off, const char* pattern, bool sn) {
    return {Value::Float, slot, off, 0, pattern, sn};
}
// A total is never mapped through SmenaNika.
constexpr Value T(int slot, std::size_t count, std::size_t fraction, const char* pattern) {
    return {Value::Total, slot, count, fraction, pattern, false};
}

// Every entry writes branch+slot in table order.
constexpr Value kValues913M[] = {
    F(1, 24, "#0.0000", true),   F(2, 28, "#0.0000", true),   F(3, 88, "#0.0000", true),
    F(4, 92, "#0.0000", true),   T(5, 264, 304, "#0.0000"),   T(6, 268, 308, "#0.0000"),
    T(7, 272, 312, "#0.0000"),   T(8, 276, 316, "#0.0000"),   F(11, 40, "#0.0000#", true),
    F(12, 44, "#0.0000#", true), F(13, 104, "#0.0000", true), F(14, 108, "#0.0000", true),
    T(15, 280, 320, "#0.####"),  T(16, 284, 324, "#0.####"),  T(17, 288, 328, "#0.####"),
    T(18, 292, 332, "#0.####"),  F(21, 56, "#0.000", true),   F(22, 60, "#0.000", true),
    F(23, 64, "#0.000", true),   F(24, 70, "#0.000", true),   F(25, 74, "#0.000", true),
    F(31, 68, "#0.00", true),    F(32, 72, "#0.00", true),    F(33, 76, "#0.00", true),
    F(41, 16, "#0.####", true),  F(42, 20, "#0.####", true),  T(43, 256, 296, "#0.####"),
    T(44, 260, 300, "#0.####"),
};

constexpr Value kValues914R[] = {
    F(53, 180, "#.0000", false),
    F(54, 184, "#.0000", false),
    F(55, 188, "#.0000", false),
    F(56, 192, "#.0000", false),
    F(57, 196, "#.0000", false),
    F(58, 200, "#.0000", false),
    F(59, 204, "#.0000", false),
    F(60, 208, "#.0000", false),
    F(1, 16, "#0.00", true),
    T(2, 256, 304, "#0.000"),
    T(3, 296, 344, "#0.000"),
    F(4, 88, "#0.00", true),
    T(5, 260, 308, "#0.000"),
    T(6, 300, 348, "#0.000"),
    F(11, 20, "#0.00", true),
    T(12, 268, 316, "#0.000"),
    T(13, 280, 328, "#0.000"),
    T(14, 414, 422, "#0.000"),
    F(15, 92, "#0.00", true),
    T(16, 272, 320, "#0.000"),
    T(17, 284, 332, "#0.000"),
    T(18, 418, 426, "#0.000"),
    F(21, 24, nullptr, true),
    F(22, 96, nullptr, true),
    F(23, 168, nullptr, true),
    F(24, 28, "#0.00", true),
    F(25, 100, "#0.00", true),
    F(26, 172, "#0.00", true),
    F(31, 32, "#0.000000", false),
    F(32, 104, "#0.000000", false),
    F(33, 176, "#0.000000", false),
    F(34, 40, "#0.000", true),
    F(35, 112, "#0.000", true),
    F(41, 212, "#0.00", false),
    F(42, 220, "#0.00", false),
    T(43, 276, 324, "#0.000"),
    T(44, 292, 340, "#0.000"),
    T(45, 288, 336, "#0.000"),
    {Value::Count, 46, 352, 0, "#0.000", false},
    {Value::Count, 47, 364, 0, "#0.000", false},
    {Value::Count, 48, 356, 0, "#0.000", false},
};

// kind is 1 for the 913.M and 2 for the 914.R. It selects SmenaNika's mapping.
double valueOf(std::span<const std::uint8_t> block, const Value& v, int kind) {
    double raw = 0;
    switch (v.source) {
        case Value::Float:
            raw = fieldFloat(block, v.offset);
            break;
        case Value::Total:
            raw = fieldTotal(block, v.offset, v.offset2);
            break;
        case Value::Count:
            raw = fieldCount(block, v.offset);
            break;
    }
    if (!v.pattern) {
        // The error codes an instrument reports as large negative values are mapped before the
        // 7-character text would cut them to a different band.
        return SmenaNika(shortTextRound(SmenaNika(raw, kind)), kind);
    }
    // The pattern rounding runs first; only entries flagged smenaNika are mapped afterwards.
    const double rounded = roundToPattern(raw, v.pattern);
    return v.smenaNika ? SmenaNika(rounded, kind) : rounded;
}

void decodeValues(std::span<const Value> table, int kind, std::span<const std::uint8_t> block,
                  int branch, int number, ValueTarget& values, Reports& reports) {
    // A DecodeError stops the rest of the table, and the entries already written keep their
    // values. Other exceptions reach decodeCurrentData's handler.
    try {
        for (const auto& v : table) {
            values.write(branch + v.slot, valueOf(block, v, kind));
        }
    } catch (const DecodeError& e) {
        const std::string text = "№" + std::to_string(number) + " - Текущие данные : " + e.what();
        report(reports, " " + text, text);
    }
}

}  // namespace

// Years 00..69 go to 2000..2069 and 70..99 go to 1970..1999: 69 gives 2069, 70 gives 1970.
int expandTwoDigitYear(int twoDigits) {
    return twoDigits < 70 ? 2000 + twoDigits : 1900 + twoDigits;
}

// Returns midnight of the date in seconds from 1971-01-01, or nothing for an impossible month or
// day. 1971-01-02 gives 86400, and 2000-01-01 gives 10592 days, which is 915148800 seconds. Dates
// before 1971 come out negative.
std::optional<long long> secondsSince1971(int year, int month, int day) {
    if (month < 1 || month > 12 || day < 1) {
        return std::nullopt;
    }
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian leap rule: 2000 is a leap year, 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int monthDays = month == 2 && leap ? 29 : kDays[month - 1];
    if (day > monthDays) {
        return std::nullopt;
    }
    // Days from the civil epoch (H. Hinnant's algorithm), relative to 1971-01-01.
    auto daysFromCivil = [](long long y, unsigned m, unsigned d) {
        y -= m <= 2;
        const long long era = (y >= 0 ? y : y - 399) / 400;
        const unsigned yoe = static_cast<unsigned>(y - era * 400);
        const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
        const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + static_cast<long long>(doe) - 719468;
    };
    const long long days = daysFromCivil(year, month, day) - daysFromCivil(1971, 1, 1);
    return days * 24 * 3600;
}

// DecodedModel::None decodes nothing. The clock runs first, then the model's own steps; for the
// 913.M the system codes run before the flags, and the flags before the values. Any exception that
// no stage catches itself is reported with the model's label.
void decodeCurrentData(DecodedModel model, std::span<const std::uint8_t> block, int branch,
                       int number, const std::array<std::string, 4>& systemTexts,
                       ValueTarget& values, Reports& reports) {
    if (model == DecodedModel::None) {
        return;
    }
    const char* label = model == DecodedModel::Tav913M ? "ТАВ-913.M" : "ТАВ-914.R";
    try {
        // A block that is too short writes no slot at all.
        if (block.size() < kCurrentBlockLength) {
            throw DecodeError("блок текущих данных короче " + std::to_string(kCurrentBlockLength) +
                              " байт");
        }
        decodeClock(block, branch, number, values, reports);
        if (model == DecodedModel::Tav913M) {
            decodeSystemCodes913M(block, branch, number, systemTexts, values, reports);
            decodeFlags913M(block, branch, values);
            decodeValues(kValues913M, 1, block, branch, number, values, reports);
        } else {
            decodeFlags914R(block, branch, values);
            decodeValues(kValues914R, 2, block, branch, number, values, reports);
        }
    } catch (const std::exception& e) {
        const std::string text =
            std::string("Разбор ") + label + " №" + std::to_string(number) + " : " + e.what();
        report(reports, " " + text, text);
    }
}

}  // namespace tav
