// The whole server program, offscreen: how it ends, and what it makes without windows.
#include "app/ServerProgram.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include "TempDir.h"
#include "app/TFMain.h"
#include "common/IniFile.h"
#include "platform/Files.h"
#include "platform/ManualClock.h"
#include "platform/ScriptedSerialPort.h"
#include "platform/qt/QtPrompts.h"
#include "publish/OpcShell.h"
#include "publish/TFOPC.h"

namespace tav {
namespace {

using test::readFile;
using test::writeFile;

// Fixture that builds a data folder under a temporary directory before each test: a settings
// database holding one instrument on ttyS0, and a Sett.Ini. The tests then call start() on this
// folder.
class ServerProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string data = dir.path() + "/TAV847/";
        // The Setting folder must exist before the database file is written into it; each ASSERT
        // ends SetUp at the first failing step.
        ASSERT_FALSE(createFolder(data + "Setting"));
        const std::string db = data + "Setting/TAV847Set.mdb";
        ASSERT_FALSE(writeEmptyDatabase(db));
        // A short-lived connection, used only to add the table and the row; it is destroyed when
        // SetUp returns, before the program opens the same file.
        InstrumentTable t;
        ASSERT_FALSE(t.connect(db));
        ASSERT_FALSE(t.createInstrumentTable());
        InstrumentRow r;
        r.grName = "Котельная";
        r.prName = "К1";
        r.prNum = 1;
        r.prTip = "ТАВ-913.M";
        r.pNum = "ttyS0";
        ASSERT_FALSE(t.insertInstruments({r}));
        // Not the OPC server: these tests need no bus.
        writeFile(data + "Setting/Sett.Ini", "[Opros]\nD_O_A=0\n");
    }

    // Builds a program over the fixture's manual clock and scripted prompts, with the temporary
    // folder as data root and autostart entries in a subfolder of it. Every serial port the
    // program asks for is a scripted port on the same clock with no responder. `headless` decides
    // whether windows are made.
    std::unique_ptr<ServerProgram> make(bool headless) {
        ProgramOptions options;
        options.headless = headless;
        ShellEnvironment env{clock,
                             prompts,
                             {},
                             [this](const std::string&) {
                                 return std::make_unique<ScriptedSerialPort>(clock, nullptr);
                             },
                             dir.path(),
                             "/opt/TAV847",
                             dir.path() + "/autostart",
                             {}};
        return std::make_unique<ServerProgram>(*qApp, options, std::move(env), sRegistration{});
    }

    // Runs the program's loop with `action` posted to it; -1 when the program did not end
    // within a few seconds (a watchdog ends the loop then).
    static int runWith(ServerProgram& program, std::function<void()> action) {
        // Tells a watchdog exit (status 99) apart from the program's own exit status, so a program
        // that did not end reports -1 whatever status the loop returned.
        bool watchdog = false;
        // Posted with zero delay, the action runs only once exec() has started the event loop, so
        // a close or a signal reaches a running program.
        QTimer::singleShot(0, qApp, std::move(action));
        // A local timer, destroyed when runWith returns, so it cannot fire into a later test.
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [&] {
            watchdog = true;
            QCoreApplication::exit(99);
        });
        guard.start(5000);
        const int status = program.exec();
        return watchdog ? -1 : status;
    }

    std::string settingsFile() const { return dir.path() + "/TAV847/Setting/Sett.Ini"; }
    // The log file name follows the manual clock's date, so it is the same file in every test.
    std::string todaysLog() const {
        return readFile(dir.path() + "/TAV847/Log/12.12.2026_log.txt");
    }

    test::TempDir dir;
    ManualClock clock{LocalDateTime{2026, 12, 12, 8, 0, 0, 0}};
    ScriptedPrompts prompts;
};

TEST_F(ServerProgramTest, ClosingEndsTheProgramAlthoughTheOpcWindowIsOpen) {
    auto program = make(false);
    program->start();
    program->openOpcSide();
    ASSERT_TRUE(program->opcWindow()->isVisible());
    // OK to the program's question; No to any other, which must not keep the program alive.
    prompts.answers = {PromptAnswer::Ok, PromptAnswer::No, PromptAnswer::No};
    const int status = runWith(*program, [&] { program->mainWindow()->close(); });
    EXPECT_EQ(status, 0) << "the program ended";
    EXPECT_EQ(prompts.messages(),
              std::vector<std::string>{"Вы действительно хотите закрыть программу?"});
    EXPECT_FALSE(program->mainWindow()->isVisible());
    EXPECT_FALSE(program->opcWindow()->isVisible());
    // The end line in the run log and VarLastActive.dat show that the full shut-down ran, not only
    // that the windows closed.
    EXPECT_NE(todaysLog().find(" - Завершение программы ТАВ-847"), std::string::npos);
    EXPECT_TRUE(fileExists(dir.path() + "/TAV847/Setting/VarLastActive.dat"));
}

