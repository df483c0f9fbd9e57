/*
 * Runs a TDataRead poll thread against simulated instruments on a ScriptedSerialPort, with time
 * moved only by a ManualClock, and checks what reaches the line, the stored values, the output
 * lines and the health board. The fixture builds each thread with two callbacks: a port factory
 * bound to the bus responder, and a handover callback that runs ShowData. The Synchronizer hands
 * control to the test thread, which serves handovers inside serveUntil. Each test adds
 * instruments, starts the thread, serves until a condition holds and stops it. It then inspects
 * the scripted port's request log, RecordingOutput, VarValues and HealthBoard. Anything the poll
 * thread also uses is changed only inside a handover, through onNextHandover.
 */
#include <gtest/gtest.h>

#include "PollFixture.h"
#include "TempDir.h"
#include "common/IniFile.h"
#include "platform/ManualClock.h"
#include "platform/ScriptedSerialPort.h"
#include "poll/TDataRead.h"
#include "tools/sim/FaultInjector.h"
#include "tools/sim/InstrumentBus.h"

namespace tav {
namespace {

using namespace std::chrono_literals;
using test::RecordingOutput;

// Builds the row addInstrument takes; toUse is 1 and the speed is fixed at 9600, so only number,
// model, port and branch vary between tests.
InstrumentRow row(int number, const std::string& model, const std::string& port = "ttyS0",
                  int branch = 0) {
    InstrumentRow r;
    r.branch = branch;
    r.prNum = number;
    r.prTip = model;
    r.pNum = port;
    r.pSkor = "9600";
    r.toUse = 1;
    return r;
}

// A poll thread on a scripted line with simulated instruments, time driven by a ManualClock.
class PollThreadTest : public ::testing::Test {
protected:
    PollThreadTest() {
        // The table matches the two simulated instruments by number and model; ShowData stores
        // nothing while the table is empty.
        devices.replace(test::deviceTable({{7, "ТАВ-913.M"}, {12, "ТАВ-914.R"}}));
        // 300 slots cover both value blocks the tests read, the one from 100 and the one from 200.
        values.resize(300);
        bus.add(sim::InstrumentModel::create("ТАВ-913.M", 7, clock));
        bus.add(sim::InstrumentModel::create("ТАВ-914.R", 12, clock));
    }
    ~PollThreadTest() override { stop(); }

    std::unique_ptr<TDataRead> makeThread(const std::vector<InstrumentRow>& rows) {
        auto t = std::make_unique<TDataRead>(
            clock, sync,
            [this](const std::string&) {
                // The poll thread calls the factory each time it opens its port; keeping the raw
                // pointer lets the test read the request log and set failure flags after the
                // thread owns the port.
                auto p = std::make_unique<ScriptedSerialPort>(clock, bus.responder());
                port = p.get();
                return p;
            },
            [this](TDataRead& t) {
                // Runs on the test thread while the poll thread waits: the only time the test
                // may look at or change what the poll thread uses.
                ++handovers;
                ShowData(t, context);
                // Counted here, while the poll thread waits, so the port's request log is read
                // without racing it; the atomics carry the counts to the conditions given to
                // serveUntil.
                currentRequests = requestsOfKind('C');
                settingsRequests = requestsOfKind('S');
                // Moving the action out and clearing the member before calling it runs it once,
                // and lets it set a new action for a later handover.
                if (onNextHandover) {
                    auto f = std::move(onNextHandover);
                    onNextHandover = nullptr;
                    f();
                }
            },
            dir.file("OPCVar.Ini"));
        // The thread takes its port name from the first row, so rows must not be empty.
        t->PNum = rows.front().pNum;
        for (const auto& r : rows) {
            t->addInstrument(r);
        }
        t->attachHealth(board);
        return t;
    }
    void start(std::unique_ptr<TDataRead> t) {
        thread = std::move(t);
        // A SetupPort result other than 1 is recorded as a failure, but the thread is still
        // started.
        EXPECT_EQ(thread->SetupPort(), 1);
        thread->Start();
    }
    // Serves handovers until `done` (bounded in real time).
    void serveUntil(const std::function<bool()>& done) {
        // An ASSERT inside a helper only leaves the helper, so when the condition is not reached
        // within 20 s of real time the test goes on to its later checks.
        ASSERT_TRUE(sync.serveUntil(done, 20s)) << "condition not reached";
    }
    // Also called from the destructor, so after a test's own stop, Terminate and WaitFor run a
    // second time on an ended thread.
    void stop() {
        if (thread) {
            thread->Terminate();
            thread->WaitFor();
        }
    }
    int requestsOfKind(char kind) {
        int n = 0;
        for (const auto& r : port->requests()) {
            // Byte 2 of a request is its kind letter, C for current data and S for settings, as in
            // the ProtocolTest requests; anything shorter than three bytes is not counted. Reads
            // through port, so it works only after the thread has opened its port once.
            n += r.size() > 2 && r[2] == kind;
        }
        return n;
    }

