/*
 * Implements a client that drives an OPC server over D-Bus, turning each OPC operation into a
 * method call and decoding the reply into plain structs. Open wraps a bus connection, and the
 * constructor routes every incoming message to onMessage. Connect must come first: it fixes the
 * bus name and the server object path, and it records the unique connection that answered.
 * AddGroup then returns a group path that the item, read/write and Advise calls target. Callbacks
 * arrive as method calls on sink paths that Advise registers, and onMessage dispatches them to the
 * stored handlers. mutex_ guards the last error, the server identity, the gone flag and both sink
 * maps, which bus handlers and callers share.
 */
#include "opc/client/OPCClient.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <thread>

#include "opc/bus/OPCBusProtocol.h"
#include "platform/JsonText.h"

namespace tav::opcclient {

namespace {

namespace p = dbus::protocol;

// Upper bound for each blocking call made through BusConnection::Call.
constexpr int kCallTimeoutMs = 30000;
// CreateInstance refused by an ending server is tried again for up to 10 s.
constexpr int kEndingRetries = 500;
constexpr int kEndingRetryMs = 20;
// Count of strings requested per IEnumString::Next call in ReadStrings.
constexpr std::uint32_t kNextBlock = 1000;

// Decodes five parallel arrays and zips them into one ItemState per handle. It returns false if
// the reader failed or any array length differs from the handle count, for example three handles
// but two qualities; in that case states is not touched.
bool readStates(dbus::Reader& r, std::vector<ItemState>& states) {
    std::vector<std::uint32_t> handles;
    std::vector<Variant> values;
    std::vector<std::uint16_t> qualities;
    std::vector<std::uint64_t> stamps;
    std::vector<std::int32_t> errors;
    r.au(handles).av(values).aq(qualities).at(stamps).ai(errors);
    if (!r.ok() || values.size() != handles.size() || qualities.size() != handles.size() ||
        stamps.size() != handles.size() || errors.size() != handles.size()) {
        return false;
    }
    // Resizing reuses any existing elements, and every field of each one is overwritten below.
    states.resize(handles.size());
    for (std::size_t k = 0; k < handles.size(); ++k) {
        states[k].ClientHandle = handles[k];
        states[k].Value = std::move(values[k]);
        states[k].Quality = qualities[k];
        states[k].TimeStamp = stamps[k];
        states[k].Error = errors[k];
    }
    return true;
}

// Reads "a(...) ai": each struct with `readOne`, then each entry's error. False when the reply
// does not have that form.
template <class T, class ReadOne>
bool readWithErrors(dbus::Reader& r, std::vector<T>& entries, ReadOne readOne) {
    // Cleared first so results from an earlier call never mix with this reply; after a failure,
    // entries may still hold the structs read before it.
    entries.clear();
    r.enterArray();
    // Stops as soon as the reader goes bad, so a malformed struct ends the array instead of
    // looping.
    while (r.ok() && r.more()) {
        T x;
        r.enterStruct();
        readOne(r, x);
        r.leave();
        entries.push_back(std::move(x));
    }
    r.leave();
    std::vector<std::int32_t> errors;
    r.ai(errors);
    if (!r.ok())
        return false;
    // Errors are matched by index only where both exist. With three entries and two errors, entry
    // 2 keeps T's default Error.
    for (std::size_t k = 0; k < entries.size() && k < errors.size(); ++k) {
        entries[k].Error = errors[k];
    }
    return true;
}

}  // namespace

// On failure, BusConnection::Open fills error and null is returned; otherwise the Client takes
// ownership of the connection.
std::unique_ptr<Client> Client::Open(dbus::BusKind bus, const std::string& address,
                                     std::string& error) {
    auto connection = dbus::BusConnection::Open(bus, address, error);
    if (!connection) {
        return nullptr;
    }
    std::unique_ptr<Client> client(new Client(std::move(connection)));
    return client;
}

Client::Client(std::unique_ptr<dbus::BusConnection> bus) : bus_(std::move(bus)) {
    // The handler is installed before Start so the first delivered message already reaches
    // onMessage. The lambda holds this, so the destructor stops the bus before any members are
    // destroyed.
    bus_->SetHandler([this](DBusMessage* m) { return onMessage(m); });
    bus_->Start();
}

Client::~Client() {
    bus_->Stop();
}

// Written and read under mutex_ because bus handlers and callers can both reach lastError_.
void Client::setError(const std::string& error) {
    std::lock_guard lock(mutex_);
    lastError_ = error;
}

std::string Client::LastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

// Builds a call to busName_, lets args marshal the arguments, and blocks for up to kCallTimeoutMs.
// A null result always has lastError_ set, using the form "errorName: message" when the bus call
// itself fails.
dbus::MessagePtr Client::Invoke(const std::string& path, const std::string& interfaceName,
                                const std::string& member,
                                const std::function<void(dbus::Writer&)>& args) {
    // libdbus ends the process on malformed names; refuse them here.
    if (!dbus_validate_path(path.c_str(), nullptr) ||
        !dbus_validate_interface(interfaceName.c_str(), nullptr) ||
        !dbus_validate_member(member.c_str(), nullptr) ||
        !dbus_validate_bus_name(busName_.c_str(), nullptr)) {
        setError("invalid object path, interface, method or server name");
        return nullptr;
    }
    dbus::MessagePtr call(dbus_message_new_method_call(busName_.c_str(), path.c_str(),
                                                       interfaceName.c_str(), member.c_str()));
    if (!call) {
        setError("out of memory");
        return nullptr;
    }
    // An empty args sends a call with no arguments, as Release does.
    if (args) {
        dbus::Writer w(call.get());
        args(w);
        if (!w.ok()) {
            setError("out of memory");
            return nullptr;
        }
    }
    std::string name, text;
    // On failure, name receives the D-Bus error name; Connect depends on it being the prefix of
    // the stored error.
    dbus::MessagePtr reply = bus_->Call(call.get(), kCallTimeoutMs, name, text);
    if (!reply) {
        setError(name + ": " + text);
    }
    return reply;
}

// Discards any reply whose signature differs from the method's declared output, so the Readers
// used by callers always see the layout they expect.
dbus::MessagePtr Client::call(const std::string& path, const p::Method& method,
                              const std::function<void(dbus::Writer&)>& args) {
    dbus::MessagePtr reply =
        Invoke(path, std::string(method.Interface), std::string(method.Name), args);
    if (reply && !dbus_message_has_signature(reply.get(), std::string(method.Out).c_str())) {
        setError("unexpected reply to " + std::string(method.Name));
        return nullptr;
    }
    return reply;
}

HRESULT Client::Connect(const std::string& progID) {
    // Every later call is addressed to this bus name.
    busName_ = dbus::BusNameForProgID(progID);
    dbus::MessagePtr reply;
    // A server that is ending refuses new clients until it has given its name up; the bus then
    // starts a new one for the next call.
    const std::string ending = std::string(dbus::kErrorEnding) + ":";
    // Retries only while the recorded error name equals kErrorEnding. Attempts run from 0 to
    // kEndingRetries, so at most 501 calls are made.
    for (int attempt = 0;; ++attempt) {
        reply = call(dbus::kFactoryPath, p::ClassFactory::CreateInstance,
                     [](dbus::Writer& w) { w.s(GuidToString(IID_IOPCServer)); });
        // rfind at position 0 is a prefix test on "errorName:".
        if (reply || LastError().rfind(ending, 0) != 0 || attempt == kEndingRetries) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kEndingRetryMs));
    }
    if (!reply) {
        return E_FAIL;
    }
    HRESULT hr = E_FAIL;
    // serverPath_ is assigned even when hr reports failure; browse and group calls go to it.
    dbus::Reader(reply.get()).i(hr).o(serverPath_);
    // The connection that answered is the one callbacks may come from.
    const char* sender = dbus_message_get_sender(reply.get());
    {
        std::lock_guard lock(mutex_);
        // Clearing the flag lets a later loss of this new connection be reported again.
        serverConnection_ = sender ? sender : "";
        serverGone_ = false;
    }
    // With no sender there is nothing to watch, and the server's hr is returned as is.
    if (sender && !watchServer(sender)) {
        return E_FAIL;
    }
    return hr;
}

