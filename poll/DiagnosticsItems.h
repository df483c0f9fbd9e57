#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "poll/InstrumentHealth.h"

namespace tav {

// What every northbound interface (the OPC address space, MQTT) publishes of the health board:
// the leaves of the diagnostics branch and the quality rule of the instruments' values. Defined
// once here so that all of them show the same items with the same values and qualities.

// The kind of a diagnostics leaf's value.
enum class DiagnosticsKind {
    Count,    // a counter, as a double
    Integer,  // a 32-bit integer
    Date,     // an OPC date (days since 1899-12-30, local time)
    Number,   // a double
    Text,     // a text
};

struct DiagnosticsLeaf {
    const char* name;
    DiagnosticsKind kind;
};

// A leaf's value: `number` for every kind but Text, `text` for Text.
struct DiagnosticsValue {
    double number = 0;
    std::string text;
};

// The leaves of an instrument's diagnostics branch, in item order: Requests, GoodAnswers,
// NoAnswer, ShortAnswers, BadCheck, ConsecutiveFailures, LastGoodTime, ResponseMs, State, Port.
std::span<const DiagnosticsLeaf> instrumentDiagnosticsLeaves();
// The leaves of the server's own branch "_Server": ClientCount, PollPasses, StartTime.
std::span<const DiagnosticsLeaf> serverDiagnosticsLeaves();

// Leaf `leaf` (an index into instrumentDiagnosticsLeaves) of an instrument; null `health`: an
// instrument never polled since the start (every counter 0, no port). Lock-free; any thread.
DiagnosticsValue instrumentDiagnosticsValue(const InstrumentHealth* health, std::size_t leaf);
// Leaf `leaf` of "_Server"; `clientCount` may be empty (0 clients). Any thread.
DiagnosticsValue serverDiagnosticsValue(const HealthBoard& board, std::size_t leaf,
                                        const std::function<int()>& clientCount);

// The OPC quality of variable `variableName` of the instrument whose branch is `branch`: 192
// without a board, with `legacyQuality`, and for the items that keep good quality
// (keepsGoodQuality); otherwise what the instrument's state gives (InstrumentHealth::quality),
// or "BAD, out of service" when the board has no entry for the branch. Any thread.
std::uint16_t variableQuality(const HealthBoard* board, bool legacyQuality, std::int32_t branch,
                              std::string_view variableName);

}  // namespace tav
