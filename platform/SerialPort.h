#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tav {

// An error of a serial port operation, carrying the text shown to the user.
class SerialPortError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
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
};

}  // namespace tav
