#include "TFOPC.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "DataDir.h"
#include "Files.h"
#include "MainThreadCall.h"
#include "ManualClock.h"
#include "MyOPC.h"
#include "SettIni.h"
#include "TempDir.h"
#include "TreeBuilder.h"
#include "TreeFile.h"
#include "VariableTreeModel.h"
#include "uMessageDlg.h"

namespace tav {
namespace {

using test::readFile;
using test::writeFile;

// Scripted answers, and the filter and default extension of the file dialogs.
class DialogPrompts final : public Prompts {
public:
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
        filters.push_back(filter + " " + extension);
        return script.openFile(folder, filter, extension);
    }
    std::optional<std::string> saveFile(const std::string& folder, const std::string& filter,
                                        const std::string& extension,
                                        const std::string& title) override {
        filters.push_back(filter + " " + extension);
        saveTitles.push_back(title);
        return script.saveFile(folder, filter, extension, title);
    }
    std::optional<std::string> chooseFolder(const std::string& start) override {
        return script.chooseFolder(start);
    }
    ScriptedPrompts script;
    std::vector<std::string> filters;
    std::vector<std::string> saveTitles;
};

InstrumentRow row(int number, std::string model, int branch, std::string port,
                  std::string group = "G1") {
    InstrumentRow r;
    r.prNum = number;
    r.prTip = std::move(model);
    r.branch = branch;
    r.pNum = std::move(port);
    r.grName = std::move(group);
    return r;
}

const char* kLists =
    "[12]\nСистема №1=A.3 * q1 V1\nСистема №2=A.1 * t1\n"
    "[5]\nСистема №1= * P1I3 dPd12I6\n";

class TFOPCTest : public ::testing::Test {
protected:
    TFOPCTest() {
        dataDir = dir.path() + "/";
        EXPECT_FALSE(createFolder(dataDir + "Setting"));
        rows = {row(12, "ТАВ-913.M", 100, "ttyS0"), row(5, "ТАВ-914.R", 200, "ttyS1", "G2")};
    }

    TFOPCContext context() {
        return TFOPCContext{dataDir,
                            [this](std::vector<InstrumentRow>& out) -> std::optional<std::string> {
                                if (rowsError) {
                                    return rowsError;
                                }
                                out = rows;
                                return std::nullopt;
                            },
                            [this] { return group; },
                            [this](const std::string& line) {
                                if (mainPaneFails) {
                                    throw std::runtime_error("главное окно занято");
                                }
                                mainPane.push_back(line);
                            },
                            [this] { return mainCanFocus; },
                            [] { return 200; },
                            registry,
                            values,
                            prompts,
                            clock,
                            [this] { return registration(); },
                            [this] { return registration(); },
                            [this] { return clients; }};
    }
    std::unique_ptr<TFOPC> makeWindow() { return std::make_unique<TFOPC>(context()); }

    void writeLists() { writeFile(dataDir + "Setting/OPCVar.Ini", kLists); }
    void writeSettings(const std::string& text) { writeFile(settingsFile(), text); }
    std::string settingsFile() const { return settingsFilePath(dataDir); }
    std::string lastActive() const { return dataDir + "Setting/VarLastActive.dat"; }
    // A tree of both instruments with q1 of instrument 12 checked, saved as the last active one.
    VariableTree saveCheckedTree() {
        VariableTree tree;
        buildVariableTree(tree, rows, IniFile::fromBytes(kLists));
        tree.forEach([](TreeNode& n) {
            if (n.level() == 4 && n.data.Caption == "q1") {
                n.checkState = CheckState::Checked;
            }
        });
        EXPECT_FALSE(saveTreeFile(tree, lastActive()));
        return tree;
    }

