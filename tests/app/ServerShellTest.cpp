/*
 * Drives the server shell's logic through start-up, settings, exit password, autostart and
 * shut-down, each against a data folder built fresh under a temporary directory. The fixture
 * writes the settings database with raw SQLite inserts and Sett.Ini as raw bytes. It builds shells
 * whose prompts, shown lines and serial ports are scripted and whose clock is fixed, so every
 * message, log line and stored value can be compared exactly. Tests that loop over cases give each
 * case its own `root`, so no case sees another's files. Each test calls FormCreate first, and what
 * it reads sets the state that later calls act on.
 */
#include "app/ServerShell.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "TempDir.h"
#include "app/Autostart.h"
#include "app/ExitPassword.h"
#include "app/SettingsDialog.h"
#include "platform/Files.h"
#include "platform/ManualClock.h"
#include "platform/ScriptedSerialPort.h"

namespace tav {
namespace {

using test::readFile;
using test::writeFile;

class ServerShellTest : public ::testing::Test {
protected:
    // makeShell passes root + "/share", so changing root moves the data folder as well.
    std::string dataDir() const { return root + "/share/TAV847/"; }

    // A settings database with instruments (group, name, number, ToUse).
    void makeDatabase(const std::vector<std::tuple<std::string, std::string, int, int>>& rows) {
        ASSERT_FALSE(createFolder(dataDir() + "Setting"));
        const std::string path = dataDir() + "Setting/TAV847Set.mdb";
        ASSERT_FALSE(writeEmptyDatabase(path));
        {
            InstrumentTable t;
            ASSERT_FALSE(t.connect(path));
            ASSERT_FALSE(t.createInstrumentTable());
        }
        // Raw SQLite sets ToUse and Branch directly; each row gets Branch = number × 100, e.g.
        // number 3 gives 300. Values are spliced in as text, so no name may hold a single quote.
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        for (const auto& [group, name, number, toUse] : rows) {
            const std::string sql =
                "INSERT INTO SettS (GrName, PrName, PrNum, PrTip, PNum, PSkor, Branch, ToUse) "
                "VALUES ('" +
                group + "', '" + name + "', " + std::to_string(number) +
                ", 'ТАВ-913.M', 'ttyS0', '9600', " + std::to_string(number * 100) + ", " +
                std::to_string(toUse) + ")";
            ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        }
        sqlite3_close(db);
    }
    void writeSettings(const std::string& text) {
        ASSERT_FALSE(createFolder(dataDir() + "Setting"));
        writeFile(dataDir() + "Setting/Sett.Ini", text);
    }
    // Lines the shell shows go to `shown`, and each serial port it opens answers through
    // `responder` on the manual clock; the program path and autostart folder are fixed test
    // values.
    std::unique_ptr<ServerShell> makeShell() {
        return std::make_unique<ServerShell>(ShellEnvironment{
            clock, prompts, [this](const std::string& line) { shown.push_back(line); },
            [this](const std::string&) {
                return std::make_unique<ScriptedSerialPort>(clock, responder);
            },
            root + "/share", "/opt/tav847/bin/TAV847", root + "/autostart",
            sett::DesktopOrigin{0, 0}});
    }
    std::string todaysLog() const { return readFile(dataDir() + "Log/12.12.2026_log.txt"); }

