/*
 * Turns the health board's atomic figures into diagnostics leaf values and into the OPC quality of
 * instrument variables. The leaf tables give each leaf's name and kind. The value functions pick a
 * figure by the leaf's position in its table, so the tables and the switches must change together.
 */
#include "poll/DiagnosticsItems.h"

namespace tav {

namespace {

// Entries are in the index order of the switch in instrumentDiagnosticsValue; entry 9, Port, is
// its default case.
constexpr DiagnosticsLeaf kInstrumentLeaves[] = {
    {"Requests", DiagnosticsKind::Count},    {"GoodAnswers", DiagnosticsKind::Count},
    {"NoAnswer", DiagnosticsKind::Count},    {"ShortAnswers", DiagnosticsKind::Count},
    {"BadCheck", DiagnosticsKind::Count},    {"ConsecutiveFailures", DiagnosticsKind::Integer},
    {"LastGoodTime", DiagnosticsKind::Date}, {"ResponseMs", DiagnosticsKind::Number},
    {"State", DiagnosticsKind::Integer},     {"Port", DiagnosticsKind::Text},
};
constexpr DiagnosticsLeaf kServerLeaves[] = {
    {"ClientCount", DiagnosticsKind::Integer},
    {"PollPasses", DiagnosticsKind::Count},
    {"StartTime", DiagnosticsKind::Date},
};

// A relaxed load: each counter is read on its own, with no order against the others.
double count(const std::atomic<std::uint64_t>& counter) {
    return static_cast<double>(counter.load(std::memory_order_relaxed));
}

DiagnosticsValue number(double value) {
    return DiagnosticsValue{value, {}};
}

}  // namespace

std::span<const DiagnosticsLeaf> instrumentDiagnosticsLeaves() {
    return kInstrumentLeaves;
}

std::span<const DiagnosticsLeaf> serverDiagnosticsLeaves() {
    return kServerLeaves;
}

DiagnosticsValue instrumentDiagnosticsValue(const InstrumentHealth* health, std::size_t leaf) {
    // A null health reads from this default entry, so an instrument with no entry shows zeros and
    // an empty port.
    static const InstrumentHealth kNone;
    const InstrumentHealth& h = health ? *health : kNone;
    switch (leaf) {
        case 0:
            return number(count(h.requests));
        case 1:
            return number(count(h.goodAnswers));
        case 2:
            return number(count(h.noAnswer));
        case 3:
            return number(count(h.shortAnswers));
        case 4:
            return number(count(h.badCheck));
        case 5:
            return number(h.consecutiveFailures.load(std::memory_order_relaxed));
        case 6:
            return number(h.lastGoodTime.load(std::memory_order_relaxed));
        case 7:
            return number(h.responseMs.load(std::memory_order_relaxed));
        case 8:
            return number(h.state.load(std::memory_order_relaxed));
        default: {
            // Any index above 8 lands here. The acquire load pairs with the release store in
            // HealthBoard::setPort, so the string it points to is fully built.
            const std::string* port = h.port.load(std::memory_order_acquire);
            return DiagnosticsValue{0, port ? *port : std::string()};
        }
    }
}

DiagnosticsValue serverDiagnosticsValue(const HealthBoard& board, std::size_t leaf,
                                        const std::function<int()>& clientCount) {
    switch (leaf) {
        case 0:
            return number(clientCount ? clientCount() : 0);
        case 1:
            return number(count(board.pollPasses));
        // Index 2, and any larger index, gives StartTime.
        default:
            return number(board.startTime.load(std::memory_order_relaxed));
    }
}

std::uint16_t variableQuality(const HealthBoard* board, bool legacyQuality, std::int32_t branch,
                              std::string_view variableName) {
    // These checks come before the lookup, so exempt names stay good even for a branch with no
    // entry.
    if (!board || legacyQuality || keepsGoodQuality(variableName)) {
        return kQualityGoodValue;
    }
    const InstrumentHealth* h = board->find(branch);
    return h ? h->quality() : kQualityOutOfService;
}

}  // namespace tav
