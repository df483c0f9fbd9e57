/*
 * Tests the sett functions that map settings-file keys to and from the settings of the main
 * window, the settings dialog, the OPC window, the OPC server limits and the configuration tool's
 * modem fields. Reads take an IniFile and return structs in which a missing key is an empty
 * optional, so the window keeps its current value, while a key that is present but unreadable
 * gives a fixed default. Writes change only their own keys through IniFile, so other sections and
 * keys survive, and one test checks that modem fields written by the tool read back the same on
 * the server side.
 */
#include "common/SettIni.h"

#include <gtest/gtest.h>

namespace tav::sett {
namespace {

// Parses the text and reads the main window settings; the desktop origin feeds the default window
// position.
MainWindowSettings mainFrom(const char* text, DesktopOrigin desktop = {0, 0}) {
    return readMainWindowSettings(IniFile::fromBytes(text), desktop);
}

TEST(SettIni, MainWindowReadsEveryOprosKey) {
    // lstGroup is trimmed when read.
    const auto s = mainFrom(
        "[Opros]\nUsePass=1\nLoadKAvto=1\nOprosAvto=0\nOnlyActiveVar=1\nUseTime=1\n"
        "A_G_P=2\nD_O_A=1\nTime=120\nlstGroup=  Котельная  \nlstPrib=3\n");
    // armPassword is a plain bool; the other values here are optionals.
    EXPECT_TRUE(s.armPassword);
    EXPECT_EQ(s.loadAtLogon, true);
    EXPECT_EQ(s.pollAtStart, false);
    EXPECT_EQ(s.onlyActiveVar, true);
    EXPECT_EQ(s.useTime, true);
    EXPECT_EQ(s.pollChoice, 2);
    EXPECT_EQ(s.serverChoice, 1);
    EXPECT_EQ(s.period, 120);
    EXPECT_EQ(s.group, "Котельная");
    EXPECT_EQ(s.selectedLine, 3);
}

TEST(SettIni, MissingKeysLeaveValuesUnchangedAndUnreadableOnesTakeTheirDefaults) {
    const auto missing = mainFrom("[Opros]\n");
    EXPECT_FALSE(missing.armPassword);
    EXPECT_FALSE(missing.loadAtLogon.has_value());
    EXPECT_FALSE(missing.pollChoice.has_value());
    EXPECT_FALSE(missing.period.has_value());
    EXPECT_FALSE(missing.selectedLine.has_value());
    EXPECT_FALSE(missing.group.has_value()) << "a missing lstGroup keeps the shown group";
    EXPECT_FALSE(missing.useTime.has_value());
    EXPECT_FALSE(missing.onlyActiveVar.has_value());
    EXPECT_FALSE(missing.serverChoice.has_value());
    EXPECT_FALSE(missing.pollAtStart.has_value());

    const auto unreadable =
        mainFrom("[Opros]\nA_G_P=x\nD_O_A=\nTime=five\nlstPrib=?\nOprosAvto=yes\n");
    EXPECT_EQ(unreadable.pollChoice, 0);
    EXPECT_EQ(unreadable.serverChoice, 0);
    EXPECT_EQ(unreadable.period, 5);
    EXPECT_EQ(unreadable.selectedLine, -1);
    EXPECT_EQ(unreadable.pollAtStart, false);
}

TEST(SettIni, UsePassZeroNeverArmsThePassword) {
    // The password is armed for any non-zero UsePass, as with readBool.
    EXPECT_FALSE(mainFrom("[Opros]\nUsePass=0\n").armPassword);
    EXPECT_FALSE(readDialogSettings(IniFile::fromBytes("[Opros]\nUsePass=0\n")).usePassword);
    EXPECT_TRUE(mainFrom("[Opros]\nUsePass=5\n").armPassword);
}

TEST(SettIni, DataFolderOverride) {
    struct Case {
        const char* text;
        std::optional<std::string> dataDir;
    };
    // DbNPut is trimmed and ends in one slash; a blank value or a key outside [Path] gives no
    // override.
    const Case cases[] = {
        {"[Path]\nDbNPut=/srv/tav847\n", "/srv/tav847/"},
        {"[Path]\nDbNPut= /srv/tav847/ \n", "/srv/tav847/"},
        {"[Path]\nDbNPut=   \n", std::nullopt},
        {"[Path]\nFudlPut=x.udl\n", std::nullopt},
        {"[Opros]\nDbNPut=/elsewhere\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mainFrom(c.text).dataDir, c.dataDir) << c.text;
    }
    // FudlPut in [Path] becomes the data link path.
    EXPECT_EQ(mainFrom("[Path]\nFudlPut=/x/y.udl\n").dataLinkPath, "/x/y.udl");
}

TEST(SettIni, MainWindowPositionDefaults) {
    const DesktopOrigin desktop{10, 20};
    // With no Position keys the window sits at the desktop's left edge and 5 below its top; each
    // key overrides only its own coordinate.
    EXPECT_EQ(mainFrom("[Opros]\n", desktop).position, (WindowPosition{10, 25}));
    EXPECT_EQ(mainFrom("[Position]\nTop_Main=300\n", desktop).position, (WindowPosition{10, 300}));
    EXPECT_EQ(mainFrom("[Position]\nLeft_Main=7\nTop_Main=8\n", desktop).position,
              (WindowPosition{7, 8}));
}

TEST(SettIni, ServerModemValues) {
    struct Case {
        const char* text;
        ModemSettings expected;
    };
    // Server defaults: both init strings ATZ, second init off, dial command ATDP, 60 for CD and 3
    // for KolP.
    const ModemSettings d = ModemSettings::serverDefaults();
    const Case cases[] = {
        {"[Opros]\n", d},
        {"[Modem]\nInit1=AT&F\n", {"AT&F", "ATZ", false, "ATDP", 60, 3}},
        {"[Modem]\nPT=T\n", {"ATZ", "ATZ", false, "ATDT", 60, 3}},
        {"[Modem]\nPT=\n", {"ATZ", "ATZ", false, "ATD", 60, 3}},
        {"[Modem]\nUseI2=1\nCD=90\nKolP=5\nInit2=ATE0\n", {"ATZ", "ATE0", true, "ATDP", 90, 5}},
        {"[Modem]\nCD=soon\nKolP=many\n", d},
    };
    // PT=T selects ATDT and an empty PT gives plain ATD, while a missing PT keeps ATDP; unreadable
    // CD or KolP keep their defaults.
    for (const auto& c : cases) {
        EXPECT_EQ(mainFrom(c.text).modem, c.expected) << c.text;
    }
    EXPECT_EQ(d, (ModemSettings{"ATZ", "ATZ", false, "ATDP", 60, 3}));
    // Without any settings file the server keeps empty modem values.
    EXPECT_EQ(ModemSettings{}.init1, "");
}

TEST(SettIni, SaveWritesTheMainWindowKeys) {
    IniFile ini = IniFile::fromBytes("[Opros]\nUsePass=1\n[Modem]\nPT=T\n");
    MainWindowState state;
    state.loadAtLogon = true;
    state.pollChoice = 0;
    state.serverChoice = 2;
    state.groupText = "  Котельная ";
    state.selectedLine = 4;
    state.position = {15, 40};
    writeMainWindowSettings(ini, state);
    // The new Opros keys follow the existing UsePass line in a fixed order, lstGroup is trimmed,
    // Modem is left alone and Position is added at the end; fields not set here write their
    // default values, giving OprosAvto=0, and UseTime, OnlyActiveVar and Time are not among the
    // keys written.
    EXPECT_EQ(ini.toBytes(),
              "[Opros]\nUsePass=1\nLoadKAvto=1\nOprosAvto=0\nA_G_P=0\nD_O_A=2\n"
              "lstGroup=Котельная\nlstPrib=4\n[Modem]\nPT=T\n[Position]\nLeft_Main=15\n"
              "Top_Main=40\n");
}

TEST(SettIni, DialogReadsItsKeysWithDefaults) {
    const auto d = readDialogSettings(IniFile::fromBytes(
        "[Path]\nDbNPut=/srv/a\nFudlPut=/srv/b.udl\n[Opros]\nUseTime=1\nOnlyActiveVar=1\n"
        "Time=abc\n"));
    // The paths come back as written, with no slash added.
    EXPECT_EQ(d.dataDirPath, "/srv/a");
    EXPECT_EQ(d.dataLinkPath, "/srv/b.udl");
    EXPECT_TRUE(d.useTime);
    EXPECT_TRUE(d.onlyActiveVar);
    EXPECT_FALSE(d.usePassword);
    // A missing or unreadable Time shows as "300" in the dialog, unlike the main window's 5.
    EXPECT_EQ(d.periodText, "300");
    EXPECT_EQ(readDialogSettings(IniFile()).periodText, "300");
}

TEST(SettIni, DialogSaveWithBadPeriodKeepsEarlierKeysAndSkipsTime) {
    IniFile ini = IniFile::fromBytes("[Opros]\nTime=60\n");
    DialogSettings fields;
    fields.dataDirPath = " /srv/tav ";
    fields.usePassword = true;
    fields.periodText = " 12x ";
    const auto result = writeDialogSettings(ini, fields);
    // A period that is not an integer leaves Time as it was and returns 300 with an error, while
    // the keys written before Time are already in the document.
    EXPECT_EQ(result.period, 300);
    ASSERT_TRUE(result.error.has_value());
    // The error quotes the trimmed text.
    EXPECT_EQ(*result.error, "'12x' is not a valid integer value");
    EXPECT_EQ(ini.value("Opros", "Time"), "60");
    EXPECT_EQ(ini.value("Path", "DbNPut"), "/srv/tav");
    EXPECT_EQ(ini.value("Opros", "UsePass"), "1");

    fields.periodText = " 45 ";
    const auto ok = writeDialogSettings(ini, fields);
    // A valid period is trimmed, written and returned.
    EXPECT_EQ(ok.period, 45);
    EXPECT_FALSE(ok.error.has_value());
    EXPECT_EQ(ini.value("Opros", "Time"), "45");
}

TEST(SettIni, OpcWindowKeys) {
    const auto missing = readOpcWindowSettings(IniFile::fromBytes("[Opros]\n"), {0, 0}, 400);
    EXPECT_FALSE(missing.loadLastActive.has_value());
    // The default top is the desktop top plus the given offset plus 5, here 0 + 400 + 5, and the
    // left is the desktop left.
    EXPECT_EQ(missing.position, (WindowPosition{0, 405}));

    IniFile ini;
    // What the two writers put into a fresh IniFile, the reader takes back.
    writeLoadLastActive(ini, true);
    writeOpcWindowPosition(ini, {30, 60});
    const auto s = readOpcWindowSettings(ini, {0, 0}, 400);
    EXPECT_EQ(s.loadLastActive, true);
    EXPECT_EQ(s.position, (WindowPosition{30, 60}));
}

TEST(SettIni, OpcServerLimitsAreTakenWhenWholeNumbers) {
    struct Case {
        const char* text;
        OpcServerLimits limits;
    };
    // A limit counts only when it is a whole number of zero or more in the [OPC] section; blanks
    // are trimmed, and each limit is taken or dropped on its own.
    const Case cases[] = {
        {"", {}},
        {"[OPC]\n", {}},
        {"[OPC]\nMaxItemsPerCall=5000\nMaxItemsPerGroup=20000\n", {5000, 20000}},
        {"[OPC]\nMaxItemsPerCall=0\n", {0, std::nullopt}},
        {"[OPC]\nMaxItemsPerGroup= 7 \n", {std::nullopt, 7}},
        {"[OPC]\nMaxItemsPerCall=-1\nMaxItemsPerGroup=lots\n", {}},
        {"[Opros]\nMaxItemsPerCall=5\n", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readOpcServerLimits(IniFile::fromBytes(c.text)), c.limits) << c.text;
    }
}

TEST(SettIni, ConfigurationToolModemFields) {
    // The tool's default CD is 90, against 60 on the server; the two flags are the tone choice
    // from PT=T and UseI2.
    EXPECT_EQ(readModemFields(IniFile()), (ModemFields{"ATZ", "ATZ", false, false, 90, 3}));
    const auto f =
        readModemFields(IniFile::fromBytes("[Modem]\nInit1=AT&F\nPT=T\nUseI2=1\nCD=45\nKolP=2\n"));
    EXPECT_EQ(f, (ModemFields{"AT&F", "ATZ", true, true, 45, 2}));

    IniFile ini = IniFile::fromBytes("[Opros]\nUsePass=1\n[Modem]\nInit1=old\nExtra=keep\n");
    // Init1 is trimmed and replaced in place, the unknown Extra key stays, the other keys are
    // appended in a fixed order, and PT is written as P when tone is off.
    writeModemFields(ini, {" ATZ0 ", "ATE0", false, true, 30, 4});
    EXPECT_EQ(ini.toBytes(),
              "[Opros]\nUsePass=1\n[Modem]\nInit1=ATZ0\nExtra=keep\nInit2=ATE0\nPT=P\n"
              "UseI2=1\nCD=30\nKolP=4\n");
    // What the tool writes, the server reads.
    EXPECT_EQ(readMainWindowSettings(ini, {}).modem,
              (ModemSettings{"ATZ0", "ATE0", true, "ATDP", 30, 4}));
}

}  // namespace
}  // namespace tav::sett