// Subscribes to NameOwnerChanged for this unique name; onMessage then calls markServerGone when
// the new owner is empty.
bool Client::watchServer(const std::string& uniqueName) {
    // A unique name is never reused, so its owner changing can only mean it left the bus.
    std::string error;
    if (!bus_->AddMatch("type='signal',sender='" DBUS_SERVICE_DBUS
                        "',interface='" DBUS_INTERFACE_DBUS "',member='NameOwnerChanged',arg0='" +
                            uniqueName + "'",
                        error)) {
        setError(error);
        return false;
    }
    // It may have left between its reply and the match.
    if (!dbus_bus_name_has_owner(bus_->raw(), uniqueName.c_str(), nullptr)) {
        markServerGone();
    }
    return true;
}

// Sets the flag only once and moves the handler out under the lock, so it runs at most once. It is
// called after the lock is released, so it can call ServerGone or LastError without waiting on
// mutex_.
void Client::markServerGone() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        if (serverGone_)
            return;
        serverGone_ = true;
        handler = std::move(onServerGone_);
    }
    if (handler)
        handler();
}

bool Client::ServerGone() const {
    std::lock_guard lock(mutex_);
    return serverGone_;
}

// Replaces any stored handler. If the server is already gone, the handler runs immediately on the
// caller's thread and is not stored.
void Client::OnServerGone(std::function<void()> handler) {
    {
        std::lock_guard lock(mutex_);
        if (!serverGone_) {
            onServerGone_ = std::move(handler);
            return;
        }
    }
    if (handler)
        handler();
}

