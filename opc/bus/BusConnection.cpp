/*
 * Runs one private libdbus connection on a poll loop. libdbus reports the sockets it needs through
 * addWatch, removeWatch and toggleWatch, and Wake writes to an eventfd to cut a wait short. Each
 * pass polls, hands ready watches back to libdbus and dispatches queued messages through filter to
 * the handler, either on the thread from Start or in RunOnce on the caller's thread. Call and pass
 * share the socket through blockingCalls_, socketPolled_ and lastCallEndNs_, and the destructor
 * stops the loop before releasing the connection.
 */
#include "opc/bus/BusConnection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace tav::dbus {

namespace {

// Frees the error's message on every return path.
struct ErrorGuard {
    DBusError error;
    ErrorGuard() { dbus_error_init(&error); }
    ~ErrorGuard() { dbus_error_free(&error); }
};

// Thread support must be set up before a connection is used from several threads; call_once in
// Open does it once per process.
std::once_flag threadsOnce;

// The connection whose loop runs on this thread.
thread_local const BusConnection* tLoopOf = nullptr;

std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// After a blocking call the socket stays with the callers for this long: a client making calls
// back to back reads every message itself, and the loop only dispatches what they queued.
constexpr int kHoldOffMs = 2;
constexpr std::int64_t kHoldOffNs = kHoldOffMs * 1000000LL;

}  // namespace

std::unique_ptr<BusConnection> BusConnection::Open(BusKind kind, const std::string& address,
                                                   std::string& error) {
    std::call_once(threadsOnce, [] { dbus_threads_init_default(); });
    ErrorGuard e;
    DBusConnection* connection = nullptr;
    if (address.empty()) {
        connection = dbus_bus_get_private(
            kind == BusKind::System ? DBUS_BUS_SYSTEM : DBUS_BUS_SESSION, &e.error);
    } else {
        connection = dbus_connection_open_private(address.c_str(), &e.error);
        // A connection opened by address still needs dbus_bus_register to get its unique name, and
        // a private connection must be closed before its last unref.
        if (connection && !dbus_bus_register(connection, &e.error)) {
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
            connection = nullptr;
        }
    }
    if (!connection) {
        error = dbus_error_is_set(&e.error) ? e.error.message : "cannot connect to the bus";
        return nullptr;
    }
    // Otherwise libdbus would end the process on disconnect; here the loop reports it to the
    // disconnect handler instead.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    return std::unique_ptr<BusConnection>(new BusConnection(connection));
}

BusConnection::BusConnection(DBusConnection* connection) : connection_(connection) {
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    dbus_connection_set_watch_functions(connection_, addWatch, removeWatch, toggleWatch, this,
                                        nullptr);
    // No wake-up main function: libdbus calls it on every send, although a message it could
    // not write at once also enables the write watch, which wakes the loop (toggleWatch).
    dbus_connection_set_dispatch_status_function(
        connection_,
        [](DBusConnection*, DBusDispatchStatus status, void* data) {
            auto* self = static_cast<BusConnection*>(data);
            // The loop dispatches what it read itself; only messages queued by another thread
            // (a blocking call reading past its reply) need to wake it.
            if (status == DBUS_DISPATCH_DATA_REMAINS && tLoopOf != self) {
                self->Wake();
            }
        },
        this, nullptr);
    dbus_connection_add_filter(connection_, filter, this, nullptr);
}

BusConnection::~BusConnection() {
    // Stop runs first, so no pass is running while the filter and callbacks are removed; clearing
    // the callbacks keeps libdbus from calling into the destroyed object.
    Stop();
    dbus_connection_remove_filter(connection_, filter, this);
    dbus_connection_close(connection_);
    dbus_connection_set_watch_functions(connection_, nullptr, nullptr, nullptr, nullptr, nullptr);
    dbus_connection_set_wakeup_main_function(connection_, nullptr, nullptr, nullptr);
    dbus_connection_set_dispatch_status_function(connection_, nullptr, nullptr, nullptr);
    dbus_connection_unref(connection_);
    ::close(wakeFd_);
}

std::string BusConnection::UniqueName() const {
    const char* name = dbus_bus_get_unique_name(connection_);
    return name ? name : "";
}

bool BusConnection::Connected() const {
    return dbus_connection_get_is_connected(connection_);
}

void BusConnection::Start() {
    thread_ = std::thread([this] { loop(); });
}