    test::TempDir dir;
    std::string root = dir.path();  // each case of a table may use a folder of its own
    ManualClock clock{LocalDateTime{2026, 12, 12, 8, 0, 0, 0}};
    ScriptedPrompts prompts;
    std::vector<std::string> shown;
    ScriptedSerialPort::Responder responder;  // the instruments' line (none answers by default)
};

TEST_F(ServerShellTest, StartsUpWithGroupsAndTheStoredSelection) {
    makeDatabase({{"Котельная", "К1", 1, 1}, {"Цех", "Ц1", 2, 0}, {"Цех", "Ц2", 3, 1}});
    // In group Цех the lines are Ц1 (PrNum 2) and Ц2 (PrNum 3), so the stored lstPrib=1 selects
    // PrNum 3, as checked below.
    writeSettings("[Opros]\nA_G_P=2\nD_O_A=0\nlstGroup=Цех\nlstPrib=1\nOprosAvto=0\nTime=60\n");
    auto shell = makeShell();
    EXPECT_TRUE(shell->FormCreate());
    EXPECT_EQ(shell->groups(), (std::vector<std::string>{"Котельная", "Цех"}));
    EXPECT_EQ(shell->groupText(), "Цех");
    EXPECT_EQ(shell->selectedLine(), 1);
    EXPECT_EQ(shell->SelPrNum(), 3);
    EXPECT_EQ(shell->RG1, 2);
    EXPECT_EQ(shell->RGS, 0);
    EXPECT_EQ(shell->period, 60);
    EXPECT_TRUE(prompts.messages().empty());
    EXPECT_NE(todaysLog().find("12.12.2026 08:00:00 - Запуск программы ТАВ-847"),
              std::string::npos);
}

TEST_F(ServerShellTest, StartUpFailuresStopWithTheirMessages) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::function<std::vector<std::string>()> messages;
        std::string logged;  // a run-log text, when the log was open
    };
    const Case cases[] = {
        {"no database", [] {},
         [] {
             return std::vector<std::string>{
                 "Отсутствует база данных настроек приборов TAV847Set.mdb!"};
         },
         "Отсутствует база данных настроек приборов TAV847Set.mdb!"},
        {"empty instrument table", [&] { makeDatabase({}); },
         [] { return std::vector<std::string>{"Таблица настроек ПУСТА!"}; },
         " Таблица настроек ПУСТА!"},
        {"run log cannot be created",
         [&] {
             ASSERT_FALSE(createFolder(dataDir()));
             // A file named Log blocks the log folder, so the system's "Not a directory" text is
             // shown both alone and in the log-file message; no log line can be checked.
             writeFile(dataDir() + "Log", "a file where the folder should be");
         },
         [&] {
             return std::vector<std::string>{"Ошибка при создании папки " + dataDir() + "Log/",
                                             "Not a directory",
                                             "Ошибка при создании Log-файла: Not a directory"};
         },
         ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets a root of its own (case1, case2, ...), so one case's database or blocking
        // file does not reach the next.
        root = dir.path() + "/case" + std::to_string(++n);
        prompts.shown.clear();
        c.prepare();
        auto shell = makeShell();
        EXPECT_FALSE(shell->FormCreate()) << c.name;
        EXPECT_EQ(prompts.messages(), c.messages()) << c.name;
        if (!c.logged.empty()) {
            EXPECT_NE(todaysLog().find(c.logged), std::string::npos) << c.name;
        }
    }
}

TEST_F(ServerShellTest, ShutDownSavesTheWindowAndStopsPolling) {
    makeDatabase({{"G", "A", 1, 1}, {"G", "B", 2, 1}});
    writeSettings("[Opros]\nOprosAvto=1\n[Modem]\nPT=T\n");
    {
        auto shell = makeShell();
        ASSERT_TRUE(shell->FormCreate());
        // OprosAvto=1 starts polling during FormCreate, which disables the start button.
        EXPECT_FALSE(shell->sBeginEnabled()) << "automatic polling started";
        EXPECT_EQ(shell->modem.dialCommand, "ATDT");
        // Selection changed before exit so the saved values differ from those read: A_G_P comes
        // back as 0 and lstPrib as 1.
        shell->RG1 = 0;
        shell->CLPrBoxClick(1);
        shell->ProgaExit();
        EXPECT_TRUE(shell->sBeginEnabled());
    }
    // Read after the shell is destroyed, from the file ProgaExit wrote.
    const IniFile ini = IniFile::fromBytes(readFile(dataDir() + "Setting/Sett.Ini"));
    EXPECT_EQ(ini.value("Opros", "A_G_P"), "0");
    EXPECT_EQ(ini.value("Opros", "lstGroup"), "G");
    EXPECT_EQ(ini.value("Opros", "lstPrib"), "1");
    EXPECT_EQ(ini.value("Opros", "OprosAvto"), "1");
    EXPECT_EQ(ini.value("Modem", "PT"), "T") << "other sections stay";
    const std::string log = todaysLog();
    EXPECT_NE(log.find(" Опрос приборов - ОСТАНОВЛЕН!"), std::string::npos);
    EXPECT_NE(log.find(" - Завершение программы ТАВ-847"), std::string::npos);
}

TEST_F(ServerShellTest, ShutDownWaitsForASettingsAcceptanceRunBeforeTheEndLine) {
    makeDatabase({{"G", "A", 1, 1}, {"G", "B", 2, 1}});
    std::atomic<bool> released{false};
    std::atomic<int> requests{0};
    // The line is busy with the first request until the test lets it go.
    responder = [&](const std::string&) {
        ++requests;
        for (int i = 0; i < 5000 && !released; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return ScriptedSerialPort::Answer{};
    };
    auto shell = makeShell();
    ASSERT_TRUE(shell->FormCreate());
    shell->RG1 = 0;
    shell->NSetPrClick();
    // Only once the first request is on the line is the run known to be active.
    while (requests == 0) {
        std::this_thread::yield();
    }
    ASSERT_EQ(shell->plan().settingsRunsActive(), 1u);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        released = true;
    });
    shell->ProgaExit();
    EXPECT_EQ(shell->plan().settingsRunsActive(), 0u) << "the shut-down waited for the run";
    release.join();
    // Instrument B was never requested after the release.
    EXPECT_EQ(requests, 1) << "the run stopped at the next instrument";
    const std::string log = todaysLog();
    const std::string end = " - Завершение программы ТАВ-847";
    ASSERT_NE(log.find(end), std::string::npos);
    // The first newline after the end line is the file's last character, so nothing, not even the
    // end of the settings run, was logged after it.
    EXPECT_EQ(log.find('\n', log.find(end)), log.size() - 1) << "the end line is the last";
}

