#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "opc/dbus/BusConnection.h"

namespace tav {
class sOPC;
}

namespace tav::dbus {

// Names on the bus (see opc/dbus/*.xml for the interfaces).
inline constexpr const char* kInterfacePrefix = "org.tav847.OPC.";
inline constexpr const char* kFactoryPath = "/org/tav847/OPC/ClassFactory";
inline constexpr const char* kObjectPathPrefix = "/org/tav847/OPC/Object/";
// Error names of the transport (OPC results travel as HRESULT return values, not as errors).
inline constexpr const char* kErrorBusy = "org.tav847.OPC.Error.Busy";
// CreateInstance of a server that is ending (CloseIfUnused): the client calls again, and the bus
// starts a new server once this one has given its name up.
inline constexpr const char* kErrorEnding = "org.tav847.OPC.Error.Ending";

struct ServerOptions {
    BusKind Bus = BusKind::Session;
    std::string Address;  // a bus address; overrides Bus when not empty (tests)
    // Client calls served at once (never on the program's main thread); the pool has one
    // thread more, which reads the connection meanwhile.
    std::size_t CallThreads = 4;
    // Calls waiting for a thread; a call beyond gets org.tav847.OPC.Error.Busy.
    std::size_t MaxQueuedCalls = 4096;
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
// (uRegister.h), and every object a client obtains (server objects, groups, enumerators) as an
// object of its own under kObjectPathPrefix. Each object belongs to the client that obtained it:
// calls from any other connection get org.freedesktop.DBus.Error.UnknownObject. Objects are
// counted per client (AddRef, Release, QueryInterface); when a client leaves the bus everything
// it held is released as if it had called Release.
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

    struct Core;

private:
    sOPC& facade_;
    std::shared_ptr<Core> core_;
};

}  // namespace tav::dbus
