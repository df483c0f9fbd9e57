#pragma once

// Internals of the D-Bus server shared by its source files.

#include <array>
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

#include "opc/dbus/CallQueue.h"
#include "com/ComPtr.h"
#include "opc/dbus/OPCDBusServer.h"
#include "com/TaskMem.h"
#include "com/WideText.h"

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
    int SocketFd = -1;  // the connection's socket, for what it holds unread by the bus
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

    // AddItems checks a group's size and adds under one of these (chosen by the group), so that
    // calls adding to one group at once cannot pass its bound together.
    std::array<std::mutex, 16> GroupGrowth;

    // Callbacks in flight: by serial, and per client.
    struct InFlight {
        std::string Owner;
        Clock::time_point Sent;
    };
    mutable std::mutex WindowMutex;
    std::unordered_map<std::uint32_t, InFlight> Pending;
    std::unordered_map<std::string, std::size_t> PendingPerClient;

    // The pool: CallThreads + 1 threads take turns reading the connection (one at a time, the
    // leader) and serving the calls it read.
    // - A quick call (ServerDispatch.h) read while no call waits is served by the leader at
    //   once, before it reads on: no other thread is woken, and the reply leaves from the thread
    //   that read the call.
    // - Any other call waits in Calls, per client, and is served only while replies flow (see
    //   RepliesFlowing). When the pass ends, the leader hands the
    //   reading to an idle thread and serves the next call in turn itself; with no thread idle it
    //   keeps reading, and the calls wait for the next thread that finishes. So replies to
    //   callbacks and departures of clients are read while every other thread serves, and a
    //   client that floods the server with calls delays the others by one call per turn.
    std::mutex QueueMutex;
    std::condition_variable QueueChanged;
    CallQueue Calls{CallQueue::Limits{}};
    std::deque<std::string> Departures;  // clients that left the bus, to release
    bool Leading = false;                // a thread runs the connection's passes
    std::size_t Idle = 0;                // threads waiting on QueueChanged
    bool BusGone = false;                // the connection is lost: nobody reads any more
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
    // The paths of the client's objects (for Introspect of their parent path).
    std::vector<std::string> PathsOf(const std::string& owner) const;

    // --- Callback window
    std::size_t InFlightOf(const std::string& owner) const;
    bool SendCallback(const std::string& owner, DBusMessage* message, std::size_t limit);
    void NoteReply(std::uint32_t serial);
    void ForgetClientWindow(const std::string& owner);

    // --- Calls
    bool OnMessage(DBusMessage* message);
    void PoolThread();
    void Lead(std::unique_lock<std::mutex>& lock);
    // Calls are served only while what the bus has not yet taken of what was sent (replies,
    // callbacks; in libdbus's queue or in the socket) stays under Options.MaxUnsentBytes: a reply
    // leaves after everything sent before it, so a client whose replies the bus cannot take as fast
    // as they are made would otherwise delay every other client's replies behind its own. Waiting
    // calls then stay waiting (and the flooding client gets Busy), while the leader goes on reading
    // and writing.
    bool RepliesFlowing() const;
    bool ServableWork() const {
        return !Departures.empty() || (!Calls.Empty() && RepliesFlowing());
    }
    void WakeIdleIfNeeded();
    // Serves one method call and sends its reply (ServerDispatch.cpp).
    void Serve(DBusMessage* message);
    // Answers a call of a path that holds no object of the caller: Introspect on the paths
    // above the objects; false for anything else (the connection answers it).
    bool ServeAncestor(DBusMessage* message, const std::string& path);
};

// The client's sink object `path` as a sink of the framework (IOPCDataCallback, IOPCShutdown).
ComPtr<IUnknown> MakeRemoteSink(std::shared_ptr<Server::Core> core, std::string owner,
                                std::string path);

// Gives memory that the allocator keeps after large structures were freed back to the system.
void ReturnFreedMemory();
// Fixes the allocator's thresholds for the process (once), so that what large calls freed can
// go back to the system.
void KeepAllocatorThresholds();

}  // namespace tav::dbus
