#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"
#include "poll/Protocol.h"

namespace tav::sim {

// One simulated instrument on a line: a model text and an instrument number. It recognises the
// requests addressed to it (the same 14 bytes the server builds for that model and number) and
// answers with a block of the request's kind followed by its check byte.
//
// Block contents are chosen per instrument, deterministically from its number: the same number
// always gives the same configuration and constants. Current-data blocks are a function of the
// injected clock: bytes 0..5 are its local date and time, flows follow smooth curves of the
// time elapsed since the instrument was created (monotonic clock) and totals are their exact
// integrals, so two reads further apart in time show larger totals.
//
// Not thread-safe; the clock must outlive the instrument.
class InstrumentModel {
public:
    virtual ~InstrumentModel() = default;
    InstrumentModel(const InstrumentModel&) = delete;
    InstrumentModel& operator=(const InstrumentModel&) = delete;

    // The models the simulator knows, by their model texts.
    static std::span<const std::string_view> knownModels();
    // Accepts the model texts of knownModels() and the same texts spelled with Latin "TAV-"
    // (easier to type in a shell); returns the model text or an empty text when unknown.
    static std::string canonicalModel(std::string_view text);
    // An instrument of a known model; nullptr for an unknown model text.
    static std::unique_ptr<InstrumentModel> create(std::string_view modelText, int number,
                                                   const Clock& clock);

    const std::string& modelText() const { return modelText_; }
    int number() const { return number_; }

    // The request kind when `request` (14 bytes) is addressed to this instrument.
    bool addressedBy(std::span<const std::uint8_t> request, RequestKind& kind) const;

    // The block of a kind, without the check byte (512 or 450 bytes).
    std::vector<std::uint8_t> block(RequestKind kind) const;
    // The block followed by its check byte.
    std::vector<std::uint8_t> answer(RequestKind kind) const;

    // Status bytes of current-data blocks (bytes 8..14) are clear unless set here; a set byte
    // is copied into every later current-data block. Throws std::out_of_range for other bytes.
    void setStatusByte(std::size_t offset, std::uint8_t value);
    std::uint8_t statusByte(std::size_t offset) const;

    static constexpr std::size_t kFirstStatusByte = 8;
    static constexpr std::size_t kLastStatusByte = 14;

protected:
    InstrumentModel(std::string modelText, int number, const Clock& clock);

    virtual void fillSettings(std::span<std::uint8_t> block) const = 0;
    // `t`: seconds since the instrument was created. Clock and status bytes are filled by
    // the caller afterwards.
    virtual void fillCurrent(std::span<std::uint8_t> block, double t) const = 0;

    // A number in [0, 1) derived from the instrument number and a salt: per-instrument
    // variation that stays the same from run to run.
    double variation(std::uint64_t salt) const;
    // A fixed choice among `count` configurations.
    int configuration(int count) const;

    // A running total at `offset` (count) and `fractionOffset` (float).
    static void putTotal(std::span<std::uint8_t> block, std::size_t countOffset,
                         std::size_t fractionOffset, double total);

private:
    std::string modelText_;
    int number_;
    const Clock& clock_;
    std::chrono::steady_clock::time_point created_;
    std::array<std::uint8_t, kLastStatusByte - kFirstStatusByte + 1> status_{};
};

}  // namespace tav::sim
