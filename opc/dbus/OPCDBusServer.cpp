/*
 * Serves OPC objects over D-Bus. Core keeps the COM objects exported to each client by path,
 * counts each client's unanswered callbacks, and queues waiting calls. Pool threads take turns
 * leading: one runs the bus loop, whose OnMessage serves quick calls at once and queues the rest,
 * while the others serve queued calls and release the objects of clients that left. RemoteSink
 * turns a group's callbacks into calls to the client's exported object, sent through SendCallback
 * and closed by NoteReply. Start opens the bus, starts the threads, then takes the bus name; Stop
 * joins the threads before releasing every object.
 */
#include "opc/dbus/OPCDBusServer.h"

#include "opc/dbus/ServerCore.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "com/ComObject.h"
#include "opc/DataCallbackWindow.h"
#include "opc/OPCDA.h"
#include "opc/OPCTypeLib.h"
#include "opc/dbus/ServerDispatch.h"
#include "com/TaskMem.h"
#include "opc/uLogging.h"
#include "opc/uOPC.h"
#include "opc/uOPCDataAccess.h"

namespace tav::dbus {

namespace {

// The client's sink in the server: sends each callback to the client's exported object without
// waiting for the reply, within the client's window.
class RemoteSink final : public ComObject<IOPCDataCallback, IOPCShutdown, IDataCallbackWindow> {
public:
    // Holds the core by shared_ptr, so the core outlives any sink a group still keeps.
    RemoteSink(std::shared_ptr<Server::Core> core, std::string owner, std::string path)
        : core_(std::move(core)), owner_(std::move(owner)), path_(std::move(path)) {}

    // Example: window 8 with 8 callbacks unanswered gives false. The count covers every callback
    // to this client, from all of its groups.
    bool CanSendDataChange() override {
        return core_->InFlightOf(owner_) < core_->Options.CallbackWindow;
    }

    HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                         HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                         VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                         HRESULT* pErrors) override {
        // A little room above the window for groups of one client passing at the same moment.
        return sendData(protocol::IOPCDataCallback::OnDataChange,
                        core_->Options.CallbackWindow + 16, dwTransid, hGroup, hrMasterquality,
                        hrMastererror, dwCount, phClientItems, pvValues, pwQualities, pftTimeStamps,
                        pErrors);
    }
    HRESULT OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                           HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                           VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                           HRESULT* pErrors) override {
        // Completions use CompletionWindow, separate from the window of data changes.
        return sendData(protocol::IOPCDataCallback::OnReadComplete, core_->Options.CompletionWindow,
                        dwTransid, hGroup, hrMasterquality, hrMastererror, dwCount, phClientItems,
                        pvValues, pwQualities, pftTimeStamps, pErrors);
    }
    HRESULT OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMastererr, DWORD dwCount,
                            OPCHANDLE* pClienthandles, HRESULT* pErrors) override {
        MessagePtr m = newCall(protocol::IOPCDataCallback::OnWriteComplete);
        if (!m)
            return E_OUTOFMEMORY;
        Writer w(m.get());
        // Sends the transaction, group and master error, then the handles and the errors, each an
        // array of dwCount.
        w.u(dwTransid).u(hGroup).i(hrMastererr).au(pClienthandles, dwCount).ai(pErrors, dwCount);
        return finish(w, m, core_->Options.CompletionWindow,
                      protocol::IOPCDataCallback::OnWriteComplete);
    }
    HRESULT OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) override {
        MessagePtr m = newCall(protocol::IOPCDataCallback::OnCancelComplete);
        if (!m)
            return E_OUTOFMEMORY;
        Writer w(m.get());
        w.u(dwTransid).u(hGroup);
        return finish(w, m, core_->Options.CompletionWindow,
                      protocol::IOPCDataCallback::OnCancelComplete);
    }
    HRESULT ShutdownRequest(LPCWSTR szReason) override {
        MessagePtr m = newCall(protocol::IOPCShutdown::ShutdownRequest);
        if (!m)
            return E_OUTOFMEMORY;
        Writer w(m.get());
        w.s(WideToUtf8(szReason));
        return finish(w, m, core_->Options.CompletionWindow,
                      protocol::IOPCShutdown::ShutdownRequest);
    }

