#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tav::sim {

// The ways an answer can go wrong on the line, and what the server's exchange makes of each:
//   Silence   no byte is sent                                   → no answer
//   Short     the first 1 .. n−1 bytes of the answer            → lost part
//   BadCheck  the whole answer with a wrong check byte           → check error
//   Extra     the whole answer followed by 1..16 stray bytes     → success (the next request's
//                                                                  discard drops the strays)
//   Garbage   noise of the answer's full length whose last byte
//             is never the check byte of the rest                → check error
enum class FaultKind { Silence, Short, BadCheck, Extra, Garbage };

std::string_view faultName(FaultKind kind);  // "silence", "short", "badcheck", "extra", "garbage"
std::optional<FaultKind> faultFromName(std::string_view name);
// A comma-separated list of fault names; nothing when a name is unknown or the list is empty.
std::optional<std::vector<FaultKind>> parseFaultList(std::string_view text);

// Spoils answers at a given rate: each answer is spoilt with probability `rate`, by a kind drawn
// evenly from the enabled kinds. The draws come from a generator seeded with `seed` and used only
// for answers, so the same seed and the same sequence of answers give the same faults on every
// machine. Not thread-safe.
class FaultInjector {
public:
    FaultInjector() = default;  // never spoils anything
    // Throws std::invalid_argument for a rate outside [0, 1] or an empty kind list with a
    // non-zero rate.
    FaultInjector(double rate, std::vector<FaultKind> kinds, std::uint64_t seed);

    // Spoils `answer` in place (or not) and says how.
    std::optional<FaultKind> apply(std::vector<std::uint8_t>& answer);

    // Spoils `answer` in place the given way, drawing lengths and noise from the generator.
    void spoil(FaultKind kind, std::vector<std::uint8_t>& answer);

    double rate() const { return rate_; }
    const std::vector<FaultKind>& kinds() const { return kinds_; }

private:
    std::uint64_t next();
    std::uint64_t below(std::uint64_t bound) { return next() % bound; }

    double rate_ = 0.0;
    std::vector<FaultKind> kinds_;
    std::uint64_t state_ = 0;
};

}  // namespace tav::sim
