// The poll plan and its threads on real pseudo-terminals, served by tav847-sim processes.

#include <gtest/gtest.h>

#include "PollFixture.h"
#include "SimProcess.h"
#include "TempDir.h"
#include "common/IniFile.h"
#include "platform/Clock.h"
#include "platform/PosixSerialPort.h"
#include "poll/PollPlan.h"

namespace tav {
namespace {

using namespace std::chrono_literals;
using test::SimProcess;

// Builds one row for an instrument in group G on the given port, at 115200 baud and with toUse set
// to 1.
InstrumentRow row(int number, const std::string& model, const std::string& port) {
    InstrumentRow r;
    r.grName = "G";
    r.prNum = number;
    r.prTip = model;
    r.pNum = port;
    r.pSkor = "115200";
    r.toUse = 1;
    return r;
}

class PollOverPtyTest : public ::testing::Test {
protected:
    PollOverPtyTest() {
        // A short retry interval lets the plan reopen a returning port soon after its simulator
        // restarts. The 1000 slots leave room for values such as 151, 251 and 351.
        plan.setPortRetryInterval(100ms);
        values.resize(1000);
    }
    // The destructor body runs before members such as values and context are destroyed, so the
    // plan's threads stop while everything they use still exists.
    ~PollOverPtyTest() override { plan.SStopClick(); }

    std::string link(const std::string& name) { return dir.file(name); }
    std::unique_ptr<SimProcess> sim(const std::string& name, std::vector<std::string> args) {
        // Each simulator is told to create a link in the temp dir, and the test waits until that
        // link exists before using it.
        args.insert(args.begin(), {"--link", link(name)});
        auto p = std::make_unique<SimProcess>(args, true);
        EXPECT_TRUE(test::waitForLink(link(name)));
        return p;
    }
    void useDevices(const std::vector<std::pair<int, std::string>>& instruments) {
        devices.replace(test::deviceTable(instruments));
    }
    // Serves handovers until `done` (bounded: 15 s of real time).
    bool serveUntil(const std::function<bool()>& done) { return sync.serveUntil(done, 15s); }