private:
    // Addressed to the client's unique name and sink path. Null when libdbus cannot allocate the
    // message, which every caller answers with E_OUTOFMEMORY.
    MessagePtr newCall(const protocol::Method& method) {
        const std::string interfaceName(method.Interface), member(method.Name);
        return MessagePtr(dbus_message_new_method_call(owner_.c_str(), path_.c_str(),
                                                       interfaceName.c_str(), member.c_str()));
    }
    // Argument order: transaction, group, master quality, master error, handles, values,
    // qualities, time stamps, errors. Time stamps become 64-bit FILETIME ticks, and a null stamps
    // array sends count zeros.
    HRESULT sendData(const protocol::Method& method, std::size_t limit, DWORD transid,
                     OPCHANDLE group, HRESULT quality, HRESULT error, DWORD count,
                     const OPCHANDLE* handles, const VARIANT* values, const WORD* qualities,
                     const FILETIME* stamps, const HRESULT* errors) {
        MessagePtr m = newCall(method);
        if (!m)
            return E_OUTOFMEMORY;
        Writer w(m.get());
        w.u(transid).u(group).i(quality).i(error).au(handles, count).av(values, count);
        w.aq(qualities, count);
        std::vector<std::uint64_t> ticks(count);
        for (DWORD k = 0; stamps && k < count; ++k) {
            ticks[k] = FileTimeTicks(stamps[k]);
        }
        w.at(ticks.data(), count).ai(errors, count);
        return finish(w, m, limit, method);
    }
    // A failed write or a refused send returns E_OUTOFMEMORY to the group. The message is not
    // kept, so that callback is lost and not retried here.
    HRESULT finish(Writer& w, MessagePtr& m, std::size_t limit, const protocol::Method& method) {
        if (!w.ok())
            return E_OUTOFMEMORY;
        if (!core_->SendCallback(owner_, m.get(), limit)) {
            Log("D-Bus: " + std::string(method.Name) + " to " + owner_ +
                " dropped (client not reading)");
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    std::shared_ptr<Server::Core> core_;
    std::string owner_;
    std::string path_;
};

}  // namespace

// Returns the sink through its IUnknown.
ComPtr<IUnknown> MakeRemoteSink(std::shared_ptr<Server::Core> core, std::string owner,
                                std::string path) {
    auto sink = MakeComObject<RemoteSink>(std::move(core), std::move(owner), std::move(path));
    return ComPtr<IUnknown>(sink->GetUnknown());
}

// ---------------------------------------------------------------- objects

std::string Server::Core::Export(const std::string& owner, Kind kind, ComPtr<IUnknown> object) {
    // Compares IUnknown identities, so the same object reached through another interface finds its
    // existing path. Example: exporting a group the client already holds returns that path and
    // raises its ClientRefs by one, without adding a second path.
    ComPtr<IUnknown> identity = QueryAs<IUnknown>(object.Get());
    std::lock_guard lock(Mutex);
    for (const std::string& path : ClientPaths[owner]) {
        auto& existing = Objects[path];
        if (existing->Object.Get() == identity.Get()) {
            ++existing->ClientRefs;
            return path;
        }
    }
    auto exported = std::make_shared<Exported>();
    exported->Owner = owner;
    // Paths come from a counter that only grows, so a released path is never reused.
    exported->Path = kObjectPathPrefix + std::to_string(NextObject++);
    exported->ObjectKind = kind;
    exported->Object = std::move(identity);
    Objects[exported->Path] = exported;
    ClientPaths[owner].insert(exported->Path);
    if (kind == Kind::Server) {
        // ServerObjects counts live server objects for CloseIfUnused and for the last-object
        // report.
        ++ServerObjects;
        HadServerObject = true;
        LastReported = false;  // a client came before the program acted on the last report
    }
    return exported->Path;
}

