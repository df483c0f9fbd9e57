#include "platform/SerialPortLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/SerialPort.h"

namespace tav {

namespace {

std::string lockFolder() {
    const char* configured = std::getenv("TAV847_LOCK_DIR");
    return configured && *configured ? configured : "/var/lock";
}

// The process number in a lock file: ten digits and a newline (the usual binary form of four
// bytes is accepted too).
long readHolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return -1;
    }
    char buffer[32] = {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n == 4 && !std::memchr(buffer, '\n', 4)) {
        int binary = 0;
        std::memcpy(&binary, buffer, 4);
        return binary;
    }
    return n > 0 ? std::strtol(buffer, nullptr, 10) : -1;
}

bool processAlive(long pid) {
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

}  // namespace

std::string SerialPortLock::busyText(const std::string& device, const std::string& detail) {
    return "open " + device + ": порт занят (" + std::strerror(EBUSY) +
           (detail.empty() ? "" : ", " + detail) + ")";
}

std::string SerialPortLock::lockFilePath(const std::string& device) {
    char resolved[PATH_MAX];
    if (!::realpath(device.c_str(), resolved)) {
        return {};
    }
    std::string_view path(resolved);
    if (path.substr(0, 5) != "/dev/") {
        return {};
    }
    std::string name(path.substr(5));
    for (char& c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    return lockFolder() + "/LCK.." + name;
}

bool SerialPortLock::takeLockFile(const std::string& path, std::string& holder) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char text[16];
            const int n =
                std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(::getpid()));
            const bool written = ::write(fd, text, n) == n;
            ::close(fd);
            if (!written) {
                ::unlink(path.c_str());
                return true;  // a full disk: the flock still protects the line
            }
            lockFile_ = path;
            return true;
        }
        if (errno != EEXIST) {
            return true;  // the folder is not ours to write: the flock alone protects the line
        }
        const long pid = readHolder(path);
        if (pid == ::getpid()) {
            return true;  // another port object of this process: its flock decides
        }
        if (processAlive(pid)) {
            holder = path + ", процесс " + std::to_string(pid);
            return false;
        }
        ::unlink(path.c_str());  // left by a process that has ended
    }
    return true;
}

void SerialPortLock::acquire(int fd, const std::string& device) {
    release();
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            throw SerialPortError(busyText(device, "открыт другим процессом или потоком"));
        }
        // A file system without locks: the other guards still apply.
    }
    fd_ = fd;
    std::string holder;
    const std::string path = lockFilePath(device);
    if (!path.empty() && !takeLockFile(path, holder)) {
        release();
        throw SerialPortError(busyText(device, holder));
    }
    // Not a terminal (a plain file in a test): nothing to refuse.
    (void)::ioctl(fd, TIOCEXCL);
}

void SerialPortLock::release() {
    if (fd_ >= 0) {
        (void)::ioctl(fd_, TIOCNXCL);
        (void)::flock(fd_, LOCK_UN);
        fd_ = -1;
    }
    if (!lockFile_.empty()) {
        if (readHolder(lockFile_) == ::getpid()) {
            ::unlink(lockFile_.c_str());
        }
        lockFile_.clear();
    }
}

}  // namespace tav