    test::TempDir dir;
    Synchronizer sync;
    test::RecordingOutput output;
    DeviceRegistry devices;
    VarValues values;
    std::atomic<bool> onlyActive{false};
    ShowDataContext context{output, devices, values, onlyActive};
    std::atomic<int> handovers{0};
    // Ports open as POSIX serial devices under their mapped path. Each handover is counted and
    // shown through ShowData, and the composed lists go to OPCVar.Ini in the temp dir.
    PollPlan plan{SystemClock::instance(), sync,
                  [](const std::string& name) {
                      return std::make_unique<PosixSerialPort>(serialDevicePath(name));
                  },
                  [this](TDataRead& t) {
                      ++handovers;
                      ShowData(t, context);
                  },
                  dir.file("OPCVar.Ini")};
};

TEST_F(PollOverPtyTest, PortsArePolledInParallelAndValuesArrive) {
    auto a = sim("lineA", {"--instrument", "ТАВ-913.M:7", "--instrument", "ТАВ-914.R:12"});
    auto b = sim("lineB", {"--instrument", "ТАВ-913.M:21"});
    useDevices({{7, "ТАВ-913.M"}, {12, "ТАВ-914.R"}, {21, "ТАВ-913.M"}});
    const std::vector<InstrumentRow> rows = {row(7, "ТАВ-913.M", link("lineA")),
                                             row(12, "ТАВ-914.R", link("lineA")),
                                             row(21, "ТАВ-913.M", link("lineB"))};
    // Instruments on two lines mean two data reads, one per port, and the first report says lineA
    // opened.
    const Reports reports = plan.SBeginClick(rows, PollChoice::AllInstruments, "G", 7, {});
    EXPECT_EQ(reports.front(), (Report{ReportKind::PaneLine, link("lineA") + " - ОТКРЫТ"}));
    ASSERT_EQ(plan.DataReads().size(), 2u);
    // Dates of all three instruments (slot 51 of branches 100, 200 and 300).
    ASSERT_TRUE(serveUntil([&] {
        return *values.read(151) != 0 && *values.read(251) != 0 && *values.read(351) != 0;
    }));
    // No output lines may appear. output.lines.front() is evaluated only in the failure message,
    // when the list is not empty.
    plan.SStopClick();
    EXPECT_TRUE(output.lines.empty()) << output.lines.front();
}

TEST_F(PollOverPtyTest, SettingsAcceptanceRunWritesTheListsAndEnds) {
    auto a = sim("lineA", {"--instrument", "ТАВ-913.M:7", "--instrument", "ТАВ-914.R:12"});
    useDevices({{7, "ТАВ-913.M"}, {12, "ТАВ-914.R"}});
    plan.NSetPrClick({row(7, "ТАВ-913.M", link("lineA")), row(12, "ТАВ-914.R", link("lineA"))},
                     PollChoice::AllInstruments, "G", 7, {});
    // settingsRunsActive reaching zero means every instrument's settings run has ended.
    ASSERT_TRUE(serveUntil([&] { return plan.settingsRunsActive() == 0; }));
    EXPECT_TRUE(output.contains("№7: Настройки прибора №7 считаны успешно!"));
    EXPECT_TRUE(output.contains("№12: Настройки прибора №12 считаны успешно!"));
    // The lists are stored under a section per instrument number, with one key per system.
    const IniFile lists = IniFileStore(dir.file("OPCVar.Ini")).load();
    EXPECT_TRUE(lists.hasKey("7", "Система №1"));
    EXPECT_TRUE(lists.hasSection("12"));
}

TEST_F(PollOverPtyTest, FaultsAreClassifiedAndNeverDecoded) {
    // Every answer is faulted (rate 1) with a bad check byte, garbage or extra bytes, and a fixed
    // seed makes the sequence repeat.
    auto a = sim("lineA", {"--instrument", "ТАВ-913.M:7", "--fault-rate", "1", "--faults",
                           "badcheck,garbage,extra", "--seed", "3"});
    useDevices({{7, "ТАВ-913.M"}});
    plan.SBeginClick({row(7, "ТАВ-913.M", link("lineA"))}, PollChoice::AllInstruments, "G", 7, {});
    // Two CRC error lines show that the bad-check fault was met at least twice.
    ASSERT_TRUE(serveUntil([&] { return output.count("Ошибка CRC - Port close") >= 2; }));
    plan.SStopClick();
    // Extra bytes after a good answer still give a good answer; whatever was decoded came from
    // verified answers only, so every stored date is a real one.
    const double date = *values.read(151);
    // The slot is zero if no answer was decoded; otherwise it is a Date in seconds, far above 1e9.
    EXPECT_TRUE(date == 0 || date > 1e9) << date;
}

TEST_F(PollOverPtyTest, PortThatVanishesIsReportedAndPickedUpWhenItReturns) {
    auto a = sim("lineA", {"--instrument", "ТАВ-913.M:7"});
    useDevices({{7, "ТАВ-913.M"}});
    plan.SBeginClick({row(7, "ТАВ-913.M", link("lineA"))}, PollChoice::AllInstruments, "G", 7, {});
    ASSERT_TRUE(serveUntil([&] { return *values.read(151) != 0; }));
    // Stopping the simulator takes its link away, so reopening lineA fails until a new one starts.
    a->stop();  // the device goes away and its link with it
    ASSERT_TRUE(
        serveUntil([&] { return output.count("pane: " + link("lineA") + " - Не удается") == 1; }));
    // Clearing the date lets the last wait prove that new values arrived after the port came back.
    values.write(151, 0);
    a = sim("lineA", {"--instrument", "ТАВ-913.M:7"});
    ASSERT_TRUE(
        serveUntil([&] { return output.count("pane: " + link("lineA") + " - ОТКРЫТ") == 1; }));
    ASSERT_TRUE(serveUntil([&] { return *values.read(151) != 0; })) << "polling resumed";
    plan.SStopClick();
    // The failure to open is reported once, not again on each retry.
    EXPECT_EQ(output.count("pane: " + link("lineA") + " - Не удается"), 1);
}

}  // namespace
}  // namespace tav
