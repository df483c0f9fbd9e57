/*
 * Spoils simulated instrument answers at a chosen rate for fault testing. kNames maps each
 * FaultKind to its command-line name, and parseFaultList reads a comma-separated list of those
 * names. FaultInjector draws from its own seeded splitmix64 state to decide, for each answer,
 * whether to spoil it and which listed kind to apply.
 */
#include "tools/sim/FaultInjector.h"

#include <stdexcept>

#include "poll/Protocol.h"

namespace tav::sim {

namespace {

constexpr struct {
    FaultKind kind;
    std::string_view name;
} kNames[] = {
    {FaultKind::Silence, "silence"},   {FaultKind::Short, "short"},
    {FaultKind::BadCheck, "badcheck"}, {FaultKind::Extra, "extra"},
    {FaultKind::Garbage, "garbage"},
};

}  // namespace

std::string_view faultName(FaultKind kind) {
    for (const auto& n : kNames) {
        if (n.kind == kind) {
            return n.name;
        }
    }
    return {};
}

std::optional<FaultKind> faultFromName(std::string_view name) {
    for (const auto& n : kNames) {
        if (n.name == name) {
            return n.kind;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<FaultKind>> parseFaultList(std::string_view text) {
    std::vector<FaultKind> kinds;
    // Each comma-separated piece must be a known name: "silence,short" gives Silence then Short,
    // while an empty text, an empty piece or a trailing comma fails the whole list.
    while (true) {
        const std::size_t comma = text.find(',');
        const auto kind = faultFromName(text.substr(0, comma));
        if (!kind) {
            return std::nullopt;
        }
        kinds.push_back(*kind);
        if (comma == std::string_view::npos) {
            return kinds;
        }
        text.remove_prefix(comma + 1);
    }
}

FaultInjector::FaultInjector(double rate, std::vector<FaultKind> kinds, std::uint64_t seed)
    : rate_(rate), kinds_(std::move(kinds)), state_(seed) {
    // Written as a negated range test so that NaN, which fails every comparison, is also rejected.
    if (!(rate >= 0.0 && rate <= 1.0)) {
        throw std::invalid_argument("the fault rate must lie between 0 and 1");
    }
    // Rate 0 with no kinds is allowed, since apply then returns before picking a kind.
    if (rate > 0.0 && kinds_.empty()) {
        throw std::invalid_argument("a fault rate needs at least one fault kind");
    }
}

std::uint64_t FaultInjector::next() {
    // splitmix64: small, fast and the same everywhere, unlike the standard distributions.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::optional<FaultKind> FaultInjector::apply(std::vector<std::uint8_t>& answer) {
    if (rate_ <= 0.0) {
        return std::nullopt;
    }
    // The top 53 bits scaled by 2^-53 give a draw in [0, 1). Rate 0.25 spoils the answers whose
    // draw is below 0.25, and rate 1 spoils every one.
    const double draw = static_cast<double>(next() >> 11) * 0x1.0p-53;
    if (draw >= rate_) {
        return std::nullopt;
    }
    const FaultKind kind = kinds_[below(kinds_.size())];
    spoil(kind, answer);
    return kind;
}

void FaultInjector::spoil(FaultKind kind, std::vector<std::uint8_t>& answer) {
    // An empty answer is left unchanged, though apply still reports the drawn kind.
    if (answer.empty()) {
        return;
    }
    switch (kind) {
        case FaultKind::Silence:
            answer.clear();
            break;
        case FaultKind::Short:
            // A one-byte answer is cut to nothing.
            answer.resize(answer.size() > 1 ? 1 + below(answer.size() - 1) : 0);
            break;
        case FaultKind::BadCheck:
            answer.back() ^= static_cast<std::uint8_t>(1 + below(255));
            break;
        case FaultKind::Extra: {
            const std::size_t extra = 1 + below(16);
            for (std::size_t i = 0; i < extra; ++i) {
                answer.push_back(static_cast<std::uint8_t>(next()));
            }
            break;
        }
        case FaultKind::Garbage: {
            for (auto& byte : answer) {
                byte = static_cast<std::uint8_t>(next());
            }
            // If the random bytes happen to end in a correct check byte over the rest, the last
            // byte is flipped, so the garbage never passes as a valid block.
            const std::span<const std::uint8_t> block(answer.data(), answer.size() - 1);
            if (answer.back() == checkByte(block)) {
                answer.back() ^= 0xFF;
            }
            break;
        }
    }
}

}  // namespace tav::sim
