// What the OPC window's live columns cost: a tree of 2,000 published variables (20 instruments
// of 100), all branches open, refreshed once a second as the program does, for 2,000 rows on
// screen at once (a window as tall as the whole tree) and for an ordinary window. Prints the
// CPU time of the process per second of wall time, as a share of one core.
//
//   build-bench/bench/live_columns/live_columns [SECONDS]

#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QTreeView>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/IniFile.h"
#include "platform/Files.h"
#include "platform/ManualClock.h"
#include "platform/Prompts.h"
#include "poll/SlotCatalogue.h"
#include "publish/OpcShell.h"
#include "publish/TFOPC.h"
#include "publish/VariableTreeModel.h"

using namespace tav;

namespace {

// CPU time of the whole process, all threads, user plus system, in seconds.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Showing the window, expanding every branch and processing pending events all happen before cpu0.
// That keeps the first layout and paint out of the figure. Then the event loop runs until the
// single-shot timer quits it. For example, 0.3 s of CPU over 10 s of wall time prints 3.00%.
void measure(TFOPC& window, int height, int seconds, const char* what) {
    window.resize(900, height);
    window.show();
    window.findChild<QTreeView*>("TreeV")->expandAll();
    QCoreApplication::processEvents();
    const double cpu0 = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTimer stop;
    stop.setSingleShot(true);
    QObject::connect(&stop, &QTimer::timeout, [] { QCoreApplication::exit(0); });
    stop.start(seconds * 1000);
    QCoreApplication::exec();
    const double share = (cpuSeconds() - cpu0) / (wall.elapsed() / 1000.0);
    std::printf("live columns, %s: %.2f%% of a core\n", what, 100.0 * share);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Set before QApplication exists, so the benchmark needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;

    // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array rather
    // than a string literal.
    char folder[] = "/tmp/tav847-live-XXXXXX";
    if (!mkdtemp(folder)) {
        return 1;
    }
    const std::string dataDir = std::string(folder) + "/";
    (void)createFolder(dataDir + "Setting");
    // 20 ТАВ-913.M of 100 variables each: every slotted name of the model, repeated.
    std::vector<std::string> names;
    // Slots without a name for the model are skipped.
    for (int slot = 1; slot < 100; ++slot) {
        const std::string name(slotName(DecodedModel::Tav913M, slot));
        if (!name.empty()) {
            names.push_back(name);
        }
    }
    std::string lists;
    std::vector<InstrumentRow> rows;
    for (int i = 0; i < 20; ++i) {
        InstrumentRow r;
        r.prNum = i + 1;
        r.prTip = "ТАВ-913.M";
        // Branches 100, 200, …, 2000; ports ttyS0 to ttyS4, with four instruments on each (i / 4).
        r.branch = 100 * (i + 1);
        r.pNum = "ttyS" + std::to_string(i / 4);
        rows.push_back(r);
        std::string text;
        // Each instrument gets 100 names, cycling through the list: with 40 names, k = 40 reuses
        // names[0].
        for (std::size_t k = 0; k < 100; ++k) {
            text += " " + names[k % names.size()];
        }
        lists += "[" + std::to_string(i + 1) + "]\nСистема №1=A.3 *" + text + "\n";
    }
    (void)writeFileAtomically(dataDir + "Setting/OPCVar.Ini", lists);

    DeviceRegistry registry;
    VarValues values;
    ScriptedPrompts prompts;
    ManualClock clock;
    HealthBoard health;
    std::atomic<bool> legacy{false};
    OpcShell shell(
        OpcShellContext{dataDir,
                        [&](std::vector<InstrumentRow>& out) -> std::optional<std::string> {
                            // The row loader hands over the 20 rows and returns no message; the
                            // other callbacks return empty or fixed values.
                            out = rows;
                            return std::nullopt;
                        },
                        [] { return std::string(); },
                        {},
                        [] { return false; },
                        {},
                        registry,
                        values,
                        prompts,
                        clock,
                        {},
                        {},
                        [] { return 0; },
                        {},
                        {},
                        &health,
                        &legacy});
    // The order matters: the tree is loaded, then every level-4 node is checked, and only then
    // does NVarInitClick run on the checked set.
    shell.NLoadAllPVClick();
    shell.tree().forEach([](TreeNode& n) {
        if (n.level() == 4) {
            n.checkState = CheckState::Checked;
        }
    });
    shell.NVarInitClick();
    for (int i = 0; i < 20; ++i) {
        // Health entries are keyed by the same branches as the rows, so every instrument has a
        // state for the live columns to show.
        health.entry(100 * (i + 1)).state = static_cast<int>(InstrumentState::Good);
    }
    TFOPC window(shell);
    int rowsOfTree = 0;
    shell.tree().forEach([&](const TreeNode&) { ++rowsOfTree; });
    std::printf("tree of %d rows, %d variables\n", rowsOfTree, 20 * 100);
    // Assuming about 20 pixels a row, a window rowsOfTree * 20 pixels tall keeps the whole tree on
    // screen.
    measure(window, rowsOfTree * 20, seconds, "every row on screen");
    measure(window, 700, seconds, "an ordinary window (about 30 rows on screen)");
    // The temporary folder is removed; the command's exit status is ignored.
    std::string cleanup = std::string("rm -rf ") + folder;
    [[maybe_unused]] int rc = std::system(cleanup.c_str());
    return 0;
}
