#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "opc/bus/BusConnection.h"
#include "opc/bus/DBusCodec.h"
#include "opc/bus/OPCBusProtocol.h"
#include "opc/OPCDA.h"

namespace tav::opcclient {

// One item's value as the server reports it (synchronous read or callback).
struct ItemState {
    OPCHANDLE ClientHandle = 0;
    std::uint64_t TimeStamp = 0;  // FILETIME ticks (100 ns since 1601 UTC)
    WORD Quality = 0;
    Variant Value;
    HRESULT Error = S_OK;
};

// One OnDataChange or OnReadComplete.
struct DataChange {
    DWORD TransactionID = 0;
    OPCHANDLE GroupHandle = 0;
    HRESULT MasterQuality = S_OK;
    HRESULT MasterError = S_OK;
    std::vector<ItemState> Items;
};

struct GroupInfo {
    std::string Path;
    OPCHANDLE ServerHandle = 0;
    DWORD RevisedUpdateRate = 0;
};

struct ItemResult {
    OPCHANDLE ServerHandle = 0;
    VARTYPE CanonicalType = 0;
    DWORD AccessRights = 0;
    HRESULT Error = S_OK;
};

// An OPC client on D-Bus: talks to one OPC server (by ProgID) through its objects, with the
// methods and signatures of the protocol it shares with the server (OPCBusProtocol.h).
//
// Every method blocks until the server's reply, and returns the server's result; on a
// transport failure, or a reply that does not have the method's signature, it returns E_FAIL
// and LastError() tells the D-Bus error or what was wrong with the reply. Callbacks
// (OnDataChange, OnReadComplete, OnWriteComplete) run on the connection's own thread, one at a
// time, and are answered when the handler returns; a handler may call the client's methods. The
// server keeps only a few callbacks in flight to one client, so a slow handler never lets the
// client's backlog grow without bound. Callbacks are taken only from the connection that
// answered Connect (the server's unique name); a call of a sink from any other connection gets
// org.freedesktop.DBus.Error.UnknownObject and reaches no handler (Introspect is answered to
// anyone). When that connection leaves the bus (the server ended or was killed), ServerGone()
// turns true and the handler given to OnServerGone runs once, on the connection's thread.
// Thread-safe.
class Client {
public:
    using DataHandler = std::function<void(const DataChange&)>;
    using WriteHandler = std::function<void(DWORD transaction, const std::vector<HRESULT>& errors)>;

    // Null with `error` when the bus cannot be reached. An empty address means the bus of that
    // kind.
    static std::unique_ptr<Client> Open(dbus::BusKind bus, const std::string& address,
                                        std::string& error);
    ~Client();

    // Creates the client's own server object of the server with this ProgID (the bus starts the
    // server when it is registered and not running; a server that is ending is waited out, for
    // up to 10 s, and its successor started). S_OK or the server's HRESULT; E_FAIL with
    // LastError() when the server cannot be reached.
    HRESULT Connect(const std::string& progID);
    const std::string& ServerPath() const { return serverPath_; }
    std::string LastError() const;
    // True once the server connection that answered Connect has left the bus.
    bool ServerGone() const;
    // Runs `handler` when that happens (at once, on the calling thread, when it already has).
    void OnServerGone(std::function<void()> handler);

    // Every item identifier of the address space, walking branches with the browse interface.
    HRESULT BrowseAll(std::vector<std::string>& itemIDs);
    // The texts of an enumerator (Next in blocks until the end); the enumerator is released.
    HRESULT ReadStrings(const std::string& enumPath, std::vector<std::string>& texts);

    HRESULT AddGroup(const std::string& name, bool active, DWORD updateRate, OPCHANDLE clientGroup,
                     GroupInfo& group);
    HRESULT RemoveGroup(OPCHANDLE serverGroup, bool force);
    // Adds items (access path empty, requested type VT_EMPTY) with client handles 1..N in order.
    HRESULT AddItems(const GroupInfo& group, const std::vector<std::string>& itemIDs,
                     std::vector<ItemResult>& results, bool active = true);
    HRESULT SyncRead(const GroupInfo& group, OPCDATASOURCE source,
                     const std::vector<OPCHANDLE>& serverHandles, std::vector<ItemState>& states);
    HRESULT SyncWrite(const GroupInfo& group, const std::vector<OPCHANDLE>& serverHandles,
                      const std::vector<Variant>& values, std::vector<HRESULT>& errors);
    HRESULT AsyncRead(const GroupInfo& group, const std::vector<OPCHANDLE>& serverHandles,
                      DWORD transaction, DWORD& cancelID, std::vector<HRESULT>& errors);
    HRESULT AsyncWrite(const GroupInfo& group, const std::vector<OPCHANDLE>& serverHandles,
                       const std::vector<Variant>& values, DWORD transaction, DWORD& cancelID,
                       std::vector<HRESULT>& errors);

    // Exports a sink for the group's data callbacks and advises it. Handlers run on the
    // connection's thread.
    HRESULT Advise(const GroupInfo& group, DataHandler onData, DataHandler onRead = {},
                   WriteHandler onWrite = {});
    HRESULT Unadvise(const GroupInfo& group);
    // IUnknown::Release of an object the client holds.
    bool Release(const std::string& path);

    // A call of any method of any object of the server, for what the methods above do not
    // cover. `args` writes the arguments; null with LastError() on a D-Bus error.
    dbus::MessagePtr Invoke(const std::string& path, const std::string& interfaceName,
                            const std::string& member,
                            const std::function<void(dbus::Writer&)>& args = {});
    const std::string& BusName() const { return busName_; }
    dbus::BusConnection& Bus() { return *bus_; }

private:
    struct Sink {
        DataHandler OnData;
        DataHandler OnRead;
        WriteHandler OnWrite;
        DWORD Cookie = 0;
    };

    explicit Client(std::unique_ptr<dbus::BusConnection> bus);
    // Calls `method` of the object at `path`: null with LastError() on a D-Bus error or when the
    // reply's arguments do not have the method's signature out, so that every method reads a
    // reply of the form it expects.
    dbus::MessagePtr call(const std::string& path, const dbus::protocol::Method& method,
                          const std::function<void(dbus::Writer&)>& args = {});
    bool onMessage(DBusMessage* message);
    // Watches the server connection's name; false with LastError() when the bus refuses.
    bool watchServer(const std::string& uniqueName);
    void markServerGone();
    void setError(const std::string& error);

    std::unique_ptr<dbus::BusConnection> bus_;
    std::string busName_;
    std::string serverPath_;
    mutable std::mutex mutex_;
    std::string lastError_;
    std::string serverConnection_;  // unique name of the server that answered Connect
    bool serverGone_ = false;
    std::function<void()> onServerGone_;
    std::unordered_map<std::string, std::shared_ptr<Sink>> sinks_;  // by sink path
    std::unordered_map<std::string, std::string> groupSinks_;       // group path -> sink path
    std::uint64_t nextSink_ = 1;
};

// "ITEMID<TAB>VALUE<TAB>QUALITY<TAB>TIMESTAMP" pieces: doubles with 17 significant digits,
// time stamps as ISO 8601 UTC with milliseconds ("2026-12-12T10:20:30.123Z").
std::string FormatValue(const VARIANT& value);
std::string FormatFileTime(std::uint64_t ticks);
// The text of an HRESULT for messages ("0x80070057").
std::string FormatHResult(HRESULT hr);

}  // namespace tav::opcclient