// Appends blocks of up to kNextBlock strings until a reply's code is not S_OK; any such code ends
// the loop as S_OK. Only a missing reply yields E_FAIL. The enumerator object is released in every
// case.
HRESULT Client::ReadStrings(const std::string& enumPath, std::vector<std::string>& texts) {
    HRESULT hr = S_OK;
    for (;;) {
        auto reply = call(enumPath, p::IEnumString::Next, [](dbus::Writer& w) { w.u(kNextBlock); });
        if (!reply) {
            hr = E_FAIL;
            break;
        }
        std::vector<std::string> block;
        dbus::Reader(reply.get()).i(hr).as(block);
        texts.insert(texts.end(), block.begin(), block.end());
        if (hr != S_OK) {
            hr = S_OK;  // S_FALSE or the end: all was read
            break;
        }
    }
    // The release must not hide why the reading failed.
    const std::string error = LastError();
    Release(enumPath);
    // On success, any error left by Release remains in lastError_.
    if (Failed(hr))
        setError(error);
    return hr;
}

// Walks the server's address space depth first from the root and collects the full ID of every
// leaf. The browse position is server-side state, so each successful move down is paired with a
// move up.
HRESULT Client::BrowseAll(std::vector<std::string>& itemIDs) {
    namespace browse = p::IOPCBrowseServerAddressSpace;
    auto browseIDs = [&](OPCBROWSETYPE type, std::vector<std::string>& names) -> HRESULT {
        // Sends an empty filter, VT_EMPTY and zero access rights, then reads the enumerator path.
        // A path of "/" is treated as nothing to enumerate, and hr is returned with names empty.
        auto reply = call(serverPath_, browse::BrowseOPCItemIDs,
                          [&](dbus::Writer& w) { w.u(type).s("").q(VT_EMPTY).u(0); });
        if (!reply)
            return E_FAIL;
        HRESULT hr = E_FAIL;
        std::string path;
        dbus::Reader(reply.get()).i(hr).o(path);
        if (Failed(hr) || path == "/")
            return hr;
        return ReadStrings(path, names);
    };
    auto move = [&](OPCBROWSEDIRECTION direction, const std::string& name) -> HRESULT {
        auto reply = call(serverPath_, browse::ChangeBrowsePosition,
                          [&](dbus::Writer& w) { w.u(direction).s(name); });
        if (!reply)
            return E_FAIL;
        HRESULT hr = E_FAIL;
        dbus::Reader(reply.get()).i(hr);
        return hr;
    };
    std::function<HRESULT(int)> walk = [&](int depth) -> HRESULT {
        std::vector<std::string> leaves, branches;
        HRESULT hr = browseIDs(OPC_LEAF, leaves);
        if (Failed(hr))
            return hr;
        for (const auto& leaf : leaves) {
            // Leaf names are relative to the current position, so GetItemID makes them full IDs. A
            // failed hr skips that leaf, while a missing reply aborts the walk.
            auto reply = call(serverPath_, browse::GetItemID, [&](dbus::Writer& w) { w.s(leaf); });
            if (!reply)
                return E_FAIL;
            std::string id;
            dbus::Reader(reply.get()).i(hr).s(id);
            if (Succeeded(hr))
                itemIDs.push_back(id);
        }
        // Depths 0 through 64 descend into branches; a call at depth 65 still collects its leaves
        // but goes no deeper.
        if (depth > 64)
            return S_OK;  // a loop in the server's tree
        hr = browseIDs(OPC_BRANCH, branches);
        if (Failed(hr))
            return hr;
        for (const auto& branch : branches) {
            // A failed move down leaves the position unchanged, so no move up is needed.
            if (Failed(move(OPC_BROWSE_DOWN, branch)))
                continue;
            hr = walk(depth + 1);
            // The move up restores the parent position before the next sibling, or before an error
            // is returned.
            move(OPC_BROWSE_UP, "");
            if (Failed(hr))
                return hr;
        }
        return S_OK;
    };
    // Starts at the root so the walk does not depend on where earlier browsing left the server.
    move(OPC_BROWSE_TO, "");
    return walk(0);
}

