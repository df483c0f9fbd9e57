#include "PosixSerialPort.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tav {

namespace {

struct BaudConstant {
    int baud;
    speed_t constant;
};

constexpr BaudConstant kBauds[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

bool speedOf(int baud, speed_t& out) {
    for (const auto& b : kBauds) {
        if (b.baud == baud) {
            out = b.constant;
            return true;
        }
    }
    return false;
}

}  // namespace

PosixSerialPort::PosixSerialPort(std::string device, int baud)
    : device_(std::move(device)), baud_(baud) {}

PosixSerialPort::~PosixSerialPort() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool PosixSerialPort::isStandardBaud(int baud) {
    speed_t unused;
    return speedOf(baud, unused);
}

void PosixSerialPort::fail(const char* operation) const {
    throw SerialPortError(std::string(operation) + " " + device_ + ": " + std::strerror(errno));
}

void PosixSerialPort::requireOpen(const char* operation) const {
    if (fd_ < 0) {
        throw SerialPortError(std::string(operation) + " " + device_ + ": port is closed");
    }
}

void PosixSerialPort::open() {
    if (fd_ >= 0) {
        return;
    }
    speed_t speed;
    if (!speedOf(baud_, speed)) {
        throw SerialPortError("open " + device_ + ": unsupported baud rate " +
                              std::to_string(baud_));
    }
    // Non-blocking so that neither a missing carrier at open nor an empty input ever waits.
    const int fd = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fail("open");
    }
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        fail("tcgetattr");
    }
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0 ||
        tcsetattr(fd, TCSANOW, &t) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        fail("tcsetattr");
    }
    fd_ = fd;
}

void PosixSerialPort::close() {
    if (fd_ < 0) {
        return;
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) {
        fail("close");
    }
}

void PosixSerialPort::discardInputOutput() {
    requireOpen("tcflush");
    if (tcflush(fd_, TCIOFLUSH) != 0) {
        fail("tcflush");
    }
}

std::size_t PosixSerialPort::inputCount() {
    requireOpen("FIONREAD");
    int count = 0;
    if (ioctl(fd_, FIONREAD, &count) != 0) {
        fail("FIONREAD");
    }
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

std::size_t PosixSerialPort::read(std::uint8_t* buffer, std::size_t size) {
    requireOpen("read");
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, size);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno != EINTR) {
            fail("read");
        }
    }
}

std::size_t PosixSerialPort::write(const std::uint8_t* data, std::size_t size) {
    requireOpen("write");
    for (;;) {
        const ssize_t n = ::write(fd_, data, size);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno != EINTR) {
            fail("write");
        }
    }
}

}  // namespace tav
