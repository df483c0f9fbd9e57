// TAV847Set: the configuration tool of the data-collection server.

#include <signal.h>

#include <QApplication>
#include <QScreen>
#include <QStyle>
#include <cstdio>
#include <cstdlib>

#include "common/DataDir.h"
#include "common/ReportPlayer.h"
#include "config_tool/SerialPorts.h"
#include "config_tool/TFOPCS.h"
#include "platform/Files.h"
#include "platform/InstanceLock.h"
#include "platform/ProgramVersion.h"
#include "platform/qt/QtPrompts.h"
#include "platform/qt/QtTranslations.h"

namespace {

// True when any of the three variables holds a non-empty value; QT_QPA_PLATFORM counts too, so a
// chosen platform such as offscreen runs without a display server.
bool hasDisplay() {
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before the display check, so the version can be printed outside a graphical
    // session.
    if (tav::versionRequested(argc, argv)) {
        tav::printVersion("TAV847Set");
        return 0;
    }
    // A file-size limit fails the write with its message instead of killing the tool.
    ::signal(SIGXFSZ, SIG_IGN);
    // Checked before QApplication is built, so a missing display gives this message and exit code
    // 1 instead of whatever failure QApplication would meet.
    if (!hasDisplay()) {
        std::fprintf(stderr,
                     "TAV847Set: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); the "
                     "configuration tool needs a graphical session.\n");
        return 1;
    }
    QApplication app(argc, argv);
    tav::installQtTranslations(app);
    QApplication::setApplicationName(tav::settool::InstrumentEditor::kApplicationTitle);
    tav::QtPrompts prompts;

    // The lock comes first: a second instance must not create or change anything.
    bool alreadyRunning = false;
    std::string lockError;
    auto lock = tav::InstanceLock::acquire(tav::settool::InstrumentEditor::kApplicationTitle,
                                           alreadyRunning, &lockError);
    if (alreadyRunning) {
        tav::Prompts& shown = prompts;
        shown.beep();
        shown.message("Приложение уже загружено!", tav::PromptIcon::Warning);
        return 0;
    }
    // A lock that fails for another reason only warns on stderr: the tool still runs, without
    // single-instance protection.
    if (!lock) {
        std::fprintf(stderr, "TAV847Set: single-instance lock not taken: %s\n", lockError.c_str());
    }

    const tav::DataDirSetup setup = tav::prepareDataDir(tav::applicationDataFolder());
    auto toStderr = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    // Reports gathered while the data folder was prepared are played before the window exists;
    // both text sinks print to stderr.
    tav::playReports(setup.reports, prompts, toStderr, toStderr);

    // setup.ok becomes loadModem: the Modem section is read only when the data folder was prepared
    // successfully.
    tav::settool::TFOPCS window(prompts, setup.dataDir, tav::listSerialPorts(), setup.ok);
    // Only now can the prompts take the window as parent; the messages above were shown before it
    // existed.
    prompts.setParent(&window);
    window.adjustSize();
    // Sized to its contents, then centred on the primary screen's available area; with no primary
    // screen, Qt's own placement stands.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        window.setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, window.size(),
                                               screen->availableGeometry()));
    }
    window.show();
    return app.exec();
}
