// tav847-demo-setup: prepares a data folder for a demonstration or a test run of the server:
// a settings database with the given instruments on one port, a settings file that starts
// polling and the OPC server at start-up, the variable lists read from the instruments by a
// settings acceptance run, and a variable tree with every variable checked, saved as the last
// active tree.
//
//   tav847-demo-setup --data FOLDER --port PORT NUMBER:MODEL [NUMBER:MODEL...]

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "common/DataDir.h"
#include "common/IniFile.h"
#include "common/SettIni.h"
#include "platform/Files.h"
#include "platform/PosixSerialPort.h"
#include "platform/ProgramVersion.h"
#include "poll/PollPlan.h"
#include "poll/ShowData.h"
#include "publish/TreeBuilder.h"
#include "publish/TreeFile.h"
#include "publish/VariableListFile.h"
#include "store/InstrumentTable.h"

using namespace tav;

namespace {

int usage() {
    std::cerr << "usage: tav847-demo-setup --data FOLDER --port PORT NUMBER:MODEL "
                 "[NUMBER:MODEL...]\n";
    return 2;
}

class QuietOutput final : public PollOutput {
public:
    void resultLine(std::int32_t number, const std::string& text) override {
        std::cout << "  №" << number << ": " << text << "\n";
    }
    void paneLine(const std::string& text) override { std::cout << "  " << text << "\n"; }
    void logLine(const std::string&) override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (versionRequested(argc, argv)) {
        printVersion("tav847-demo-setup");
        return 0;
    }
    std::string base, port;
    std::vector<std::pair<int, std::string>> instruments;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--data" && i + 1 < argc) {
            base = argv[++i];
        } else if (a == "--port" && i + 1 < argc) {
            port = argv[++i];
        } else if (a.find(':') != std::string::npos) {
            const auto colon = a.find(':');
            instruments.emplace_back(std::atoi(a.substr(0, colon).c_str()), a.substr(colon + 1));
        } else {
            return usage();
        }
    }
    if (base.empty() || port.empty() || instruments.empty()) {
        return usage();
    }
    const DataDirSetup setup = prepareDataDir(base);
    if (!setup.ok) {
        std::cerr << "cannot prepare " << setup.dataDir << "\n";
        return 1;
    }
    const std::string dataDir = setup.dataDir;
    const std::string dbPath = settingsDatabasePath(dataDir);
    std::vector<InstrumentRow> rows;
    // The new database is made whole beside the old one and then renamed into place, so that
    // an interruption leaves either the old database or the new one, never one without SettS.
    const std::string newDbPath = dbPath + ".new-" + std::to_string(::getpid());
    {
        if (auto e = writeEmptyDatabase(newDbPath)) {
            std::cerr << *e << "\n";
            return 1;
        }
        InstrumentTable table;
        if (auto e = table.connect(newDbPath)) {
            std::cerr << *e << "\n";
            return 1;
        }
        if (auto e = table.createInstrumentTable()) {
            std::cerr << *e << "\n";
            return 1;
        }
        int branch = 100;
        for (const auto& [number, model] : instruments) {
            InstrumentRow r;
            r.grName = "Демо";
            r.prName = model + " №" + std::to_string(number);
            r.prNum = number;
            r.prTip = model;
            r.branch = branch;
            branch += 100;
            r.pNum = port;
            r.pSkor = "115200";
            r.pStB = "1";
            r.pBiD = "8";
            r.pKontr = "None";
            r.pEvents = "None";
            r.toUse = 1;
            rows.push_back(r);
        }
        if (auto e = table.insertInstruments(rows)) {
            std::cerr << *e << "\n";
            return 1;
        }
    }
    if (std::rename(newDbPath.c_str(), dbPath.c_str()) != 0) {
        std::cerr << dbPath << ": " << errnoText(errno) << "\n";
        std::remove(newDbPath.c_str());
        return 1;
    }
    IniFileStore settings(settingsFilePath(dataDir));
    if (auto e = settings.update([](IniFile& ini) {
            ini.writeBool(sett::kOpros, sett::kOprosAvto, true);
            ini.writeInteger(sett::kOpros, sett::kDOA, 1);
            ini.writeInteger(sett::kOpros, sett::kAGP, 0);
            ini.writeString(sett::kOpros, sett::kLstGroup, "Демо");
            sett::writeLoadLastActive(ini, true);
        })) {
        std::cerr << *e << "\n";
        return 1;
    }

    // The variable lists, as a settings acceptance run reads them from the instruments.
    std::cout << "Reading the instruments' settings...\n";
    const std::string lists = dataDir + "Setting/" + kVariableListFileName;
    std::remove(lists.c_str());  // what an earlier setup read must not count as read now
    Synchronizer sync;
    QuietOutput output;
    DeviceRegistry devices;
    VarValues values;
    std::atomic<bool> onlyActive{false};
    ShowDataContext context{output, devices, values, onlyActive};
    PollPlan plan(
        SystemClock::instance(), sync,
        [](const std::string& name) {
            return std::make_unique<PosixSerialPort>(serialDevicePath(name));
        },
        [&](TDataRead& t) { ShowData(t, context); }, lists);
    plan.NSetPrClick(rows, PollChoice::AllInstruments, "Демо", 0, {});
    if (!sync.serveUntil([&] { return plan.settingsRunsActive() == 0; },
                         std::chrono::seconds(60))) {
        std::cerr << "the settings run did not end\n";
        return 1;
    }

    // Each instrument whose settings were read has its section in the variable lists.
    const IniFile read = IniFileStore(lists).load();
    std::string failed;
    for (const auto& row : rows) {
        if (!read.hasSection(std::to_string(row.prNum))) {
            failed += (failed.empty() ? "" : ", ") +
                      ("№" + std::to_string(row.prNum) + " (" + row.prTip + ")");
        }
    }
    if (!failed.empty()) {
        std::cerr << "the settings of these instruments could not be read on " << port << ": "
                  << failed << "\n";
        return 1;
    }

    // Every variable checked, as the last active tree.
    VariableTree tree;
    buildVariableTree(tree, rows, read);
    tree.forEach([](TreeNode& n) {
        if (n.level() == 4) {
            n.checkState = CheckState::Checked;
        }
    });
    if (auto e = saveTreeFile(tree, dataDir + "Setting/VarLastActive.dat")) {
        std::cerr << *e << "\n";
        return 1;
    }
    std::cout << "Data folder ready: " << dataDir << "\n";
    return 0;
}