// Only the client that owns a path finds it: any other sender gets null, just as for a path that
// does not exist.
std::shared_ptr<Exported> Server::Core::Find(const std::string& path, const std::string& sender) {
    std::lock_guard lock(Mutex);
    auto it = Objects.find(path);
    if (it == Objects.end() || it->second->Owner != sender) {
        return nullptr;
    }
    return it->second;
}

// Ignores an entry that was already replaced or erased. The count is clamped: ClientRefs 3
// released by 5 reaches 0, and the object is then erased and its last reference dropped.
void Server::Core::Release(const std::shared_ptr<Exported>& object, std::uint32_t count) {
    ComPtr<IUnknown> gone;
    bool serverGone = false;
    {
        std::lock_guard lock(Mutex);
        auto it = Objects.find(object->Path);
        if (it == Objects.end() || it->second != object) {
            return;
        }
        object->ClientRefs -= std::min(count, object->ClientRefs);
        if (object->ClientRefs > 0) {
            return;
        }
        Objects.erase(it);
        ClientPaths[object->Owner].erase(object->Path);
        gone = std::move(object->Object);
        serverGone = object->ObjectKind == Kind::Server;
        if (serverGone) {
            --ServerObjects;
        }
    }
    gone.Reset();  // outside the lock: a server object's end disconnects its groups
    if (serverGone) {
        ReturnFreedMemory();  // its groups and items are gone with it
        NoteServerObjectGone();
    }
}

// Reports only when no server object is left, one has existed, nothing was reported since the last
// Export of a server object, and Stop has not begun. The handler runs outside the lock.
void Server::Core::NoteServerObjectGone() {
    bool report = false;
    {
        std::lock_guard lock(Mutex);
        if (ServerObjects == 0 && HadServerObject && !LastReported && !Ending) {
            LastReported = true;
            report = true;
        }
    }
    if (report && Options.OnLastServerObjectReleased) {
        Options.OnLastServerObjectReleased();
    }
}

// Takes all of the client's entries out under the lock, whatever their ClientRefs, then drops them
// outside it, since a server object's end may take a while.
void Server::Core::ReleaseClient(const std::string& owner) {
    std::vector<ComPtr<IUnknown>> gone;
    bool serverGone = false;
    {
        std::lock_guard lock(Mutex);
        auto it = ClientPaths.find(owner);
        if (it == ClientPaths.end()) {
            return;
        }
        // Enumerators and groups first, server objects last, as a client's own releases would.
        std::vector<std::shared_ptr<Exported>> held;
        for (const std::string& path : it->second) {
            held.push_back(Objects[path]);
            Objects.erase(path);
        }
        ClientPaths.erase(it);
        std::stable_partition(held.begin(), held.end(),
                              [](const auto& e) { return e->ObjectKind != Kind::Server; });
        for (auto& e : held) {
            if (e->ObjectKind == Kind::Server) {
                --ServerObjects;
                serverGone = true;
            }
            gone.push_back(std::move(e->Object));
        }
    }
    for (auto& object : gone) {
        object.Reset();
    }
    gone.clear();
    // The client's unanswered callbacks no longer count once it has left.
    ForgetClientWindow(owner);
    // A client that held many items leaves much freed memory that the allocator would keep.
    ReturnFreedMemory();
    if (serverGone) {
        NoteServerObjectGone();
    }
}

