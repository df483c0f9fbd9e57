/*
 * Opens and drives a serial device through termios, with errors thrown as SerialPortError. open()
 * takes the descriptor in non-blocking mode, locks the device, applies settings_ through apply(),
 * raises DTR and may start the carrier watcher. configure() stores settings and reapplies them
 * only while open. read(), write() and inputCount() never block; waitForInput() does the waiting
 * with poll() and sleeps timed from the baud rate. The watcher thread shares carrierHandler_ with
 * setCarrierHandler() under carrierMutex_. It is stopped before the descriptor is closed.
 */
#include "platform/PosixSerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tav {

namespace {

// One row of the table that maps a numeric baud rate to its termios speed constant.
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

// Linear search of kBauds; `out` is written only on a match, and false means the rate needs the
// custom path.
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

std::string serialDevicePath(const std::string& portName) {
    // An absolute path is used unchanged.
    if (!portName.empty() && portName.front() == '/') {
        return portName;
    }
    // "COM" plus one to three digits, in any letter case, maps to the zero-based ttyS device, so
    // "com3" gives "/dev/ttyS2".
    if (portName.size() > 3 && std::toupper(static_cast<unsigned char>(portName[0])) == 'C' &&
        std::toupper(static_cast<unsigned char>(portName[1])) == 'O' &&
        std::toupper(static_cast<unsigned char>(portName[2])) == 'M') {
        const std::string digits = portName.substr(3);
        // At most three digits keeps stoi far from overflow; "COM1234" and "COM" fall through to
        // "/dev/COM1234" and "/dev/COM".
        bool allDigits = !digits.empty() && digits.size() < 4;
        for (char c : digits) {
            allDigits = allDigits && std::isdigit(static_cast<unsigned char>(c));
        }
        // "COM0" is rejected here and becomes "/dev/COM0".
        if (allDigits && std::stoi(digits) >= 1) {
            return "/dev/ttyS" + std::to_string(std::stoi(digits) - 1);
        }
    }
    return "/dev/" + portName;
}

PosixSerialPort::PosixSerialPort(std::string device, int baud) : device_(std::move(device)) {
    settings_.baudRate = baud;
    // An explicit None makes apply() clear both handshakes by default instead of leaving them as
    // the device had them.
    settings_.flowControl = SerialSettings::FlowControl::None;
}

PosixSerialPort::~PosixSerialPort() {
    // The watcher is joined first, so its thread never polls a descriptor that is being closed.
    stopWatcher();
    if (fd_ >= 0) {
        lock_.release();
        ::close(fd_);
    }
}

bool PosixSerialPort::isStandardBaud(int baud) {
    // The speed constant is not needed, only whether the table has the rate.
    speed_t unused;
    return speedOf(baud, unused);
}

void PosixSerialPort::fail(const char* operation) const {
    // Reads errno at the moment of the call, so callers must call this straight after the failing
    // system call.
    throw SerialPortError(std::string(operation) + " " + device_ + ": " + std::strerror(errno));
}

void PosixSerialPort::requireOpen(const char* operation) const {
    if (fd_ < 0) {
        throw SerialPortError(std::string(operation) + " " + device_ + ": port is closed");
    }
}

// Applies the line settings to an open descriptor; throws on a refusal.
void PosixSerialPort::apply(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        fail("tcgetattr");
    }
    // Raw mode first, then the configured bits are set on top of it.
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    // All size, stop, parity and mark/space bits are cleared so that a previous configuration
    // leaves nothing behind.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    // Sizes outside 5..8 fall back to 8; dataBits 7 selects kSizes[2], which is CS7.
    const int bits = settings_.dataBits >= 5 && settings_.dataBits <= 8 ? settings_.dataBits : 8;
    t.c_cflag |= kSizes[bits - 5];
    // Linux has no 1.5 stop bits; the UART sends 1.5 for 5 data bits when two are asked for.
    if (settings_.stopBits != SerialSettings::StopBits::One) {
        t.c_cflag |= CSTOPB;
    }
    switch (settings_.parity) {
        case SerialSettings::Parity::None:
            break;
        case SerialSettings::Parity::Odd:
            t.c_cflag |= PARENB | PARODD;
            break;
        case SerialSettings::Parity::Even:
            t.c_cflag |= PARENB;
            break;
        case SerialSettings::Parity::Mark:
            t.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case SerialSettings::Parity::Space:
            t.c_cflag |= PARENB | CMSPAR;
            break;
    }
    // With no flow control setting, the handshake bits are not touched here.
    if (settings_.flowControl) {
        t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
        if (*settings_.flowControl == SerialSettings::FlowControl::Hardware) {
            t.c_cflag |= CRTSCTS;
        } else if (*settings_.flowControl == SerialSettings::FlowControl::Software) {
            t.c_iflag |= IXON | IXOFF;
        }
    }
    // VMIN and VTIME of 0 make read() return at once with whatever is waiting.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    speed_t speed;
    // An unset baud rate leaves the speed tcgetattr reported; a rate missing from the table takes
    // the custom path after tcsetattr.
    const bool standard = settings_.baudRate && speedOf(*settings_.baudRate, speed);
    if (standard && (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0)) {
        fail("cfsetspeed");
    }
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        fail("tcsetattr");
    }
    // The custom rate is set after tcsetattr, which applies the standard attributes first.
    if (settings_.baudRate && !standard) {
        if (*settings_.baudRate <= 0 || !setCustomBaud(fd, *settings_.baudRate)) {
            // Gives strerror a meaningful text when the call failed without setting errno.
            if (errno == 0) {
                errno = EINVAL;
            }
            fail(("baud rate " + std::to_string(*settings_.baudRate)).c_str());
        }
    }
}

