#pragma once

#include <string>

namespace tav::sim {

// A pseudo-terminal pair for a simulated line: the simulator reads requests from and writes
// answers to the master; a client opens the slave's path as its serial port. Both sides are
// in raw mode (no echo, no character translation), so binary blocks pass unchanged.
//
// The simulator keeps its own descriptor of the slave open for its whole life. Without it the
// master would report hang-up (EIO on read, POLLHUP) whenever no client has the slave open, and
// a poll loop would spin; with it a client may close and reopen the line at any time.
//
// The master is non-blocking. Construction throws std::system_error with the failing call's
// errno. Owns both descriptors; not copyable.
class PseudoTerminal {
public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    int masterFd() const { return master_; }
    // The slave's device path, such as /dev/pts/3.
    const std::string& slavePath() const { return slavePath_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

// A symbolic link that lives as long as the object: created at construction (replacing an
// earlier symbolic link at that path, such as one left by a simulator that was killed), removed
// at destruction if it still points where this one pointed. A path that exists and is not a
// symbolic link is left alone: construction throws std::system_error (EEXIST). Other failures
// throw std::system_error with the errno of the failing call.
class ScopedLink {
public:
    ScopedLink(std::string path, std::string target);
    ~ScopedLink();
    ScopedLink(const ScopedLink&) = delete;
    ScopedLink& operator=(const ScopedLink&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string target_;
};

}  // namespace tav::sim