// Sorted as text, so a path ending in 10 comes before one ending in 9.
std::vector<std::string> Server::Core::PathsOf(const std::string& owner) const {
    std::vector<std::string> paths;
    std::lock_guard lock(Mutex);
    if (auto it = ClientPaths.find(owner); it != ClientPaths.end()) {
        paths.assign(it->second.begin(), it->second.end());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// A no-op outside glibc.
void ReturnFreedMemory() {
#if defined(__GLIBC__)
    // glibc keeps freed memory in its arenas unless asked; this returns every free page but the
    // tops of the call threads' arenas (see KeepAllocatorThresholds).
    malloc_trim(0);
#endif
}

void KeepAllocatorThresholds() {
#if defined(__GLIBC__)
    // By default glibc raises its mmap threshold to the largest block freed (up to 32 MiB) and
    // its trim threshold to twice that, so after a client's large calls (messages of megabytes)
    // the call threads' arenas keep tens of MiB at their tops, which malloc_trim does not
    // touch. Fixed thresholds keep large blocks in their own mappings, returned when freed.
    static std::once_flag once;
    // Set once per process, at the first Start.
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 256 * 1024);
        mallopt(M_TRIM_THRESHOLD, 256 * 1024);
    });
#endif
}

// Copies the owners first, because ReleaseClient takes Mutex itself and erases from ClientPaths.
void Server::Core::ReleaseAll() {
    std::vector<std::string> owners;
    {
        std::lock_guard lock(Mutex);
        for (const auto& [owner, paths] : ClientPaths) {
            owners.push_back(owner);
        }
    }
    for (const auto& owner : owners) {
        ReleaseClient(owner);
    }
}

// ---------------------------------------------------------------- callback window

std::size_t Server::Core::InFlightOf(const std::string& owner) const {
    // Zero for a client with no callbacks sent.
    std::lock_guard lock(WindowMutex);
    auto it = PendingPerClient.find(owner);
    return it == PendingPerClient.end() ? 0 : it->second;
}

// Example: limit 8, 8 in flight, CallbackTimeoutMs 5000. This client's entries older than 5 s are
// dropped and counted off, and the send is refused only if 8 still remain. A failed Send is not
// counted and leaves no entry.
bool Server::Core::SendCallback(const std::string& owner, DBusMessage* message, std::size_t limit) {
    std::lock_guard lock(WindowMutex);
    std::size_t& count = PendingPerClient[owner];
    if (count >= limit) {
        // Forget callbacks whose reply is long overdue (a client that never answers).
        const auto expired = Clock::now() - std::chrono::milliseconds(Options.CallbackTimeoutMs);
        for (auto it = Pending.begin(); it != Pending.end();) {
            if (it->second.Owner == owner && it->second.Sent < expired) {
                it = Pending.erase(it);
                --count;
            } else {
                ++it;
            }
        }
        if (count >= limit) {
            return false;
        }
    }
    std::uint32_t serial = 0;
    // Sent under the lock, so that the reply (handled on the loop thread) finds the entry.
    if (!Bus->Send(message, &serial)) {
        return false;
    }
    Pending[serial] = {owner, Clock::now()};
    ++count;
    return true;
}

// A reply to a callback that has expired or been forgotten finds no entry and is ignored. The
// count never goes below zero.
void Server::Core::NoteReply(std::uint32_t serial) {
    std::lock_guard lock(WindowMutex);
    auto it = Pending.find(serial);
    if (it == Pending.end()) {
        return;
    }
    auto per = PendingPerClient.find(it->second.Owner);
    if (per != PendingPerClient.end() && per->second > 0) {
        --per->second;
    }
    Pending.erase(it);
}

void Server::Core::ForgetClientWindow(const std::string& owner) {
    std::lock_guard lock(WindowMutex);
    for (auto it = Pending.begin(); it != Pending.end();) {
        it = it->second.Owner == owner ? Pending.erase(it) : std::next(it);
    }
    PendingPerClient.erase(owner);
}

// ---------------------------------------------------------------- calls

namespace {

// A call handed to another thread gets a copy of its own: the received message may share
// memory with the connection's reader (seen by ThreadSanitizer). The copy keeps the serial, so
// replies name the call.
MessagePtr detachedCopy(DBusMessage* message) {
    MessagePtr copy(dbus_message_copy(message));
    if (copy) {
        dbus_message_set_serial(copy.get(), dbus_message_get_serial(message));
    }
    return copy;
}

// An exception from a call is logged, so it ends neither a pool thread nor the bus loop.
void serveGuarded(Server::Core& core, DBusMessage* message) {
    try {
        core.Serve(message);
    } catch (...) {
        LogException("D-Bus server", CurrentExceptionMessage());
    }
}

}  // namespace

