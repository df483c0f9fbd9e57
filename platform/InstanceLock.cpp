/*
 * Enforces a single running instance through a non-blocking exclusive flock. acquire locks a
 * per-title file, and acquireFolder locks a folder's own descriptor. Both funnel into lockOrClose,
 * which tells "another holder has it" apart from real errors. The InstanceLock owns the
 * descriptor, which is move-only, and the lock lasts until the descriptor is closed.
 */
#include "platform/InstanceLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "platform/Files.h"

namespace tav {

std::string InstanceLock::runtimeFolder() {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    std::string folder = value && *value ? value : "/tmp";
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

namespace {

// Locks the open descriptor exclusively; on failure closes it and reports as acquire() does.
std::optional<int> lockOrClose(int fd, const std::string& path, bool& alreadyHeld,
                               std::string* error) {
    int rc;
    do {
        // LOCK_NB makes the call return at once instead of waiting for the other holder. An
        // interrupted call is retried.
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int saved = errno;
        ::close(fd);
        // A lock held elsewhere is an expected outcome, so it sets alreadyHeld and leaves error
        // untouched.
        if (saved == EWOULDBLOCK) {
            alreadyHeld = true;
        } else if (error) {
            *error = path + ": " + errnoText(saved);
        }
        return std::nullopt;
    }
    return fd;
}

}  // namespace

std::optional<InstanceLock> InstanceLock::acquireFolder(const std::string& folder,
                                                        bool& alreadyHeld, std::string* error) {
    alreadyHeld = false;
    // Any readable descriptor can carry a flock, so a read-only folder descriptor is enough.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (error) {
            *error = folder + ": " + errnoText(errno);
        }
        return std::nullopt;
    }
    if (auto locked = lockOrClose(fd, folder, alreadyHeld, error)) {
        return InstanceLock(*locked, folder);
    }
    return std::nullopt;
}

std::optional<InstanceLock> InstanceLock::acquire(const std::string& title, bool& alreadyHeld,
                                                  std::string* error, const std::string& folder) {
    alreadyHeld = false;
    std::string name;
    for (char c : title) {
        // Slashes become '_' so the title stays one file name within the folder. For example,
        // "A/B" gives "A_B.lock".
        name += c == '/' ? '_' : c;
    }
    const std::string path = (folder.empty() ? runtimeFolder() : folder) + "/" + name + ".lock";
    // O_CREAT makes the first instance create the file, and later instances open the same file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) {
            *error = path + ": " + errnoText(errno);
        }
        return std::nullopt;
    }
    if (auto locked = lockOrClose(fd, path, alreadyHeld, error)) {
        return InstanceLock(*locked, path);
    }
    return std::nullopt;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        // Closing the current descriptor releases its lock before this object takes the other's.
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    // The file stays: removing it could let a third instance lock a new file while a second
    // one still holds the old one.
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

}  // namespace tav