    test::TempDir dir;
    std::string dataDir;
    std::vector<InstrumentRow> rows;
    std::optional<std::string> rowsError;
    std::string group = "G1";
    std::vector<std::string> mainPane;
    bool mainCanFocus = true;
    bool mainPaneFails = false;
    std::function<bool()> registration = [] { return true; };
    int clients = 0;
    DeviceRegistry registry;
    VarValues values;
    DialogPrompts prompts;
    ManualClock clock;
};

std::vector<std::string> menuItems(const QMenu* menu) {
    std::vector<std::string> items;
    for (const QAction* a : menu->actions()) {
        items.push_back(
            a->isSeparator() ? "-" : a->objectName().toStdString() + " " + a->text().toStdString());
    }
    return items;
}

TEST_F(TFOPCTest, WindowHasItsCaptionComponentsAndMenu) {
    auto w = makeWindow();
    EXPECT_EQ(w->windowTitle().toStdString(), "TAV.847 OPC Server DA2 ver.1");
    EXPECT_EQ(w->findChild<QToolButton*>("SBExit")->toolTip().toStdString(), "Закрыть OPC-server");
    EXPECT_EQ(w->clientCountText(), "Подключенных клиентов: ");

    const QMenu* exec = w->findChild<QMenu*>("NExec");
    ASSERT_NE(exec, nullptr);
    EXPECT_EQ(exec->title().toStdString(), "&Выполнить");
    EXPECT_EQ(menuItems(exec), (std::vector<std::string>{
                                   "OPCReg Зарегистрировать OPC сервер",
                                   "OPCUnReg Удалить регистрацию OPC сервера",
                                   "-",
                                   "NLoadAllPV Загрузить переменные по всем приборам",
                                   "NLoadGPV Загрузить переменные по группе приборов",
                                   "-",
                                   "NVLoad Загрузить список переменных",
                                   "NVSave Сохранить список переменных",
                                   "-",
                                   "NVarInit Инициализировать переменные",
                               }));
    const QMenu* set = w->findChild<QMenu*>("NSet");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->title().toStdString(), "&Настройки");
    EXPECT_EQ(menuItems(set), std::vector<std::string>{
                                  "NActiveVar Загружать последний активный список переменных "});
    EXPECT_TRUE(set->actions().front()->isCheckable());
    const QAction* exit = w->findChild<QAction*>("NExit");
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->text().toStdString(), "Выход");
    EXPECT_TRUE(w->menuBar()->actions().contains(const_cast<QAction*>(exit)));
}

TEST_F(TFOPCTest, ClientCountIsRefreshedEveryHalfSecond) {
    auto w = makeWindow();
    const QTimer* timer = w->findChild<QTimer*>("Timer");
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), 500);
    EXPECT_TRUE(timer->isActive());
    clients = 3;
    w->TimerTimer();
    EXPECT_EQ(w->clientCountText(), "Подключенных клиентов: 3");
}

TEST_F(TFOPCTest, WorkMesLinesInBothPanes) {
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
        auto w = makeWindow();
        mainPane.clear();
        mainCanFocus = c.canFocus;
        w->WorkMes("текст", c.toMain, c.error);
        EXPECT_EQ(w->paneLines(), std::vector<std::string>{c.own});
        EXPECT_EQ(mainPane, c.main ? std::vector<std::string>{c.main} : std::vector<std::string>{});
    }
}

TEST_F(TFOPCTest, WorkMesPutsTheMainPaneFailureIntoItsOwnPane) {
    auto w = makeWindow();
    mainPaneFails = true;
    w->WorkMes("текст", true, false);
    EXPECT_EQ(w->paneLines(), (std::vector<std::string>{"текст", "главное окно занято"}));
}

TEST_F(TFOPCTest, RegistrationCommandsReportTheirOutcome) {
    struct Case {
        std::function<bool()> result;
        bool unregister;
        const char* line;
    };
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
        auto w = makeWindow();
        mainPane.clear();
        registration = c.result;
        c.unregister ? w->OPCUnRegClick() : w->OPCRegClick();
        EXPECT_EQ(w->paneLines(), std::vector<std::string>{c.line});
        const std::string text = std::string(c.line);
        const bool error = text.starts_with("[ERROR]-");
        EXPECT_EQ(mainPane, std::vector<std::string>{
                                (error ? "[ERROR][FOPC]-" + text.substr(8) : "[FOPC]-" + text)});
    }
}