// Runs for each message read from the bus. Replies close callback window entries, and true means
// the message was handled here.
bool Server::Core::OnMessage(DBusMessage* message) {
    const int type = dbus_message_get_type(message);
    if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) {
        NoteReply(dbus_message_get_reply_serial(message));
        return true;
    }
    if (type == DBUS_MESSAGE_TYPE_SIGNAL) {
        if (dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
            const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
            // Only unique names (starting with ':') whose new owner is empty count as a client
            // leaving; a well-known name changing hands is ignored.
            if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                                      &oldOwner, DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID) &&
                name[0] == ':' && newOwner[0] == 0) {
                // Nobody reads the replies of its waiting calls any more. Its objects are
                // released by a pool thread after the pass: a server object's end may take a
                // while.
                std::lock_guard lock(QueueMutex);
                Calls.Drop(name);
                Departures.emplace_back(name);
            }
        }
        // Signals are never reported as handled.
        return false;
    }
    if (type != DBUS_MESSAGE_TYPE_METHOD_CALL) {
        return false;
    }
    const char* pathText = dbus_message_get_path(message);
    if (!pathText) {
        return false;
    }
    const std::string_view path(pathText);
    // Paths that are neither the factory nor under the object prefix go to ServeAncestor.
    if (path != kFactoryPath && !path.starts_with(kObjectPathPrefix)) {
        return ServeAncestor(message, std::string(path));
    }
    const char* senderText = dbus_message_get_sender(message);
    // A message without a sender is queued under the empty name.
    const std::string sender = senderText ? senderText : "";
    // A quick call is served at once only when nothing else waits, neither calls of other
    // clients nor messages already read behind it: under a flood the calls are queued, so that
    // every client gets its turn.
    if (IsQuickCall(message) &&
        dbus_connection_get_dispatch_status(Bus->raw()) == DBUS_DISPATCH_COMPLETE) {
        bool now = false;
        {
            std::lock_guard lock(QueueMutex);
            now = Calls.Empty() && !Stopping && RepliesFlowing();
        }
        if (now) {
            serveGuarded(*this, message);
            return true;
        }
    }
    MessagePtr copy = detachedCopy(message);
    if (!copy) {
        return true;  // out of memory: the caller's call times out
    }
    bool taken = false;
    {
        std::lock_guard lock(QueueMutex);
        taken = Calls.Push(sender, copy);  // served when the pass ends (PoolThread)
    }
    // A refused call that expects no reply is dropped without an answer.
    if (!taken && !dbus_message_get_no_reply(message)) {
        MessagePtr reply(
            dbus_message_new_error(message, kErrorBusy, "too many calls of this client waiting"));
        if (reply)
            Bus->Send(reply.get());
    }
    return true;
}

// Example: MaxUnsentBytes 1 MiB, with 700 KiB held by libdbus and 400 KiB in the socket's send
// queue, gives 1100 KiB, above 1024 KiB. Quick calls are then queued rather than served at once.
// Once the bus is gone, nothing holds them back.
bool Server::Core::RepliesFlowing() const {
    if (BusGone) {
        return true;
    }
    // What libdbus still holds, and what the socket holds that the bus has not read yet.
    long unsent = dbus_connection_get_outgoing_size(Bus->raw());
    int queued = 0;
    if (SocketFd >= 0 && ::ioctl(SocketFd, SIOCOUTQ, &queued) == 0) {
        unsent += queued;
    }
    return unsent < static_cast<long>(Options.MaxUnsentBytes);
}

// Called with QueueMutex held. Wakes one idle thread when work waits, or when nobody reads a bus
// that is still there.
void Server::Core::WakeIdleIfNeeded() {
    if (Idle > 0 && (ServableWork() || (!Leading && !BusGone))) {
        QueueChanged.notify_one();
    }
}

