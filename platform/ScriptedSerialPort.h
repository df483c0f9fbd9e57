#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/LineDevice.h"
#include "platform/SerialPort.h"

namespace tav {

// An in-process serial port for tests and the simulator. Its far end is either a LineDevice
// (an instrument bus, a modem), handed every byte written as it is written, or a responder
// function asked for the answer when a complete request has arrived (its last byte is a carriage
// return). Replies become readable over simulated time taken from the clock (their delay, then
// one byte per line time, queued behind whatever is still on its way), so a test with a
// ManualClock sees exactly what a real line would show: nothing, a part, the whole answer, or
// more. Closing the port tells the device the line dropped (a modem hangs up) and loses what was
// on its way; the carrier handler follows the device's carrier, or setCarrier(). Faults of the
// line itself are scripted through the flags. Single-threaded, like the poll thread that uses
// it; the clock and a device given must outlive the port.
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
    ScriptedSerialPort(Clock& clock, LineDevice& device);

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
    // Everything read from the port so far, as text (for tests of dialogues).
    const std::string& transcript() const { return transcript_; }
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
    std::atomic<bool> refuseWrites{false};        // write() takes no byte at all

    // What the port has seen.
    const std::vector<std::string>& requests() const { return requests_; }
    int writeCalls() const { return writeCalls_; }
    int discardCalls() const { return discardCalls_; }
    int openCalls() const { return openCalls_; }
    int closeCalls() const { return closeCalls_; }

private:
    // A responder seen as a line device: it answers each carriage-return-terminated request.
    class ResponderDevice final : public LineDevice {
    public:
        explicit ResponderDevice(Responder responder) : responder_(std::move(responder)) {}
        std::vector<Reply> receive(std::uint8_t byte) override;
        void lineDropped() override { pending_.clear(); }

    private:
        Responder responder_;
        std::string pending_;
    };

    void deliverDue();
    void followCarrier();

    Clock& clock_;
    std::unique_ptr<ResponderDevice> ownDevice_;
    LineDevice& device_;
    std::string transcript_;
    bool carrier_ = false;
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
