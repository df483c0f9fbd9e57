#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/SerialPort.h"

namespace tav {

// An in-process serial port whose far end is a function: every byte written is collected, and
// when a complete request has arrived (its last byte is a carriage return) the responder is
// asked for the answer. The answer's bytes become readable over simulated time taken from the
// clock, so a test with a ManualClock sees exactly what a real line would show: nothing, a
// part, the whole answer, or more. Faults of the line itself are scripted through the flags.
// Single-threaded, like the poll thread that uses it.
class ScriptedSerialPort final : public SerialPort {
public:
    struct Answer {
        std::string bytes;
        // When the first byte becomes readable, counted from the request's carriage return.
        std::chrono::milliseconds delay{0};
        // Time per byte after the first (0: the whole answer at once).
        std::chrono::microseconds perByte{0};
    };
    using Responder = std::function<Answer(const std::string& request)>;

    ScriptedSerialPort(Clock& clock, Responder responder);

    void open() override;
    void close() override;
    bool isOpen() const override { return open_; }
    void discardInputOutput() override;
    std::size_t inputCount() override;
    std::size_t read(std::uint8_t* buffer, std::size_t size) override;
    std::size_t write(const std::uint8_t* data, std::size_t size) override;
    // Moves the clock on to the arrival of the count-th waiting byte, or by the timeout.
    bool waitForInput(std::size_t count, std::chrono::milliseconds timeout) override;
    void configure(const SerialSettings& settings) override { settings_ = settings; }
    void setDtr(bool on) override { dtr_ = on; }
    void setCarrierHandler(std::function<void(bool)> handler) override {
        carrierHandler_ = std::move(handler);
    }

    // The modem's carrier-detect line: calls the installed handler, as a port's own thread would.
    void setCarrier(bool on);
    bool dtr() const { return dtr_; }
    bool hasCarrierHandler() const { return static_cast<bool>(carrierHandler_); }
    const SerialSettings& settings() const { return settings_; }
    // Bytes written since the last call, for dialogues that are not terminated by CR.
    std::string takeWritten();

    // Scripted faults; tests may change them while a poll thread uses the port.
    std::atomic<int> failWriteAtByte{
        -1};  // the write of this byte (counted from the first ever) fails
    std::atomic<bool> readReturnsNothing{false};  // read() returns 0 although bytes wait
    std::atomic<bool> throwOnInputCount{false};   // inputCount() throws SerialPortError
    std::atomic<bool> throwOnOpen{false};         // open() throws SerialPortError

    // What the port has seen.
    const std::vector<std::string>& requests() const { return requests_; }
    int writeCalls() const { return writeCalls_; }
    int discardCalls() const { return discardCalls_; }
    int openCalls() const { return openCalls_; }
    int closeCalls() const { return closeCalls_; }

private:
    void deliverDue();

    Clock& clock_;
    Responder responder_;
    SerialSettings settings_;
    bool dtr_ = false;
    std::function<void(bool)> carrierHandler_;
    std::string written_;
    bool open_ = true;
    std::string pendingRequest_;
    std::vector<std::string> requests_;
    struct Scheduled {
        std::chrono::steady_clock::time_point at;
        std::uint8_t byte;
    };
    std::deque<Scheduled> inFlight_;
    std::deque<std::uint8_t> input_;
    int writtenBytes_ = 0;
    int writeCalls_ = 0;
    int discardCalls_ = 0;
    int openCalls_ = 0;
    int closeCalls_ = 0;
};

}  // namespace tav
