#pragma once

// What the D-Bus benchmarks share: a private dbus-daemon, the OPC server in a process of its
// own, medians and percentiles, and a bare libdbus connection. Single-threaded use; the server
// process is forked before the calling process starts any thread.

#include <dbus/dbus.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace bench {

using Steady = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what);
double Seconds(Steady::time_point from);
double Median(std::vector<double> values);
// The value below which the share `q` (0..1) of the values lie.
double Percentile(std::vector<double> values, double q);

// A private dbus-daemon in a temporary folder; ended by the destructor. With `sessionLimits`
// it has the limits of the standard session bus (a client may have 50,000 calls waiting for
// replies, 1 GB queued each way), so that a flooding client is held back by the server only.
class Daemon {
public:
    explicit Daemon(bool sessionLimits = false);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    const std::string& Address() const { return address_; }

private:
    std::string dir_;
    std::string address_;
    pid_t pid_ = -1;
};

// The OPC server (the real one) in a child process on the bus at `address`, with the ProgID
// `progID` and an address space of `items` R8 items "B.v0".. under branch "B"; every read
// gives the item's number. Ended (SIGTERM, then waited for) by the destructor.
class ServerProcess {
public:
    ServerProcess(const std::string& address, const std::string& progID, int items);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    pid_t Pid() const { return pid_; }
    // The server's resident memory (VmRSS), in KiB.
    long ResidentKiB() const;

private:
    pid_t pid_ = -1;
};

// A bare libdbus connection to the bus (registered); closed by the destructor.
class RawConnection {
public:
    explicit RawConnection(const std::string& address);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    DBusConnection* get() const { return c_; }
    // Waits (at most 20 s) until `name` has an owner on the bus.
    void WaitForName(const std::string& name);

private:
    DBusConnection* c_ = nullptr;
};

}  // namespace bench