TEST_F(ServerShellTest, ReloadWithoutStoredGroupKeepsTheShownGroup) {
    makeDatabase({{"Котельная", "К1", 1, 1}, {"Цех", "Ц1", 2, 1}});
    // What the settings dialog leaves behind before the first shut-down: [Opros] without
    // lstGroup.
    writeSettings("[Opros]\nUseTime=1\nOnlyActiveVar=0\nUsePass=0\nTime=300\n");
    auto shell = makeShell();
    ASSERT_TRUE(shell->FormCreate());
    // Group and line are picked by hand after start-up; the file has no lstGroup, so LoadIni must
    // leave them as they are.
    shell->ChangGr("Цех");
    shell->CLPrBoxClick(0);
    shell->LoadIni();
    EXPECT_EQ(shell->groupText(), "Цех");
    EXPECT_EQ(shell->SelPrNum(), 2);
    shell->RG1 = 1;
    // With RG1 = 1 the start polls the shown group; the disabled button shows that polling
    // started.
    shell->SBeginClick();
    EXPECT_FALSE(shell->sBeginEnabled()) << "the shown group is polled";
    shell->ProgaExit();
    EXPECT_EQ(IniFile::fromBytes(readFile(shell->settingsPath())).value("Opros", "lstGroup"),
              "Цех");
}

TEST_F(ServerShellTest, SettingsFileInUtf16OrDamagedIsReadAsFarAsItGoesAndSaidSo) {
    // A UTF-16 little-endian file: the FF FE byte-order mark, then each code unit with its low
    // byte first.
    std::string utf16 = "\xFF\xFE";
    for (char16_t unit : std::u16string(u"[Opros]\r\nA_G_P=2\r\nlstGroup=Цех\r\n")) {
        utf16.push_back(static_cast<char>(unit & 0xFF));
        utf16.push_back(static_cast<char>(unit >> 8));
    }
    // NUL and control bytes mid-file; sizeof - 1 keeps the embedded NULs and drops only the
    // terminator, which a const char* constructor would cut at the first NUL.
    static const char kBinary[] = "[Opros]\nA_G_P=2\n\x7F\x01ELF\0\0\nlstGroup=Цех\n";
    struct Case {
        const char* name;
        std::string bytes;
        bool damaged;
    };
    const Case cases[] = {
        {"UTF-16 with its mark", utf16, false},
        {"binary bytes inside", std::string(kBinary, sizeof kBinary - 1), true},
        {"cut mid-line", "[Opros]\nA_G_P=2\nlstGroup=Цех\nOpr", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        root = dir.path() + "/case" + std::to_string(++n);
        shown.clear();
        makeDatabase({{"Котельная", "К1", 1, 1}, {"Цех", "Ц1", 2, 1}});
        writeSettings(c.bytes);
        auto shell = makeShell();
        ASSERT_TRUE(shell->FormCreate()) << c.name;
        EXPECT_EQ(shell->RG1, 2) << c.name;
        EXPECT_EQ(shell->groupText(), "Цех") << c.name;
        // A damaged file is reported once in the shown lines and in the log, beginning with this
        // text; UTF-16 is a readable encoding and is not reported.
        const std::string said = "Файл " + shell->settingsPath() + " повреждён";
        int lines = 0;
        for (const auto& line : shown) {
            lines += line.rfind(said, 0) == 0;
        }
        EXPECT_EQ(lines, c.damaged ? 1 : 0) << c.name;
        EXPECT_EQ(todaysLog().find(said) != std::string::npos, c.damaged) << c.name;
        // On exit the file is written whole: read back it has no damage and keeps lstGroup, and a
        // damaged original is kept once beside it as a Sett.Ini.damaged- copy.
        shell->ProgaExit();
        const IniFile saved = IniFile::fromBytes(readFile(shell->settingsPath()));
        EXPECT_FALSE(saved.damage()) << c.name;
        EXPECT_EQ(saved.value("Opros", "lstGroup"), "Цех") << c.name;
        int kept = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dataDir() + "Setting")) {
            kept += entry.path().filename().string().rfind("Sett.Ini.damaged-", 0) == 0;
        }
        EXPECT_EQ(kept, c.damaged ? 1 : 0) << c.name;
    }
}

