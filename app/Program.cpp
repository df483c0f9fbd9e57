#include "Program.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "Autostart.h"
#include "Files.h"
#include "InstanceLock.h"
#include "PosixSerialPort.h"
#include "QtPrompts.h"
#include "ServerShell.h"
#include "TFMain.h"

namespace tav {

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);
}

std::string programPath(const char* argv0) {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n > 0) {
        return std::string(buffer, static_cast<std::size_t>(n));
    }
    return argv0;
}

}  // namespace

bool headlessWanted(const std::vector<std::string>& args) {
    for (const auto& a : args) {
        if (a == "--headless") {
            return true;
        }
    }
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    return !set("QT_QPA_PLATFORM") && !set("DISPLAY") && !set("WAYLAND_DISPLAY");
}

int runServerProgram(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const bool headless = headlessWanted(args);
    std::unique_ptr<QCoreApplication> app;
    if (headless) {
        app = std::make_unique<QCoreApplication>(argc, argv);
    } else {
        app = std::make_unique<QApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName(kApplicationTitle);

    std::unique_ptr<Prompts> prompts;
    if (headless) {
        prompts = std::make_unique<ConsolePrompts>();
    } else {
        prompts = std::make_unique<QtPrompts>();
    }

    // A second instance ends before it creates or logs anything.
    bool alreadyRunning = false;
    std::string lockError;
    auto lock = InstanceLock::acquire(kApplicationTitle, alreadyRunning, &lockError);
    if (!lock) {
        prompts->beep();
        prompts->message(alreadyRunning ? "Приложение уже загружено!" : lockError,
                         PromptIcon::Warning);
        return alreadyRunning ? 0 : 1;
    }

    TFMain* window = nullptr;
    sett::DesktopOrigin desktop;
    if (!headless) {
        if (auto* screen = QGuiApplication::primaryScreen()) {
            desktop = {screen->availableGeometry().left(), screen->availableGeometry().top()};
        }
    }
    ShellEnvironment env{SystemClock::instance(),
                         *prompts,
                         [&window, headless](const std::string& line) {
                             if (headless) {
                                 std::cout << line << std::endl;
                             } else if (window) {
                                 window->appendPaneLine(QString::fromStdString(line));
                             }
                         },
                         [](const std::string& name) {
                             return std::make_unique<PosixSerialPort>(serialDevicePath(name));
                         },
                         applicationDataFolder(),
                         programPath(argv[0]),
                         autostart::folder(),
                         desktop};
    ServerShell shell(std::move(env));
    // Handovers of the poll threads run on this thread's event loop.
    QCoreApplication* loop = app.get();
    shell.synchronizer().setWakeUp([loop, &shell] {
        QMetaObject::invokeMethod(
            loop, [&shell] { shell.synchronizer().serve(); }, Qt::QueuedConnection);
    });

    std::unique_ptr<TFMain> mainWindow;
    if (!headless) {
        mainWindow = std::make_unique<TFMain>(shell, [] {});
        window = mainWindow.get();
    }
    shell.FormCreate();
    if (window) {
        window->refresh();
        window->move(shell.position.left, shell.position.top);
        window->show();
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&shell] { shell.ProgaExit(); });
        QApplication::setQuitOnLastWindowClosed(true);
    } else {
        // SIGTERM and SIGINT run the shut-down sequence, without the password question.
        if (::pipe2(signalPipe, O_CLOEXEC) == 0) {
            struct sigaction action {};
            action.sa_handler = onSignal;
            sigemptyset(&action.sa_mask);
            ::sigaction(SIGTERM, &action, nullptr);
            ::sigaction(SIGINT, &action, nullptr);
            auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, loop);
            QObject::connect(notifier, &QSocketNotifier::activated, loop, [&shell, loop] {
                char byte;
                [[maybe_unused]] auto n = ::read(signalPipe[0], &byte, 1);
                shell.ProgaExit();
                loop->quit();
            });
        }
    }
    const int status = QCoreApplication::exec();
    shell.ProgaExit();
    return status;
}

}  // namespace tav