// Sends the name, active flag, rate and client handle, followed by fixed values for the remaining
// AddGroup parameters. The reply fills ServerHandle, RevisedUpdateRate and Path; Path is the
// object that every group-level call targets.
HRESULT Client::AddGroup(const std::string& name, bool active, DWORD updateRate,
                         OPCHANDLE clientGroup, GroupInfo& group) {
    auto reply = call(serverPath_, p::IOPCServer::AddGroup, [&](dbus::Writer& w) {
        w.s(name).b(active).u(updateRate).u(clientGroup).i(0).d(0).u(0x409);
        w.s(GuidToString(IID_IOPCItemMgt));
    });
    if (!reply)
        return E_FAIL;
    HRESULT hr = E_FAIL;
    dbus::Reader(reply.get()).i(hr).u(group.ServerHandle).u(group.RevisedUpdateRate).o(group.Path);
    return hr;
}

HRESULT Client::RemoveGroup(OPCHANDLE serverGroup, bool force) {
    auto reply = call(serverPath_, p::IOPCServer::RemoveGroup,
                      [&](dbus::Writer& w) { w.u(serverGroup).b(force); });
    if (!reply)
        return E_FAIL;
    HRESULT hr = E_FAIL;
    dbus::Reader(reply.get()).i(hr);
    return hr;
}

// Each item is sent with an empty access path, its ID, the active flag, client handle k+1 (the
// third ID gets 3), an empty blob and VT_EMPTY. The blob in each reply entry is read and
// discarded.
HRESULT Client::AddItems(const GroupInfo& group, const std::vector<std::string>& itemIDs,
                         std::vector<ItemResult>& results, bool active) {
    auto reply = call(group.Path, p::IOPCItemMgt::AddItems, [&](dbus::Writer& w) {
        w.openArray("(ssbuayq)");
        for (std::size_t k = 0; k < itemIDs.size(); ++k) {
            w.openStruct().s("").s(itemIDs[k]).b(active).u(static_cast<std::uint32_t>(k + 1));
            w.ay(nullptr, 0).q(VT_EMPTY).close();
        }
        w.close();
    });
    if (!reply)
        return E_FAIL;
    dbus::Reader r(reply.get());
    HRESULT hr = E_FAIL;
    r.i(hr);
    readWithErrors(r, results, [](dbus::Reader& e, ItemResult& x) {
        std::vector<std::uint8_t> blob;
        e.u(x.ServerHandle).q(x.CanonicalType).u(x.AccessRights).ay(blob);
    });
    // When the server gives no entries and fails, there is one result per requested ID carrying
    // that hr, so callers can still index results by item.
    if (results.empty() && Failed(hr)) {
        results.assign(itemIDs.size(), ItemResult{0, 0, 0, hr});
    }
    return hr;
}