    // Members are built in order: clock, sync and bus come before the thread that uses them, and
    // context comes after output, devices, values and onlyActive, which it takes.
    ManualClock clock;
    Synchronizer sync;
    sim::InstrumentBus bus;
    ScriptedSerialPort* port = nullptr;
    test::TempDir dir;
    RecordingOutput output;
    DeviceRegistry devices;
    VarValues values;
    std::atomic<bool> onlyActive{false};
    ShowDataContext context{output, devices, values, onlyActive};
    std::atomic<int> handovers{0};
    std::atomic<int> currentRequests{0};
    std::atomic<int> settingsRequests{0};
    std::function<void()> onNextHandover;
    HealthBoard board;
    // Declared last, so it is destroyed first among the members, after the destructor has stopped
    // it and while the clock, sync and board it refers to still exist.
    std::unique_ptr<TDataRead> thread;
};

TEST_F(PollThreadTest, PassesFollowEachOtherAndValuesReachTheBlock) {
    // With no settings flags set, every pass reads current data only.
    start(makeThread({row(7, "ТАВ-913.M"), row(12, "ТАВ-914.R")}));
    serveUntil([&] { return handovers >= 6; });
    stop();
    EXPECT_GE(requestsOfKind('C'), 6);
    EXPECT_EQ(requestsOfKind('S'), 0);
    EXPECT_NE(*values.read(100 + 51), 0.0) << "ТАВ-913.M date";
    EXPECT_NE(*values.read(200 + 52) + *values.read(200 + 51), 0.0) << "ТАВ-914.R clock";
    // The streamed argument is evaluated only when the check fails, that is, when there is a line
    // for front to return.
    EXPECT_TRUE(output.lines.empty()) << output.lines.front();
    EXPECT_FALSE(port->isOpen()) << "the port is closed when the thread ends";
}

TEST_F(PollThreadTest, SettingsAcceptanceRunMakesOnePassAndEnds) {
    auto t = makeThread({row(7, "ТАВ-913.M"), row(12, "ТАВ-914.R")});
    // SetRun asks for one settings pass: one S request per instrument, no C requests, and the
    // thread finishes on its own, which serveUntil waits for.
    t->SetRun = true;
    start(std::move(t));
    serveUntil([&] { return thread->Finished(); });
    EXPECT_EQ(requestsOfKind('S'), 2);
    EXPECT_EQ(requestsOfKind('C'), 0);
    EXPECT_TRUE(output.contains("№7: Настройки прибора №7 считаны успешно!"));
    EXPECT_TRUE(output.contains("№12: Настройки прибора №12 считаны успешно!"));
    // SaveData writes a section per instrument number into the thread's OPCVar.Ini, read back here
    // from disk.
    const IniFile lists = IniFileStore(dir.file("OPCVar.Ini")).load();
    EXPECT_TRUE(lists.hasSection("7"));
    EXPECT_TRUE(lists.hasSection("12"));
    EXPECT_NE(*values.read(100 + 53), 0.0) << "settings values stored";
    EXPECT_FALSE(port->isOpen());
}

TEST_F(PollThreadTest, PeriodicSettingsReadComesFirstAndAgainAfterThePeriod) {
    auto t = makeThread({row(7, "ТАВ-913.M")});
    // With a period of 300 the first pass reads settings; advancing the clock by 301 s goes just
    // past the period and brings a second settings request.
    t->SetPeriod = 300;
    start(std::move(t));
    serveUntil([&] { return currentRequests >= 3; });
    EXPECT_EQ(settingsRequests, 1);
    clock.advance(301s);
    serveUntil([&] { return settingsRequests >= 2; });
    stop();
    EXPECT_EQ(port->requests().front()[2], 'S') << "the first pass reads the settings";
    EXPECT_TRUE(output.contains("№7: Настройки прибора №7 считаны успешно!"));
}

TEST_F(PollThreadTest, EveryFourthSilentExchangeIsReportedAndMarked) {
    // Only Silence is injected, so every exchange goes unanswered.
    bus.setFaults(sim::FaultInjector(1.0, {sim::FaultKind::Silence}, 1));
    start(makeThread({row(7, "ТАВ-913.M")}));
    serveUntil([&] { return output.count("Нет ответа от прибора") >= 2; });
    stop();
    // The thread may have gone on a little before the stop: one report per four requests.
    EXPECT_GE(requestsOfKind('C'), 8);
    // Integer division: 8 to 11 silent requests give 2 reports, and 12 give 3.
    EXPECT_EQ(output.count("Нет ответа от прибора"), requestsOfKind('C') / 4);
    // Slots 90 to 94 of the block from 100 are the marks ShowData sets for a ТАВ-913.M no-answer
    // message, checked as 190 to 194 in ShowDataTest.
    for (int s : {90, 91, 92, 93, 94}) {
        EXPECT_EQ(*values.read(100 + s), 1.0) << s;
    }
}

TEST_F(PollThreadTest, CountersMatchWhatTheLineDidOverManyPasses) {
    using sim::FaultKind;
    // Five fault kinds are mixed at 0.3 over at least 150 passes, and the board's counters must
    // agree exactly with what the bus records.
    bus.setFaults(sim::FaultInjector(0.3,
                                     {FaultKind::Silence, FaultKind::Short, FaultKind::BadCheck,
                                      FaultKind::Extra, FaultKind::Garbage},
                                     7));
    start(makeThread({row(7, "ТАВ-913.M", "ttyS0", 100), row(12, "ТАВ-914.R", "ttyS0", 200)}));
    serveUntil([&] { return board.pollPasses >= 150; });
    stop();
    for (auto [number, branch] : {std::pair{7, 100}, std::pair{12, 200}}) {
        const auto line = bus.counts(number);
        const InstrumentHealth& h = *board.find(branch);
        SCOPED_TRACE("instrument " + std::to_string(number));
        EXPECT_GE(line.requests, 150u);
        // A product of unsigned counts is zero if any factor is. This check therefore needs at
        // least one silence, one short answer, and one bad check or garbage answer; extra bytes
        // are not required.
        EXPECT_GT(line.silence * line.shortAnswers * (line.badCheck + line.garbage), 0u)
            << "every kind of fault happened: requests " << line.requests << " silence "
            << line.silence << " short " << line.shortAnswers << " badcheck " << line.badCheck
            << " garbage " << line.garbage << " extra " << line.extra;
        EXPECT_EQ(h.requests, line.requests);
        EXPECT_EQ(h.noAnswer, line.silence);
        EXPECT_EQ(h.shortAnswers, line.shortAnswers);
        // The board has no garbage counter: a garbage answer is counted as a bad check.
        EXPECT_EQ(h.badCheck, line.badCheck + line.garbage);
        EXPECT_EQ(h.goodAnswers,
                  line.requests - line.silence - line.shortAnswers - line.badCheck - line.garbage)
            << "stray bytes after an answer still make a good one";
        EXPECT_EQ(*h.port.load(), "ttyS0");
    }
}

TEST_F(PollThreadTest, PortThatVanishesIsReportedOnceAndPickedUpAgain) {
    start(makeThread({row(7, "ТАВ-913.M")}));
    serveUntil([&] { return handovers >= 2; });
    // The device goes away: the line fails and the port cannot be opened.
    onNextHandover = [&] {
        port->throwOnOpen = true;
        port->throwOnInputCount = true;
    };
    serveUntil([&] { return output.count("pane: ttyS0 - Не удается открыть СОМ-порт") >= 1; });
    // It comes back after several retries.
    clock.advance(10s);
    port->throwOnInputCount = false;
    port->throwOnOpen = false;
    // The opened line is expected once after the port returns, even though several reopen attempts
    // failed before it.
    serveUntil([&] { return output.count("pane: ttyS0 - ОТКРЫТ") >= 1; });
    const int before = handovers;
    // Three further handovers show that polling went on over the reopened port.
    serveUntil([&] { return handovers >= before + 3; });
    stop();
    EXPECT_EQ(output.count("pane: ttyS0 - Не удается открыть СОМ-порт"), 1);
    EXPECT_EQ(output.count("log:  ttyS0 - Не удается открыть СОМ-порт"), 1);
    EXPECT_EQ(output.count("pane: ttyS0 - ОТКРЫТ"), 1);
}

TEST_F(PollThreadTest, StopWhileTheThreadWaitsInAHandover) {
    start(makeThread({row(7, "ТАВ-913.M")}));
    // Serve nothing for a while: the thread blocks in its first handover.
    std::this_thread::sleep_for(30ms);
    thread->Terminate();
    thread->WaitFor();
    EXPECT_TRUE(thread->Finished());
    // The count shows the first handover callback ran by the time WaitFor returned.
    EXPECT_GE(handovers, 1);
}

}  // namespace
}  // namespace tav