void BusConnection::Stop() {
    stop_.store(true);
    Wake();
    if (thread_.joinable()) {
        // A thread cannot join itself, so a Stop from inside the handler detaches, and the loop
        // ends once its pass sees stop_.
        if (IsLoopThread()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

void BusConnection::Wake() {
    const std::uint64_t one = 1;
    // Repeated writes add up in the eventfd counter, and a single read in pass resets it.
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

dbus_bool_t BusConnection::addWatch(DBusWatch* watch, void* data) {
    auto* self = static_cast<BusConnection*>(data);
    {
        std::lock_guard lock(self->watchMutex_);
        self->watches_.push_back(watch);
    }
    // The pass rebuilds its poll set from watches_ every time, so waking it is enough to pick up
    // the change.
    self->Wake();
    return TRUE;
}

void BusConnection::removeWatch(DBusWatch* watch, void* data) {
    auto* self = static_cast<BusConnection*>(data);
    {
        std::lock_guard lock(self->watchMutex_);
        std::erase(self->watches_, watch);
    }
    self->Wake();
}

void BusConnection::toggleWatch(DBusWatch*, void* data) {
    // Whether a watch is enabled is read at the start of each pass, so a wake-up is all a toggle
    // needs.
    static_cast<BusConnection*>(data)->Wake();
}

DBusHandlerResult BusConnection::filter(DBusConnection*, DBusMessage* message, void* data) {
    auto* self = static_cast<BusConnection*>(data);
    // libdbus queues this local signal itself when the socket is lost; it is consumed here and
    // never reaches handler_.
    if (dbus_message_is_signal(message, DBUS_INTERFACE_LOCAL, "Disconnected")) {
        if (self->onDisconnect_) {
            self->onDisconnect_();
        }
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (self->handler_ && self->handler_(message)) {
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void BusConnection::loop() {
    loopId_ = std::this_thread::get_id();
    while (!stop_.load() && RunOnce()) {
    }
}

bool BusConnection::RunOnce() {
    // Restoring the previous value keeps the marker right when a pass runs inside another
    // connection's handler.
    const BusConnection* outer = tLoopOf;
    tLoopOf = this;
    const bool connected = pass();
    tLoopOf = outer;
    return connected;
}

bool BusConnection::pass() {
    fds_.clear();
    polled_.clear();
    fds_.push_back({wakeFd_, POLLIN, 0});
    // Announced before the calls are counted again: a call starting now sees the flag and wakes
    // the loop, or the loop sees the call (both sides use sequentially consistent atomics).
    socketPolled_.store(true);
    // Example: a Call that ended 0.5 ms ago gives 500,000 ns, which is under kHoldOffNs
    // (2,000,000), so this pass polls only the eventfd for 2 ms; 3 ms after the call, the socket
    // is polled again.
    const std::int64_t sinceCall = steadyNs() - lastCallEndNs_.load();
    const bool leaveSocket = blockingCalls_.load() > 0 || sinceCall < kHoldOffNs;
    if (leaveSocket) {
        socketPolled_.store(false);
    } else {
        std::lock_guard lock(watchMutex_);
        for (DBusWatch* watch : watches_) {
            if (!dbus_watch_get_enabled(watch)) {
                continue;
            }
            const unsigned flags = dbus_watch_get_flags(watch);
            short events = 0;
            if (flags & DBUS_WATCH_READABLE)
                events |= POLLIN;
            if (flags & DBUS_WATCH_WRITABLE)
                events |= POLLOUT;
            fds_.push_back({dbus_watch_get_unix_fd(watch), events, 0});
            polled_.push_back(watch);
        }
    }
    // Without the socket the loop looks again after the hold-off: a call that ends does not
    // wake it (back-to-back calls would otherwise wake it twice per call).
    if (::poll(fds_.data(), fds_.size(), leaveSocket ? kHoldOffMs : 1000) < 0) {
        // A failed poll, for example one interrupted by a signal, just leads to the next pass.
        return true;
    }
    if (fds_[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
    }
    for (std::size_t k = 1; k < fds_.size(); ++k) {
        if (!fds_[k].revents) {
            continue;
        }
        unsigned flags = 0;
        if (fds_[k].revents & POLLIN)
            flags |= DBUS_WATCH_READABLE;
        if (fds_[k].revents & POLLOUT)
            flags |= DBUS_WATCH_WRITABLE;
        if (fds_[k].revents & POLLHUP)
            flags |= DBUS_WATCH_HANGUP;
        if (fds_[k].revents & POLLERR)
            flags |= DBUS_WATCH_ERROR;
        // Slot 0 of fds_ is the eventfd, so fds_[k] belongs to polled_[k - 1].
        DBusWatch* watch = polled_[k - 1];
        bool stillThere = false;
        {
            std::lock_guard lock(watchMutex_);
            // Handling an earlier watch, or another thread, may have removed this one since the
            // poll set was built.
            stillThere = std::find(watches_.begin(), watches_.end(), watch) != watches_.end();
        }
        if (stillThere) {
            dbus_watch_handle(watch, flags);
        }
    }
    // Each dispatch runs filter and the handler on this thread for one message.
    while (!stop_.load() && dbus_connection_dispatch(connection_) == DBUS_DISPATCH_DATA_REMAINS) {
    }
    if (!dbus_connection_get_is_connected(connection_)) {
        // Deliver the local Disconnected signal, then end.
        while (dbus_connection_dispatch(connection_) == DBUS_DISPATCH_DATA_REMAINS) {
        }
        return false;
    }
    return true;
}

bool BusConnection::Send(DBusMessage* message, std::uint32_t* serial) {
    dbus_uint32_t s = 0;
    const bool ok = dbus_connection_send(connection_, message, &s);
    if (serial) {
        *serial = s;
    }
    return ok;
}

MessagePtr BusConnection::Call(DBusMessage* message, int timeoutMs, std::string& errorName,
                               std::string& errorText) {
    ErrorGuard e;
    // Only the first of several concurrent calls wakes the loop, and only while the loop is
    // polling the socket.
    if (blockingCalls_.fetch_add(1) == 0 && socketPolled_.load()) {
        Wake();  // the loop lets go of the socket
    }
    DBusMessage* reply =
        dbus_connection_send_with_reply_and_block(connection_, message, timeoutMs, &e.error);
    // The end time is stored before the count drops, so a pass that sees no call running also sees
    // when the last one ended.
    lastCallEndNs_.store(steadyNs());
    blockingCalls_.fetch_sub(1);
    if (!reply) {
        // A failed call with no error set still reports a generic error name and text.
        errorName = dbus_error_is_set(&e.error) ? e.error.name : DBUS_ERROR_FAILED;
        errorText = dbus_error_is_set(&e.error) ? e.error.message : "call failed";
        return nullptr;
    }
    return MessagePtr(reply);
}

bool BusConnection::AddMatch(const std::string& rule, std::string& error) {
    ErrorGuard e;
    dbus_bus_add_match(connection_, rule.c_str(), &e.error);
    if (dbus_error_is_set(&e.error)) {
        error = e.error.message;
        return false;
    }
    return true;
}

}  // namespace tav::dbus