HRESULT Client::SyncRead(const GroupInfo& group, OPCDATASOURCE source,
                         const std::vector<OPCHANDLE>& serverHandles,
                         std::vector<ItemState>& states) {
    // Each reply entry carries the client handle, timestamp, quality and value, in that wire
    // order.
    auto reply = call(group.Path, p::IOPCSyncIO::Read, [&](dbus::Writer& w) {
        w.u(source).au(serverHandles.data(), serverHandles.size());
    });
    if (!reply)
        return E_FAIL;
    dbus::Reader r(reply.get());
    HRESULT hr = E_FAIL;
    r.i(hr);
    if (!readWithErrors(r, states, [](dbus::Reader& e, ItemState& x) {
            e.u(x.ClientHandle).t(x.TimeStamp).q(x.Quality).v(x.Value);
        })) {
        setError("unexpected value in the reply to Read");
        return E_FAIL;
    }
    return hr;
}

// Handles and values go as two parallel arrays, and per-item codes come back in errors in the same
// order.
HRESULT Client::SyncWrite(const GroupInfo& group, const std::vector<OPCHANDLE>& serverHandles,
                          const std::vector<Variant>& values, std::vector<HRESULT>& errors) {
    auto reply = call(group.Path, p::IOPCSyncIO::Write, [&](dbus::Writer& w) {
        w.au(serverHandles.data(), serverHandles.size()).openArray("v");
        for (const auto& v : values)
            w.v(v.raw());
        w.close();
    });
    if (!reply)
        return E_FAIL;
    HRESULT hr = E_FAIL;
    dbus::Reader(reply.get()).i(hr).ai(errors);
    return hr;
}

// Values arrive later through the sink's OnRead handler, tagged with transaction; cancelID
// identifies the request on the server.
HRESULT Client::AsyncRead(const GroupInfo& group, const std::vector<OPCHANDLE>& serverHandles,
                          DWORD transaction, DWORD& cancelID, std::vector<HRESULT>& errors) {
    auto reply = call(group.Path, p::IOPCAsyncIO2::Read, [&](dbus::Writer& w) {
        w.au(serverHandles.data(), serverHandles.size()).u(transaction);
    });
    if (!reply)
        return E_FAIL;
    HRESULT hr = E_FAIL;
    dbus::Reader(reply.get()).i(hr).u(cancelID).ai(errors);
    return hr;
}

// Completion arrives later through the sink's OnWrite handler, tagged with transaction.
HRESULT Client::AsyncWrite(const GroupInfo& group, const std::vector<OPCHANDLE>& serverHandles,
                           const std::vector<Variant>& values, DWORD transaction, DWORD& cancelID,
                           std::vector<HRESULT>& errors) {
    auto reply = call(group.Path, p::IOPCAsyncIO2::Write, [&](dbus::Writer& w) {
        w.au(serverHandles.data(), serverHandles.size()).openArray("v");
        for (const auto& v : values)
            w.v(v.raw());
        w.close().u(transaction);
    });
    if (!reply)
        return E_FAIL;
    HRESULT hr = E_FAIL;
    dbus::Reader(reply.get()).i(hr).u(cancelID).ai(errors);
    return hr;
}

// The sink is registered before the call so that a callback sent right after the server accepts
// already finds it. Paths come from a counter, so successive sinks get the prefix plus 0, 1, and
// so on. On failure the sink is removed again, and on success its path is mapped to the group.
HRESULT Client::Advise(const GroupInfo& group, DataHandler onData, DataHandler onRead,
                       WriteHandler onWrite) {
    auto sink = std::make_shared<Sink>();
    sink->OnData = std::move(onData);
    sink->OnRead = std::move(onRead);
    sink->OnWrite = std::move(onWrite);
    std::string path;
    {
        std::lock_guard lock(mutex_);
        path = dbus::kSinkPathPrefix + std::to_string(nextSink_++);
        sinks_[path] = sink;
    }
    auto reply = call(group.Path, p::IConnectionPointContainer::Advise,
                      [&](dbus::Writer& w) { w.s(GuidToString(IID_IOPCDataCallback)).o(path); });
    HRESULT hr = E_FAIL;
    if (reply) {
        // The cookie is kept in the sink because Unadvise must send it back.
        dbus::Reader(reply.get()).i(hr).u(sink->Cookie);
    }
    std::lock_guard lock(mutex_);
    if (Succeeded(hr)) {
        groupSinks_[group.Path] = path;
    } else {
        sinks_.erase(path);
    }
    return hr;
}

