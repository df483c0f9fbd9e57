#include "app/ServerProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <iostream>

#include "app/TFMain.h"
#include "common/IniFile.h"
#include "common/SettIni.h"
#include "mqtt/MqttPublisher.h"
#include "opc/dbus/OPCDBusServer.h"
#include "opc/uMessageDlg.h"
#include "publish/MainThreadCall.h"
#include "publish/MyOPC.h"
#include "publish/OpcShell.h"
#include "publish/TFOPC.h"

namespace tav {

namespace {

// The write end of the signal pipe of the one SignalWatch that exists.
int signalWriteEnd = -1;

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(signalWriteEnd, &byte, 1);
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

}  // namespace

// SIGTERM and SIGINT turned into a call on the event loop (a handler may only write a byte).
// The previous handlers come back when the watch ends.
class ServerProgram::SignalWatch {
public:
    SignalWatch(QObject* loop, std::function<void()> onSignalled) {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
            return;
        }
        signalWriteEnd = fds_[1];
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGTERM, &action, &previousTerm_);
        ::sigaction(SIGINT, &action, &previousInt_);
        notifier_ = new QSocketNotifier(fds_[0], QSocketNotifier::Read, loop);
        QObject::connect(notifier_, &QSocketNotifier::activated, loop,
                         [this, onSignalled = std::move(onSignalled)] {
                             char bytes[16];
                             while (::read(fds_[0], bytes, sizeof bytes) > 0) {
                             }
                             onSignalled();
                         });
    }
    ~SignalWatch() {
        if (fds_[0] < 0) {
            return;
        }
        ::sigaction(SIGTERM, &previousTerm_, nullptr);
        ::sigaction(SIGINT, &previousInt_, nullptr);
        signalWriteEnd = -1;
        delete notifier_;
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    int fds_[2] = {-1, -1};
    struct sigaction previousTerm_ {};
    struct sigaction previousInt_ {};
    QSocketNotifier* notifier_ = nullptr;
};

ServerProgram::ServerProgram(QCoreApplication& app, ProgramOptions options, ShellEnvironment env,
                             sRegistration registration)
    : app_(app), options_(std::move(options)), registration_(std::move(registration)) {
    env.showPaneLine = [this](const std::string& line) {
        if (options_.headless) {
            std::cout << line << std::endl;
        } else if (mainWindow_) {
            mainWindow_->appendPaneLine(QString::fromStdString(line));
        }
    };
    env.desktop = {};
    if (!options_.headless) {
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            env.desktop = {screen->availableGeometry().left(), screen->availableGeometry().top()};
        }
    }
    shell_ = std::make_unique<ServerShell>(std::move(env));
    // Handovers of the poll threads run on this thread's event loop.
    shell_->synchronizer().setWakeUp([this] {
        QMetaObject::invokeMethod(
            &app_, [this] { shell_->synchronizer().serve(); }, Qt::QueuedConnection);
    });
    if (!options_.headless) {
        mainWindow_ = std::make_unique<TFMain>(*shell_, [this] { openOpcSide(); });
    }
    SetMessageBoxPresenter(std::make_shared<PromptsPresenter>(shell_->prompts()));
}

ServerProgram::~ServerProgram() {
    shutDown();
    delete secondTimer_;
    signals_.reset();
    mqtt_.reset();
    opcServer_.reset();
    myOPC_.reset();
    facade_.reset();
    opcWindow_.reset();
    opcShell_.reset();
    mainWindow_.reset();
    SetMessageBoxPresenter(nullptr);
    shell_.reset();
}

void ServerProgram::openOpcSide() {
    createOpcShell();
    if (options_.headless) {
        return;
    }
    if (!opcWindow_) {
        opcWindow_ = std::make_unique<TFOPC>(*opcShell_);
    }
    opcWindow_->Open();
}

