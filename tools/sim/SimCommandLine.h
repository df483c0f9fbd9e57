#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/sim/FaultInjector.h"

namespace tav::sim {

// The command line of tav847-sim (see simUsage() for the text users read).
struct SimOptions {
    struct Instrument {
        std::string model;  // canonical model text
        int number = 0;
    };
    struct Status {
        int number = 0;          // every instrument with this number
        std::size_t offset = 0;  // 8..14
        std::uint8_t value = 0;
    };
    std::string link;
    std::vector<Instrument> instruments;
    std::vector<Status> status;
    int baud = 0;  // 0: no pacing
    int delayMs = 0;
    double faultRate = 0.0;
    std::vector<FaultKind> faults{FaultKind::Silence, FaultKind::Short, FaultKind::BadCheck,
                                  FaultKind::Extra, FaultKind::Garbage};
    std::uint64_t seed = 1;
    std::string statsFile;  // where the counts of requests and faults go on exit
    bool verbose = false;
    bool help = false;
};

// Options or the reason they were refused (a usage error). `--help` alone is enough; every
// other run needs --link and at least one --instrument. Options take their value as the next
// argument or after '='.
struct SimCommandLine {
    std::optional<SimOptions> options;
    std::string error;
};
SimCommandLine parseSimCommandLine(std::span<const std::string> args);

std::string simUsage();

}  // namespace tav::sim