TEST_F(ServerShellTest, EndOfASettingsAcceptanceRunIsSaidOnce) {
    makeDatabase({{"G", "A", 1, 1}});
    auto shell = makeShell();
    ASSERT_TRUE(shell->FormCreate());
    shell->RG1 = 0;
    shell->NSetPrClick();
    // The run is served through the synchronizer for up to 20 seconds until no settings run is
    // active.
    ASSERT_TRUE(shell->synchronizer().serveUntil(
        [&] { return shell->plan().settingsRunsActive() == 0; }, std::chrono::seconds(20)));
    shown.clear();
    // Two ticks: the first reports the end of the run, the second must not report it again.
    shell->tick();
    shell->tick();
    EXPECT_EQ(shown, std::vector<std::string>{ServerShell::kSettingsRunDone});
    EXPECT_NE(todaysLog().find(ServerShell::kSettingsRunDone), std::string::npos);
}

TEST_F(ServerShellTest, ExitPassword) {
    makeDatabase({{"G", "A", 1, 0}});
    writeSettings("[Opros]\nUsePass=1\n");
    auto shell = makeShell();
    ASSERT_TRUE(shell->FormCreate());
    ASSERT_TRUE(shell->UsePass);
    struct Case {
        std::optional<std::string> entry;
        PromptAnswer confirm;
        bool closes;
        std::vector<std::string> messages;
    };
    const std::string confirm = "Вы действительно хотите закрыть программу?";
    // A cancelled entry closes nothing and says nothing; a wrong one says so; the right one with
    // spaces and No to the question keeps the program open; the right one in capitals with OK
    // closes it, so entries are trimmed and compared without letter case.
    const Case cases[] = {
        {std::nullopt, PromptAnswer::Ok, false, {}},
        {"kit4295", PromptAnswer::Ok, false, {"Неверный пароль!"}},
        {"  kit4296 ", PromptAnswer::No, false, {confirm}},
        {"KIT4296", PromptAnswer::Ok, true, {confirm}},
    };
    for (const auto& c : cases) {
        prompts.shown.clear();
        prompts.inputs = {c.entry};
        prompts.answers = {c.confirm};
        EXPECT_EQ(shell->FormCloseQuery(), c.closes) << c.entry.value_or("(cancel)");
        EXPECT_EQ(prompts.messages(), c.messages) << c.entry.value_or("(cancel)");
    }

    // A stored password replaces the default and is kept only as a salted hash.
    IniFileStore store(shell->settingsPath());
    // Stored through IniFileStore::update; the plain text must not appear anywhere in the file.
    ASSERT_FALSE(store.update([](IniFile& ini) { exit_password::store(ini, "Секрет 7"); }));
    EXPECT_EQ(readFile(shell->settingsPath()).find("Секрет"), std::string::npos);
    // After storing, the default no longer opens; the new one does, trimmed and in other letter
    // case (" секрет 7" against "Секрет 7").
    prompts.inputs = {"KIT4296"};
    EXPECT_FALSE(shell->FormCloseQuery());
    prompts.inputs = {" секрет 7"};
    prompts.answers = {PromptAnswer::Ok};
    EXPECT_TRUE(shell->FormCloseQuery());
}

