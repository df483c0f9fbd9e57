#pragma once

#include <optional>
#include <string>

namespace tav {

// The single-instance rule: an exclusive advisory lock (flock) on the file
// "<runtime folder>/<title>.lock", held for as long as the object lives. The lock belongs to the
// open file, so it is released when the process ends in any way and never goes stale.
class InstanceLock {
public:
    // The user's runtime folder: $XDG_RUNTIME_DIR when set and not empty, else /tmp.
    static std::string runtimeFolder();

    // Takes the lock for `title` in `folder` (runtimeFolder() when empty). `alreadyHeld` is set
    // when another holder has it (another instance runs); otherwise a failure's text is in
    // `error`. Nothing is returned in both cases.
    static std::optional<InstanceLock> acquire(const std::string& title, bool& alreadyHeld,
                                               std::string* error = nullptr,
                                               const std::string& folder = {});

    // Takes an exclusive lock on the folder itself (a data folder that two processes must not
    // use at once), which also works in a folder this process may not write to. The folder
    // must exist. Same results as acquire().
    static std::optional<InstanceLock> acquireFolder(const std::string& folder, bool& alreadyHeld,
                                                     std::string* error = nullptr);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    const std::string& path() const { return path_; }

private:
    InstanceLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

}  // namespace tav
