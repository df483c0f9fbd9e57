/*
 * Checks the shared text helpers used for settings files. It covers strict UTF-8 validation,
 * Windows-1251 decoding and encoding, and how decodeTextFile picks UTF-8, UTF-16 or Windows-1251
 * from a byte-order mark or, without one, from UTF-8 validity. It also covers case-insensitive
 * comparison, trimming and blank tests. decodeTextFile reports trouble through an optional string
 * that stays empty when the bytes decoded cleanly.
 */
#include "common/TextCodec.h"

#include <gtest/gtest.h>

namespace tav {
namespace {

TEST(TextCodec, Utf8Validity) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // Each invalid case breaks a different rule of strict validation, so a validator that only
    // checks lead-byte shapes would pass some of them wrongly.
    const Case cases[] = {
        {"", true},
        {"ATZ", true},
        {"Прибор", true},
        {"\xCF\xF0\xE8\xE1\xEE\xF0", false},  // "Прибор" in Windows-1251
        {"\xC0\x80", false},                  // overlong NUL
        {"\xED\xA0\x80", false},              // surrogate
        {"\xF4\x90\x80\x80", false},          // beyond U+10FFFF
        {"\xD0", false},                      // truncated sequence
        {"\xF0\x9F\x98\x80", true},           // 4-byte character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.bytes;
    }
}

TEST(TextCodec, Windows1251DecodesCyrillicAndPunctuation) {
    EXPECT_EQ(windows1251ToUtf8("\xCF\xF0\xE8\xE1\xEE\xF0"), "Прибор");
    EXPECT_EQ(windows1251ToUtf8("\xD2\xC0\xC2-913.M \xB9"), "ТАВ-913.M №");
    EXPECT_EQ(windows1251ToUtf8("\xA8\xB8"), "Ёё");
    // 0x98 is the one byte the round-trip test below skips; decoding it yields a fixed three-byte
    // substitute instead of failing.
    EXPECT_EQ(windows1251ToUtf8("\x98"), "\xEF\xBF\xBD");
}

TEST(TextCodec, Windows1251RoundTripsEveryAssignedByte) {
    for (int b = 0; b < 256; ++b) {
        // Skipped because it decodes to a substitute, which cannot encode back to 0x98.
        if (b == 0x98) {
            continue;
        }
        const std::string one(1, static_cast<char>(b));
        EXPECT_EQ(utf8ToWindows1251(windows1251ToUtf8(one)), one) << b;
    }
    // A character with no Windows-1251 byte encodes as a single '?'.
    EXPECT_EQ(utf8ToWindows1251("日"), "?");
}

TEST(TextCodec, DecodeTextFileKeepsUtf8AndFallsBack) {
    // A leading mark is dropped, valid UTF-8 is kept as is, and bytes that are not valid UTF-8 are
    // read as Windows-1251.
    EXPECT_EQ(decodeTextFile("\xEF\xBB\xBFГруппа"), "Группа");
    EXPECT_EQ(decodeTextFile("Группа"), "Группа");
    EXPECT_EQ(decodeTextFile("\xC3\xF0\xF3\xEF\xEF\xE0"), "Группа");
}

TEST(TextCodec, DecodeTextFileReadsUtf16AfterItsMark) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
        bool problem;
    };
    // The cut case holds the mark, 'A' as two bytes and a lone 'B' byte; the odd byte is dropped
    // with a problem reported. The UTF-8 mark forces UTF-8, so an invalid byte becomes U+FFFD
    // rather than falling back to Windows-1251.
    const Case cases[] = {
        {"UTF-16 LE", std::string("\xFF\xFE[\0O\0]\0=\0\x13\x04\n\0", 14), "[O]=Г\n", false},
        {"UTF-16 BE", std::string("\xFE\xFF\0[\0O\0]\0=\x04\x13\0\n", 14), "[O]=Г\n", false},
        {"UTF-16 cut mid-character",
         std::string("\xFF\xFE"
                     "A\0B",
                     5),
         "A", true},
        {"UTF-8 mark on Windows-1251 bytes",
         "\xEF\xBB\xBF"
         "a\xC3",
         "a\uFFFD", true},
        {"UTF-8 with mark", "\xEF\xBB\xBFГ", "Г", false},
    };
    for (const auto& c : cases) {
        std::string problem;
        EXPECT_EQ(decodeTextFile(c.bytes, &problem), c.text) << c.name;
        EXPECT_EQ(!problem.empty(), c.problem) << c.name << ": " << problem;
    }
}

TEST(TextCodec, FoldCaseCoversLatinAndCyrillic) {
    EXPECT_TRUE(equalsIgnoreCase("OPROS", "Opros"));
    EXPECT_TRUE(equalsIgnoreCase("ГРУППА Ё", "группа ё"));
    EXPECT_FALSE(equalsIgnoreCase("Opros", "Opros "));
    // Folding pairs each letter with its own case only, so е and ё stay distinct.
    EXPECT_FALSE(equalsIgnoreCase("е", "ё"));
}

TEST(TextCodec, TrimRemovesBlanksAndControls) {
    EXPECT_EQ(trim("  a b \t\r\n"), "a b");
    EXPECT_EQ(trim(""), "");
    EXPECT_TRUE(isBlank(" \t "));
    EXPECT_FALSE(isBlank(" x "));
}

}  // namespace
}  // namespace tav