// Returns CONNECT_E_NOCONNECTION without calling the server when the group has no sink. Otherwise
// both local entries are removed whatever the server answers, so later calls to that sink path are
// no longer handled.
HRESULT Client::Unadvise(const GroupInfo& group) {
    std::shared_ptr<Sink> sink;
    std::string path;
    {
        std::lock_guard lock(mutex_);
        auto it = groupSinks_.find(group.Path);
        if (it == groupSinks_.end())
            return CONNECT_E_NOCONNECTION;
        path = it->second;
        sink = sinks_[path];
    }
    auto reply = call(group.Path, p::IConnectionPointContainer::Unadvise, [&](dbus::Writer& w) {
        w.s(GuidToString(IID_IOPCDataCallback)).u(sink->Cookie);
    });
    HRESULT hr = E_FAIL;
    if (reply) {
        dbus::Reader(reply.get()).i(hr);
    }
    std::lock_guard lock(mutex_);
    groupSinks_.erase(group.Path);
    sinks_.erase(path);
    return hr;
}

// Sends a call with no arguments; returns true only for a reply with the expected signature.
bool Client::Release(const std::string& path) {
    return call(path, p::IUnknown::Release) != nullptr;
}

// NameOwnerChanged signals always return false, even when they mark the server gone. Other
// messages are handled only when they are method calls to a registered sink path.
bool Client::onMessage(DBusMessage* message) {
    if (dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged") &&
        dbus_message_has_sender(message, DBUS_SERVICE_DBUS)) {
        const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
        // An empty new owner means the name left the bus; only the recorded server connection
        // counts.
        if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                                  &oldOwner, DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID) &&
            newOwner[0] == 0) {
            bool ours = false;
            {
                std::lock_guard lock(mutex_);
                ours = !serverConnection_.empty() && serverConnection_ == name;
            }
            if (ours)
                markServerGone();
        }
        return false;
    }
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) {
        return false;
    }
    const char* path = dbus_message_get_path(message);
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(mutex_);
        auto it = path ? sinks_.find(path) : sinks_.end();
        if (it == sinks_.end())
            return false;
        sink = it->second;
    }
    // Any connection may ask what a sink answers.
    if (dbus_message_is_method_call(message, DBUS_INTERFACE_INTROSPECTABLE, "Introspect")) {
        dbus::MessagePtr reply(dbus_message_new_method_return(message));
        if (reply) {
            dbus::Writer(reply.get()).s(p::IntrospectionXml(p::kSinkInterfaces));
            bus_->Send(reply.get());
        }
        return true;
    }
    // Callbacks come only from the server connection this client talks to; any other sender
    // gets the same answer as for a sink that does not exist.
    const char* sender = dbus_message_get_sender(message);
    bool fromServer = false;
    {
        std::lock_guard lock(mutex_);
        fromServer = sender && !serverConnection_.empty() && serverConnection_ == sender;
    }
    if (!fromServer) {
        dbus::MessagePtr refusal(
            dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_OBJECT, "no such object"));
        if (refusal)
            bus_->Send(refusal.get());
        return true;
    }
    const std::string member =
        dbus_message_get_member(message) ? dbus_message_get_member(message) : "";
    namespace callback = p::IOPCDataCallback;
    // An unknown member or a wrong signature leaves ok false, and the caller gets an InvalidArgs
    // error whose text is the member name.
    const p::Method* method = p::FindMethod(callback::kInterface, member);
    bool ok = method && dbus_message_has_signature(message, std::string(method->In).c_str());
    dbus::Reader r(message);
    // OnDataChange and OnReadComplete share one argument layout; only the handler chosen differs.
    if (ok && (method == &callback::OnDataChange || method == &callback::OnReadComplete)) {
        DataChange change;
        r.u(change.TransactionID)
            .u(change.GroupHandle)
            .i(change.MasterQuality)
            .i(change.MasterError);
        ok = readStates(r, change.Items);
        const DataHandler& handler =
            method == &callback::OnDataChange ? sink->OnData : sink->OnRead;
        if (ok && handler)
            handler(change);
    } else if (ok && method == &callback::OnWriteComplete) {
        DWORD transaction = 0, group = 0;
        HRESULT master = 0;
        std::vector<std::uint32_t> handles;
        std::vector<std::int32_t> errors;
        // Handles are read to move past them, but only the per-item codes reach OnWrite.
        r.u(transaction).u(group).i(master).au(handles).ai(errors);
        if (sink->OnWrite)
            sink->OnWrite(transaction, std::vector<HRESULT>(errors.begin(), errors.end()));
    }
    // A successful callback is answered with S_OK as its only argument.
    dbus::MessagePtr reply(
        ok ? dbus_message_new_method_return(message)
           : dbus_message_new_error(message, DBUS_ERROR_INVALID_ARGS, member.c_str()));
    if (reply) {
        if (ok)
            dbus::Writer(reply.get()).i(S_OK);
        bus_->Send(reply.get());
    }
    return true;
}