TEST_F(TFOPCTest, ActiveVarIsWrittenAtOnceOnEveryToggle) {
    writeSettings("[Opros]\nTime=300\n");
    auto w = makeWindow();
    EXPECT_FALSE(w->loadLastActive());
    w->NActiveVarClick();
    EXPECT_TRUE(w->loadLastActive());
    EXPECT_EQ(IniFileStore(settingsFile()).load().value("ActiveVar", "AV"), "1");
    w->NActiveVarClick();
    EXPECT_EQ(IniFileStore(settingsFile()).load().value("ActiveVar", "AV"), "0");
    EXPECT_EQ(IniFileStore(settingsFile()).load().value("Opros", "Time"), "300");
}

TEST_F(TFOPCTest, LoadIniTakesPositionAndActiveVar) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        const char* file;  // nullptr: no Sett.Ini
        QPoint position;
        bool active;
    };
    const Case cases[] = {
        {"[Position]\nLeft_OPC=120\nTop_OPC=130\n[ActiveVar]\nAV=1\n", {120, 130}, true},
        {"[Position]\nLeft_Main=5\n[ActiveVar]\nAV=0\n", {area.left(), area.top() + 205}, false},
        {"[Opros]\nTime=5\n", {area.left(), area.top() + 205}, false},
        {nullptr, {area.left(), area.top() + 205}, false},
    };
    for (const Case& c : cases) {
        std::remove(settingsFile().c_str());
        if (c.file) {
            writeSettings(c.file);
        }
        auto w = makeWindow();
        EXPECT_EQ(w->pos(), c.position) << (c.file ? c.file : "no file");
        EXPECT_EQ(w->loadLastActive(), c.active) << (c.file ? c.file : "no file");
        w->FormDestroy();
    }
}

TEST_F(TFOPCTest, CreationLoadsTheLastActiveTreeAndRunsVarInit) {
    writeLists();
    writeSettings("[ActiveVar]\nAV=1\n");
    const VariableTree saved = saveCheckedTree();
    auto w = makeWindow();
    EXPECT_EQ(saveTreeToBytes(w->tree()), saveTreeToBytes(saved));
    EXPECT_EQ(w->paneLines(),
              std::vector<std::string>{"Автоматически загружено дерево переменных из файла " +
                                       lastActive()});
    const auto table = registry.snapshot();
    ASSERT_EQ(table->DevVars.size(), 2u);
    EXPECT_EQ(table->ActiveDevs, (std::vector<TSmalliD>{{12, "ТАВ-913.M"}}));
    EXPECT_EQ(values.size(), 300u);
    EXPECT_TRUE(mainPane.empty());
}

TEST_F(TFOPCTest, CreationWithAFaultyTreeFileReportsAndStillRunsVarInit) {
    writeLists();
    writeSettings("[ActiveVar]\nAV=1\n");
    writeFile(lastActive(), "short");
    auto w = makeWindow();
    const std::string error =
        "FormCreate: Unable to load tree structure, not enough data available.";
    EXPECT_EQ(w->paneLines(), std::vector<std::string>{"[ERROR]-" + error});
    EXPECT_EQ(mainPane, std::vector<std::string>{"[ERROR][FOPC]-" + error});
    EXPECT_EQ(registry.snapshot()->DevVars.size(), 2u);
    EXPECT_TRUE(registry.snapshot()->ActiveDevs.empty());
}

TEST_F(TFOPCTest, CreationWithoutActiveVarLeavesTreeAndTablesAlone) {
    writeLists();
    writeSettings("[ActiveVar]\nAV=0\n");
    saveCheckedTree();
    auto w = makeWindow();
    EXPECT_TRUE(w->tree().empty());
    EXPECT_TRUE(registry.snapshot()->DevVars.empty());
    EXPECT_TRUE(w->paneLines().empty());
}

TEST_F(TFOPCTest, CreationVarInitFailureIsShownInABox) {
    writeSettings("[ActiveVar]\nAV=1\n");
    saveCheckedTree();
    rowsError = "база недоступна";
    auto w = makeWindow();
    EXPECT_EQ(prompts.script.messages(), std::vector<std::string>{"MyOPC: база недоступна"});
}

