// The OPC side without widgets: tree loading and files, VarInit, registration commands, its
// pane and its keys in Sett.Ini.
#include "publish/OpcShell.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "OpcShellFixture.h"

namespace tav {
namespace {

using test::kLists;
using test::readFile;
using test::row;
using test::writeFile;

// The fixture supplies every field and helper; the test class adds nothing.
class OpcShellTest : public test::OpcShellFixture {};

TEST_F(OpcShellTest, WorkMesLinesInBothPanes) {
    // Its own pane always gets the line, with [ERROR]- in front on error; the main pane gets a
    // copy only when toMain is set and the main window can take focus, with [FOPC]- after any
    // [ERROR]. The last case shows an unfocusable main window losing the copy even for an error.
    struct Case {
        bool toMain;
        bool error;
        bool canFocus;
        const char* own;
        const char* main;  // nullptr: nothing
    };
    const Case cases[] = {
        {false, false, true, "текст", nullptr},
        {false, true, true, "[ERROR]-текст", nullptr},
        {true, false, true, "текст", "[FOPC]-текст"},
        {true, true, true, "[ERROR]-текст", "[ERROR][FOPC]-текст"},
        {true, true, false, "[ERROR]-текст", nullptr},
    };
    for (const Case& c : cases) {
        // A fresh shell per case starts with an empty pane; mainPane belongs to the fixture and
        // has to be cleared by hand.
        auto w = makeShell();
        mainPane.clear();
        mainCanFocus = c.canFocus;
        w->WorkMes("текст", c.toMain, c.error);
        EXPECT_EQ(w->paneLines(), std::vector<std::string>{c.own});
        EXPECT_EQ(mainPane, c.main ? std::vector<std::string>{c.main} : std::vector<std::string>{});
    }
}

TEST_F(OpcShellTest, WorkMesPutsTheMainPaneFailureIntoItsOwnPane) {
    auto w = makeShell();
    mainPaneFails = true;
    // The main pane's exception does not escape WorkMes: its text lands in the shell's own pane
    // after the message.
    w->WorkMes("текст", true, false);
    EXPECT_EQ(w->paneLines(), (std::vector<std::string>{"текст", "главное окно занято"}));
}

TEST_F(OpcShellTest, RegistrationCommandsReportTheirOutcome) {
    struct Case {
        std::function<bool()> result;
        bool unregister;
        const char* line;
    };
    // Each command reports success, a false result as "операция не выполнена", or the text of a
    // thrown exception, with the command's name before the reason.
    const Case cases[] = {
        {[] { return true; }, false, "OPC-сервер успешно зарегистрирован."},
        {[] { return false; }, false, "[ERROR]-Регистрация OPC-сервера: операция не выполнена"},
        {[]() -> bool { throw std::runtime_error("нет доступа"); }, false,
         "[ERROR]-Регистрация OPC-сервера: нет доступа"},
        {[] { return true; }, true, "Регистрация OPC-сервера успешно удалена."},
        {[] { return false; }, true,
         "[ERROR]-Удаление регистрации OPC-сервера: операция не выполнена"},
        {[]() -> bool { throw std::runtime_error("нет доступа"); }, true,
         "[ERROR]-Удаление регистрации OPC-сервера: нет доступа"},
    };
    for (const Case& c : cases) {
        auto w = makeShell();
        mainPane.clear();
        registration = c.result;
        c.unregister ? w->OPCUnRegClick() : w->OPCRegClick();
        // Registration commands copy their line to the main pane whether or not it is an error.
        EXPECT_EQ(w->paneLines(), std::vector<std::string>{c.line});
        const std::string text = std::string(c.line);
        // The expected main-pane line is derived from the own one: "[ERROR]-" is 8 characters, so
        // substr(8) keeps what follows and "[ERROR][FOPC]-" goes in front, e.g.
        // "[ERROR]-Регистрация OPC-сервера: нет доступа" becomes "[ERROR][FOPC]-Регистрация
        // OPC-сервера: нет доступа"; success lines just gain "[FOPC]-".
        const bool error = text.starts_with("[ERROR]-");
        EXPECT_EQ(mainPane, std::vector<std::string>{
                                (error ? "[ERROR][FOPC]-" + text.substr(8) : "[FOPC]-" + text)});
    }
}

// With AV=1, creating the shell reads VarLastActive.dat into the tree, reports that in its own
// pane and then runs VarInit, whose summary goes only to the main pane.
TEST_F(OpcShellTest, CreationLoadsTheLastActiveTreeAndRunsVarInit) {
    writeLists();
    writeSettings("[ActiveVar]\nAV=1\n");
    const VariableTree saved = saveCheckedTree();
    auto w = makeShell();
    EXPECT_EQ(saveTreeToBytes(w->tree()), saveTreeToBytes(saved));
    EXPECT_EQ(w->paneLines(),
              std::vector<std::string>{"Автоматически загружено дерево переменных из файла " +
                                       lastActive()});
    const auto table = registry.snapshot();
    ASSERT_EQ(table->DevVars.size(), 2u);
    // Only instrument 12 is active because only its q1 is checked, though both instruments get
    // variable tables.
    EXPECT_EQ(table->ActiveDevs, (std::vector<TSmalliD>{{12, "ТАВ-913.M"}}));
    EXPECT_EQ(values.size(), 300u);
    EXPECT_EQ(mainPane, std::vector<std::string>{OpcShell::varInitDoneText(*table)});
}

TEST_F(OpcShellTest, CreationWithAFaultyTreeFileReportsAndStillRunsVarInit) {
    writeLists();
    writeSettings("[ActiveVar]\nAV=1\n");
    // Five bytes are too few to read any tree, so the load fails with the not-enough-data message.
    writeFile(lastActive(), "short");
    auto w = makeShell();
    const std::string error =
        "FormCreate: Unable to load tree structure, not enough data available.";
    ASSERT_EQ(w->paneLines().size(), 1u);
    // rfind with position 0 checks for a prefix, leaving room for more detail after the message.
    EXPECT_EQ(w->paneLines()[0].rfind("[ERROR]-" + error, 0), 0u) << w->paneLines()[0];
    ASSERT_EQ(mainPane.size(), 2u) << "the error, then the tables rebuilt";
    EXPECT_EQ(mainPane[0].rfind("[ERROR][FOPC]-" + error, 0), 0u) << mainPane[0];
    EXPECT_EQ(mainPane[1], OpcShell::varInitDoneText(*registry.snapshot()));
    EXPECT_EQ(registry.snapshot()->DevVars.size(), 2u);
    // The tree is empty, so nothing is checked and no instrument is active.
    EXPECT_TRUE(registry.snapshot()->ActiveDevs.empty());
}

// A tree file cut short is copied aside as VarLastActive.dat.damaged-… and the copy's name is
// written both to the run log and to the pane; the part that could be read is then saved over the
// last-active file when the shell is destroyed, while the copy stays as it was.
TEST_F(OpcShellTest, DamagedLastTreeIsKeptAsideAndLoggedBeforeThePartOfItIsSaved) {
    writeLists();
    writeSettings("[ActiveVar]\nAV=1\n");
    saveCheckedTree();
    std::string bytes = readFile(lastActive());
    // Dropping the last 20 bytes keeps the start of the file readable, unlike the five-byte file
    // of the test above.
    bytes.resize(bytes.size() - 20);
    writeFile(lastActive(), bytes);

    auto w = makeShell();
    ASSERT_EQ(runLog.size(), 1u) << "the run log has it, not only the panes; pane: "
                                 << (w->paneLines().empty() ? "" : w->paneLines()[0]);
    const std::string marker = "(файл сохранён как " + lastActive() + ".damaged-";
    EXPECT_NE(runLog[0].find(marker), std::string::npos) << runLog[0];
    EXPECT_NE(w->paneLines()[0].find(marker), std::string::npos);
    std::string keptAs;
    // The test does not fix the suffix after .damaged-, so the copy is found by its prefix in the
    // Setting folder.
    for (const auto& entry : std::filesystem::directory_iterator(dataDir + "Setting")) {
        if (entry.path().filename().string().rfind("VarLastActive.dat.damaged-", 0) == 0) {
            keptAs = entry.path().string();
        }
    }
    ASSERT_FALSE(keptAs.empty());
    EXPECT_EQ(readFile(keptAs), bytes) << "kept as it was";
    const std::string partial = saveTreeToBytes(w->tree());
    // Destroying the shell without calling FormDestroy is what writes the partial tree.
    w.reset();
    EXPECT_EQ(readFile(lastActive()), partial) << "what could be read is saved at the end";
    EXPECT_EQ(readFile(keptAs), bytes) << "and the damaged one stays";
}

// With AV=0 creation neither loads the saved tree nor runs VarInit, and writes nothing to the
// pane.
TEST_F(OpcShellTest, CreationWithoutActiveVarLeavesTreeAndTablesAlone) {
    writeLists();
    writeSettings("[ActiveVar]\nAV=0\n");
    saveCheckedTree();
    auto w = makeShell();
    EXPECT_TRUE(w->tree().empty());
    EXPECT_TRUE(registry.snapshot()->DevVars.empty());
    EXPECT_TRUE(w->paneLines().empty());
}

// No lists are written here; the failing row loader stops VarInit during creation, and its text is
// shown in a box prefixed with "MyOPC: ".
TEST_F(OpcShellTest, CreationVarInitFailureIsShownInABox) {
    writeSettings("[ActiveVar]\nAV=1\n");
    saveCheckedTree();
    rowsError = "база недоступна";
    auto w = makeShell();
    EXPECT_EQ(prompts.script.messages(), std::vector<std::string>{"MyOPC: база недоступна"});
}

// Even with nothing loaded, the destructor writes the last-active file, and that file reads back
// as an empty tree.
TEST_F(OpcShellTest, DestructorSavesWhenFormDestroyWasNotCalled) {
    { auto w = makeShell(); }
    VariableTree loaded;
    EXPECT_FALSE(loadTreeFile(lastActive(), loaded));
    EXPECT_TRUE(loaded.empty());
}

TEST_F(OpcShellTest, DestructionFailuresAreReported) {
    auto w = makeShell();
    // Without the Setting folder both the settings write and the tree save fail; each gets its own
    // line, SaveIni first, and only the SaveIni line is copied to the main pane.
    std::filesystem::remove_all(dataDir + "Setting");
    w->FormDestroy();
    const auto lines = w->paneLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("[ERROR]-SaveIni: ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("[ERROR]-FormDestroy: ")) << lines[1];
    ASSERT_EQ(mainPane.size(), 1u);
    EXPECT_TRUE(mainPane[0].starts_with("[ERROR][FOPC]-SaveIni: ")) << mainPane[0];
}

TEST_F(OpcShellTest, LoadingAllAndGroupVariables) {
    writeLists();
    // Instrument 7 is in G1 but on ttyS1, the port instrument 5 of G2 uses.
    rows.push_back(row(7, "ТАВ-913.M", 300, "ttyS1", "G1"));
    struct Case {
        bool groupMode;
        std::vector<std::string> ports;
    };
    // With group G1 the G1 instruments sit on both ports, so the group load has the same ports as
    // the full load and the tree matches buildVariableTree given G1; either way there is one top
    // node.
    const Case cases[] = {{false, {"ttyS0", "ttyS1"}}, {true, {"ttyS0", "ttyS1"}}};
    for (const Case& c : cases) {
        auto w = makeShell();
        c.groupMode ? w->NLoadGPVClick() : w->NLoadAllPVClick();
        VariableTree expected;
        buildVariableTree(expected, rows, IniFile::fromBytes(kLists),
                          c.groupMode ? std::optional<std::string>("G1") : std::nullopt);
        EXPECT_EQ(saveTreeToBytes(w->tree()), saveTreeToBytes(expected));
        EXPECT_EQ(w->tree().topLevel().size(), 1u);
    }
    // G2's only instrument is on ttyS1, so only that port is loaded, yet it lists both instruments
    // on it.
    group = "G2";
    auto w = makeShell();
    w->NLoadGPVClick();
    ASSERT_EQ(w->tree().topLevel().size(), 1u);
    const auto& ports = w->tree().topLevel()[0]->children;
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0]->data.Caption, "ttyS1");
    EXPECT_EQ(ports[0]->children.size(), 2u);  // instruments of every group on the port
}

TEST_F(OpcShellTest, LoadingFromAnEmptyOrUnreadableTable) {
    auto w = makeShell();
    w->NLoadAllPVClick();
    // The tree is copied by a round trip through bytes, so the checks at the end see whether a
    // failed load left it unchanged.
    const VariableTree before = [&] {
        VariableTree t;
        EXPECT_FALSE(loadTreeFromBytes(saveTreeToBytes(w->tree()), t));
        return t;
    }();

    // An empty table beeps once, shows a box and writes a timestamped line; the time comes from
    // the ManualClock, so the line is fixed.
    rows.clear();
    w->NLoadAllPVClick();
    EXPECT_EQ(prompts.script.beeps(), 1);
    EXPECT_EQ(prompts.script.messages(),
              std::vector<std::string>{"Таблица настроек приборов ПУСТА!"});
    EXPECT_EQ(w->paneLines(),
              std::vector<std::string>{"12.12.2026 10:00:00 - Таблица настроек ПУСТА."});

    // An unreadable table shows the loader's text in a box and keeps the previous tree, in group
    // mode too.
    rowsError = "база недоступна";
    w->NLoadGPVClick();
    EXPECT_EQ(prompts.script.messages().back(), "база недоступна");
    EXPECT_EQ(saveTreeToBytes(w->tree()), saveTreeToBytes(before));
}

TEST_F(OpcShellTest, SavingAndLoadingTreeFiles) {
    writeLists();
    auto w = makeShell();
    w->NLoadAllPVClick();
    // Checks one variable, the second child of the first system of the first instrument on the
    // first port, so the saved bytes differ from those of a fresh load.
    w->tree().topLevel()[0]->children[0]->children[0]->children[0]->children[1]->checkState =
        CheckState::Checked;
    const std::string saved = saveTreeToBytes(w->tree());
    const std::string file = dir.file("my.dat");

    // Answers go to the dialogs in order: save to file, cancel the save, load from file, cancel
    // the load; the cancelled commands write no pane line.
    prompts.script.inputs = {file, std::nullopt, file, std::nullopt};
    w->NVSaveClick();
    w->NVSaveClick();  // cancelled
    w->tree().clear();
    w->NVLoadClick();
    w->NVLoadClick();  // cancelled
    EXPECT_EQ(saveTreeToBytes(w->tree()), saved);
    EXPECT_EQ(w->paneLines(),
              (std::vector<std::string>{"Дерево переменных успешно сохранено в файл " + file,
                                        "Дерево переменных успешно загружено из файла " + file}));
    // All four dialogs, cancelled ones too, get the .dat filter and start in the Setting folder,
    // and none of these commands writes to the main pane.
    EXPECT_EQ(prompts.filters, std::vector<std::string>(4, "Бинарные файлы *.dat|*.dat dat"));
    EXPECT_EQ(prompts.saveTitles,
              std::vector<std::string>(2, "Сохранить дерево переменных в файл "));
    for (const auto& shown : prompts.script.shown) {
        EXPECT_EQ(shown.text, dataDir + "Setting/");
    }
    EXPECT_TRUE(mainPane.empty());
}

// A file cut short still fills the tree with what it holds and reports one error line.
TEST_F(OpcShellTest, LoadingAFaultyTreeFileKeepsWhatWasRead) {
    writeLists();
    auto w = makeShell();
    w->NLoadAllPVClick();
    std::string bytes = saveTreeToBytes(w->tree());
    bytes.resize(bytes.size() - 20);
    writeFile(dir.file("cut.dat"), bytes);
    prompts.script.inputs = {dir.file("cut.dat")};
    w->NVLoadClick();
    ASSERT_EQ(w->paneLines().size(), 1u);
    EXPECT_TRUE(w->paneLines()[0].starts_with("[ERROR]-")) << w->paneLines()[0];
    EXPECT_FALSE(w->tree().empty());
}

// With the lists on disk, VarInit rebuilds the tables for both instruments and reports only to the
// main pane.
TEST_F(OpcShellTest, VarInitCommandReports) {
    writeLists();
    auto w = makeShell();
    w->NVarInitClick();
    EXPECT_EQ(registry.snapshot()->DevVars.size(), 2u);
    EXPECT_TRUE(w->paneLines().empty());
    // q1 and V1 of the ТАВ-913.M have slots; the ТАВ-914.R's P1I3 too.
    EXPECT_EQ(mainPane,
              std::vector<std::string>{"Таблицы переменных перестроены: приборов 2, переменных 4"});
    mainPane.clear();

    // No rows means no selected variable: a beep, a warning box, an error line in the own pane
    // only, and values keep the size they were given before.
    rows.clear();
    w->NVarInitClick();
    EXPECT_EQ(prompts.script.beeps(), 1);
    EXPECT_EQ(w->paneLines(), std::vector<std::string>{
                                  "[ERROR]-VarInit: Внимание! Не выбрана ни одна переменная."});
    EXPECT_EQ(prompts.script.shown.back().text, "Внимание! Не выбрана ни одна переменная.");
    EXPECT_EQ(prompts.script.shown.back().icon, PromptIcon::Warning);
    EXPECT_TRUE(mainPane.empty());
    EXPECT_EQ(values.size(), 300u);

    // A failing row loader is reported in both panes.
    rowsError = "база недоступна";
    w->NVarInitClick();
    EXPECT_EQ(w->paneLines().back(), "[ERROR]-VarInit: база недоступна");
    EXPECT_EQ(mainPane, std::vector<std::string>{"[ERROR][FOPC]-VarInit: база недоступна"});
}

}  // namespace
}  // namespace tav
