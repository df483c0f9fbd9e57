#include "PosixSerialPort.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "PseudoTerminal.h"

namespace tav {
namespace {

// A port on the slave side of a pseudo-terminal; the test plays the far end on the master.
class PosixSerialPortTest : public ::testing::Test {
protected:
    void farEndWrites(std::string_view text) {
        ASSERT_EQ(::write(pty.masterFd(), text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
        waitForInput(text.size());
    }

    // Bytes written to the master reach the slave's input through the kernel's line
    // discipline a moment later.
    void waitForInput(std::size_t count) {
        for (int i = 0; i < 500 && port.inputCount() < count; ++i) {
            ::usleep(1000);
        }
    }

    std::string farEndReads() {
        pollfd p{pty.masterFd(), POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) {
            return {};
        }
        char buffer[256];
        const ssize_t n = ::read(pty.masterFd(), buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

    sim::PseudoTerminal pty;
    PosixSerialPort port{pty.slavePath(), 9600};
};

TEST_F(PosixSerialPortTest, ReadsWhatArrivesWithoutWaiting) {
    port.open();
    ASSERT_TRUE(port.isOpen());
    std::uint8_t buffer[64];
    EXPECT_EQ(port.inputCount(), 0u);
    EXPECT_EQ(port.read(buffer, sizeof buffer), 0u);  // nothing there: no wait

    // Binary bytes pass unchanged: no CR/LF translation, no echo.
    farEndWrites(std::string("\r\n\x00\xFF\x11\x13 data", 11));
    EXPECT_EQ(port.inputCount(), 11u);
    EXPECT_EQ(port.read(buffer, 4), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), std::string("\r\n\x00\xFF", 4));
    EXPECT_EQ(port.inputCount(), 7u);
    EXPECT_EQ(port.read(buffer, sizeof buffer), 7u);
}

TEST_F(PosixSerialPortTest, WritesReachTheFarEnd) {
    port.open();
    const std::string request = "KVC !913m0007\r";
    EXPECT_EQ(port.write(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()),
              request.size());
    EXPECT_EQ(farEndReads(), request);
}

TEST_F(PosixSerialPortTest, DiscardDropsWaitingInput) {
    port.open();
    farEndWrites("stale answer");
    port.discardInputOutput();
    EXPECT_EQ(port.inputCount(), 0u);
    farEndWrites("fresh");
    EXPECT_EQ(port.inputCount(), 5u);
}

TEST_F(PosixSerialPortTest, CloseAndReopen) {
    port.open();
    port.close();
    EXPECT_FALSE(port.isOpen());
    port.close();  // closing twice is harmless
    std::uint8_t byte = 0;
    EXPECT_THROW(port.inputCount(), SerialPortError);
    EXPECT_THROW(port.read(&byte, 1), SerialPortError);
    EXPECT_THROW(port.write(&byte, 1), SerialPortError);
    EXPECT_THROW(port.discardInputOutput(), SerialPortError);
    port.open();
    farEndWrites("x");
    EXPECT_EQ(port.inputCount(), 1u);
}

TEST(PosixSerialPort, ErrorsNameTheDeviceAndTheReason) {
    PosixSerialPort missing("/dev/tav847-no-such-port", 9600);
    try {
        missing.open();
        FAIL() << "opened a missing device";
    } catch (const SerialPortError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "open /dev/tav847-no-such-port: No such file or directory");
    }
    EXPECT_FALSE(missing.isOpen());

    PosixSerialPort notATerminal("/dev/null", 9600);
    EXPECT_THROW(notATerminal.open(), SerialPortError);
    EXPECT_FALSE(notATerminal.isOpen());

    sim::PseudoTerminal pty;
    PosixSerialPort oddBaud(pty.slavePath(), 12345);
    try {
        oddBaud.open();
        FAIL() << "opened with a baud rate termios does not have";
    } catch (const SerialPortError& e) {
        EXPECT_NE(std::string(e.what()).find("unsupported baud rate 12345"), std::string::npos);
    }
}

TEST(PosixSerialPort, StandardBaudRates) {
    for (int baud : {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}) {
        EXPECT_TRUE(PosixSerialPort::isStandardBaud(baud)) << baud;
    }
    for (int baud : {0, -9600, 9601, 14400}) {
        EXPECT_FALSE(PosixSerialPort::isStandardBaud(baud)) << baud;
    }
}

}  // namespace
}  // namespace tav
