// The tav847-sim program, started as the demo and the benchmarks start it, reached through its
// pseudo-terminal with the server's own serial port and exchange.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "SimDecoding.h"
#include "SimProcess.h"
#include "TempDir.h"
#include "platform/Clock.h"
#include "platform/PosixSerialPort.h"
#include "poll/InstrumentExchange.h"

extern char** environ;

namespace tav {
namespace {

using namespace std::chrono_literals;
using test::exists;
using test::SimDecoding;
using test::SimProcess;
using test::waitForLink;

// Each test gets a fresh temporary folder; its file "line" is the path where the simulator makes
// its link to the pseudo-terminal.
class SimProcessTest : public ::testing::Test {
protected:
    // Starts the simulator with ТАВ-913.M №7 and ТАВ-914.R №12 (the second in Latin spelling) plus
    // extra options, then waits up to 5 s for the link. EXPECT is used because gtest's ASSERT
    // cannot appear in a function that returns a value.
    std::unique_ptr<SimProcess> start(std::vector<std::string> extra) {
        std::vector<std::string> args = {"--link",      link,           "--instrument",
                                         "ТАВ-913.M:7", "--instrument", "TAV-914.R:12"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto sim = std::make_unique<SimProcess>(args);
        EXPECT_GT(sim->pid(), 0);
        EXPECT_TRUE(waitForLink(link)) << "no link within 5 s";
        return sim;
    }

    // The ReadData status is returned, and the answer's bytes stay in x.RxBuf for decoding.
    std::uint8_t exchange(InstrumentExchange& x, const std::string& model, int number,
                          RequestKind kind) {
        EXPECT_EQ(x.WriteData(model, number, kind), exchange::kSent);
        return x.ReadData(0, number, kind);
    }

    test::TempDir dir;
    // Declared after dir, and members are initialised in declaration order, so dir exists when
    // dir.file is called.
    std::string link = dir.file("line");
};

TEST_F(SimProcessTest, TwoInstrumentsAnswerOnTheLineUntilTheSimulatorStops) {
    auto sim = start({});
    PosixSerialPort port(link, 9600);
    port.open();
    InstrumentExchange x(port, SystemClock::instance(), 1);

    const LocalDateTime today = SystemClock::instance().localNow();
    // Each tuple holds the model, the number and how many system lists its settings block must
    // give: four for ТАВ-913.M, one for ТАВ-914.R.
    for (const auto& [model, number, systems] :
         {std::tuple{"ТАВ-913.M", 7, 4u}, std::tuple{"ТАВ-914.R", 12, 1u}}) {
        SimDecoding d(model, number);
        ASSERT_EQ(exchange(x, model, number, RequestKind::Settings), exchange::kOk) << model;
        d.settings({x.RxBuf.begin(), x.RxBuf.begin() + kSettingsBlockLength});
        EXPECT_EQ(d.lists.entries.size(), systems) << model;
        ASSERT_EQ(exchange(x, model, number, RequestKind::Current), exchange::kOk) << model;
        d.current({x.RxBuf.data(), kCurrentBlockLength});
        EXPECT_TRUE(d.reports.empty()) << model;
        // The decoded date is in seconds since 1971 and must lie within one day (86400 s) of the
        // start of today.
        const long long day = *secondsSince1971(today.year, today.month, today.day);
        EXPECT_NEAR(d.value("Date"), static_cast<double>(day), 86400.0) << model;
        EXPECT_GT(d.value("q1"), 0.0) << model;
        EXPECT_GT(d.value("V1"), 0.0) << model;
    }
    // No instrument №8 is simulated, so this request must get no answer.
    EXPECT_EQ(exchange(x, "ТАВ-913.M", 8, RequestKind::Current), exchange::kNoAnswer);

    EXPECT_EQ(sim->stop(), 0);
    // After SIGTERM the simulator exits with 0 and has removed its link.
    EXPECT_FALSE(exists(link));
}

TEST_F(SimProcessTest, TheLineSurvivesClientsClosingAndReopeningIt) {
    auto sim = start({});
    {
        PosixSerialPort port(link, 9600);
        port.open();
        InstrumentExchange x(port, SystemClock::instance(), 1);
        EXPECT_EQ(exchange(x, "ТАВ-914.R", 12, RequestKind::Current), exchange::kOk);
    }
    // Nobody has the line open now: the simulator must wait quietly, not spin.
    const long before = sim->cpuTicks();
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(sim->cpuTicks() - before, 5) << "the simulator kept the CPU busy";

    PosixSerialPort port(link, 9600);
    port.open();
    InstrumentExchange x(port, SystemClock::instance(), 1);
    EXPECT_EQ(exchange(x, "ТАВ-913.M", 7, RequestKind::Settings), exchange::kOk);
    EXPECT_EQ(sim->stop(), 0);
}

TEST_F(SimProcessTest, PacingDelayAndFaultsFromTheCommandLine) {
    // With fault rate 1 and only badcheck, the answer must come with a wrong check byte, so the
    // exchange reports a check error.
    auto sim = start(
        {"--baud", "19200", "--delay-ms", "100", "--fault-rate", "1", "--faults", "badcheck"});
    PosixSerialPort port(link, 19200);
    port.open();
    InstrumentExchange x(port, SystemClock::instance(), 1);
    const auto start = std::chrono::steady_clock::now();
    // 451 bytes at 19200 baud take 235 ms, after the 100 ms delay.
    EXPECT_EQ(exchange(x, "ТАВ-913.M", 7, RequestKind::Current), exchange::kCheckError);
    const auto took = std::chrono::steady_clock::now() - start;
    // 330 ms is just under the 100 ms delay plus the 235 ms transfer; 1000 ms bounds the time from
    // above.
    EXPECT_GE(took, 330ms);
    EXPECT_LT(took, 1000ms);
    EXPECT_EQ(sim->stop(), 0);
}

TEST(SimProgram, UsageErrorsAndHelp) {
    // An unknown model is a usage error with exit code 2, and --help alone exits with 0.
    SimProcess bad({"--link", "/tmp/x", "--instrument", "ТАВ-999:1"}, true);
    EXPECT_EQ(bad.wait(), 2);
    SimProcess help({"--help"}, true);
    EXPECT_EQ(help.wait(), 0);
}

}  // namespace
}  // namespace tav
