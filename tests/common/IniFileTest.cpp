/*
 * Tests IniFile, the in-memory INI document: parsing from raw bytes, reads that follow Windows
 * semantics, typed reads with defaults, writes that touch only their own line, and naming of
 * damaged lines. Input may be UTF-8, Windows-1251 or UTF-16 with a byte order mark; toBytes writes
 * UTF-8 and keeps the CR LF or LF line ends of the input. damage reports the first bad line with
 * its reason, and dropDamagedLines removes the bad lines so that what is left parses as sound.
 */
#include "common/IniFile.h"

#include <gtest/gtest.h>

#include <optional>

namespace tav {
namespace {

// The sample repeats the section Opros in lower case and the key Init1 to show which occurrence
// wins; Time has blanks around both name and value, and lstGroup keeps a blank inside its quotes.
const char* kSample =
    "; kept comment\n"
    "[Opros]\n"
    "UsePass=1\n"
    "  Time = 300  \n"
    "lstGroup=\"Котельная \"\n"
    "\n"
    "[opros]\n"
    "UsePass=0\n"
    "[Modem]\n"
    "Init1=AT&F\n"
    "Init1=second\n"
    "PT=\n";

TEST(IniFile, ReadsWithWindowsSemantics) {
    // fromBytes takes the raw bytes of a file.
    const IniFile ini = IniFile::fromBytes(kSample);
    struct Case {
        const char* section;
        const char* key;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"Opros", "UsePass", "1"},            // the first matching section wins
        {"OPROS", "usepass", "1"},            // names ignore letter case
        {"Opros", "Time", "300"},             // names and values are trimmed
        {"Opros", "lstGroup", "Котельная "},  // a quoted value keeps its inner blanks
        {"Modem", "Init1", "AT&F"},           // the first matching key wins
        {"Modem", "PT", ""},                  // present but empty
        {"Modem", "CD", std::nullopt},        // missing key
        {"Path", "DbNPut", std::nullopt},     // missing section
    };
    // value gives nullopt for a missing section or key and an empty string for a key that is
    // present with nothing after the equals sign.
    for (const auto& c : cases) {
        EXPECT_EQ(ini.value(c.section, c.key), c.expected) << c.section << "/" << c.key;
    }
    // hasSection also ignores letter case.
    EXPECT_TRUE(ini.hasSection("MODEM"));
    EXPECT_FALSE(ini.hasSection("Position"));
}

TEST(IniFile, ParsesIntegersStrictly) {
    struct Case {
        const char* text;
        std::optional<int> expected;
    };
    // Only decimal digits with an optional sign and surrounding blanks are accepted, within the
    // 32-bit int range; the lowest value is written as -2147483647 - 1 because the literal
    // 2147483648 does not fit int.
    const Case cases[] = {
        {"0", 0},
        {"42", 42},
        {" -7 ", -7},
        {"+3", 3},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"12abc", std::nullopt},
        {"1.5", std::nullopt},
        {"0x10", std::nullopt},
        {"true", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IniFile::parseInteger(c.text), c.expected) << "'" << c.text << "'";
    }
}

TEST(IniFile, TypedReadsFallBackToDefaults) {
    // readBool goes through the integer parse: any non-zero integer is true, zero is false, and
    // text that is not an integer gives the default.
    const IniFile ini = IniFile::fromBytes("[S]\nb1=1\nb0=0\nb7=-7\nbx=yes\ni=12\nix=twelve\n");
    EXPECT_TRUE(ini.readBool("S", "b1", false));
    EXPECT_FALSE(ini.readBool("S", "b0", true));
    EXPECT_TRUE(ini.readBool("S", "b7", false));  // any non-zero integer is true
    EXPECT_TRUE(ini.readBool("S", "bx", true));   // unreadable: the default
    EXPECT_FALSE(ini.readBool("S", "bx", false));
    EXPECT_FALSE(ini.readBool("S", "missing", false));
    // readInteger also falls back to its default when the value is not an integer.
    EXPECT_EQ(ini.readInteger("S", "i", 5), 12);
    EXPECT_EQ(ini.readInteger("S", "ix", 5), 5);
    EXPECT_EQ(ini.readString("S", "missing", "dflt"), "dflt");
}

TEST(IniFile, WritesTouchOnlyTheirLine) {
    struct Case {
        const char* name;
        const char* input;
        const char* section;
        const char* key;
        const char* value;
        const char* expected;
    };
    // The replaced line takes the written key's spelling, a new key goes after the last non-blank
    // line of its section so the blank separator stays, a new section goes at the end, and CR and
    // LF in a value each become one blank, so "a\r\nb" turns into "a  b".
    const Case cases[] = {
        {"replace keeps key position and other lines", "; c\n[Opros]\nA_G_P=0\nTime=5\n", "OPROS",
         "a_g_p", "2", "; c\n[Opros]\na_g_p=2\nTime=5\n"},
        {"new key goes after the section's last non-blank line",
         "[Opros]\nTime=5\n\n[Modem]\nPT=T\n", "Opros", "D_O_A", "1",
         "[Opros]\nTime=5\nD_O_A=1\n\n[Modem]\nPT=T\n"},
        {"new section goes at the end", "[Opros]\nTime=5\n", "Path", "DbNPut", "/srv/tav",
         "[Opros]\nTime=5\n[Path]\nDbNPut=/srv/tav\n"},
        {"empty document", "", "Modem", "PT", "P", "[Modem]\nPT=P\n"},
        {"CR LF files stay CR LF", "[Opros]\r\nTime=5\r\n", "Opros", "Time", "7",
         "[Opros]\r\nTime=7\r\n"},
        {"line breaks in a value become blanks", "", "Opros", "lstGroup", "a\r\nb",
         "[Opros]\nlstGroup=a  b\n"},
        {"a last line without line end gets one", "[Opros]\nTime=5", "Opros", "Time", "6",
         "[Opros]\nTime=6\n"},
    };
    for (const auto& c : cases) {
        IniFile ini = IniFile::fromBytes(c.input);
        ini.writeString(c.section, c.key, c.value);
        // toBytes returns the whole document as it would be written to disk.
        EXPECT_EQ(ini.toBytes(), c.expected) << c.name;
    }
}

