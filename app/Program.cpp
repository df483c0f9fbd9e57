#include "app/Program.h"

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "ProductVersion.h"
#include "app/Autostart.h"
#include "app/ServerProgram.h"
#include "common/DataDir.h"
#include "opc/RegistryStore.h"
#include "opc/uRegister.h"
#include "platform/Files.h"
#include "platform/InstanceLock.h"
#include "platform/PosixSerialPort.h"
#include "platform/ProgramVersion.h"
#include "platform/qt/QtPrompts.h"
#include "platform/qt/QtTranslations.h"
#include "publish/MyOPC.h"

namespace tav {

namespace {

// How long a server started by the bus waits for an ending one: 10 s in 100 ms steps.
constexpr int kActivatedLockWaitSteps = 100;
constexpr useconds_t kActivatedLockStepUs = 100'000;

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
    // A file-size limit must fail the write (EFBIG, reported as any write error), not kill the
    // server in the middle of a line.
    ::signal(SIGXFSZ, SIG_IGN);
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
    ProgramOptions options;
    options.systemBus = std::find(args.begin(), args.end(), "--system-bus") != args.end();
    options.activated = mode == sStartMode::Automation;
    options.headless = headlessWanted(args) || options.activated;
    const auto shots = std::find(args.begin(), args.end(), "--screenshots");
    if (shots != args.end() && shots + 1 != args.end()) {
        options.screenshotFolder = *(shots + 1);
    }
    // Without windows no widget is made at all, and no display is needed.
    std::unique_ptr<QCoreApplication> app;
    std::unique_ptr<Prompts> prompts;
    if (options.headless) {
        app = std::make_unique<QCoreApplication>(argc, argv);
        prompts = std::make_unique<ConsolePrompts>();
    } else {
        app = std::make_unique<QApplication>(argc, argv);
        installQtTranslations(*app);
        prompts = std::make_unique<QtPrompts>();
    }
    QCoreApplication::setApplicationName(kApplicationTitle);

    // A second instance ends before it creates or logs anything.
    bool alreadyRunning = false;
    std::string lockError;
    std::optional<InstanceLock> lock;
    // The data folder belongs to one server as well, whoever runs it: two servers on one
    // folder would poll the same lines and write the same files.
    std::optional<InstanceLock> folderLock;
    auto takeLocks = [&] {
        alreadyRunning = false;
        lock = InstanceLock::acquire(kApplicationTitle, alreadyRunning, &lockError);
        if (lock) {
            const std::string dataDir = dataDirFor(applicationDataFolder());
            (void)createFolder(dataDir);  // a failure is reported by the start-up itself
            folderLock = InstanceLock::acquireFolder(dataDir, alreadyRunning);
        }
    };
    takeLocks();
    // Started by the bus for a client's call, the server may meet the previous one still
    // ending (it gave up its name when its last client left): it waits for it a little
    // rather than fail the call.
    for (int i = 0; options.activated && alreadyRunning && i < kActivatedLockWaitSteps; ++i) {
        lock.reset();
        folderLock.reset();
        ::usleep(kActivatedLockStepUs);
        takeLocks();
    }
    if (!lock || alreadyRunning) {
        prompts->beep();
        prompts->message(alreadyRunning ? "Приложение уже загружено!" : lockError,
                         PromptIcon::Warning);
        // The bus takes a clean exit of a started service for one that went on in the
        // background and keeps its client waiting for minutes: a started instance that
        // serves nothing says so by its status.
        return alreadyRunning && !options.activated ? 0 : 1;
    }

    ShellEnvironment env{SystemClock::instance(),
                         *prompts,
                         {},
                         [](const std::string& name) {
                             return std::make_unique<PosixSerialPort>(serialDevicePath(name));
                         },
                         applicationDataFolder(),
                         programPath(argv[0]),
                         autostart::folder(),
                         {}};
    ServerProgram program(*app, options, std::move(env), registration);
    program.start();
    return program.exec();
}

}  // namespace tav
