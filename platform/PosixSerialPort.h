#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/SerialPort.h"
#include "platform/SerialPortLock.h"

namespace tav {

// The device path of a port name: an absolute path stays as it is, "COMn" is /dev/ttyS<n-1>
// (any letter case), anything else is a device under /dev ("ttyUSB0", "pts/3").
std::string serialDevicePath(const std::string& portName);

// A serial device of the machine (/dev/ttyS0, /dev/ttyUSB0, a pseudo-terminal's slave) through
// termios: raw mode, the configured line settings (any baud rate the driver accepts, standard
// or not; mark and space parity; RTS/CTS or XON/XOFF handshake), modem control lines ignored
// for reading (CLOCAL), DTR raised while the port is open. Reads never wait: they return what
// is waiting; waitForInput() sleeps in poll() until input arrives.
//
// The carrier-detect line is followed by a watcher thread (TIOCMGET every 50 ms) while a
// handler is installed; it only calls the handler on a change. Devices without modem lines
// (pseudo-terminals) simply never report a carrier.
//
// The port is closed after construction; open() opens the device and applies the settings,
// close() closes it (also done by the destructor). Every failing call throws SerialPortError
// whose text names the operation, the device and the system's error text ("open /dev/ttyS9: No
// such file or directory"). Operations other than open() and close() on a closed port throw.
//
// An open port holds its device exclusively (SerialPortLock): a second opener of the same
// device, under any of its names and in any process, gets SerialPortError "open <device>: порт
// занят (...)".
//
// One thread uses a port at a time (the poll thread that owns it); the carrier handler is
// called on the watcher thread.
class PosixSerialPort final : public SerialPort {
public:
    explicit PosixSerialPort(std::string device, int baud = 9600);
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
    bool waitForInput(std::size_t count, std::chrono::milliseconds timeout) override;
    void configure(const SerialSettings& settings) override;
    void setDtr(bool on) override;
    void setCarrierHandler(std::function<void(bool)> handler) override;

    const std::string& device() const { return device_; }
    const SerialSettings& settings() const { return settings_; }

    // Whether termios has a constant for this baud rate (others go through termios2).
    static bool isStandardBaud(int baud);

private:
    [[noreturn]] void fail(const char* operation) const;
    void requireOpen(const char* operation) const;
    void apply(int fd);
    void startWatcher();
    void stopWatcher();

    std::string device_;
    SerialSettings settings_;
    int fd_ = -1;
    SerialPortLock lock_;

    std::mutex carrierMutex_;
    std::function<void(bool)> carrierHandler_;
    std::atomic<bool> watching_{false};
    std::thread watcher_;
};

// Sets a baud rate that termios has no constant for (termios2, BOTHER). Returns false with
// errno set when the driver refuses it.
bool setCustomBaud(int fd, int baud);

}  // namespace tav
