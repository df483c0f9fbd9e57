/*
 * Tests the Qt window over the shell: its caption, menus and client-count timer, the settings it
 * keeps, where it places itself on screen, closing, the tree model's check boxes and live columns,
 * refreshing visible rows and the trend window. The window borrows a shell from the fixture, made
 * on first use, so tests drive commands on the shell and check the window's model and widgets. The
 * binding tests add an sOPC facade and a MyOPC bound to it, sharing the fixture's registry, values
 * and clock, and show the first client's connection opening the window through the main thread.
 */
#include "publish/TFOPC.h"

#include "OpcShellFixture.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "TempDir.h"
#include "common/DataDir.h"
#include "common/SettIni.h"
#include "opc/uMessageDlg.h"
#include "platform/Files.h"
#include "platform/ManualClock.h"
#include "publish/MainThreadCall.h"
#include "publish/MyOPC.h"
#include "publish/TreeBuilder.h"
#include "publish/TreeFile.h"
#include "publish/TrendWindow.h"
#include "publish/VariableTreeModel.h"

namespace tav {
namespace {

using test::kLists;
using test::readFile;
using test::row;
using test::writeFile;

// The window over a shell of the fixture.
class TFOPCTest : public test::OpcShellFixture {
protected:
    // A test can assign shell first to build it from settings it has just written; the window
    // holds a reference, so the shell must outlive it.
    std::unique_ptr<TFOPC> makeWindow() {
        if (!shell) {
            shell = makeShell();
        }
        return std::make_unique<TFOPC>(*shell);
    }
    std::unique_ptr<OpcShell> shell;
};

// One entry per action, "objectName text" or "-" for a separator, so a single comparison checks
// names, captions and order.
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
    // Before the timer fires the count after the colon is empty.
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
    // The only settings item is a check item.
    EXPECT_TRUE(set->actions().front()->isCheckable());
    const QAction* exit = w->findChild<QAction*>("NExit");
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->text().toStdString(), "Выход");
    // Exit sits directly on the menu bar, not in a menu.
    EXPECT_TRUE(w->menuBar()->actions().contains(const_cast<QAction*>(exit)));
}

TEST_F(TFOPCTest, ClientCountIsRefreshedEveryHalfSecond) {
    auto w = makeWindow();
    const QTimer* timer = w->findChild<QTimer*>("Timer");
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), 500);
    EXPECT_TRUE(timer->isActive());
    clients = 3;
    // Calling TimerTimer directly runs one tick without waiting for the timer.
    w->TimerTimer();
    EXPECT_EQ(w->clientCountText(), "Подключенных клиентов: 3");
}

// Each toggle rewrites AV in Sett.Ini straight away and leaves other sections, here Opros, as they
// were.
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
    desktop = {area.left(), area.top()};
    struct Case {
        const char* file;  // nullptr: no Sett.Ini
        QPoint position;
        bool active;
    };
    // Only Left_OPC and Top_OPC place the window; Left_Main, an unrelated file or no file leave it
    // at the left of the available area, 205 pixels below its top.
    const Case cases[] = {
        {"[Position]\nLeft_OPC=120\nTop_OPC=130\n[ActiveVar]\nAV=1\n", {120, 130}, true},
        {"[Position]\nLeft_Main=5\n[ActiveVar]\nAV=0\n", {area.left(), area.top() + 205}, false},
        {"[Opros]\nTime=5\n", {area.left(), area.top() + 205}, false},
        {nullptr, {area.left(), area.top() + 205}, false},
    };
    for (const Case& c : cases) {
        // Clears the file of the previous case so the nullptr case really has no Sett.Ini.
        std::remove(settingsFile().c_str());
        if (c.file) {
            writeSettings(c.file);
        }
        // A new shell per case, so the settings just written are read afresh.
        shell = makeShell();
        auto w = makeWindow();
        // On a screen too short for the expected spot the window would be moved, and the position
        // check would say nothing.
        ASSERT_LE(c.position.y() + w->frameGeometry().height(), area.bottom() + 1)
            << "the screen is too small for this case";
        EXPECT_EQ(w->pos(), c.position) << (c.file ? c.file : "no file");
        EXPECT_EQ(w->loadLastActive(), c.active) << (c.file ? c.file : "no file");
        w.reset();
        // The window goes first because it refers to the shell.
        shell->FormDestroy();
    }
}