TEST_F(ServerShellTest, PasswordIsChangedOnlyWithTheCurrentOneAndTwoEqualEntries) {
    makeDatabase({{"G", "A", 1, 0}});
    writeSettings("[Opros]\nUsePass=1\n");
    auto shell = makeShell();
    ASSERT_TRUE(shell->FormCreate());
    TFSetLogic dialog(*shell);
    EXPECT_TRUE(dialog.defaultPasswordInUse());
    struct Case {
        std::vector<std::optional<std::string>> entries;
        bool changed;
        std::string message;  // "" for none
    };
    // Entries are taken in order: current password, new one, repeat. A cancel changes nothing
    // without a message; a blank new entry or a differing repeat is refused with one; a repeat
    // equal after trimming is accepted.
    const Case cases[] = {
        {{std::nullopt}, false, ""},
        {{"kit4295"}, false, "Неверный пароль!"},
        {{"kit4296", "  "}, false, "Пароль не может быть пустым."},
        {{"kit4296", "Новый 1", "новый 2"}, false, "Пароли не совпадают. Пароль не изменён."},
        {{"kit4296", "Новый 1", std::nullopt}, false, ""},
        {{"kit4296", "Новый 1", " Новый 1 "}, true, "Пароль изменён."},
    };
    for (const auto& c : cases) {
        prompts.shown.clear();
        prompts.inputs.assign(c.entries.begin(), c.entries.end());
        EXPECT_EQ(dialog.changePassword(), c.changed) << c.message;
        EXPECT_EQ(prompts.messages(), c.message.empty() ? std::vector<std::string>{}
                                                        : std::vector<std::string>{c.message});
    }
    EXPECT_FALSE(dialog.defaultPasswordInUse());
    EXPECT_EQ(readFile(shell->settingsPath()).find("Новый"), std::string::npos)
        << "kept only as its hash";
    prompts.inputs = {"KIT4296"};
    EXPECT_FALSE(shell->FormCloseQuery()) << "the default is gone";
    prompts.inputs = {"новый 1"};
    prompts.answers = {PromptAnswer::Ok};
    EXPECT_TRUE(shell->FormCloseQuery());
}

TEST_F(ServerShellTest, PasswordCheckBoxNeedsThePasswordToBeUnmarked) {
    makeDatabase({{"G", "A", 1, 0}});
    auto shell = makeShell();
    ASSERT_TRUE(shell->FormCreate());
    TFSetLogic dialog(*shell);
    dialog.LoadN();
    EXPECT_EQ(dialog.fields.dataDirPath, dataDir()) << "a blank field shows the data folder";
    // Marking the box needs no password; each unmarking below is asked for one.
    EXPECT_TRUE(dialog.CBPassClick(true));
    EXPECT_TRUE(shell->UsePass);
    struct Case {
        std::optional<std::string> entry;
        bool marked;
        std::vector<std::string> messages;
    };
    // A wrong entry or a cancel keeps the box marked; the default password unmarks it and clears
    // UsePass.
    const Case cases[] = {
        {"wrong", true, {"Неверный пароль!"}},
        {std::nullopt, true, {}},
        {"kit4296", false, {}},
    };
    for (const auto& c : cases) {
        prompts.shown.clear();
        prompts.inputs = {c.entry};
        EXPECT_EQ(dialog.CBPassClick(false), c.marked);
        EXPECT_EQ(shell->UsePass, c.marked);
        EXPECT_EQ(prompts.messages(), c.messages);
    }
}

TEST_F(ServerShellTest, SettingsDialogRoundTripAndABadPeriod) {
    makeDatabase({{"G", "A", 1, 0}});
    auto shell = makeShell();
    ASSERT_TRUE(shell->FormCreate());
    TFSetLogic dialog(*shell);
    dialog.LoadN();
    dialog.fields.useTime = true;
    dialog.fields.onlyActiveVar = true;
    // FormClose stores the fields: period takes effect at once, the two flags are checked after
    // LoadIni reads them back.
    dialog.fields.periodText = "45";
    dialog.FormClose();
    EXPECT_EQ(shell->period, 45);
    shell->LoadIni();
    EXPECT_TRUE(shell->UseTime);
    EXPECT_TRUE(shell->OnlyActiveVar);

    // Text that is no integer: period falls back to 300 and the conversion message is shown.
    dialog.fields.periodText = "сорок";
    dialog.FormClose();
    EXPECT_EQ(shell->period, 300);
    EXPECT_EQ(prompts.messages().back(), "'сорок' is not a valid integer value");
}

