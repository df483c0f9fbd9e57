#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tav {

// Where an instrument's link stands. The numbers are those of the diagnostics item "State".
enum class InstrumentState : int {
    NotPolled = 0,        // not in the running plan, or polling stopped
    Good = 1,             // a good block since it last failed
    Failing = 2,          // its failure mark is up (no answer, lost parts, bad check bytes)
    PortUnavailable = 3,  // its port cannot be opened or was lost
    Waiting = 4,          // polled, no answer yet since polling started
};

// The OPC quality of an instrument's values in each state ("BAD, last known value" needs a value
// delivered earlier). Failure marks and clock items are exempt (keepsGoodQuality).
inline constexpr std::uint16_t kQualityGoodValue = 0xC0;
inline constexpr std::uint16_t kQualityNotConnected = 0x08;
inline constexpr std::uint16_t kQualityLastKnown = 0x14;
inline constexpr std::uint16_t kQualityCommFailure = 0x18;
inline constexpr std::uint16_t kQualityOutOfService = 0x1C;

// The health of one instrument. Written by its poll thread (counters) and by the result
// handler and the poll plan on the main thread (state); read by anyone at any time without a
// lock (each field is atomic on its own: a reader may see one counter of an exchange updated
// and the next not yet).
struct InstrumentHealth {
    std::atomic<int> state{static_cast<int>(InstrumentState::NotPolled)};
    std::atomic<bool> hasValue{false};  // delivered a good block since the program started
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> goodAnswers{0};
    std::atomic<std::uint64_t> noAnswer{0};
    std::atomic<std::uint64_t> shortAnswers{0};
    std::atomic<std::uint64_t> badCheck{0};
    std::atomic<std::uint32_t> consecutiveFailures{0};
    std::atomic<double> lastGoodTime{0.0};          // OPC date (local time); 0: never
    std::atomic<double> responseMs{0.0};            // the last good exchange
    std::atomic<const std::string*> port{nullptr};  // owned by the board

    InstrumentState currentState() const {
        return static_cast<InstrumentState>(state.load(std::memory_order_relaxed));
    }
    // The quality its values have now.
    std::uint16_t quality() const;
};

// The state in words, for windows: "связь в норме", "нет связи", "порт недоступен",
// "ожидание первого ответа", "не опрашивается".
const char* stateText(InstrumentState state);

// What an instrument's exchanges came to since the start, for the run log: "обмен с начала
// работы - запросов N, ответов N, без ответа N, неполных ответов N, ошибок контрольного байта N".
std::string exchangeSummary(const InstrumentHealth& health);

// Whether a variable keeps good quality whatever its instrument's state: the failure marks and
// the instrument's clock describe the link itself and must stay readable.
bool keepsGoodQuality(std::string_view variableName);

// The health of every instrument, by its branch number (the first item identifier of its
// variables), and the server's own figures.
//
// Thread safety: entry() and setPort() take a lock; find() and forEach() take none (an entry,
// once made, stays at its address until the board goes, and the index of entries is published
// with one atomic pointer, older indexes kept like the value block keeps its storages).
class HealthBoard {
public:
    HealthBoard();
    HealthBoard(const HealthBoard&) = delete;
    HealthBoard& operator=(const HealthBoard&) = delete;

    // The entry of a branch, made on first use.
    InstrumentHealth& entry(int branch);
    // The entry of a branch, or null when none was made.
    const InstrumentHealth* find(int branch) const;
    InstrumentHealth* find(int branch);
    // The instrument's port name, as the diagnostics show it.
    void setPort(InstrumentHealth& health, const std::string& port);
    // Every entry in branch order.
    std::vector<std::pair<int, const InstrumentHealth*>> entries() const;

    // Server-wide figures.
    std::atomic<std::uint64_t> pollPasses{0};
    std::atomic<double> startTime{0.0};  // OPC date (local time) of the start

private:
    struct Index {
        std::vector<std::pair<int, InstrumentHealth*>> byBranch;  // sorted
    };
    const Index* index() const { return index_.load(std::memory_order_acquire); }

    mutable std::mutex mutex_;
    std::deque<InstrumentHealth> healths_;
    std::deque<std::string> ports_;
    std::vector<std::unique_ptr<Index>> indexes_;
    std::atomic<const Index*> index_{nullptr};
};

}  // namespace tav
