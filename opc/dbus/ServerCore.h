#pragma once

// Internals of the D-Bus server shared by its source files.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "com/ComPtr.h"
#include "com/TaskMem.h"
#include "com/WideText.h"
#include "opc/dbus/OPCDBusServer.h"

namespace tav {
class sOPC;
}

namespace tav::dbus {

using Clock = std::chrono::steady_clock;

enum class Kind { Server, Group, EnumString, EnumItems };

struct Exported {
    std::string Owner;
    std::string Path;
    Kind ObjectKind;
    ComPtr<IUnknown> Object;
    std::uint32_t ClientRefs = 1;
};

inline std::string iface(const char* name) {
    return std::string(kInterfacePrefix) + name;
}

inline std::string takeWide(LPWSTR text) {
    std::string result = WideToUtf8(text);
    CoTaskMemFree(text);
    return result;
}

// Everything the pool threads and the callback proxies share. Proxies held by
// groups may outlive the Server object, so they keep the core.
struct Server::Core : std::enable_shared_from_this<Server::Core> {
    sOPC* Facade = nullptr;
    ServerOptions Options;
    std::unique_ptr<BusConnection> Bus;
    std::string BusName;

    // Objects.
    mutable std::mutex Mutex;
    std::unordered_map<std::string, std::shared_ptr<Exported>> Objects;  // by path
    std::unordered_map<std::string, std::unordered_set<std::string>> ClientPaths;
    std::uint64_t NextObject = 1;
    std::size_t ServerObjects = 0;
    bool HadServerObject = false;
    bool LastReported = false;
    bool Ending = false;       // Stop is releasing everything
    bool Closing = false;      // CloseIfUnused agreed: no new server objects
    std::size_t Creating = 0;  // CreateInstance calls between the Closing check and Export

    // Callbacks in flight: by serial, and per client.
    struct InFlight {
        std::string Owner;
        Clock::time_point Sent;
    };
    mutable std::mutex WindowMutex;
    std::unordered_map<std::uint32_t, InFlight> Pending;
    std::unordered_map<std::string, std::size_t> PendingPerClient;

    // The pool: CallThreads + 1 threads take turns reading the connection (one at a time, the
    // leader) and serving the calls it read. A leader that read a call hands the reading to an
    // idle thread and serves the call itself, so a call is served without waiting for another
    // thread to wake; with no thread idle it keeps reading and the call waits in Queue for the
    // next thread that finishes. So replies to callbacks and departures of clients are read
    // while every other thread serves.
    std::mutex QueueMutex;
    std::condition_variable QueueChanged;
    std::deque<MessagePtr> Queue;
    bool Leading = false;  // a thread runs the connection's passes
    std::size_t Idle = 0;  // threads waiting on QueueChanged
    bool BusGone = false;  // the connection is lost: nobody reads any more
    bool Stopping = false;
    bool BusLostPending = false;  // the bus connection closed; OnBusLost not yet called
    bool BusLostReported = false;
    std::vector<std::thread> Threads;

    // --- Objects
    std::string Export(const std::string& owner, Kind kind, ComPtr<IUnknown> object);
    std::shared_ptr<Exported> Find(const std::string& path, const std::string& sender);
    void Release(const std::shared_ptr<Exported>& object, std::uint32_t count);
    void ReleaseClient(const std::string& owner);
    void ReleaseAll();
    void NoteServerObjectGone();

    // --- Callback window
    std::size_t InFlightOf(const std::string& owner) const;
    bool SendCallback(const std::string& owner, DBusMessage* message, std::size_t limit);
    void NoteReply(std::uint32_t serial);
    void ForgetClientWindow(const std::string& owner);

    // --- Calls
    bool OnMessage(DBusMessage* message);
    void PoolThread();
    void Lead(std::unique_lock<std::mutex>& lock);
    void WakeIdleIfNeeded();
    void Serve(DBusMessage* message);
};

// The client's sink object `path` as a sink of the framework (IOPCDataCallback, IOPCShutdown).
ComPtr<IUnknown> MakeRemoteSink(std::shared_ptr<Server::Core> core, std::string owner,
                                std::string path);

}  // namespace tav::dbus