TEST_F(TFOPCTest, DestructionStoresPositionAndTheTree) {
    writeLists();
    auto w = makeWindow();
    w->NLoadAllPVClick();
    w->move(40, 60);
    w->FormDestroy();
    EXPECT_EQ(w->paneLines(), std::vector<std::string>{
                                  "Дерево переменных успешно сохранено в файл " + lastActive()});
    const IniFile ini = IniFileStore(settingsFile()).load();
    EXPECT_EQ(ini.value("Position", "Left_OPC"), "40");
    EXPECT_EQ(ini.value("Position", "Top_OPC"), "60");
    VariableTree loaded;
    EXPECT_FALSE(loadTreeFile(lastActive(), loaded));
    EXPECT_EQ(saveTreeToBytes(loaded), saveTreeToBytes(w->tree()));

    std::remove(lastActive().c_str());
    w.reset();  // already done: the destructor saves nothing again
    EXPECT_FALSE(fileExists(lastActive()));
}

TEST_F(TFOPCTest, DestructorSavesWhenFormDestroyWasNotCalled) {
    { auto w = makeWindow(); }
    VariableTree loaded;
    EXPECT_FALSE(loadTreeFile(lastActive(), loaded));
    EXPECT_TRUE(loaded.empty());
}

TEST_F(TFOPCTest, DestructionFailuresAreReported) {
    auto w = makeWindow();
    std::filesystem::remove_all(dataDir + "Setting");
    w->FormDestroy();
    const auto lines = w->paneLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("[ERROR]-SaveIni: ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("[ERROR]-FormDestroy: ")) << lines[1];
    ASSERT_EQ(mainPane.size(), 1u);
    EXPECT_TRUE(mainPane[0].starts_with("[ERROR][FOPC]-SaveIni: ")) << mainPane[0];
}

TEST_F(TFOPCTest, ClosingAsksAndHidesOnlyOnOk) {
    struct Case {
        bool exitButton;
        PromptAnswer answer;
        bool staysOpen;
    };
    const Case cases[] = {
        {true, PromptAnswer::No, true},
        {true, PromptAnswer::Ok, false},
        {false, PromptAnswer::No, true},
        {false, PromptAnswer::Ok, false},
    };
    for (const Case& c : cases) {
        prompts.script.shown.clear();
        values.resize(300);
        values.write(101, 2.0);
        auto w = makeWindow();
        w->Open();
        prompts.script.answers = {c.answer};
        c.exitButton ? w->SBExitClick() : w->NExitClick();
        EXPECT_EQ(w->isVisible(), c.staysOpen);
        ASSERT_EQ(prompts.script.shown.size(), 1u);
        EXPECT_EQ(prompts.script.shown[0].text, "Вы действительно хотите закрыть OPC-sesver?");
        EXPECT_EQ(prompts.script.shown[0].icon, PromptIcon::Warning);
        EXPECT_EQ(prompts.script.shown[0].buttons, PromptButtons::OkNo);
        EXPECT_EQ(values.empty(), c.exitButton);
    }
}

TEST_F(TFOPCTest, LoadingAllAndGroupVariables) {
    writeLists();
    rows.push_back(row(7, "ТАВ-913.M", 300, "ttyS1", "G1"));
    struct Case {
        bool groupMode;
        std::vector<std::string> ports;
    };
    const Case cases[] = {{false, {"ttyS0", "ttyS1"}}, {true, {"ttyS0", "ttyS1"}}};
    for (const Case& c : cases) {
        auto w = makeWindow();
        c.groupMode ? w->NLoadGPVClick() : w->NLoadAllPVClick();
        VariableTree expected;
        buildVariableTree(expected, rows, IniFile::fromBytes(kLists),
                          c.groupMode ? std::optional<std::string>("G1") : std::nullopt);
        EXPECT_EQ(saveTreeToBytes(w->tree()), saveTreeToBytes(expected));
        EXPECT_EQ(w->treeModel().rowCount(), 1);
    }
    group = "G2";
    auto w = makeWindow();
    w->NLoadGPVClick();
    ASSERT_EQ(w->tree().topLevel().size(), 1u);
    const auto& ports = w->tree().topLevel()[0]->children;
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0]->data.Caption, "ttyS1");
    EXPECT_EQ(ports[0]->children.size(), 2u);  // instruments of every group on the port
}

