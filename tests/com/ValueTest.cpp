// VARIANT, wide texts, task memory and date-time conversions.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "com/DateTime.h"
#include "com/TaskMem.h"
#include "com/Variant.h"
#include "com/WideText.h"

namespace tav {
namespace {

// Builds a text Variant from UTF-8.
Variant Text(const char* utf8) {
    return Variant(std::string_view(utf8));
}

struct ToDoubleCase {
    const char* name;
    Variant value;
    HRESULT expected;
    double result;
};

class VariantToDoubleTest : public ::testing::TestWithParam<ToDoubleCase> {};

TEST_P(VariantToDoubleTest, ConvertsNumbersAndNumericTextOnly) {
    // The result starts at -777, so a failed conversion has to leave it untouched.
    double out = -777.0;
    EXPECT_EQ(VariantToDouble(GetParam().value.raw(), out), GetParam().expected);
    EXPECT_DOUBLE_EQ(out, GetParam().expected == S_OK ? GetParam().result : -777.0);
}

// Sets the tag and writes the bits through the 64-bit union member, for kinds that have no
// constructor of their own.
Variant Raw(VARTYPE vt, std::int64_t bits) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    v.llVal = bits;
    return Variant(v);
}

// True converts to -1. Currency is scaled by 10000, so 12345 gives 1.2345. Text may carry spaces
// and a comma as the decimal mark. An underflow such as 1e-400 becomes 0 and succeeds, while 1e400
// overflows. Words, inf, nan, hex and trailing units are refused.
INSTANTIATE_TEST_SUITE_P(
    Values, VariantToDoubleTest,
    ::testing::Values(ToDoubleCase{"Double", Variant(2.5), S_OK, 2.5},
                      ToDoubleCase{"Int", Variant(std::int32_t{-7}), S_OK, -7},
                      ToDoubleCase{"True", Variant(true), S_OK, -1},
                      ToDoubleCase{"Empty", Variant(), S_OK, 0},
                      ToDoubleCase{"Currency", Variant::Currency(12345), S_OK, 1.2345},
                      ToDoubleCase{"Date", Variant::Date(45000.25), S_OK, 45000.25},
                      ToDoubleCase{"UnsignedByte", Raw(VT_UI1, 200), S_OK, 200},
                      ToDoubleCase{"Int64", Raw(VT_I8, -5000000000LL), S_OK, -5e9},
                      ToDoubleCase{"Null", Raw(VT_NULL, 0), DISP_E_TYPEMISMATCH, 0},
                      ToDoubleCase{"TextPoint", Text("12.5"), S_OK, 12.5},
                      ToDoubleCase{"TextComma", Text(" -3,25 "), S_OK, -3.25},
                      ToDoubleCase{"TextExponent", Text("1e3"), S_OK, 1000},
                      ToDoubleCase{"TextPlusLeadingDot", Text("+.5"), S_OK, 0.5},
                      ToDoubleCase{"TextTiny", Text("1e-400"), S_OK, 0},
                      ToDoubleCase{"TextHuge", Text("1e400"), DISP_E_OVERFLOW, 0},
                      ToDoubleCase{"TextWord", Text("abc"), DISP_E_TYPEMISMATCH, 0},
                      ToDoubleCase{"TextEmpty", Text(""), DISP_E_TYPEMISMATCH, 0},
                      ToDoubleCase{"TextTwoPoints", Text("1.2.3"), DISP_E_TYPEMISMATCH, 0},
                      ToDoubleCase{"TextInf", Text("inf"), DISP_E_TYPEMISMATCH, 0},
                      ToDoubleCase{"TextNan", Text("nan"), DISP_E_TYPEMISMATCH, 0},
                      ToDoubleCase{"TextHex", Text("0x10"), DISP_E_TYPEMISMATCH, 0},
                      ToDoubleCase{"TextTrailing", Text("5 kg"), DISP_E_TYPEMISMATCH, 0},
                      ToDoubleCase{"TextBareExponent", Text("2e"), DISP_E_TYPEMISMATCH, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VariantTest, CopyIsDeepAndClearFreesTheText) {
    // The counter tracks live wide strings. A copy allocates its own string, hence two; Clear
    // frees one. A move passes the string along without allocating, and the count is back to the
    // start once the scope ends.
    const long before = SysStringOutstanding();
    {
        Variant a = Text("Уровень");
        Variant b = a;
        EXPECT_NE(a.raw().bstrVal, b.raw().bstrVal);
        EXPECT_EQ(a, b);
        EXPECT_EQ(b.Text(), "Уровень");
        EXPECT_EQ(SysStringOutstanding(), before + 2);
        b.Clear();
        EXPECT_TRUE(b.IsEmpty());
        EXPECT_EQ(SysStringOutstanding(), before + 1);
        Variant moved = std::move(a);
        EXPECT_TRUE(a.IsEmpty());
        EXPECT_EQ(moved.Text(), "Уровень");
    }
    EXPECT_EQ(SysStringOutstanding(), before);
}

TEST(VariantTest, UnsupportedKindIsRefusedByCopy) {
    VARIANT src;
    VariantInit(&src);
    // The copy is refused, and even so the destination, which held a double, ends up VT_EMPTY.
    src.vt = 0x2000 | VT_I4;  // an array
    VARIANT dest;
    VariantInit(&dest);
    dest.vt = VT_R8;
    EXPECT_EQ(VariantCopy(&dest, &src), DISP_E_BADVARTYPE);
    EXPECT_EQ(dest.vt, VT_EMPTY);
}

TEST(VariantTest, EqualityComparesKindAndValue) {
    EXPECT_EQ(Variant(1.0), Variant(1.0));
    // The same number held as a different kind is unequal.
    EXPECT_NE(Variant(1.0), Variant(std::int32_t{1}));
    EXPECT_NE(Text("a"), Text("b"));
    EXPECT_EQ(Variant(), Variant());
}

TEST(WideTextTest, RoundTripsCyrillicAndSupplementaryCharacters) {
    const std::string text = "ТАВ-913.M 🙂";
    const std::u16string wide = Utf8ToWide(text);
    // Ten characters from the basic plane plus two UTF-16 units for the emoji make 12.
    EXPECT_EQ(wide.size(), 12u);  // the emoji is a surrogate pair
    EXPECT_EQ(WideToUtf8(wide), text);
    EXPECT_EQ(WideToUtf8(static_cast<LPCWSTR>(nullptr)), "");
}

TEST(WideTextTest, InvalidInputBecomesReplacementCharacters) {
    EXPECT_EQ(Utf8ToWide("a\xFF"
                         "b"),
              u"a\uFFFDb");
    // Any invalid byte or sequence becomes U+FFFD; a lone high surrogate comes out as the UTF-8
    // form of U+FFFD.
    EXPECT_EQ(Utf8ToWide("\xD0"), u"\uFFFD");            // cut sequence
    EXPECT_EQ(Utf8ToWide("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong
    EXPECT_EQ(WideToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
}

TEST(TaskMemTest, WideStringsAndZeroedBlocksAreCountedUntilFreed) {
    // The counter tracks blocks until they are freed; freeing nullptr changes nothing.
    const long before = TaskMemOutstanding();
    LPWSTR text = TaskMemWideString(std::string_view("abc"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), u"abc");
    auto* block = static_cast<unsigned char*>(CoTaskMemAllocZeroed(64));
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(block[i], 0);
    }
    EXPECT_EQ(TaskMemOutstanding(), before + 2);
    CoTaskMemFree(text);
    CoTaskMemFree(block);
    CoTaskMemFree(nullptr);
    EXPECT_EQ(TaskMemOutstanding(), before);
    // The hook fails any request for which it returns true, so 101 bytes fail and 100 succeed. It
    // is reset afterwards so that later allocations are not affected.
    SetTaskMemFailureHook([](std::size_t size) { return size > 100; });
    EXPECT_EQ(CoTaskMemAlloc(101), nullptr);
    void* small = CoTaskMemAlloc(100);
    EXPECT_NE(small, nullptr);
    CoTaskMemFree(small);
    SetTaskMemFailureHook(nullptr);
}

struct DateCase {
    LocalDateTime time;
    double date;
};

class DateTest : public ::testing::TestWithParam<DateCase> {};

// Dates count days from 1899-12-30, with the fraction as the time of day. For negative values the
// fraction still counts forward within the day: -1.25 is day -1 at 06:00.
TEST_P(DateTest, CalendarAndDateAgree) {
    EXPECT_DOUBLE_EQ(LocalDateTimeToDate(GetParam().time), GetParam().date);
    EXPECT_EQ(DateToLocalDateTime(GetParam().date), GetParam().time);
}

INSTANTIATE_TEST_SUITE_P(Dates, DateTest,
                         ::testing::Values(DateCase{{1899, 12, 30, 0, 0, 0, 0}, 0.0},
                                           DateCase{{1899, 12, 31, 12, 0, 0, 0}, 1.5},
                                           DateCase{{1899, 12, 29, 6, 0, 0, 0}, -1.25},
                                           DateCase{{1900, 1, 1, 0, 0, 0, 0}, 2.0},
                                           DateCase{{2026, 12, 12, 18, 0, 0, 0}, 46368.75}));

// Local time in a fixed zone three hours east of UTC, without daylight saving.
class FileTimeTest : public ::testing::Test {
protected:
    // The earlier TZ is saved and restored in TearDown; tzset is called each time so the C library
    // picks up the new value. MSK-3 is the POSIX form for three hours east of UTC.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "MSK-3", 1);
        tzset();
    }
    void TearDown() override {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    std::optional<std::string> saved_;
};

// FILETIME counts 100 ns ticks since 1601 in UTC. At UTC+3, 03:00 local on 1970-01-01 is the Unix
// epoch, 1.25 s is 12500000 ticks, and 1 ms is 10000. Local 1600-12-31 23:00 is 20:00 UTC, before
// 1601, and comes out as 0.
TEST_F(FileTimeTest, LocalTimeBecomesUtcTicksSince1601) {
    constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;
    EXPECT_EQ(FileTimeTicks(LocalDateTimeToFileTime({1970, 1, 1, 3, 0, 0, 0})), kUnixEpoch);
    EXPECT_EQ(FileTimeTicks(LocalDateTimeToFileTime({1970, 1, 1, 3, 0, 1, 250})),
              kUnixEpoch + 12500000ULL);
    EXPECT_EQ(FileTimeTicks(LocalDateTimeToFileTime({1601, 1, 1, 3, 0, 0, 0})), 0u);
    EXPECT_EQ(FileTimeTicks(LocalDateTimeToFileTime({1601, 1, 1, 3, 0, 0, 1})), 10000u);
    EXPECT_EQ(FileTimeTicks(LocalDateTimeToFileTime({1600, 12, 31, 23, 0, 0, 0})), 0u);
    EXPECT_EQ(FileTimeTicks(
                  LocalDateToFileTime(LocalDateTimeToDate(LocalDateTime{1970, 1, 1, 3, 0, 0, 0}))),
              kUnixEpoch);
}

// Conversions repeat for thousands of time stamps of the same minute; every second of a minute,
// a daylight-saving switch and a change of zone must still give mktime's answer.
TEST_F(FileTimeTest, RepeatedConversionsFollowTheZoneRules) {
    // Ten million ticks make one second.
    constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;
    constexpr std::uint64_t kSecond = 10000000ULL;
    const auto ticks = [](LocalDateTime t) { return FileTimeTicks(LocalDateTimeToFileTime(t)); };
    // 2026-03-29 01:00 UTC: Central Europe switches from UTC+1 to UTC+2 (02:00 -> 03:00 local);
    // 2026-10-25 01:00 UTC it switches back (03:00 -> 02:00 local).
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    // 1774746000 s after the Unix epoch is the switch instant given above.
    const std::uint64_t march29 = kUnixEpoch + 1774746000ULL * kSecond;  // 01:00 UTC
    struct Case {
        LocalDateTime local;
        std::uint64_t utc;
    };
    // 01:59 local is still UTC+1, i.e. 00:59 UTC, one minute before the switch; 03:00 local is
    // already UTC+2, i.e. 01:00 UTC. July noon is 10:00 UTC and December noon is 11:00 UTC.
    const Case cases[] = {
        {{2026, 3, 29, 1, 59, 0, 0}, march29 - 60 * kSecond},
        {{2026, 3, 29, 1, 59, 59, 500}, march29 - kSecond + 5000000ULL},
        {{2026, 3, 29, 3, 0, 0, 0}, march29},
        {{2026, 3, 29, 3, 0, 30, 0}, march29 + 30 * kSecond},
        {{2026, 3, 29, 1, 59, 1, 0}, march29 - 59 * kSecond},
        {{2026, 7, 1, 12, 0, 0, 0}, kUnixEpoch + 1782900000ULL * kSecond},
        {{2026, 12, 1, 12, 0, 0, 0}, kUnixEpoch + 1796122800ULL * kSecond},
    };
    // The second pass repeats stamps already converted once, and the answers must not change.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Case& c : cases) {
            EXPECT_EQ(ticks(c.local), c.utc) << "pass " << pass << ", " << c.local.hour << ":"
                                             << c.local.minute << ":" << c.local.second;
        }
    }
    // The same local time in another zone, straight after: the new rules apply at once.
    setenv("TZ", "UTC0", 1);
    tzset();
    // Noon in UTC is 3600 s later than the CET answer; in MSK-3 it is 10800 s earlier than in UTC.
    EXPECT_EQ(ticks({2026, 12, 1, 12, 0, 0, 0}), kUnixEpoch + 1796126400ULL * kSecond);
    setenv("TZ", "MSK-3", 1);
    tzset();
    EXPECT_EQ(ticks({2026, 12, 1, 12, 0, 0, 0}), kUnixEpoch + 1796115600ULL * kSecond);
}

}  // namespace
}  // namespace tav
