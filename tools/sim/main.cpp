// tav847-sim: instruments on a pseudo-terminal line (see simUsage()).

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/ProgramVersion.h"
#include "tools/sim/InstrumentBus.h"
#include "tools/sim/PseudoTerminal.h"
#include "tools/sim/SimCommandLine.h"

namespace {

using namespace tav;
using namespace tav::sim;
using SteadyClock = std::chrono::steady_clock;

// Written only by the signal handler and read by the loop in `run`. `volatile sig_atomic_t` keeps
// that access valid from a handler.
volatile sig_atomic_t stopRequested = 0;

// Only sets the flag. The loop in `run` sees it when `ppoll` returns or at the next check.
void onStopSignal(int) {
    stopRequested = 1;
}

// Bytes outside 0x20..0x7E become `\xHH` escapes, so a carriage return shows as `\x0D`.
std::string printable(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        if (b >= 0x20 && b < 0x7F) {
            out.push_back(static_cast<char>(b));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            out += hex;
        }
    }
    return out;
}

// The answers on their way to the line, byte by byte with the time each is due.
class OutputQueue {
public:
    // Bytes are spaced by `perByte`: with a 10 ms delay and 1 ms per byte, three bytes fall due at
    // 10, 11 and 12 ms. A later reply due earlier starts at the previous reply's last time instead
    // and queues behind it.
    void add(const Reply& reply, SteadyClock::time_point now) {
        auto at = now + reply.delay;
        if (!bytes_.empty() && bytes_.back().at > at) {
            at = bytes_.back().at;  // a reply waits for the one before it
        }
        for (std::uint8_t b : reply.bytes) {
            bytes_.push_back({at, b});
            at += reply.perByte;
        }
    }

    // How long until the next byte is due (to the nanosecond, so that pacing at high baud
    // rates adds no waiting of its own), nothing when nothing waits.
    std::optional<std::chrono::nanoseconds> timeout(SteadyClock::time_point now) const {
        if (bytes_.empty()) {
            return std::nullopt;
        }
        // An overdue byte gives a zero timeout, so `ppoll` returns at once and the byte is
        // flushed.
        if (bytes_.front().at <= now) {
            return std::chrono::nanoseconds(0);
        }
        return std::chrono::duration_cast<std::chrono::nanoseconds>(bytes_.front().at - now);
    }

    // Writes every due byte; drops them when the line cannot take them (nobody reads it).
    void flush(int fd, SteadyClock::time_point now, bool verbose) {
        // Due bytes are popped before writing. Any that cannot be written are lost, not retried.
        std::vector<std::uint8_t> due;
        while (!bytes_.empty() && bytes_.front().at <= now) {
            due.push_back(bytes_.front().byte);
            bytes_.pop_front();
        }
        std::size_t done = 0;
        while (done < due.size()) {
            // A short write is continued from where it stopped, and an interrupted one is retried.
            const ssize_t n = ::write(fd, due.data() + done, due.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                if (verbose) {
                    std::cerr << "tav847-sim: line full, " << due.size() - done
                              << " bytes dropped\n";
                }
                break;
            }
        }
    }

private:
    struct Due {
        SteadyClock::time_point at;
        std::uint8_t byte;
    };
    std::deque<Due> bytes_;
};