TEST_F(TFOPCTest, PositionsThatDoNotFitTheScreenAreMovedOntoIt) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    desktop = {area.left(), area.top()};
    // Positions stored beyond any edge are moved so the whole frame lies in the available area.
    const char* files[] = {
        "[Position]\nLeft_OPC=5000\nTop_OPC=4000\n",  // stored on a larger monitor
        "[Position]\nLeft_OPC=-900\nTop_OPC=-50\n",
        "[Position]\nLeft_OPC=0\nTop_OPC=10000\n",
    };
    for (const char* file : files) {
        writeSettings(file);
        shell = makeShell();
        auto w = makeWindow();
        const QRect frame = w->frameGeometry();
        EXPECT_TRUE(area.contains(frame)) << file << " gives " << frame.x() << "," << frame.y()
                                          << " " << frame.width() << "x" << frame.height();
    }
    // The caption shows whole.
    auto w = makeWindow();
    // The window is at least as wide as its caption in its own font.
    EXPECT_GE(w->width(), w->fontMetrics().horizontalAdvance(w->windowTitle()));
}

// FormDestroy writes the window's position to Sett.Ini and the tree to the last-active file,
// reporting the save in the pane.
TEST_F(TFOPCTest, DestructionStoresPositionAndTheTree) {
    writeLists();
    auto w = makeWindow();
    shell->NLoadAllPVClick();
    w->move(40, 60);
    shell->FormDestroy();
    EXPECT_EQ(w->paneLines(), std::vector<std::string>{
                                  "Дерево переменных успешно сохранено в файл " + lastActive()});
    const IniFile ini = IniFileStore(settingsFile()).load();
    EXPECT_EQ(ini.value("Position", "Left_OPC"), "40");
    EXPECT_EQ(ini.value("Position", "Top_OPC"), "60");
    VariableTree loaded;
    EXPECT_FALSE(loadTreeFile(lastActive(), loaded));
    EXPECT_EQ(saveTreeToBytes(loaded), saveTreeToBytes(shell->tree()));

    std::remove(lastActive().c_str());
    w.reset();
    // The last-active file is removed before the reset, so its staying absent shows the destructor
    // did not save a second time.
    shell.reset();  // already done: the destructor saves nothing again
    EXPECT_FALSE(fileExists(lastActive()));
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
    // Both the exit button and the exit item ask with a warning OK/No box and hide the window only
    // on OK; the values are emptied only through the button, whatever the answer.
    for (const Case& c : cases) {
        prompts.script.shown.clear();
        // Refilled each case so the check at the end sees whether this close emptied them.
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

// Every node maps to an index and back; only level-4 variables carry a check state, accept setData
// and toggle, and toggling right after setting Checked clears the check again.
TEST_F(TFOPCTest, OnlyVariablesCarryCheckBoxes) {
    writeLists();
    auto w = makeWindow();
    shell->NLoadAllPVClick();
    VariableTreeModel& model = w->treeModel();
    int checkable = 0;
    shell->tree().forEach([&](TreeNode& node) {
        const QModelIndex index = model.indexOf(&node);
        ASSERT_TRUE(index.isValid());
        EXPECT_EQ(model.nodeAt(index), &node);
        // Instruments show their label, every other node its caption.
        EXPECT_EQ(
            model.data(index, Qt::DisplayRole).toString().toStdString(),
            node.level() == 2 ? node.data.Caption + " — " + node.data.PrTip : node.data.Caption);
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

// Writing q1's slot of instrument 12 and marking branch 100, that instrument's branch, as failing
// with a value shows up as the value in column 1, a quality text in column 2, and the state colour
// and a tooltip on the instrument row.
TEST_F(TFOPCTest, LiveColumnsShowTheValueBlockAndInstrumentsTheirStateColour) {
    writeLists();
    auto w = makeWindow();
    shell->NLoadAllPVClick();
    shell->NVarInitClick();
    VariableTreeModel& model = w->treeModel();
    ASSERT_EQ(model.columnCount(), 4);
    EXPECT_EQ(model.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString().toStdString(),
              "Значение");
    const TreeNode* q1 = nullptr;
    const TreeNode* instrument = nullptr;
    shell->tree().forEach([&](const TreeNode& n) {
        if (n.level() == 4 && n.data.Caption == "q1" && n.parent->parent->data.Caption == "12") {
            q1 = &n;
            instrument = n.parent->parent;
        }
    });
    ASSERT_NE(q1, nullptr);
    // itemIdOf gives the slot VarInit assigned to the node, the same id the values are written
    // under.
    values.write(*shell->live().itemIdOf(*q1), 7.25);
    InstrumentHealth& h = health.entry(100);
    h.state = static_cast<int>(InstrumentState::Failing);
    h.hasValue = true;
    const QModelIndex row = model.indexOf(q1);
    EXPECT_EQ(model.index(row.row(), 1, row.parent()).data().toString().toStdString(), "7.25");
    EXPECT_EQ(model.index(row.row(), 2, row.parent()).data().toString().toStdString(),
              "BAD last known");
    EXPECT_EQ(model.indexOf(instrument).data(Qt::DecorationRole).value<QColor>(),
              VariableTreeModel::stateColour(InstrumentState::Failing));
    EXPECT_NE(
        model.indexOf(instrument).data(Qt::ToolTipRole).toString().toStdString().find("нет связи"),
        std::string::npos);
}

// The text ends where the row's left edge plus the label's width in the view's font falls, and it
// must stay within the name column; the time column must also start at least 40 pixels inside the
// view.
TEST_F(TFOPCTest, InstrumentRowsAreNotCutByTheNameColumn) {
    rows[0].prName = "Узел учёта тепла котельной №3";
    writeLists();
    auto w = makeWindow();
    shell->NLoadAllPVClick();
    shell->NVarInitClick();
    w->Open();
    auto* tree = w->findChild<QTreeView*>("TreeV");
    const TreeNode* instrument = nullptr;
    shell->tree().forEach([&](const TreeNode& n) {
        if (n.level() == 2 && n.data.Caption == "12") {
            instrument = &n;
        }
    });
    ASSERT_NE(instrument, nullptr);
    const QModelIndex index = w->treeModel().indexOf(instrument);
    ASSERT_TRUE(tree->isExpanded(index.parent())) << "the tree opens down to its instruments";
    const QString label = index.data().toString();
    ASSERT_NE(label.indexOf("котельной"), -1);
    const int textEnds =
        tree->visualRect(index).left() + tree->fontMetrics().horizontalAdvance(label);
    EXPECT_LE(textEnds, tree->columnWidth(VariableTreeModel::kName));
    // The live columns stay in the window.
    EXPECT_LE(tree->header()->sectionPosition(VariableTreeModel::kTime) + 40, tree->width());
}

// Changes are counted in rows, last minus first plus one per signal, e.g. a signal for rows 0 to 3
// counts 4: expanded, more than the four variable rows are refreshed; collapsed, only the single
// top row.
TEST_F(TFOPCTest, OnlyRowsOnScreenAreRefreshed) {
    writeLists();
    auto w = makeWindow();
    shell->NLoadAllPVClick();
    shell->NVarInitClick();
    w->Open();
    auto* tree = w->findChild<QTreeView*>("TreeV");
    QSignalSpy changes(&w->treeModel(), &QAbstractItemModel::dataChanged);
    tree->expandAll();
    w->refreshVisibleRows();
    int rowsSeen = 0;
    for (const auto& args : changes) {
        rowsSeen += args[1].toModelIndex().row() - args[0].toModelIndex().row() + 1;
    }
    EXPECT_GT(rowsSeen, 4) << "the expanded rows on screen";
    changes.clear();
    tree->collapseAll();
    w->refreshVisibleRows();
    rowsSeen = 0;
    for (const auto& args : changes) {
        rowsSeen += args[1].toModelIndex().row() - args[0].toModelIndex().row() + 1;
    }
    EXPECT_EQ(rowsSeen, 1) << "only the top row shows when everything is collapsed";
}

// Opening a trend makes the shell's trends watch the item's id; each tick after a one-second clock
// advance takes one sample, so three writes give three points and the CSV has a line ending ";3".
TEST_F(TFOPCTest, TrendWindowShowsTheSamplesOfItsItemWhileOpen) {
    writeLists();
    auto w = makeWindow();
    shell->NLoadAllPVClick();
    shell->NVarInitClick();
    const TreeNode* q1 = nullptr;
    shell->tree().forEach([&](const TreeNode& n) {
        if (n.level() == 4 && n.data.Caption == "q1" && !q1) {
            q1 = &n;
        }
    });
    ASSERT_NE(q1, nullptr);
    const int id = *shell->live().itemIdOf(*q1);
    TrendWindow* trend = w->openTrend(w->treeModel().indexOf(q1));
    ASSERT_NE(trend, nullptr);
    EXPECT_TRUE(shell->trends().watching(id));
    for (double v : {1.0, 2.0, 3.0}) {
        values.write(id, v);
        clock.advance(std::chrono::seconds(1));
        shell->tick();
    }
    trend->refresh();
    EXPECT_EQ(trend->pointCount(), 3);
    prompts.script.inputs = {dir.file("q1.csv")};
    trend->saveCsv();
    EXPECT_NE(readFile(dir.file("q1.csv")).find(";3\n"), std::string::npos);
    trend->close();
    // Runs the pending deferred deletes so the trend window is fully gone before the watch is
    // checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(shell->trends().watching(id)) << "closing stops the samples";
    // An instrument index is not a variable, so no trend opens.
    EXPECT_EQ(w->openTrend(w->treeModel().indexOf(q1->parent)), nullptr) << "not a variable";
}

// The binding the program makes: MyOPCOpen reaches the window through the main thread.
class OpcBindingTest : public TFOPCTest {
protected:
    // MyOPC's open callback runs on the main thread, makes a window only if none exists, counting
    // each one made, and opens it; the last callback counts beeps.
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

// An existing hidden window is reused and shown, and the address space holds nodes for the
// variables of both instruments.
TEST_F(OpcBindingTest, FirstClientWhileTheWindowIsHiddenMakesNoSecondWindow) {
    writeLists();
    window = makeWindow();
    shell->NLoadAllPVClick();
    shell->NVarInitClick();
    ASSERT_FALSE(window->isVisible());
    connectFirstClient();
    EXPECT_EQ(windowsMade, 0);
    EXPECT_TRUE(window->isVisible());
    EXPECT_NE(facade.FindNode("TAV-913M_12.q1"), nullptr);
    EXPECT_NE(facade.FindNode("TAV-914_5.P1I3"), nullptr);
}

// With no VarInit done the address space stays empty and the beep callback fires once; the window
// is made by the callback, since none existed.
TEST_F(OpcBindingTest, FirstClientBeforeAnyVarInitGetsAnEmptySpace) {
    connectFirstClient();
    EXPECT_EQ(windowsMade, 1);
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(facade.NodeCount(), 0u);
}

TEST_F(OpcBindingTest, ReadsAreBadAfterExitUntilVarInitRunsAgain) {
    writeLists();
    window = makeWindow();
    shell->NLoadAllPVClick();
    shell->NVarInitClick();
    connectFirstClient();
    sOPCNode& q1 = *facade.FindNode("TAV-913M_12.q1");
    // The first read after VarInit gives quality 192.
    values.write(101, 5.0);
    facade.ItemRead(q1, "", VT_EMPTY);
    EXPECT_EQ(q1.Quality, 192);

    // Answering No keeps the window open, but the exit button has already emptied the values, so
    // reads turn out of service until VarInit rebuilds them, after which the value reads as 0.0.
    prompts.script.answers = {PromptAnswer::No};
    window->SBExitClick();
    EXPECT_TRUE(window->isVisible());
    facade.ItemRead(q1, "", VT_EMPTY);
    EXPECT_EQ(q1.Quality, OPC_QUALITY_OUT_OF_SERVICE);

    shell->NVarInitClick();
    facade.ItemRead(q1, "", VT_EMPTY);
    EXPECT_EQ(q1.Quality, 192);
    EXPECT_EQ(q1.Value, Variant(0.0));
}

}  // namespace
}  // namespace tav
