#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace tav {

// An error of a serial port operation, carrying the text shown to the user.
class SerialPortError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The line settings of a port. An empty baud rate or flow control keeps what the port has.
struct SerialSettings {
    enum class StopBits { One, OneAndHalf, Two };
    enum class Parity { None, Odd, Even, Mark, Space };
    enum class FlowControl { None, Hardware, Software };

    std::optional<int> baudRate = 9600;  // bits per second; any rate the device supports
    int dataBits = 8;                    // 5..8
    StopBits stopBits = StopBits::One;
    Parity parity = Parity::None;
    std::optional<FlowControl> flowControl;

    friend bool operator==(const SerialSettings&, const SerialSettings&) = default;
};

// The operations the instrument exchange needs from a serial line. One poll thread owns a
// port and is the only caller; implementations need not be thread-safe. Every operation
// throws SerialPortError on a failure of the line or the device.
class SerialPort {
public:
    virtual ~SerialPort() = default;

    virtual void open() = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    // Drops whatever waits in the input and output buffers.
    virtual void discardInputOutput() = 0;
    // The number of received bytes waiting to be read.
    virtual std::size_t inputCount() = 0;
    // Reads up to `size` waiting bytes without waiting for more; returns how many were read.
    virtual std::size_t read(std::uint8_t* buffer, std::size_t size) = 0;
    // Writes up to `size` bytes; returns how many were written.
    virtual std::size_t write(const std::uint8_t* data, std::size_t size) = 0;

    // Waits until at least `count` bytes wait in the input or `timeout` has passed, returning
    // early when input arrives. Returns false when the port cannot wait this way; the caller
    // then paces itself.
    virtual bool waitForInput(std::size_t count, std::chrono::milliseconds timeout) {
        (void)count;
        (void)timeout;
        return false;
    }

    // The line settings, applied when the port is next opened (or at once when it is open).
    virtual void configure(const SerialSettings& settings) { (void)settings; }

    // Raises or drops the DTR line (it is raised while the port is open).
    virtual void setDtr(bool on) { (void)on; }

    // Installs the handler of carrier-detect changes, or removes it with an empty function. The
    // handler runs on a thread of the port's own and must only record the new state.
    virtual void setCarrierHandler(std::function<void(bool)> handler) { (void)handler; }
};

}  // namespace tav