void ServerProgram::createOpcShell() {
    if (!opcShell_) {
        ServerShell& shell = *shell_;
        opcShell_ = std::make_unique<OpcShell>(OpcShellContext{
            shell.DataDir(),
            [&shell](std::vector<InstrumentRow>& rows) -> std::optional<std::string> {
                rows = shell.rows();
                return std::nullopt;
            },
            [&shell] { return shell.groupText(); },
            [&shell](const std::string& line) { shell.paneLine(line); },
            [this] { return options_.headless || (mainWindow_ && mainWindow_->paneAvailable()); },
            [this] {
                if (!mainWindow_) {
                    return ScreenRect{};
                }
                const QRect f = mainWindow_->frameGeometry();
                return ScreenRect{f.x(), f.y(), f.width(), f.height()};
            },
            shell.devices(), shell.values(), shell.prompts(), shell.clock(),
            [this] { return RegisterOPCServer(registration_); },
            [this] { return UnRegisterOPCServer(registration_); },
            [this] { return facade_ ? static_cast<int>(facade_->ClientCount()) : 0; },
            shell.desktop(), [&shell](const std::string& line) { shell.InLogFile(line); },
            &shell.health(), &shell.LegacyQuality});
        shell.paneLine("OPC-server - Open");
    }
}

void ServerProgram::start() {
    shell_->FormCreate();
    if (shell_->RGS == 1) {
        startOpcServer();
    }
    startMqtt();
    if (mainWindow_) {
        mainWindow_->refresh();
        placeOnScreen(*mainWindow_, shell_->position);
        mainWindow_->show();
        // The frame's decorations are known only once the window is shown (on X11 a moment
        // later): fit it again with them.
        placeOnScreen(*mainWindow_, shell_->position);
        QTimer::singleShot(300, mainWindow_.get(), [this] {
            placeOnScreen(*mainWindow_, {mainWindow_->x(), mainWindow_->y()});
        });
        QObject::connect(mainWindow_.get(), &TFMain::closed, &app_, [this] { quit(); });
    }
    // SIGTERM and SIGINT run the shut-down sequence, without the password question.
    signals_ = std::make_unique<SignalWatch>(&app_, [this] { quit(); });
    // Once a second: the end of settings acceptance runs, the trends' samples, the colours of
    // the instruments' states.
    auto* second = new QTimer(&app_);
    second->setObjectName("ProgramSecond");
    QObject::connect(second, &QTimer::timeout, &app_, [this] {
        shell_->tick();
        if (opcShell_) {
            opcShell_->tick();
        }
        if (mainWindow_) {
            mainWindow_->refreshStates();
        }
    });
    second->start(1000);
    secondTimer_ = second;
    if (options_.screenshotFolder && mainWindow_) {
        takeScreenshots(*options_.screenshotFolder);
    }
}

void ServerProgram::startOpcServer() {
    facade_ = std::make_unique<sOPC>();
    facade_->StartServer(kOpcProgID, kOpcDescription, true, false);
    myOPC_ = std::make_unique<MyOPC>(
        MyOPCContext{shell_->devices(), shell_->values(), SystemClock::instance(),
                     [this] {
                         callOnMainThread([this] {
                             openOpcSide();
                             if (shell_->sBeginEnabled()) {
                                 shell_->SBeginClick();
                                 if (mainWindow_) {
                                     mainWindow_->refresh();
                                 }
                             }
                         });
                     },
                     [this](const std::string& line) {
                         QMetaObject::invokeMethod(
                             &app_, [this, line] { shell_->paneLine(line); }, Qt::QueuedConnection);
                     },
                     [this] {
                         QMetaObject::invokeMethod(
                             &app_, [this] { shell_->prompts().beep(); }, Qt::QueuedConnection);
                     },
                     &shell_->health(), &shell_->LegacyQuality,
                     [this] { return facade_ ? static_cast<int>(facade_->ClientCount()) : 0; }});
    myOPC_->Bind(*facade_);
    facade_->SetReady();
    opcServer_ = std::make_unique<dbus::Server>(*facade_);
    dbus::ServerOptions options;
    options.Bus = options_.systemBus ? dbus::BusKind::System : dbus::BusKind::Session;
    // The bounds on what one client may ask, when the settings give them ([OPC]).
    const sett::OpcServerLimits limits =
        sett::readOpcServerLimits(IniFileStore(shell_->settingsPath()).load());
    options.MaxItemsPerCall = limits.itemsPerCall.value_or(options.MaxItemsPerCall);
    options.MaxItemsPerGroup = limits.itemsPerGroup.value_or(options.MaxItemsPerGroup);
    if (options_.activated) {
        // Started for a client: the program ends with its last server object. A client may
        // have come in the meantime: end only when none is left.
        options.OnLastServerObjectReleased = [this] {
            QMetaObject::invokeMethod(
                &app_,
                [this] {
                    if (opcServer_ && opcServer_->CloseIfUnused()) {
                        quit();
                    }
                },
                Qt::QueuedConnection);
        };
        // Its bus is gone: no client can reach it any more.
        options.OnBusLost = [this] {
            QMetaObject::invokeMethod(
                &app_, [this] { quit(); }, Qt::QueuedConnection);
        };
    }
    std::string error;
    if (!opcServer_->Start(options, error)) {
        shell_->paneLine("OPC-сервер: " + error);
        try {
            shell_->InLogFile(" OPC-сервер: " + error);
        } catch (const std::exception&) {
            // The run log failed (full disk, size limit); the pane has the line.
        }
    }
}

