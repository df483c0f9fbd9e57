#pragma once

#include <deque>

#include "platform/Clock.h"
#include "platform/SerialPort.h"
#include "tools/sim/LineDevice.h"

namespace tav::sim {

// An in-process serial port whose far end is a LineDevice (an instrument bus, a modem): each
// written byte is handed to the device at once, and the device's replies become readable over
// time taken from the clock (their delay, then one byte per line time). With a ManualClock a
// test sees exactly what a real line would show at each moment.
//
// Closing the port tells the device the line dropped (a modem hangs up) and loses whatever was
// still on its way. Operations on a closed port throw SerialPortError. Single-threaded; the
// clock and the device must outlive the port.
class SimulatedLinePort final : public SerialPort {
public:
    SimulatedLinePort(const Clock& clock, LineDevice& device);

    void open() override;
    void close() override;
    bool isOpen() const override { return open_; }
    void discardInputOutput() override;
    std::size_t inputCount() override;
    std::size_t read(std::uint8_t* buffer, std::size_t size) override;
    std::size_t write(const std::uint8_t* data, std::size_t size) override;
    void setDtr(bool on) override { dtr_ = on; }
    // The handler is told of every change of the device's carrier, as a port's watcher would.
    void setCarrierHandler(std::function<void(bool)> handler) override;
    bool dtr() const { return dtr_; }

    // Everything read from the port so far, as text (for tests of dialogues).
    const std::string& transcript() const { return transcript_; }

private:
    void requireOpen() const;
    void deliverDue();

    const Clock& clock_;
    LineDevice& device_;
    bool open_ = true;
    struct Scheduled {
        std::chrono::steady_clock::time_point at;
        std::uint8_t byte;
    };
    std::deque<Scheduled> inFlight_;
    std::deque<std::uint8_t> input_;
    std::string transcript_;
    bool dtr_ = false;
    bool carrier_ = false;
    std::function<void(bool)> carrierHandler_;
    void followCarrier();
};

}  // namespace tav::sim
