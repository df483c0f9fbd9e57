/*
 * Tests PosixSerialPort on the slave side of a PseudoTerminal, with the test writing and reading
 * the master side as the far end of the line. The tests cover reads that do not wait, raw bytes,
 * writes, discarding input, closing and reopening, line settings as the terminal stores them, and
 * waking on input. They also cover exclusive opening through lock files in a directory given by
 * TAV847_LOCK_DIR. Separate tests map port names to device paths, check error messages, and sort
 * baud rates into standard and not.
 */
#include "platform/PosixSerialPort.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "TempDir.h"
#include "tools/sim/PseudoTerminal.h"

namespace tav {
namespace {

// A port on the slave side of a pseudo-terminal; the test plays the far end on the master.
class PosixSerialPortTest : public ::testing::Test {
protected:
    void farEndWrites(std::string_view text) {
        ASSERT_EQ(::write(pty.masterFd(), text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
        // Waits until the slave sees the bytes so the checks that follow do not race the kernel.
        waitForInput(text.size());
    }

    // Bytes written to the master reach the slave's input through the kernel's line
    // discipline a moment later.
    void waitForInput(std::size_t count) {
        // Checks every millisecond for at most 500 tries, about half a second. It then returns
        // whether or not the count was reached, leaving failure to the test's own checks.
        for (int i = 0; i < 500 && port.inputCount() < count; ++i) {
            ::usleep(1000);
        }
    }

    std::string farEndReads() {
        pollfd p{pty.masterFd(), POLLIN, 0};
        // Waits up to one second for the port's bytes; a timeout or error gives an empty string.
        // One read takes what is there, at most 256 bytes.
        if (::poll(&p, 1, 1000) <= 0) {
            return {};
        }
        char buffer[256];
        const ssize_t n = ::read(pty.masterFd(), buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

    sim::PseudoTerminal pty;
    // Built closed, and each test calls open() itself. pty is declared first, so it already exists
    // when the port takes its slave path.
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
    // Eleven bytes, including NUL, 0xFF and the XON/XOFF codes 0x11 and 0x13, arrive as written.
    EXPECT_EQ(port.inputCount(), 11u);
    // A short read takes four bytes and leaves seven counted.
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
    // Discarding drops the twelve waiting bytes, so only data written afterwards is counted.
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
    // On a closed port, every I/O call throws SerialPortError.
    EXPECT_THROW(port.inputCount(), SerialPortError);
    EXPECT_THROW(port.read(&byte, 1), SerialPortError);
    EXPECT_THROW(port.write(&byte, 1), SerialPortError);
    EXPECT_THROW(port.discardInputOutput(), SerialPortError);
    port.open();
    farEndWrites("x");
    EXPECT_EQ(port.inputCount(), 1u);
}

TEST_F(PosixSerialPortTest, LineSettingsReachTheDevice) {
    using S = SerialSettings;
    struct Case {
        S settings;
        tcflag_t set;
        tcflag_t clear;
        speed_t speed;
    };
    // Each case lists the flags that must be set and those that must be clear. Mark parity sets
    // CMSPAR with PARODD, space parity sets CMSPAR without it, and 1.5 stop bits is stored as
    // CSTOPB.
    const Case cases[] = {
        {{19200, 7, S::StopBits::Two, S::Parity::Even, S::FlowControl::Hardware},
         CS7 | CSTOPB | PARENB | CRTSCTS,
         PARODD | CMSPAR,
         B19200},
        {{9600, 8, S::StopBits::One, S::Parity::Odd, S::FlowControl::None},
         CS8 | PARENB | PARODD,
         CSTOPB | CRTSCTS | CMSPAR,
         B9600},
        {{115200, 5, S::StopBits::OneAndHalf, S::Parity::Mark, std::nullopt},
         CS5 | CSTOPB | PARENB | CMSPAR | PARODD,
         0,
         B115200},
        {{1200, 6, S::StopBits::One, S::Parity::Space, S::FlowControl::Software},
         CS6 | PARENB | CMSPAR,
         PARODD | CSTOPB,
         B1200},
    };
    for (const auto& c : cases) {
        port.configure(c.settings);
        port.open();
        // The port holds the device alone while open; the terminal keeps its settings after.
        port.close();
        termios t{};
        // Opened separately after close, so the settings read back are those the terminal kept.
        const int fd = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        ::close(fd);
        // A pseudo-terminal keeps 8 data bits and no parity bit whatever it is told; the rest of
        // the settings it stores as given.
        const tcflag_t kept = CSIZE | PARENB;
        // kept masks out CSIZE and PARENB. For example, CS7 | CSTOPB | PARENB | CRTSCTS is checked
        // as CSTOPB | CRTSCTS.
        EXPECT_EQ(t.c_cflag & c.set & ~kept, c.set & ~kept) << c.settings.dataBits;
        EXPECT_EQ(t.c_cflag & c.clear & ~kept, 0u) << c.settings.dataBits;
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        const bool software = c.settings.flowControl == S::FlowControl::Software;
        // IXON is on exactly when flow control is Software; the unset flow control of the third
        // case leaves it off.
        EXPECT_EQ((t.c_iflag & IXON) != 0, software);
    }
}

TEST_F(PosixSerialPortTest, WaitForInputWakesWhenTheAnswerIsComplete) {
    port.open();
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    // With nothing arriving, the call still returns true, and only after the full 80 ms.
    EXPECT_TRUE(port.waitForInput(10, std::chrono::milliseconds(80)));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(80)) << "nothing came";

    std::thread farEnd([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_EQ(::write(pty.masterFd(), "0123456789", 10), 10);
    });
    start = Clock::now();
    // Ten bytes arrive about 30 ms in, and the wait must end under 1000 ms, well before its 2000
    // ms limit.
    port.waitForInput(10, std::chrono::milliseconds(2000));
    const auto took = Clock::now() - start;
    farEnd.join();
    EXPECT_EQ(port.inputCount(), 10u);
    EXPECT_LT(took, std::chrono::milliseconds(1000)) << "woken by the input, not the timeout";
}

// Opens `device` in a child process: 0 refused as busy, 1 opened, 2 another error.
int openInChild(const std::string& device) {
    // The child is a separate process, so the lock covers other processes and not only other ports
    // in this one.
    const pid_t child = ::fork();
    if (child == 0) {
        PosixSerialPort other(device, 9600);
        try {
            other.open();
            ::_exit(1);
        } catch (const SerialPortError& e) {
            ::_exit(std::string(e.what()).find("порт занят") != std::string::npos ? 0 : 2);
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that did not exit normally reports 3.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

class ExclusivePortTest : public ::testing::Test {
protected:
    // Lock files go to a fresh temp directory for each test, and the variable is removed
    // afterwards.
    ExclusivePortTest() { ::setenv("TAV847_LOCK_DIR", locks.path().c_str(), 1); }
    ~ExclusivePortTest() override { ::unsetenv("TAV847_LOCK_DIR"); }

    std::string lockFile() const { return SerialPortLock::lockFilePath(pty.slavePath()); }

    test::TempDir locks;
    sim::PseudoTerminal pty;
};

TEST_F(ExclusivePortTest, SecondOpenerIsRefusedUnderEveryNameUntilTheFirstCloses) {
    const std::string link = locks.file("line");
    // The link is a second name for the same device, and the lock must hold under it too.
    std::filesystem::create_symlink(pty.slavePath(), link);
    PosixSerialPort first(pty.slavePath(), 9600);
    first.open();
    for (const std::string& alias : {pty.slavePath(), link}) {
        PosixSerialPort second(alias, 9600);
        try {
            second.open();
            FAIL() << alias << " opened while the line is held";
        } catch (const SerialPortError& e) {
            // The message names the path as the opener gave it, whether alias or real.
            EXPECT_NE(std::string(e.what()).find("open " + alias + ": порт занят"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_FALSE(second.isOpen());
        EXPECT_EQ(openInChild(alias), 0) << "another process, " << alias;
    }
    first.close();
    PosixSerialPort second(link, 9600);
    EXPECT_NO_THROW(second.open());
    // second now holds the line through the link, so a child opening the real path is still
    // refused.
    EXPECT_EQ(openInChild(pty.slavePath()), 0);
    second.close();
    EXPECT_EQ(openInChild(pty.slavePath()), 1) << "free again";
}

TEST_F(ExclusivePortTest, LockFileNamesTheHolderAndGoesWithTheClose) {
    // The lock file sits in the lock directory, and its name starts with LCK..pts_.
    ASSERT_EQ(lockFile().rfind(locks.path() + "/LCK..pts_", 0), 0u) << lockFile();
    PosixSerialPort port(pty.slavePath(), 9600);
    port.open();
    // The file holds the opener's process id, read back here with atol.
    EXPECT_EQ(std::atol(test::readFile(lockFile()).c_str()), ::getpid());
    port.close();
    EXPECT_FALSE(std::filesystem::exists(lockFile()));
}

TEST_F(ExclusivePortTest, LockFileOfALiveProcessRefusesAndOneOfAnEndedProcessIsReplaced) {
    // The child exits at once and is reaped, so its pid belongs to no live process.
    const pid_t ended = ::fork();
    if (ended == 0) {
        ::_exit(0);
    }
    ::waitpid(ended, nullptr, 0);
    test::writeFile(lockFile(), std::to_string(ended) + "\n");
    PosixSerialPort port(pty.slavePath(), 9600);
    // A lock file whose process has ended is replaced, and open succeeds.
    EXPECT_NO_THROW(port.open()) << "stale lock file";
    port.close();

    test::writeFile(lockFile(), "         1\n");  // init never ends
    try {
        // The space-padded pid 1 counts as a live holder, and the refusal names both the file and
        // the process.
        port.open();
        FAIL() << "opened against a live lock file";
    } catch (const SerialPortError& e) {
        EXPECT_NE(std::string(e.what()).find(lockFile() + ", процесс 1"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(port.isOpen());
    // A refused open leaves another process's lock file in place.
    EXPECT_TRUE(std::filesystem::exists(lockFile())) << "another's lock file stays";
}

TEST(SerialDevicePath, PortNames) {
    struct Case {
        const char* name;
        const char* path;
    };
    // Plain names get /dev/ in front, and absolute paths stay as given. COMn maps to ttyS(n−1) in
    // either case, so com12 becomes ttyS11. COM0 and COMX just get /dev/ in front.
    const Case cases[] = {
        {"ttyS0", "/dev/ttyS0"},    {"ttyUSB1", "/dev/ttyUSB1"}, {"pts/3", "/dev/pts/3"},
        {"/tmp/line", "/tmp/line"}, {"COM1", "/dev/ttyS0"},      {"com12", "/dev/ttyS11"},
        {"COM0", "/dev/COM0"},      {"COMX", "/dev/COMX"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serialDevicePath(c.name), c.path) << c.name;
    }
}

TEST(PosixSerialPort, ErrorsNameTheDeviceAndTheReason) {
    PosixSerialPort missing("/dev/tav847-no-such-port", 9600);
    try {
        missing.open();
        FAIL() << "opened a missing device";
    } catch (const SerialPortError& e) {
        // The message is "open", the path as given, and the system's error text.
        EXPECT_EQ(std::string(e.what()),
                  "open /dev/tav847-no-such-port: No such file or directory");
    }
    EXPECT_FALSE(missing.isOpen());

    PosixSerialPort notATerminal("/dev/null", 9600);
    // /dev/null is not a terminal, so open throws and the port stays closed.
    EXPECT_THROW(notATerminal.open(), SerialPortError);
    EXPECT_FALSE(notATerminal.isOpen());

    // A rate without a termios constant goes through termios2.
    sim::PseudoTerminal pty;
    PosixSerialPort oddBaud(pty.slavePath(), 12345);
    EXPECT_NO_THROW(oddBaud.open());
    PosixSerialPort negative(pty.slavePath(), -5);
    // A negative rate is refused at open.
    EXPECT_THROW(negative.open(), SerialPortError);
}

TEST(PosixSerialPort, StandardBaudRates) {
    for (int baud : {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}) {
        EXPECT_TRUE(PosixSerialPort::isStandardBaud(baud)) << baud;
    }
    // Zero, a negative rate, 9601 and 14400 are all outside the standard set.
    for (int baud : {0, -9600, 9601, 14400}) {
        EXPECT_FALSE(PosixSerialPort::isStandardBaud(baud)) << baud;
    }
}

}  // namespace
}  // namespace tav
