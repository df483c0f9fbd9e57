// How close polling comes to the line's own speed: for one port and for eight ports in
// parallel, each with four instruments answered by tav847-sim on pseudo-terminals with the
// answers paced at the baud rate, it prints the time of a pass divided by the sum of the line
// times of its exchanges (request and answer bytes at 10 bits each) and the CPU time the poll
// threads spend per pass and port.

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/PosixSerialPort.h"
#include "poll/InstrumentHealth.h"
#include "poll/PollPlan.h"
#include "poll/Protocol.h"

extern char** environ;

namespace {

using namespace std::chrono;
using namespace tav;

struct Sim {
    pid_t pid = -1;
    std::string link;
    ~Sim() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

std::unique_ptr<Sim> startSim(const std::string& link, int baud, int firstNumber) {
    auto sim = std::make_unique<Sim>();
    sim->link = link;
    std::vector<std::string> args = {TAV847_SIM_PROGRAM, "--link", link, "--baud",
                                     std::to_string(baud)};
    for (int i = 0; i < 4; ++i) {
        args.push_back("--instrument");
        args.push_back("ТАВ-913.M:" + std::to_string(firstNumber + i));
    }
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    if (posix_spawn(&sim->pid, TAV847_SIM_PROGRAM, nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", TAV847_SIM_PROGRAM);
        std::exit(1);
    }
    struct stat st {};
    for (int i = 0; i < 500 && ::lstat(link.c_str(), &st) != 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return sim;
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// `health`: the exchanges are counted on a health board, as the server does.
void run(int baud, int ports, int passes, bool health) {
    char folder[] = "/tmp/tav847-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        std::exit(1);
    }
    std::vector<std::unique_ptr<Sim>> sims;
    std::vector<InstrumentRow> rows;
    for (int p = 0; p < ports; ++p) {
        const std::string link = std::string(folder) + "/line" + std::to_string(p);
        sims.push_back(startSim(link, baud, 10 * p + 1));
        for (int i = 0; i < 4; ++i) {
            InstrumentRow r;
            r.prNum = 10 * p + 1 + i;
            r.prTip = "ТАВ-913.M";
            r.pNum = link;
            r.pSkor = std::to_string(baud);
            r.toUse = 1;
            rows.push_back(r);
        }
    }
    Synchronizer sync;
    std::atomic<long> exchanges{0};
    PollPlan plan(
        SystemClock::instance(), sync,
        [](const std::string& name) {
            return std::make_unique<PosixSerialPort>(serialDevicePath(name));
        },
        [&](TDataRead& t) {
            if (!t.ShowMsg) {
                ++exchanges;
            }
        },
        std::string(folder) + "/OPCVar.Ini");
    HealthBoard board;
    if (health) {
        plan.setHealthBoard(&board);
    }
    plan.SBeginClick(rows, PollChoice::AllInstruments, "", 0, {});
    // One pass to settle, then the measured passes.
    const long perPass = 4L * ports;
    sync.serveUntil([&] { return exchanges >= perPass; }, 60s);
    const long start = exchanges;
    const auto t0 = steady_clock::now();
    const double c0 = cpuSeconds();
    sync.serveUntil([&] { return exchanges >= start + perPass * passes; }, 600s);
    const double seconds = duration<double>(steady_clock::now() - t0).count();
    const double cpu = cpuSeconds() - c0;
    plan.SStopClick();
    const double lineTime =
        (kRequestLength + answerLength(RequestKind::Current)) * 10.0 / baud;  // one exchange
    const double passTime = seconds / passes;
    std::printf(
        "%7d baud, %d port(s) x 4 instruments%s: pass %.3f s, line time %.3f s, "
        "ratio %.3f, CPU %.2f%% of a core per port\n",
        baud, ports, health ? "" : " (no health counters)", passTime, 4 * lineTime,
        passTime / (4 * lineTime), 100.0 * cpu / seconds / ports);
    std::fflush(stdout);
    std::string cleanup = std::string("rm -rf ") + folder;
    sims.clear();
    [[maybe_unused]] int rc = std::system(cleanup.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const int passes9600 = argc > 1 ? std::atoi(argv[1]) : 3;
    const int passes115200 = argc > 2 ? std::atoi(argv[2]) : 20;
    run(9600, 1, passes9600, true);
    run(115200, 1, passes115200, true);
    run(9600, 8, passes9600, true);
    run(115200, 8, passes115200, true);
    // What the instruments' health counters cost on the poll path: the same line without them.
    run(115200, 1, passes115200, false);
    return 0;
}