TEST_F(TFOPCTest, LoadingFromAnEmptyOrUnreadableTable) {
    auto w = makeWindow();
    w->NLoadAllPVClick();
    const VariableTree before = [&] {
        VariableTree t;
        EXPECT_FALSE(loadTreeFromBytes(saveTreeToBytes(w->tree()), t));
        return t;
    }();

    rows.clear();
    w->NLoadAllPVClick();
    EXPECT_EQ(prompts.script.beeps(), 1);
    EXPECT_EQ(prompts.script.messages(),
              std::vector<std::string>{"Таблица настроек приборов ПУСТА!"});
    EXPECT_EQ(w->paneLines(),
              std::vector<std::string>{"12.12.2026 10:00:00 - Таблица настроек ПУСТА."});

    rowsError = "база недоступна";
    w->NLoadGPVClick();
    EXPECT_EQ(prompts.script.messages().back(), "база недоступна");
    EXPECT_EQ(saveTreeToBytes(w->tree()), saveTreeToBytes(before));
}

TEST_F(TFOPCTest, SavingAndLoadingTreeFiles) {
    writeLists();
    auto w = makeWindow();
    w->NLoadAllPVClick();
    w->treeModel().toggleCheck(w->treeModel().indexOf(
        w->tree().topLevel()[0]->children[0]->children[0]->children[0]->children[1].get()));
    const std::string saved = saveTreeToBytes(w->tree());
    const std::string file = dir.file("my.dat");

    prompts.script.inputs = {file, std::nullopt, file, std::nullopt};
    w->NVSaveClick();
    w->NVSaveClick();  // cancelled
    w->treeModel().change([](VariableTree& t) { t.clear(); });
    w->NVLoadClick();
    w->NVLoadClick();  // cancelled
    EXPECT_EQ(saveTreeToBytes(w->tree()), saved);
    EXPECT_EQ(w->paneLines(),
              (std::vector<std::string>{"Дерево переменных успешно сохранено в файл " + file,
                                        "Дерево переменных успешно загружено из файла " + file}));
    EXPECT_EQ(prompts.filters, std::vector<std::string>(4, "Бинарные файлы *.dat|*.dat dat"));
    EXPECT_EQ(prompts.saveTitles,
              std::vector<std::string>(2, "Сохранить дерево переменных в файл "));
    for (const auto& shown : prompts.script.shown) {
        EXPECT_EQ(shown.text, dataDir + "Setting/");
    }
    EXPECT_TRUE(mainPane.empty());
}