TEST_F(ServerShellTest, MqttPageIsWrittenOnceItHoldsSomethingAndProblemsAreSaid) {
    makeDatabase({{"G", "A", 1, 0}});
    auto shell = makeShell();
    ASSERT_TRUE(shell->FormCreate());
    const auto file = [&] { return IniFile::fromBytes(readFile(shell->settingsPath())); };
    TFSetLogic dialog(*shell);
    dialog.LoadN();
    EXPECT_EQ(dialog.mqtt, mqtt::MqttSettings{});
    // With default values no [MQTT] section is written.
    dialog.FormClose();
    EXPECT_FALSE(file().hasSection("MQTT")) << "defaults leave the file as it was";

    dialog.mqtt.enabled = true;
    dialog.mqtt.host = "10.0.0.5";
    // With these values a message naming [MQTT] Prefix is shown, yet Host and AllowWrites are
    // still written.
    dialog.mqtt.prefix = "plant/#";
    dialog.mqtt.allowWrites = true;
    prompts.shown.clear();
    dialog.FormClose();
    ASSERT_FALSE(prompts.messages().empty());
    EXPECT_NE(prompts.messages().back().find("[MQTT] Prefix"), std::string::npos);
    EXPECT_EQ(file().value("MQTT", "Host"), "10.0.0.5");
    EXPECT_EQ(file().value("MQTT", "AllowWrites"), "1");

    // A fresh dialog reads back exactly what was written.
    TFSetLogic again(*shell);
    again.LoadN();
    EXPECT_EQ(again.mqtt, dialog.mqtt);
    // Back to defaults: no message, and the section stays with Enabled 0 and the default host.
    again.mqtt = mqtt::MqttSettings{};
    prompts.shown.clear();
    again.FormClose();
    EXPECT_TRUE(prompts.messages().empty());
    EXPECT_EQ(file().value("MQTT", "Enabled"), "0") << "a section once written stays written";
    EXPECT_EQ(file().value("MQTT", "Host"), "localhost");
}

TEST_F(ServerShellTest, AutostartEntryFollowsTheMenuItem) {
    makeDatabase({{"G", "A", 1, 0}});
    auto shell = makeShell();
    ASSERT_TRUE(shell->FormCreate());
    const std::string entry = autostart::entryPath(root + "/autostart");
    // Each click toggles the item: on writes an entry that runs the program path and stores
    // LoadKAvto=1; off removes the entry and stores 0.
    shell->MAvtoLoadClick();
    EXPECT_TRUE(shell->MAvtoLoad);
    EXPECT_NE(readFile(entry).find("Exec=/opt/tav847/bin/TAV847\n"), std::string::npos);
    EXPECT_EQ(IniFile::fromBytes(readFile(shell->settingsPath())).value("Opros", "LoadKAvto"), "1");
    shell->MAvtoLoadClick();
    EXPECT_FALSE(fileExists(entry));
    EXPECT_EQ(IniFile::fromBytes(readFile(shell->settingsPath())).value("Opros", "LoadKAvto"), "0");
    // A path with a space is quoted right after Exec=.
    EXPECT_EQ(autostart::entryText("/opt/my app/TAV847").find("Exec=\"/opt/my app/TAV847\""),
              autostart::entryText("/opt/my app/TAV847").find("Exec="));
}

TEST_F(ServerShellTest, MovedDataFolderTakesTheNextRunLogLine) {
    makeDatabase({{"G", "A", 1, 0}});
    const std::string moved = root + "/elsewhere";
    writeSettings("[Path]\nDbNPut=" + moved + "\n");
    auto shell = makeShell();
    ASSERT_TRUE(shell->FormCreate());
    // DbNPut in [Path] moves the data folder, and DataDir adds the trailing slash.
    EXPECT_EQ(shell->DataDir(), moved + "/");
    shell->InLogFile(" после переноса");
    // The log for the clock's date is made in the moved folder; each line begins with the time.
    EXPECT_EQ(readFile(moved + "/Log/12.12.2026_log.txt"), "08:00:00 после переноса\n");
}

}  // namespace
}  // namespace tav