// Called with QueueMutex held, and reads the bus without it. The pass ends when work waits and a
// thread is idle: this thread then serves, and WakeIdleIfNeeded wakes the idle one to lead.
void Server::Core::Lead(std::unique_lock<std::mutex>& lock) {
    Leading = true;
    for (;;) {
        lock.unlock();
        const bool connected = Bus->RunOnce();
        lock.lock();
        if (!connected) {
            BusGone = true;
        }
        if (Stopping || BusGone || BusLostPending || (ServableWork() && Idle > 0)) {
            break;
        }
    }
    Leading = false;
}

// Each thread loops: it hands a pending bus loss to OnBusLost, serves work while another thread
// reads the bus, leads the reads when nobody does, and otherwise waits on QueueChanged.
void Server::Core::PoolThread() {
    std::unique_lock lock(QueueMutex);
    for (;;) {
        if (Stopping) {
            return;
        }
        if (BusLostPending) {
            BusLostPending = false;
            lock.unlock();
            try {
                Options.OnBusLost();
            } catch (...) {
                LogException("D-Bus server", CurrentExceptionMessage());
            }
            lock.lock();
            continue;
        }
        // Waiting work is done when someone else reads meanwhile (the leader, or an idle
        // thread woken to lead); otherwise this thread reads first.
        if (ServableWork() && (Leading || Idle > 0 || BusGone)) {
            // Departed clients are released before queued calls are served.
            if (!Departures.empty()) {
                const std::string owner = std::move(Departures.front());
                Departures.pop_front();
                WakeIdleIfNeeded();
                lock.unlock();
                try {
                    ReleaseClient(owner);
                } catch (...) {
                    LogException("D-Bus server", CurrentExceptionMessage());
                }
                lock.lock();
                continue;
            }
            std::optional<CallQueue::Entry> next = Calls.Pop();
            WakeIdleIfNeeded();
            lock.unlock();
            serveGuarded(*this, next->Call.get());
            // Frees the call's copy before the lock is taken again.
            next.reset();
            lock.lock();
            continue;
        }
        if (!Leading && !BusGone) {
            Lead(lock);
            continue;
        }
        ++Idle;
        QueueChanged.wait(lock);
        --Idle;
    }
}

// ---------------------------------------------------------------- Server

Server::Server(sOPC& facade) : facade_(facade) {}

Server::~Server() {
    Stop();
}

// A second Start and faulty tables are refused before anything is opened.
bool Server::Start(const ServerOptions& options, std::string& error) {
    if (core_) {
        error = "already started";
        return false;
    }
    if (const std::string fault = DispatchTableFault(); !fault.empty()) {
        error = "the dispatch tables are faulty: " + fault;
        return false;
    }
    KeepAllocatorThresholds();
    auto core = std::make_shared<Core>();
    core->Facade = &facade_;
    core->Options = options;
    if (core->Options.CallThreads == 0) {
        core->Options.CallThreads = 1;
    }
    core->Calls = CallQueue({options.MaxQueuedCallsPerClient, options.MaxQueuedCalls});
    core->BusName = BusNameForProgID(facade_.ProgID);
    core->Bus = BusConnection::Open(options.Bus, options.Address, error);
    if (!core->Bus) {
        return false;
    }
    // Without the socket, RepliesFlowing counts only what libdbus holds.
    if (!dbus_connection_get_socket(core->Bus->raw(), &core->SocketFd)) {
        core->SocketFd = -1;
    }
    Core* raw = core.get();
    core->Bus->SetHandler([raw](DBusMessage* m) { return raw->OnMessage(m); });
    // Reports a lost bus once. OnBusLost is not run here but marked for a pool thread, and it is
    // not marked at all once Stop has begun.
    core->Bus->SetDisconnectHandler([raw] {
        if (raw->Options.OnDisconnected) {
            raw->Options.OnDisconnected();
        }
        std::lock_guard lock(raw->QueueMutex);
        if (raw->Options.OnBusLost && !raw->Stopping && !raw->BusLostReported) {
            raw->BusLostReported = true;
            raw->BusLostPending = true;  // run by the leader when its pass ends
        }
    });
    // Departures come from NameOwnerChanged; without this match they would never be seen.
    if (!core->Bus->AddMatch(
            "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop."
            "DBus',member='NameOwnerChanged'",
            error)) {
        return false;
    }
    // Starts CallThreads + 1 threads: with 4 call threads there are 5 pool threads, and any one of
    // them may lead the bus reads.
    for (std::size_t k = 0; k <= core->Options.CallThreads; ++k) {
        core->Threads.emplace_back([raw] { raw->PoolThread(); });
    }
    DBusError e;
    dbus_error_init(&e);
    const int result = dbus_bus_request_name(core->Bus->raw(), core->BusName.c_str(),
                                             DBUS_NAME_FLAG_DO_NOT_QUEUE, &e);
    // The threads already run, so a refused name is undone through Stop, which joins them.
    if (result != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        error = dbus_error_is_set(&e) ? e.message : "the bus name " + core->BusName + " is taken";
        dbus_error_free(&e);
        core_ = std::move(core);
        Stop();
        return false;
    }
    core_ = std::move(core);
    return true;
}

