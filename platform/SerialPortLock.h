#pragma once

#include <string>

namespace tav {

// Holds a serial device for one opener alone, so that two poll threads, two servers or another
// program never drive one line at once, whatever name each used for it (ttyS0, /dev/ttyS0,
// COM1, a symbolic link):
//  - an exclusive flock() on the open device: it belongs to the device node, so every alias
//    meets it, and it holds against root as well;
//  - TIOCEXCL, which makes the kernel refuse further opens of the terminal with EBUSY (except
//    for root);
//  - the customary lock file "LCK..<device>" holding the owner's process number, in the lock
//    folder (/var/lock, or $TAV847_LOCK_DIR), for programs that look only there. It is made
//    only where the folder is writable; one left by a process that has ended is removed.
//
// acquire() throws SerialPortError when the device is held by someone else; the text names
// the device and the reason ("open /dev/ttyS0: порт занят (... LCK..ttyS0, процесс 4711)").
// release() undoes what acquire() did; the descriptor itself stays the caller's to close.
// Used by the thread that opens and closes the port.
class SerialPortLock {
public:
    SerialPortLock() = default;
    SerialPortLock(const SerialPortLock&) = delete;
    SerialPortLock& operator=(const SerialPortLock&) = delete;
    ~SerialPortLock() { release(); }

    void acquire(int fd, const std::string& device);
    void release();

    // The lock file's path for a device ("" when the device is not under /dev).
    static std::string lockFilePath(const std::string& device);
    // The text of a refused open: "open <device>: порт занят (<system text>[, <detail>])".
    static std::string busyText(const std::string& device, const std::string& detail = {});

private:
    bool takeLockFile(const std::string& path, std::string& holder);

    int fd_ = -1;
    std::string lockFile_;
};

}  // namespace tav