// Builds the bus from the options, opens the pseudo-terminal, then loops. Each pass waits for
// input or the next due byte, feeds every received byte to the bus, queues the replies and writes
// what is due, until a stop signal arrives. The statistics are written after the loop.
int run(const SimOptions& options) {
    SystemClock clock;
    InstrumentBus bus;
    for (const auto& i : options.instruments) {
        bus.add(InstrumentModel::create(i.model, i.number, clock));
    }
    // A status override goes to every instrument with that number, so duplicates all receive it.
    for (const auto& s : options.status) {
        for (const auto& instrument : bus.instruments()) {
            if (instrument->number() == s.number) {
                instrument->setStatusByte(s.offset, s.value);
            }
        }
    }
    bus.setFaults(FaultInjector(options.faultRate, options.faults, options.seed));
    bus.setResponseDelay(std::chrono::milliseconds(options.delayMs));
    bus.setBaud(options.baud);

    PseudoTerminal pty;
    ScopedLink link(options.link, pty.slavePath());
    if (options.verbose) {
        std::cerr << "tav847-sim: " << options.link << " -> " << pty.slavePath() << ", "
                  << options.instruments.size() << " instrument(s)\n";
    }

    // The stop signals stay blocked except inside ppoll, so a signal can never slip in between
    // the check of the flag and the wait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigset_t waitMask;
    // `waitMask` is the previous mask minus the two stop signals. Passing it to `ppoll` unblocks
    // them only for the wait itself.
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);

    OutputQueue output;
    std::vector<std::uint8_t> request;
    while (!stopRequested) {
        const auto timeout = output.timeout(SteadyClock::now());
        pollfd pfd{pty.masterFd(), POLLIN, 0};
        timespec ts{};
        if (timeout) {
            ts.tv_sec = static_cast<time_t>(timeout->count() / 1'000'000'000LL);
            ts.tv_nsec = static_cast<long>(timeout->count() % 1'000'000'000LL);
        }
        // With nothing queued the wait has no timeout and ends only on input or a stop signal.
        const int ready = ppoll(&pfd, 1, timeout ? &ts : nullptr, &waitMask);
        // `EINTR` comes from a stop signal, and the loop condition then sees the flag.
        if (ready < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "ppoll");
        }
        if (ready > 0 && (pfd.revents & POLLIN)) {
            std::uint8_t buffer[4096];
            // On a read error or end of data, `n` is not positive and no byte is processed.
            const ssize_t n = ::read(pty.masterFd(), buffer, sizeof buffer);
            for (ssize_t i = 0; i < n; ++i) {
                if (options.verbose) {
                    request.push_back(buffer[i]);
                    // The request text is kept only for verbose messages, capped at its last 64
                    // bytes.
                    if (request.size() > 64) {  // a line without CR: keep its tail only
                        request.erase(request.begin());
                    }
                }
                const std::vector<Reply> replies = bus.receive(buffer[i]);
                if (options.verbose && replies.empty() && buffer[i] == '\r') {
                    std::cerr << "tav847-sim: " << printable(request)
                              << " -> no answer (addressed to no instrument here)\n";
                }
                for (const Reply& reply : replies) {
                    output.add(reply, SteadyClock::now());
                    if (options.verbose) {
                        std::cerr << "tav847-sim: " << printable(request) << " -> " << reply.note
                                  << "\n";
                    }
                }
                // A carriage return ends the request whose text the messages show.
                if (buffer[i] == '\r') {
                    request.clear();
                }
            }
        } else if (ready > 0 && (pfd.revents & (POLLHUP | POLLERR))) {
            // Cannot happen while our own slave descriptor is open; never spin on it anyway.
            const timespec pause{0, 50'000'000L};
            // Sleeps 50 ms with the stop signals still deliverable, so a hang-up does not cause a
            // busy loop.
            ppoll(nullptr, 0, &pause, &waitMask);
        }
        // Runs on every pass, so due bytes are written after a timeout as well as after input.
        output.flush(pty.masterFd(), SteadyClock::now(), options.verbose);
    }
    // Writes one tab-separated line per instrument: its number, then its six counts.
    if (!options.statsFile.empty()) {
        std::ofstream stats(options.statsFile);
        for (const auto& instrument : bus.instruments()) {
            const InstrumentBus::Counts c = bus.counts(instrument->number());
            stats << instrument->number() << '\t' << c.requests << '\t' << c.silence << '\t'
                  << c.shortAnswers << '\t' << c.badCheck << '\t' << c.extra << '\t' << c.garbage
                  << '\n';
        }
        // Checked after all writes, so a failure to open or to write gives exit code 1.
        if (!stats) {
            std::cerr << "tav847-sim: " << options.statsFile << ": cannot be written\n";
            return 1;
        }
    }
    if (options.verbose) {
        std::cerr << "tav847-sim: stopped\n";
    }
    return 0;
}

}  // namespace

// Exit codes: 0 for version, help or a normal stop, 2 for a command-line error, 1 for an exception
// or an unwritable statistics file.
int main(int argc, char** argv) {
    if (versionRequested(argc, argv)) {
        printVersion("tav847-sim");
        return 0;
    }
    const std::vector<std::string> args(argv + 1, argv + argc);
    const SimCommandLine parsed = parseSimCommandLine(args);
    if (!parsed.options) {
        std::cerr << "tav847-sim: " << parsed.error << "\n\n" << simUsage();
        return 2;
    }
    if (parsed.options->help) {
        std::cout << simUsage();
        return 0;
    }
    // The handlers are installed before `run`, so a stop signal during setup sets the flag and the
    // loop is never entered.
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    try {
        return run(*parsed.options);
    } catch (const std::exception& e) {
        std::cerr << "tav847-sim: " << e.what() << "\n";
        return 1;
    }
}
