#pragma once

#include <dbus/dbus.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opc/bus/DBusCodec.h"

namespace tav::dbus {

enum class BusKind { Session, System };

// One private connection to a message bus with its own loop thread.
//
// The loop thread waits on the connection's socket (and a wake-up descriptor), reads and writes,
// and hands every incoming message to the handler, one at a time, on the loop thread. Any thread
// may send (Send) or make a blocking call (Call) at any time: libdbus is used in its thread-safe
// mode, and the loop is woken whenever the connection has something to write or to dispatch, so
// a message sent from another thread leaves at once. While a blocking Call waits, the loop leaves
// the socket to it (the caller reads its own reply; messages read on the way are dispatched by
// the loop), so that a reply does not wake two threads fighting over the connection; it takes
// the socket back 2 ms after the last call ended.
class BusConnection {
public:
    // Returns true when the handler took the message (a method call it answers or queued, a
    // reply it consumed); otherwise the connection answers unknown method calls itself.
    using Handler = std::function<bool(DBusMessage* message)>;

    // A connection to the session or system bus, or to the bus at `address` when not empty.
    // Null with `error` set on failure.
    static std::unique_ptr<BusConnection> Open(BusKind kind, const std::string& address,
                                               std::string& error);
    ~BusConnection();
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;

    DBusConnection* raw() const { return connection_; }
    std::string UniqueName() const;

    // Before Start.
    void SetHandler(Handler handler) { handler_ = std::move(handler); }
    // Called on the loop thread when the connection to the bus is lost.
    void SetDisconnectHandler(std::function<void()> handler) { onDisconnect_ = std::move(handler); }
    void Start();
    // Ends the loop thread (waits for it unless called on it). Idempotent.
    void Stop();
    // Without Start, the owner's threads run the loop instead, one pass at a time and never
    // two at once: waits for input (at most a second), reads, writes and hands every message
    // read to the handler on the calling thread. False once the connection is lost (after the
    // disconnect handler ran).
    bool RunOnce();
    // Ends the wait of a pass (or of the loop thread) at once.
    void Wake();
    bool IsLoopThread() const { return std::this_thread::get_id() == loopId_; }
    bool Connected() const;

    // Queues a message for sending; false when out of memory or disconnected. `serial` (optional)
    // receives the message's serial number, which its reply names.
    bool Send(DBusMessage* message, std::uint32_t* serial = nullptr);
    // Sends a method call and waits for its reply (timeoutMs; -1 the library's default). Null
    // with `errorName` and `errorText` set on an error reply or a failure.
    MessagePtr Call(DBusMessage* message, int timeoutMs, std::string& errorName,
                    std::string& errorText);

    // Adds a match rule to the bus (blocking); false with `error` on failure.
    bool AddMatch(const std::string& rule, std::string& error);

private:
    explicit BusConnection(DBusConnection* connection);
    void loop();
    bool pass();

    static dbus_bool_t addWatch(DBusWatch* watch, void* data);
    static void removeWatch(DBusWatch* watch, void* data);
    static void toggleWatch(DBusWatch* watch, void* data);
    static DBusHandlerResult filter(DBusConnection*, DBusMessage* message, void* data);

    DBusConnection* connection_;
    int wakeFd_ = -1;
    Handler handler_;
    std::function<void()> onDisconnect_;
    std::mutex watchMutex_;
    std::vector<DBusWatch*> watches_;
    std::atomic<bool> stop_{false};
    std::atomic<int> blockingCalls_{0};
    std::atomic<bool> socketPolled_{false};       // the loop waits on the socket
    std::atomic<std::int64_t> lastCallEndNs_{0};  // steady clock
    // Used only by the one thread running a pass.
    std::vector<pollfd> fds_;
    std::vector<DBusWatch*> polled_;
    std::thread thread_;
    std::thread::id loopId_;
};

}  // namespace tav::dbus
