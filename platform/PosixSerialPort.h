#pragma once

#include <string>

#include "SerialPort.h"

namespace tav {

// A serial device of the machine (/dev/ttyS0, /dev/ttyUSB0, a pseudo-terminal's slave) through
// termios: raw mode, 8 data bits, no parity, one stop bit, no flow control, the given baud rate,
// modem control lines ignored (CLOCAL). Reads never wait: they return what is waiting.
//
// The port is closed after construction; open() opens the device and applies the settings,
// close() closes it (also done by the destructor). Every failing call throws SerialPortError
// whose text names the operation, the device and the system's error text ("open /dev/ttyS9: No
// such file or directory"); so does open() for a baud rate termios has no constant for.
// Operations other than open() and close() on a closed port throw SerialPortError too.
//
// One thread uses a port at a time (the poll thread that owns it). Not copyable.
class PosixSerialPort final : public SerialPort {
public:
    PosixSerialPort(std::string device, int baud);
    ~PosixSerialPort() override;
    PosixSerialPort(const PosixSerialPort&) = delete;
    PosixSerialPort& operator=(const PosixSerialPort&) = delete;

    void open() override;
    void close() override;
    bool isOpen() const override { return fd_ >= 0; }
    void discardInputOutput() override;
    std::size_t inputCount() override;
    std::size_t read(std::uint8_t* buffer, std::size_t size) override;
    std::size_t write(const std::uint8_t* data, std::size_t size) override;

    const std::string& device() const { return device_; }
    int baud() const { return baud_; }

    // Whether termios has a constant for this baud rate.
    static bool isStandardBaud(int baud);

private:
    [[noreturn]] void fail(const char* operation) const;
    void requireOpen(const char* operation) const;

    std::string device_;
    int baud_;
    int fd_ = -1;
};

}  // namespace tav
