// The OPC side's fixture: a data folder, instrument rows, scripted prompts and the context's
// recorders, shared by the tests of the shell and of its window.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TempDir.h"
#include "common/DataDir.h"
#include "platform/Files.h"
#include "platform/ManualClock.h"
#include "publish/OpcShell.h"
#include "publish/TreeBuilder.h"
#include "publish/TreeFile.h"

namespace tav::test {

// Scripted answers, and the filter and default extension of the file dialogs.
class DialogPrompts final : public Prompts {
public:
    // beep, message, input and chooseFolder go straight to the script; only the two file dialogs
    // also record what they were given, so tests can check the filters and titles afterwards.
    void beep() override { script.beep(); }
    PromptAnswer message(const std::string& text, PromptIcon icon, PromptButtons buttons,
                         const std::string& title) override {
        return script.message(text, icon, buttons, title);
    }
    std::optional<std::string> input(const std::string& title, const std::string& prompt,
                                     bool secret) override {
        return script.input(title, prompt, secret);
    }
    std::optional<std::string> openFile(const std::string& folder, const std::string& filter,
                                        const std::string& extension) override {
        // Each open or save appends the filter and the extension joined by one space, e.g. filter
        // "Бинарные файлы *.dat|*.dat" with extension "dat" is recorded as "Бинарные файлы
        // *.dat|*.dat dat".
        filters.push_back(filter + " " + extension);
        return script.openFile(folder, filter, extension);
    }
    std::optional<std::string> saveFile(const std::string& folder, const std::string& filter,
                                        const std::string& extension,
                                        const std::string& title) override {
        filters.push_back(filter + " " + extension);
        // Titles get a list of their own because only the save dialog takes one.
        saveTitles.push_back(title);
        return script.saveFile(folder, filter, extension, title);
    }
    std::optional<std::string> chooseFolder(const std::string& start) override {
        return script.chooseFolder(start);
    }
    // Tests fill its inputs and answers before a command and read back its messages, beeps and
    // shown boxes after it.
    ScriptedPrompts script;
    std::vector<std::string> filters;
    std::vector<std::string> saveTitles;
};

// Sets only the fields the tests rely on; group defaults to G1, the group the fixture reports, so
// most rows belong to it.
inline InstrumentRow row(int number, std::string model, int branch, std::string port,
                         std::string group = "G1") {
    InstrumentRow r;
    r.prNum = number;
    r.prTip = std::move(model);
    r.branch = branch;
    r.pNum = std::move(port);
    r.grName = std::move(group);
    return r;
}

// Variable lists per instrument number in the layout of Setting/OPCVar.Ini: instrument 12 has two
// systems, instrument 5 one. writeLists puts this text on disk, while saveCheckedTree and the
// expected trees parse the same text from memory, so the shell and the test build from the same
// lists.
inline constexpr const char* kLists =
    "[12]\nСистема №1=A.3 * q1 V1\nСистема №2=A.1 * t1\n"
    "[5]\nСистема №1= * P1I3 dPd12I6\n";

class OpcShellFixture : public ::testing::Test {
protected:
    // The trailing slash matters because every path below is built by plain concatenation; a false
    // result from createFolder, as from saveTreeFile and loadTreeFile below, means success.
    OpcShellFixture() {
        dataDir = dir.path() + "/";
        EXPECT_FALSE(createFolder(dataDir + "Setting"));
        // Two instruments on different branches and ports, 12 in G1 and 5 in G2.
        rows = {row(12, "ТАВ-913.M", 100, "ttyS0"), row(5, "ТАВ-914.R", 200, "ttyS1", "G2")};
    }

    // Every lambda reads the fixture's fields when it is called, so a test may change rows,
    // rowsError, group, mainCanFocus, mainPaneFails, registration or clients after the shell
    // exists and the shell sees the new value on its next call.
    OpcShellContext context() {
        return OpcShellContext{
            dataDir,
            [this](std::vector<InstrumentRow>& out) -> std::optional<std::string> {
                // A set rowsError makes loading fail with that text and leaves out untouched.
                if (rowsError) {
                    return rowsError;
                }
                out = rows;
                return std::nullopt;
            },
            [this] { return group; },
            [this](const std::string& line) {
                // The thrown text is what tests expect to find in the shell's own pane; otherwise
                // each line is recorded in order.
                if (mainPaneFails) {
                    throw std::runtime_error("главное окно занято");
                }
                mainPane.push_back(line);
            },
            [this] { return mainCanFocus; },
            [] {
                return ScreenRect{0, 0, 300, 200};
            },
            registry,
            values,
            prompts,
            clock,
            [this] { return registration(); },
            [this] { return registration(); },
            [this] { return clients; },
            desktop,
            [this](const std::string& line) { runLog.push_back(line); },
            &health,
            &legacy};
    }
    // Each shell gets a fresh context, but all contexts point at the same fields, so shells made
    // in one test share the registry, values, panes and prompts.
    std::unique_ptr<OpcShell> makeShell() { return std::make_unique<OpcShell>(context()); }

    void writeLists() { writeFile(dataDir + "Setting/OPCVar.Ini", kLists); }
    // settingsFile goes through settingsFilePath so the tests write Sett.Ini where the shell reads
    // it.
    void writeSettings(const std::string& text) { writeFile(settingsFile(), text); }
    std::string settingsFile() const { return settingsFilePath(dataDir); }
    std::string lastActive() const { return dataDir + "Setting/VarLastActive.dat"; }
    // A tree of both instruments with q1 of instrument 12 checked, saved as the last active one.
    VariableTree saveCheckedTree() {
        VariableTree tree;
        buildVariableTree(tree, rows, IniFile::fromBytes(kLists));
        // Level 4 nodes are variables; in kLists q1 appears only under instrument 12, so that is
        // the one instrument with a checked variable.
        tree.forEach([](TreeNode& n) {
            if (n.level() == 4 && n.data.Caption == "q1") {
                n.checkState = CheckState::Checked;
            }
        });
        EXPECT_FALSE(saveTreeFile(tree, lastActive()));
        return tree;
    }

    // Declared first, so the folder is removed only after every member that might still hold a
    // path into it.
    test::TempDir dir;
    std::string dataDir;
    std::vector<InstrumentRow> rows;
    std::optional<std::string> rowsError;
    std::string group = "G1";
    std::vector<std::string> mainPane;
    bool mainCanFocus = true;
    bool mainPaneFails = false;
    // Succeeds unless a test replaces it.
    std::function<bool()> registration = [] { return true; };
    int clients = 0;
    std::vector<std::string> runLog;
    HealthBoard health;
    std::atomic<bool> legacy{false};
    sett::DesktopOrigin desktop{0, 0};
    DeviceRegistry registry;
    VarValues values;
    DialogPrompts prompts;
    ManualClock clock;
};

}  // namespace tav::test
