#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "opc/bus/BusConnection.h"
#include "opc/bus/OPCBusProtocol.h"

namespace tav {
class sOPC;
}

namespace tav::dbus {

inline constexpr std::size_t kDefaultMaxItemsPerCall = 100000;
inline constexpr std::size_t kDefaultMaxItemsPerGroup = 100000;

struct ServerOptions {
    BusKind Bus = BusKind::Session;
    std::string Address;  // a bus address; overrides Bus when not empty (tests)
    // Client calls served at once (never on the program's main thread); the pool has one
    // thread more, which reads the connection meanwhile.
    std::size_t CallThreads = 4;
    // Calls waiting for a thread, of one client and of all clients together; a call beyond gets
    // org.tav847.OPC.Error.Busy, and only the client over its share gets it (see CallQueue).
    // Waiting calls are served in turn, one per client with calls waiting.
    std::size_t MaxQueuedCallsPerClient = 64;
    std::size_t MaxQueuedCalls = 4096;
    // Bytes sent and not yet taken by the bus (replies, callbacks) beyond which no further call
    // is served until the bus has taken them: a reply waits behind at most about this much, so
    // a client whose replies pile up (it floods, or reads slowly) does not hold up the replies
    // of others for long.
    std::size_t MaxUnsentBytes = 128 * 1024;
    // Items in one call (AddItems, ValidateItems, RemoveItems, SetActiveState, SetClientHandles,
    // SetDatatypes, synchronous and asynchronous Read and Write, property IDs) and in one group
    // (AddItems): a call beyond answers E_OUTOFMEMORY, as when memory runs out, and changes
    // nothing. Bounds how long one call takes a call thread and how much one client can make
    // the server hold. 0: no bound.
    std::size_t MaxItemsPerCall = kDefaultMaxItemsPerCall;
    std::size_t MaxItemsPerGroup = kDefaultMaxItemsPerGroup;
    // Data-change callbacks in flight to one client; while full, a subscription period of that
    // client's groups sends nothing (the latest values go at a later period).
    std::size_t CallbackWindow = 4;
    // Completion callbacks (read, write, cancel) in flight to one client; beyond, a completion is
    // dropped and logged.
    std::size_t CompletionWindow = 256;
    // A callback whose reply has not come after this long no longer counts as in flight.
    int CallbackTimeoutMs = 120000;
    // Called on a pool thread when the last server object is released (by its client or because
    // its client left the bus) after at least one existed; again after a new server object came
    // and went. A program started by activation (-Embedding) ends then, when CloseIfUnused()
    // agrees as it acts (a client may have come in between).
    std::function<void()> OnLastServerObjectReleased;
    // Called on the pool thread reading the connection when the connection to the bus is lost
    // (the bus ended).
    std::function<void()> OnDisconnected;
    // Called once, on a pool thread, when the connection to the bus is lost (the bus reported
    // Disconnected; no client can reach the server any more). A program started by activation
    // (-Embedding) ends then; like OnLastServerObjectReleased it must only post to the main
    // thread. Not called for the disconnection that Stop makes.
    std::function<void()> OnBusLost;
};

// The OPC server on D-Bus: the class factory on the well-known name BusNameForProgID(ProgID)
// (OPCBusProtocol.h), and every object a client obtains (server objects, groups, enumerators) as an
// object of its own under kObjectPathPrefix. Each object belongs to the client that obtained it:
// calls from any other connection get org.freedesktop.DBus.Error.UnknownObject. Objects are
// counted per client (AddRef, Release, QueryInterface); when a client leaves the bus everything
// it held is released as if it had called Release.
//
// Every object (and the class factory, and the paths above them) answers
// org.freedesktop.DBus.Introspectable.Introspect with its interfaces, from the tables that also
// drive the dispatch (OPCBusProtocol.h). A call whose arguments do not have the method's
// signature gets org.freedesktop.DBus.Error.InvalidArgs, an unknown method UnknownMethod.
//
// Threading: Start and Stop from one thread (the program's main thread). Client calls are
// served by a pool of CallThreads + 1 threads of the server's own, which also read the
// connection in turn (see Server::Core); callbacks to clients are sent from the group workers
// without waiting for their replies.
class Server {
public:
    // `facade` must have its ProgID set and must outlive the server.
    explicit Server(sOPC& facade);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Connects, exports the class factory and takes the bus name. False with `error` when the
    // bus cannot be reached or the name is taken by another connection.
    bool Start(const ServerOptions& options, std::string& error);
    // Releases every object of every client, gives the name up and leaves the bus. Idempotent.
    void Stop();

    std::string BusName() const;
    // Objects exported now (server objects, groups, enumerators), of all clients.
    std::size_t ObjectCount() const;
    std::size_t ServerObjectCount() const;
    // For a program that ends with its last server object: true when no server object exists
    // or is being made; from then on CreateInstance answers kErrorEnding, so no client gets an
    // object of a server that is about to stop, and the bus name is given up at once, so that a
    // client's next first call starts a new server. False (nothing changes) while one exists.
    bool CloseIfUnused();
    // Callbacks sent and not yet answered, of all clients.
    std::size_t CallbacksInFlight() const;
    // Client calls waiting for a call thread, of all clients.
    std::size_t CallsWaiting() const;

    struct Core;

private:
    sOPC& facade_;
    std::shared_ptr<Core> core_;
};

}  // namespace tav::dbus