void ServerProgram::report(const std::string& line) {
    shell_->paneLine(line);
    try {
        shell_->InLogFile(" " + line);
    } catch (const std::exception&) {
        // The run log failed (full disk, size limit); the pane has the line.
    }
}

void ServerProgram::startMqtt() {
    if (shell_->DataDir().empty()) {
        return;  // the start-up stopped before the data folder was known: no settings either
    }
    const mqtt::MqttSettingsRead read =
        mqtt::readMqttSettings(IniFileStore(shell_->settingsPath()).load());
    if (!read.settings.enabled) {
        return;
    }
    if (!read.problems.empty()) {
        std::string text;
        for (const auto& problem : read.problems) {
            text += (text.empty() ? "" : "; ") + problem;
        }
        report("MQTT: публикация не включена: " + text);
        return;
    }
    // The items come from the variable tree, which the OPC side loads (as the first OPC client
    // would have it do); its window stays closed.
    createOpcShell();
    mqtt_ = std::make_unique<mqtt::MqttPublisher>(
        read.settings.resolved(mqtt::hostName()),
        mqtt::PublisherContext{
            shell_->devices(),
            mqtt::ItemSources{
                shell_->values(), &shell_->health(), &shell_->LegacyQuality,
                [this] { return facade_ ? static_cast<int>(facade_->ClientCount()) : 0; }},
            shell_->clock(), [this](const std::string& line) {
                QMetaObject::invokeMethod(
                    &app_, [this, line] { report(line); }, Qt::QueuedConnection);
            }});
    if (auto problem = mqtt_->start()) {
        report("MQTT: публикация не включена: " + *problem);
        mqtt_.reset();
        return;
    }
    shell_->setTouchedListener(
        [publisher = mqtt_.get()](std::int32_t branch) { publisher->touched(branch); });
}

void ServerProgram::takeScreenshots(const std::string& folder) {
    openOpcSide();
    // A trend of the first published variable, once polling has run a moment, then the
    // pictures some seconds later, when the trend has points and the columns values.
    QTimer::singleShot(2000, &app_, [this] {
        if (opcWindow_) {
            opcWindow_->openFirstTrend();
        }
    });
    QTimer::singleShot(8000, &app_, [this, folder = QString::fromStdString(folder)] {
        mainWindow_->grab().save(folder + "/main-window.png");
        if (opcWindow_) {
            opcWindow_->grab().save(folder + "/opc-window.png");
            if (auto* trend = opcWindow_->findChild<QWidget*>("TrendWindow")) {
                trend->grab().save(folder + "/trend-window.png");
            }
        }
        quit();
    });
}

int ServerProgram::exec() {
    const int status = QCoreApplication::exec();
    shutDown();
    return status;
}

void ServerProgram::quit(int status) {
    // exit(), not quit(): quit() would first ask every window to close, and the OPC window's
    // own question could then veto the end of the program.
    QCoreApplication::exit(status);
}

void ServerProgram::shutDown() {
    if (shutDown_) {
        return;
    }
    shutDown_ = true;
    if (mainWindow_) {
        shell_->position = {mainWindow_->x(), mainWindow_->y()};
        mainWindow_->hide();
    }
    if (opcWindow_) {
        opcWindow_->hide();
    }
    shell_->ProgaExit();
    // After polling stopped: the last qualities go out, then "offline".
    shell_->setTouchedListener({});
    if (mqtt_) {
        mqtt_->stop();
    }
    if (opcShell_) {
        opcShell_->FormDestroy();
    }
    if (opcServer_) {
        opcServer_->Stop();
    }
}

}  // namespace tav
