#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/LineDevice.h"
#include "platform/ScriptedSerialPort.h"
#include "tools/sim/FaultInjector.h"
#include "tools/sim/InstrumentModel.h"

namespace tav::sim {

// The instruments that share one line, as on an RS-485 bus: a request reaches all of them and
// only the one it addresses answers; a request addressed to none, or bytes that are no request,
// get no answer. When two instruments would answer the same request (the same model family and
// number, or numbers alike in their first four digits), the one added first answers.
//
// The answer is spoilt by the fault injector (if any), starts after the request's own line time
// and the response delay, and is paced at the baud rate (10 bits per byte; 0: no pacing, the
// whole answer at once).
//
// Not thread-safe: one line owner feeds it.
class InstrumentBus final : public LineDevice {
public:
    InstrumentBus() = default;

    // Adds an instrument; the bus owns it. Returns it for further setting (status bytes).
    InstrumentModel& add(std::unique_ptr<InstrumentModel> instrument);
    const std::vector<std::unique_ptr<InstrumentModel>>& instruments() const {
        return instruments_;
    }

    void setFaults(FaultInjector faults) { faults_ = std::move(faults); }
    void setResponseDelay(std::chrono::milliseconds delay) { delay_ = delay; }
    void setBaud(int baud) { baud_ = baud; }

    // Bytes are collected until a carriage return; the last 14 bytes before it, CR included,
    // are taken as the request.
    std::vector<Reply> receive(std::uint8_t byte) override;
    void lineDropped() override { window_.clear(); }

    // The answer to one complete request, nothing when no instrument is addressed.
    std::optional<Reply> answer(std::span<const std::uint8_t> request);

    // A responder for ScriptedSerialPort that feeds the request through the bus. The bus must
    // outlive the port.
    ScriptedSerialPort::Responder responder();

    // What one instrument was asked and how its answers were spoilt.
    struct Counts {
        std::uint64_t requests = 0;
        std::uint64_t silence = 0;
        std::uint64_t shortAnswers = 0;
        std::uint64_t badCheck = 0;
        std::uint64_t extra = 0;
        std::uint64_t garbage = 0;
        friend bool operator==(const Counts&, const Counts&) = default;
    };
    // By instrument number (zero counts for one never asked).
    Counts counts(int number) const;

private:
    std::map<int, Counts> counts_;
    std::vector<std::unique_ptr<InstrumentModel>> instruments_;
    FaultInjector faults_;
    std::chrono::milliseconds delay_{0};
    int baud_ = 0;
    std::vector<std::uint8_t> window_;
};

}  // namespace tav::sim
