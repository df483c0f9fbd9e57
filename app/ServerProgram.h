#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/ServerShell.h"
#include "opc/uRegister.h"

class QCoreApplication;
class QTimer;

namespace tav {

class MyOPC;
class OpcShell;
class TFMain;
class TFOPC;
class sOPC;
namespace dbus {
class Server;
}
namespace mqtt {
class MqttPublisher;
}

// How this run of the server was asked for.
struct ProgramOptions {
    // No windows: pane lines on standard output, no widget created at all.
    bool headless = false;
    // The OPC server on the system bus instead of the session bus.
    bool systemBus = false;
    // Started for a client by bus activation: the program ends with its last server object.
    bool activated = false;
    // --screenshots FOLDER: pictures of both windows, then the end.
    std::optional<std::string> screenshotFolder;
};

// The server program assembled: the shell, the main window (unless headless), the OPC side (the
// OpcShell, and its window unless headless), the OPC server on D-Bus, the signals, and the
// shut-down. The caller has made the Q(Core)Application, taken the single-instance lock and
// chosen the prompts (all of which outlive this object).
//
// The program ends in one way only: quit() ends the event loop without asking any window, and
// shutDown() then runs the shut-down sequence once (the main window's position kept, polling and
// settings acceptance runs stopped, end line, settings saved, the OPC side's tree and position
// saved, the OPC server stopped). Closing the main window (password and confirmation),
// SIGTERM and SIGINT, the last client of an activated server, and the end of --screenshots all
// go this way; the OPC window's own close question belongs to closing that window alone.
//
// Main thread only.
class ServerProgram {
public:
    // `env.showPaneLine` and `env.desktop` are the program's own: what is given is replaced.
    ServerProgram(QCoreApplication& app, ProgramOptions options, ShellEnvironment env,
                  sRegistration registration);
    ~ServerProgram();
    ServerProgram(const ServerProgram&) = delete;
    ServerProgram& operator=(const ServerProgram&) = delete;

    // Start-up: the shell's start-up sequence, the OPC server when "OPC - server" is the chosen
    // transport, the MQTT publisher when [MQTT] Enabled=1 (with the OPC side, which loads the
    // variable tree the items come from), the main window shown, SIGTERM/SIGINT handled.
    void start();
    // Runs the event loop until quit(), then shutDown(). Returns the exit status.
    int exec();
    // Ends the event loop with `status` (no window is asked).
    void quit(int status = 0);
    // The shut-down sequence; runs once.
    void shutDown();

    // "Открыть OPC-сервер" and the first OPC client: the OPC side is created once (with the pane
    // line "OPC-server - Open"); its window, when there are windows, is shown and raised.
    void openOpcSide();

    ServerShell& shell() { return *shell_; }
    mqtt::MqttPublisher* mqttPublisher() { return mqtt_.get(); }
    TFMain* mainWindow() { return mainWindow_.get(); }
    OpcShell* opcShell() { return opcShell_.get(); }
    TFOPC* opcWindow() { return opcWindow_.get(); }

private:
    void startOpcServer();
    void createOpcShell();
    void startMqtt();
    // A line to the pane and the run log.
    void report(const std::string& line);
    void watchSignals();
    void takeScreenshots(const std::string& folder);

    QCoreApplication& app_;
    ProgramOptions options_;
    sRegistration registration_;
    std::unique_ptr<ServerShell> shell_;
    std::unique_ptr<TFMain> mainWindow_;
    std::unique_ptr<OpcShell> opcShell_;
    std::unique_ptr<TFOPC> opcWindow_;
    std::unique_ptr<sOPC> facade_;
    std::unique_ptr<MyOPC> myOPC_;
    std::unique_ptr<dbus::Server> opcServer_;
    std::unique_ptr<mqtt::MqttPublisher> mqtt_;
    class SignalWatch;
    std::unique_ptr<SignalWatch> signals_;
    bool shutDown_ = false;
    QTimer* secondTimer_ = nullptr;
};

}  // namespace tav