TEST_F(ServerProgramTest, ClosingAnsweredNoKeepsTheProgramRunningAndVisible) {
    auto program = make(false);
    program->start();
    prompts.answers = {PromptAnswer::No};
    bool stillVisible = false;
    const int status = runWith(*program, [&] {
        program->mainWindow()->close();
        // Read inside the loop, right after close(), because quit(7) ends the loop; status 7 shows
        // the test's quit ended it, not the close.
        stillVisible = program->mainWindow()->isVisible();
        program->quit(7);
    });
    EXPECT_EQ(status, 7);
    EXPECT_TRUE(stillVisible);
}

TEST_F(ServerProgramTest, SigtermEndsAWindowedProgramWithTheShutDownAndKeepsItsPosition) {
    auto program = make(false);
    program->start();
    program->mainWindow()->move(33, 44);
    // The signal is sent to this process inside the loop; it must take the normal shut-down with
    // no password or question and store the window position in Sett.Ini.
    const int status = runWith(*program, [] { ::kill(::getpid(), SIGTERM); });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(prompts.messages().empty()) << "no password, no question";
    EXPECT_NE(todaysLog().find(" - Завершение программы ТАВ-847"), std::string::npos);
    const IniFile ini = IniFile::fromBytes(readFile(settingsFile()));
    EXPECT_EQ(ini.value("Position", "Left_Main"), "33");
    EXPECT_EQ(ini.value("Position", "Top_Main"), "44");
}

TEST_F(ServerProgramTest, StoredPositionOffTheScreenIsMovedOntoIt) {
    // A stored position outside the screen; the frame must end up wholly inside the available
    // area.
    writeFile(settingsFile(), "[Opros]\nD_O_A=0\n[Position]\nLeft_Main=4000\nTop_Main=3000\n");
    auto program = make(false);
    program->start();
    const ScreenRect a = availableScreenArea(program->mainWindow());
    // A zero width would mean no screen area was found, and the contains check would prove
    // nothing.
    ASSERT_GT(a.width, 0);
    const QRect f = program->mainWindow()->frameGeometry();
    EXPECT_TRUE(QRect(a.left, a.top, a.width, a.height).contains(f))
        << a.left << "," << a.top << " " << a.width << "x" << a.height << " / " << f.x() << ","
        << f.y() << " " << f.width() << "x" << f.height();
    // No loop runs in this test, so shutDown is called directly.
    program->shutDown();
}

TEST_F(ServerProgramTest, HeadlessMakesNoWidget) {
    // Counted before the program exists, so any widget it makes shows up as a difference.
    const auto before = QApplication::allWidgets().size();
    auto program = make(true);
    program->start();
    program->openOpcSide();
    EXPECT_EQ(QApplication::allWidgets().size(), before);
    EXPECT_EQ(program->mainWindow(), nullptr);
    EXPECT_EQ(program->opcWindow(), nullptr);
    ASSERT_NE(program->opcShell(), nullptr);
    // The OPC shell works without a window: loading all variables still fills its tree.
    program->opcShell()->NLoadAllPVClick();
    EXPECT_FALSE(program->opcShell()->tree().empty());
    program->shutDown();
    EXPECT_TRUE(fileExists(dir.path() + "/TAV847/Setting/VarLastActive.dat"));
}

TEST_F(ServerProgramTest, PromptsBelongToTheWindowInFront) {
    auto program = make(false);
    program->start();
    // Not tied to the program: owner() finds the window in front by itself, first the main window,
    // then the activated OPC window.
    QtPrompts qtPrompts;
    EXPECT_EQ(qtPrompts.owner(), program->mainWindow()) << "the window that stays on top";
    program->openOpcSide();
    QApplication::setActiveWindow(program->opcWindow());
    EXPECT_EQ(qtPrompts.owner(), program->opcWindow());

    QWidget* parentOfBox = nullptr;
    // Posted before message() opens its modal box; the box's own loop runs it, records the box's
    // parent and closes it, so message() returns.
    QTimer::singleShot(0, [&] {
        if (QWidget* box = QApplication::activeModalWidget()) {
            parentOfBox = box->parentWidget();
            box->close();
        }
    });
    qtPrompts.message("проверка", PromptIcon::Information, PromptButtons::Ok, "");
    EXPECT_EQ(parentOfBox, program->opcWindow());
    program->shutDown();
}

}  // namespace
}  // namespace tav