void PosixSerialPort::open() {
    // Opening an open port does nothing.
    if (fd_ >= 0) {
        return;
    }
    // Non-blocking so that neither a missing carrier at open nor an empty input ever waits.
    const int fd = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EBUSY) {
            throw SerialPortError(SerialPortLock::busyText(device_));  // TIOCEXCL of another
        }
        fail("open");
    }
    try {
        // Lock and settings both have to succeed before fd_ is set; on any failure the lock is
        // released and the descriptor closed before rethrowing, so a failed open leaves the port
        // closed.
        lock_.acquire(fd, device_);
        apply(fd);
    } catch (...) {
        lock_.release();
        ::close(fd);
        throw;
    }
    fd_ = fd;
    // DTR and the watcher need fd_ to be set, so they come after it.
    setDtr(true);
    startWatcher();
}

void PosixSerialPort::close() {
    stopWatcher();
    if (fd_ < 0) {
        return;
    }
    // fd_ is marked closed before ::close, so the port counts as closed even when close throws;
    // EINTR is not treated as a failure.
    const int fd = fd_;
    fd_ = -1;
    lock_.release();
    if (::close(fd) != 0 && errno != EINTR) {
        fail("close");
    }
}

void PosixSerialPort::configure(const SerialSettings& settings) {
    // Stored even when closed; open() applies it later.
    settings_ = settings;
    if (fd_ >= 0) {
        apply(fd_);
    }
}

void PosixSerialPort::setDtr(bool on) {
    if (fd_ < 0) {
        return;
    }
    int bits = TIOCM_DTR;
    // ENOTTY and EINVAL are ignored so that devices without modem lines, such as pseudo-terminals,
    // do not fail.
    if (ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits) != 0 && errno != ENOTTY && errno != EINVAL) {
        fail("DTR");
    }
}

void PosixSerialPort::setCarrierHandler(std::function<void(bool)> handler) {
    {
        std::lock_guard lock(carrierMutex_);
        carrierHandler_ = std::move(handler);
    }
    // Installing a handler on an open port starts the watcher; on a closed port it starts at the
    // next open().
    if (fd_ >= 0) {
        startWatcher();
    }
}

void PosixSerialPort::startWatcher() {
    {
        std::lock_guard lock(carrierMutex_);
        // Only one watcher runs at a time, and none runs without a handler.
        if (!carrierHandler_ || watching_) {
            return;
        }
    }
    watching_ = true;
    // The descriptor is captured by value; close() joins the thread before fd_ changes.
    const int fd = fd_;
    watcher_ = std::thread([this, fd] {
        // Starts as no carrier, so a carrier already present is reported as true on the first
        // poll; a failing TIOCMGET counts as no carrier.
        bool last = false;
        while (watching_) {
            int lines = 0;
            const bool carrier = ioctl(fd, TIOCMGET, &lines) == 0 && (lines & TIOCM_CD);
            if (carrier != last) {
                last = carrier;
                // The handler runs under carrierMutex_, so setCarrierHandler() waits while a call
                // is in progress.
                std::lock_guard lock(carrierMutex_);
                if (carrierHandler_) {
                    carrierHandler_(carrier);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
}

void PosixSerialPort::stopWatcher() {
    watching_ = false;
    // Join can take up to one 50 ms sleep of the watcher loop.
    if (watcher_.joinable()) {
        watcher_.join();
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
    // A negative count from the driver is reported as 0.
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

bool PosixSerialPort::waitForInput(std::size_t count, std::chrono::milliseconds timeout) {
    requireOpen("poll");
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    // Line time of one byte (10 bits), to sleep until the rest of a partial answer is due.
    const int baud = settings_.baudRate.value_or(9600);
    const auto byteTime = std::chrono::microseconds(10'000'000LL / (baud > 0 ? baud : 9600));
    for (;;) {
        const std::size_t waiting = inputCount();
        const auto left = deadline - Clock::now();
        // The result is true on every path; callers must check inputCount() themselves after a
        // timeout.
        if (waiting >= count || left <= Clock::duration::zero()) {
            return true;
        }
        // With nothing waiting, it sleeps in poll() until the first byte arrives or the deadline
        // comes.
        if (waiting == 0) {
            pollfd p{fd_, POLLIN, 0};
            const int ms =
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
            const int r = ::poll(&p, 1, ms);
            if (r < 0 && errno != EINTR) {
                fail("poll");
            }
            if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && inputCount() == 0) {
                // The far end is gone: nothing will arrive before the deadline.
                std::this_thread::sleep_until(deadline);
                return true;
            }
        } else {
            // Readable already: sleep until the rest should have arrived.
            const auto rest = byteTime * static_cast<long long>(count - waiting);
            std::this_thread::sleep_for(std::min<Clock::duration>(
                left, std::max<Clock::duration>(rest, std::chrono::microseconds(200))));
        }
    }
}

std::size_t PosixSerialPort::read(std::uint8_t* buffer, std::size_t size) {
    requireOpen("read");
    for (;;) {
        // The descriptor is non-blocking, so an empty input ends in EAGAIN, which is returned as 0
        // bytes; EINTR retries.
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
        // A full output buffer returns 0 rather than blocking; a short count means only part was
        // taken.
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