// Renders a VARIANT as text. Doubles use 17 significant digits and floats 9, enough for each to
// round-trip; dates print as their raw double, and any nonzero bool prints "true". Types not
// listed give "?".
std::string FormatValue(const VARIANT& value) {
    char buffer[64];
    switch (value.vt) {
        case VT_EMPTY:
            return "";
        case VT_NULL:
            return "null";
        case VT_R8:
            std::snprintf(buffer, sizeof buffer, "%.17g", value.dblVal);
            return buffer;
        case VT_R4:
            std::snprintf(buffer, sizeof buffer, "%.9g", double(value.fltVal));
            return buffer;
        case VT_DATE:
            std::snprintf(buffer, sizeof buffer, "%.17g", value.date);
            return buffer;
        case VT_BSTR:
            // A null BSTR is read as an empty string with length 0.
            return WideToUtf8(std::u16string_view(value.bstrVal ? value.bstrVal : u"",
                                                  SysStringLen(value.bstrVal)));
        case VT_BOOL:
            return value.boolVal ? "true" : "false";
        case VT_I1:
            // The char is promoted, so it prints as a number, not as a character.
            return std::to_string(value.cVal);
        case VT_I2:
            return std::to_string(value.iVal);
        case VT_I4:
            return std::to_string(value.lVal);
        case VT_INT:
            return std::to_string(value.intVal);
        case VT_ERROR:
            return FormatHResult(value.scode);
        case VT_UI1:
            return std::to_string(value.bVal);
        case VT_UI2:
            return std::to_string(value.uiVal);
        case VT_UI4:
            return std::to_string(value.ulVal);
        case VT_UINT:
            return std::to_string(value.uintVal);
        case VT_I8:
            return std::to_string(value.llVal);
        case VT_UI8:
            return std::to_string(value.ullVal);
        case VT_CY:
            // Currency is an int64 scaled by 10000, so 12345 prints as "1.2345".
            std::snprintf(buffer, sizeof buffer, "%.4f", double(value.cyVal.int64) / 10000.0);
            return buffer;
        default:
            return "?";
    }
}

// Ticks are 100 ns FILETIME units; zero gives an empty string. Example: the epoch plus 15000 ticks
// gives 1 ms, while the epoch minus 5000 gives 0 from the division, which the negative remainder
// then turns into -1.
std::string FormatFileTime(std::uint64_t ticks) {
    if (ticks == 0) {
        return "";
    }
    constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ULL;
    const std::int64_t unixTicks = static_cast<std::int64_t>(ticks - kUnixEpochTicks);
    // 100-ns ticks to whole milliseconds, rounded down also before 1970.
    std::int64_t millis = unixTicks / 10000;
    if (unixTicks % 10000 < 0) {
        --millis;
    }
    return utcIso8601(millis);
}

// The cast prints negative codes as unsigned, in eight uppercase hex digits, so E_FAIL prints as
// "0x80004005".
std::string FormatHResult(HRESULT hr) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08" PRIX32, static_cast<std::uint32_t>(hr));
    return buffer;
}

}  // namespace tav::opcclient