TEST(IniFile, BooleansAndIntegersAreWrittenAsDecimal) {
    IniFile ini;
    // Booleans are written as 1 or 0, and integers in decimal with a minus sign when negative.
    ini.writeBool("Opros", "UsePass", true);
    ini.writeBool("Opros", "UseTime", false);
    ini.writeInteger("Opros", "lstPrib", -1);
    EXPECT_EQ(ini.toBytes(), "[Opros]\nUsePass=1\nUseTime=0\nlstPrib=-1\n");
}

TEST(IniFile, Windows1251FileIsReadAndRewrittenAsUtf8) {
    // "[Opros]\nlstGroup=Котельная\n" in Windows-1251 with CR LF.
    IniFile ini =
        IniFile::fromBytes("[Opros]\r\nlstGroup=\xCA\xEE\xF2\xE5\xEB\xFC\xED\xE0\xFF\r\n");
    // The same bytes are not valid UTF-8, and the value comes back as UTF-8 text.
    EXPECT_EQ(ini.value("Opros", "lstGroup"), "Котельная");
    ini.writeInteger("Opros", "Time", 5);
    // toBytes writes UTF-8 whatever the input encoding was, and keeps CR LF.
    EXPECT_EQ(ini.toBytes(), "[Opros]\r\nlstGroup=Котельная\r\nTime=5\r\n");
}

TEST(IniFile, DamagedInputLoadsWhatItCan) {
    // The literal begins with a NUL, so its length comes from sizeof; around one sound Opros
    // section it holds a bracketed control byte, lines of bare equals signs and stray high bytes.
    static const char kGarbage[] = "\x00\xff[\x01]\n=\n==\n[Opros]\nUsePass=1\n\xfe";
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"truncated mid-line", "[Opros]\nUsePass=1\nTi"},
        {"unterminated section", "[Opros\nUsePass=1\n[Opros]\nUsePass=1"},
        {"binary garbage", std::string(kGarbage, sizeof kGarbage - 1)},
        {"lone carriage returns", "[Misc]\rX=1\r\n[Opros]\nUsePass=1\n"},
    };
    // In every case the sound UsePass line is still found despite the damage around it.
    for (const auto& c : cases) {
        const IniFile ini = IniFile::fromBytes(c.bytes);
        EXPECT_EQ(ini.readBool("Opros", "UsePass", false), true) << c.name;
    }
    // Empty input has no sections.
    EXPECT_FALSE(IniFile::fromBytes("").hasSection("Opros"));
}

TEST(IniFile, DamageIsNamedAndDroppingItKeepsTheSoundLines) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> damage;
    };
    // damage names the first bad line, counting from 1, with its reason, and adds the total when
    // more than one line is bad, as in the "several" case where a, b and c make 3; comments
    // starting with ';' or '#' and blank lines are sound, and the NUL and UTF-16 cases give
    // explicit lengths because of their embedded NULs.
    const Case cases[] = {
        {"sound, with comments", "; c\n# c\n\n[Opros]\nUsePass=1\n", std::nullopt},
        {"truncated mid-line", "[Opros]\nUsePass=1\nTi", "строка 3: не понята"},
        {"unterminated section", "[Opros\n[Opros]\nUsePass=1\n", "строка 1: не понята"},
        {"NUL bytes", std::string("[Opros]\nUsePass=1\nX=\0\0\n", 22), "строка 3: двоичные данные"},
        {"control characters", "[Opros]\x01\nUsePass=1\n", "строка 1: двоичные данные"},
        {"huge line", "[Opros]\nUsePass=1\nX=" + std::string(5000, 'x') + "\n",
         "строка 3: длиннее 4096 байт"},
        {"several", "a\nb\n[Opros]\nUsePass=1\nc\n",
         "строка 1: не понята (всего повреждено 3 строки)"},
        {"UTF-16 with its mark",
         std::string("\xFF\xFE[\0O\0p\0r\0o\0s\0]\0\n\0U\0s\0e\0P\0a\0s"
                     "\0s\0=\0001\0\n\0",
                     36),
         std::nullopt},
    };
    for (const auto& c : cases) {
        // Parsing keeps the damaged lines, so damage() reports them until dropDamagedLines runs.
        IniFile ini = IniFile::fromBytes(c.bytes);
        EXPECT_EQ(ini.damage(), c.damage) << c.name;
        EXPECT_EQ(ini.readBool("Opros", "UsePass", false), true) << c.name;
        // After the drop, the document must be sound both in memory and when its own bytes are
        // parsed again, and the sound key must survive.
        ini.dropDamagedLines();
        EXPECT_FALSE(ini.damage()) << c.name;
        EXPECT_FALSE(IniFile::fromBytes(ini.toBytes()).damage()) << c.name;
        EXPECT_EQ(ini.readBool("Opros", "UsePass", false), true) << c.name;
    }
}

}  // namespace
}  // namespace tav