TEST_F(TFOPCTest, LoadingAFaultyTreeFileKeepsWhatWasRead) {
    writeLists();
    auto w = makeWindow();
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

TEST_F(TFOPCTest, VarInitCommandReports) {
    writeLists();
    auto w = makeWindow();
    w->NVarInitClick();
    EXPECT_EQ(registry.snapshot()->DevVars.size(), 2u);
    EXPECT_TRUE(w->paneLines().empty());

    rows.clear();
    w->NVarInitClick();
    EXPECT_EQ(prompts.script.beeps(), 1);
    EXPECT_EQ(w->paneLines(), std::vector<std::string>{
                                  "[ERROR]-VarInit: Внимание! Не выбрана ни одна переменная."});
    EXPECT_EQ(prompts.script.shown.back().text, "Внимание! Не выбрана ни одна переменная.");
    EXPECT_EQ(prompts.script.shown.back().icon, PromptIcon::Warning);
    EXPECT_TRUE(mainPane.empty());
    EXPECT_EQ(values.size(), 300u);

    rowsError = "база недоступна";
    w->NVarInitClick();
    EXPECT_EQ(w->paneLines().back(), "[ERROR]-VarInit: база недоступна");
    EXPECT_EQ(mainPane, std::vector<std::string>{"[ERROR][FOPC]-VarInit: база недоступна"});
}

TEST_F(TFOPCTest, OnlyVariablesCarryCheckBoxes) {
    writeLists();
    auto w = makeWindow();
    w->NLoadAllPVClick();
    VariableTreeModel& model = w->treeModel();
    int checkable = 0;
    w->tree().forEach([&](TreeNode& node) {
        const QModelIndex index = model.indexOf(&node);
        ASSERT_TRUE(index.isValid());
        EXPECT_EQ(model.nodeAt(index), &node);
        EXPECT_EQ(model.data(index, Qt::DisplayRole).toString().toStdString(), node.data.Caption);
        const bool box = (model.flags(index) & Qt::ItemIsUserCheckable) != 0;
        EXPECT_EQ(box, node.level() == 4) << node.data.Caption;
        EXPECT_EQ(model.data(index, Qt::CheckStateRole).isValid(), box);
        EXPECT_EQ(model.setData(index, Qt::Checked, Qt::CheckStateRole), box);
        EXPECT_EQ(node.isChecked(), box);
        EXPECT_EQ(model.toggleCheck(index), box);
        EXPECT_FALSE(node.isChecked());
        checkable += box;
    });
    EXPECT_EQ(checkable, 4);  // q1 V1 t1 P1I3; the internal dPd12I6 is not in the tree
}

// The binding the program makes: MyOPCOpen reaches the window through the main thread.
class OpcBindingTest : public TFOPCTest {
protected:
    OpcBindingTest()
        : facade(clock),
          myOPC(MyOPCContext{registry,
                             values,
                             clock,
                             [this] {
                                 callOnMainThread([this] {
                                     if (!window) {
                                         window = makeWindow();
                                         ++windowsMade;
                                     }
                                     window->Open();
                                 });
                             },
                             {},
                             [this] { ++beeps; }}) {
        SetMessageBoxPresenter(nullptr);
        myOPC.Bind(facade);
        facade.SetReady();
    }
    // The first client's connection, on a thread of its own.
    void connectFirstClient() {
        std::atomic<bool> done{false};
        std::thread client([&] {
            facade.InitAddressSpace();
            done = true;
        });
        while (!done) {
            QCoreApplication::processEvents();
            std::this_thread::yield();
        }
        client.join();
    }

    sOPC facade;
    std::unique_ptr<TFOPC> window;
    int windowsMade = 0;
    int beeps = 0;
    MyOPC myOPC;
};

TEST_F(OpcBindingTest, FirstClientWhileTheWindowIsHiddenMakesNoSecondWindow) {
    writeLists();
    window = makeWindow();
    window->NLoadAllPVClick();
    window->NVarInitClick();
    ASSERT_FALSE(window->isVisible());
    connectFirstClient();
    EXPECT_EQ(windowsMade, 0);
    EXPECT_TRUE(window->isVisible());
    EXPECT_NE(facade.FindNode("TAV-913M_12.q1"), nullptr);
    EXPECT_NE(facade.FindNode("TAV-914_5.P1I3"), nullptr);
}

TEST_F(OpcBindingTest, FirstClientBeforeAnyVarInitGetsAnEmptySpace) {
    connectFirstClient();
    EXPECT_EQ(windowsMade, 1);
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(facade.NodeCount(), 0u);
}

TEST_F(OpcBindingTest, ReadsAreBadAfterExitUntilVarInitRunsAgain) {
    writeLists();
    window = makeWindow();
    window->NLoadAllPVClick();
    window->NVarInitClick();
    connectFirstClient();
    sOPCNode& q1 = *facade.FindNode("TAV-913M_12.q1");
    values.write(101, 5.0);
    facade.ItemRead(q1, "", VT_EMPTY);
    EXPECT_EQ(q1.Quality, 192);

    prompts.script.answers = {PromptAnswer::No};
    window->SBExitClick();
    EXPECT_TRUE(window->isVisible());
    facade.ItemRead(q1, "", VT_EMPTY);
    EXPECT_EQ(q1.Quality, OPC_QUALITY_OUT_OF_SERVICE);

    window->NVarInitClick();
    facade.ItemRead(q1, "", VT_EMPTY);
    EXPECT_EQ(q1.Quality, 192);
    EXPECT_EQ(q1.Value, Variant(0.0));
}

}  // namespace
}  // namespace tav
