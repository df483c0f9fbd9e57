#include "Program.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "Autostart.h"
#include "Files.h"
#include "InstanceLock.h"
#include "MainThreadCall.h"
#include "MyOPC.h"
#include "OPCDBusServer.h"
#include "PosixSerialPort.h"
#include "ProductVersion.h"
#include "ProgramVersion.h"
#include "QtPrompts.h"
#include "RegistryStore.h"
#include "ServerShell.h"
#include "TFMain.h"
#include "TFOPC.h"
#include "uMessageDlg.h"
#include "uRegister.h"

namespace tav {

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);
}

// The framework's message boxes, shown through the program's prompts on the main thread.
class PromptsPresenter final : public MessageBoxPresenter {
public:
    explicit PromptsPresenter(Prompts& prompts) : prompts_(prompts) {}
    int ShowMessageBox(const sMessage& message) override {
        const PromptIcon icon = message.DlgType == TMsgDlgType::mtError ? PromptIcon::Error
                                : message.DlgType == TMsgDlgType::mtWarning
                                    ? PromptIcon::Warning
                                    : PromptIcon::Information;
        try {
            callOnMainThread([this, text = message.Text, icon] { prompts_.message(text, icon); });
        } catch (const std::exception&) {
        }
        return DefaultButtonResult(message.Buttons);
    }

private:
    Prompts& prompts_;
};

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
    if (versionRequested(argc, argv)) {
        printVersion(kProductName);
        return 0;
    }
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Registration comes first: a run for it ends here, without a window.
    const sStartMode mode = ParseStartMode(args);
    FileRegistryStore registry(FileRegistryStore::DefaultRoot());
    const sRegistration registration{&registry, kOpcProgID, kOpcDescription,
                                     CurrentExecutablePath(), DefaultActivationFolder()};
    bool registered = true;
    if (HandleStartRegistration(mode, registration, &registered)) {
        return registered ? 0 : 1;
    }
    // Installed from the package: the first start registers as -RegServer would.
    RegisterAtFirstStart(registration, kProductVersion);
    const bool systemBus = std::find(args.begin(), args.end(), "--system-bus") != args.end();
    const bool headless = headlessWanted(args) || mode == sStartMode::Automation;
    if (headless && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        // Without a display the windows still exist, offscreen and never shown.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    auto app = std::make_unique<QApplication>(argc, argv);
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

    std::unique_ptr<TFOPC> opcWindow;
    std::unique_ptr<sOPC> facade;
    auto paneFromAnyThread = [loop, &shell](const std::string& line) {
        QMetaObject::invokeMethod(
            loop, [&shell, line] { shell.paneLine(line); }, Qt::QueuedConnection);
    };
    // The OPC window: created once, by its menu command or by the first OPC client.
    auto openOpcWindow = [&] {
        if (!opcWindow) {
            opcWindow = std::make_unique<TFOPC>(
                TFOPCContext{
                    shell.DataDir(),
                    [&shell](std::vector<InstrumentRow>& rows) -> std::optional<std::string> {
                        rows = shell.rows();
                        return std::nullopt;
                    },
                    [&shell] { return shell.groupText(); },
                    [&shell](const std::string& line) { shell.paneLine(line); },
                    [&window, headless] { return headless || (window && window->paneAvailable()); },
                    [&window] { return window ? window->height() : 0; }, shell.devices(),
                    shell.values(), *prompts, SystemClock::instance(),
                    [&registration] { return RegisterOPCServer(registration); },
                    [&registration] { return UnRegisterOPCServer(registration); },
                    [&facade] { return facade ? static_cast<int>(facade->ClientCount()) : 0; }},
                nullptr);
            shell.paneLine("OPC-server - Open");
        }
        if (!headless) {
            opcWindow->Open();
        }
    };
    std::unique_ptr<TFMain> mainWindow;
    if (!headless) {
        mainWindow = std::make_unique<TFMain>(shell, openOpcWindow);
        window = mainWindow.get();
    }
    SetMessageBoxPresenter(std::make_shared<PromptsPresenter>(*prompts));
    shell.FormCreate();

    // The OPC server, when it is the chosen transport.
    std::unique_ptr<MyOPC> myOPC;
    std::unique_ptr<dbus::Server> opcServer;
    if (shell.RGS == 1) {
        facade = std::make_unique<sOPC>();
        facade->StartServer(kOpcProgID, kOpcDescription, true, false);
        myOPC = std::make_unique<MyOPC>(
            MyOPCContext{shell.devices(), shell.values(), SystemClock::instance(),
                         [&] {
                             callOnMainThread([&] {
                                 openOpcWindow();
                                 if (shell.sBeginEnabled()) {
                                     shell.SBeginClick();
                                     if (window) {
                                         window->refresh();
                                     }
                                 }
                             });
                         },
                         paneFromAnyThread,
                         [loop, &prompts] {
                             QMetaObject::invokeMethod(
                                 loop, [&prompts] { prompts->beep(); }, Qt::QueuedConnection);
                         }});
        myOPC->Bind(*facade);
        facade->SetReady();
        opcServer = std::make_unique<dbus::Server>(*facade);
        dbus::ServerOptions options;
        options.Bus = systemBus ? dbus::BusKind::System : dbus::BusKind::Session;
        if (mode == sStartMode::Automation) {
            // Started for a client: the program ends with its last server object.
            // A client may have come in the meantime: end only when none is left.
            options.OnLastServerObjectReleased = [loop, &opcServer] {
                QMetaObject::invokeMethod(
                    loop,
                    [loop, &opcServer] {
                        if (opcServer && opcServer->CloseIfUnused()) {
                            loop->quit();
                        }
                    },
                    Qt::QueuedConnection);
            };
            // Its bus is gone: no client can reach it any more.
            options.OnBusLost = [loop] {
                QMetaObject::invokeMethod(
                    loop, [loop] { loop->quit(); }, Qt::QueuedConnection);
            };
        }
        std::string error;
        if (!opcServer->Start(options, error)) {
            shell.paneLine("OPC-сервер: " + error);
            shell.InLogFile(" OPC-сервер: " + error);
        }
    }
    if (window) {
        window->refresh();
        window->move(shell.position.left, shell.position.top);
        window->show();
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&shell] { shell.ProgaExit(); });
        // The main window's closing ends the program; the OPC window only hides.
        QApplication::setQuitOnLastWindowClosed(false);
        QObject::connect(mainWindow.get(), &TFMain::closed, loop, [loop] { loop->quit(); });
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
    // --screenshots FOLDER: pictures of the main window and of the OPC window, then the end.
    const auto shots = std::find(args.begin(), args.end(), "--screenshots");
    if (shots != args.end() && shots + 1 != args.end() && window) {
        const QString folder = QString::fromStdString(*(shots + 1));
        openOpcWindow();
        QTimer::singleShot(1500, loop, [&, folder] {
            window->grab().save(folder + "/main-window.png");
            if (opcWindow) {
                opcWindow->grab().save(folder + "/opc-window.png");
            }
            loop->quit();
        });
    }
    const int status = QCoreApplication::exec();
    shell.ProgaExit();
    if (opcWindow) {
        opcWindow->FormDestroy();
    }
    if (opcServer) {
        opcServer->Stop();
    }
    SetMessageBoxPresenter(nullptr);
    return status;
}

}  // namespace tav