namespace {

// Gives the bus name up, so that a client's next first call starts a new server. A name already
// given up is no error.
void releaseName(Server::Core& core) {
    DBusError e;
    dbus_error_init(&e);
    dbus_bus_release_name(core.Bus->raw(), core.BusName.c_str(), &e);
    dbus_error_free(&e);
}

}  // namespace

// Gives the name up first, then stops and empties the queue, wakes the leader and joins every
// thread before any object is released, so no call is served on an object being released. A second
// Stop does nothing.
void Server::Stop() {
    if (!core_) {
        return;
    }
    std::shared_ptr<Core> core = std::move(core_);
    releaseName(*core);
    {
        std::lock_guard lock(core->QueueMutex);
        core->Stopping = true;
        core->Calls.Clear();
        core->Departures.clear();
    }
    core->QueueChanged.notify_all();
    core->Bus->Wake();  // ends the leader's pass
    for (auto& thread : core->Threads) {
        thread.join();
    }
    core->Threads.clear();
    {
        std::lock_guard lock(core->Mutex);
        core->Ending = true;  // no "last object" report for the objects released here
    }
    core->ReleaseAll();
    core->Bus->Stop();
}

std::string Server::BusName() const {
    // Without a running core, the name is derived from the ProgID as Start would derive it.
    return core_ ? core_->BusName : BusNameForProgID(facade_.ProgID);
}

std::size_t Server::ObjectCount() const {
    if (!core_)
        return 0;
    std::lock_guard lock(core_->Mutex);
    return core_->Objects.size();
}

std::size_t Server::ServerObjectCount() const {
    if (!core_)
        return 0;
    std::lock_guard lock(core_->Mutex);
    return core_->ServerObjects;
}

// True when no server object exists and Creating is zero. The name is then given up and Closing
// set, while the threads keep running until Stop.
bool Server::CloseIfUnused() {
    if (!core_)
        return true;
    {
        std::lock_guard lock(core_->Mutex);
        if (core_->ServerObjects > 0 || core_->Creating > 0)
            return false;
        core_->Closing = true;
    }
    releaseName(*core_);
    return true;
}

std::size_t Server::CallsWaiting() const {
    if (!core_)
        return 0;
    std::lock_guard lock(core_->QueueMutex);
    return core_->Calls.Size();
}

// Counts the unanswered callbacks of all clients.
std::size_t Server::CallbacksInFlight() const {
    if (!core_)
        return 0;
    std::lock_guard lock(core_->WindowMutex);
    return core_->Pending.size();
}

}  // namespace tav::dbus
