/*
 * Publishes the device items to an MQTT broker through a libmosquitto client driven by one thread
 * of its own, and applies the writes that subscribers send back. start() checks the settings and
 * their files, sets up the client (MQTT 3.1.1, the in-flight limit, a retained "offline" last
 * will, credentials, TLS) and runs Session::run(). Each pass of the loop takes up the device
 * table, notes touched or all items in the PublishBook, connects or reconnects, publishes what
 * waits, then polls the socket and an eventfd. Other threads call touched(), which queues branches
 * under touchMutex_ and wakes the loop, while stop() sets stopping, wakes and joins, and figures()
 * reads the session's atomics.
 */
#include "mqtt/MqttPublisher.h"

#include <mosquitto.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "mqtt/MqttPayload.h"
#include "mqtt/MqttTopics.h"
#include "mqtt/PublishBook.h"
#include "mqtt/ReconnectBackoff.h"

namespace tav::mqtt {

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Retained payloads of the site's status topic; "offline" is also the last will, so the broker
// publishes it itself when the link ends without a DISCONNECT.
constexpr const char* kOnline = "online";
constexpr const char* kOffline = "offline";
// Touched branches remembered one by one; beyond that the thread simply reads every item.
constexpr std::size_t kMostTouched = 4096;
// libmosquitto's own limit of QoS 1/2 messages awaiting the broker's acknowledgement.
constexpr unsigned kInflight = 100;

// mosquitto_lib_init must run before mosquitto_new; call_once lets every start() call this while
// the library is set up once per process.
void initialiseLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// The result is taken as a char*, the GNU form of strerror_r, which may point into buffer or to a
// static text; either way it is copied into the returned string before buffer goes out of scope.
std::string errnoText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}

// libmosquitto's text of a result, without its full stop.
std::string libraryText(int rc) {
    // Dropping the full stop lets the text sit inside longer lines, such as "inflight: <text>" or
    // a log line that goes on with "; ...".
    std::string text = mosquitto_strerror(rc);
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text;
}

// The broker's refusal of a connection (CONNACK), in words the operator acts on.
std::string refusalText(int rc) {
    // Codes 1 to 5 are the MQTT 3.1.1 CONNACK refusals; any other code falls back to
    // libmosquitto's own wording after a fixed prefix.
    switch (rc) {
        case 1:
            return "брокер не принимает протокол MQTT 3.1.1";
        case 2:
            return "брокер отверг идентификатор клиента";
        case 3:
            return "брокер недоступен (server unavailable)";
        case 4:
            return "неверное имя пользователя или пароль (bad user name or password)";
        case 5:
            // Mosquitto answers a wrong password so too.
            return "брокер не пускает клиента (not authorised): неверное имя пользователя или "
                   "пароль, или нет права подключения";
        default:
            return std::string("отказ брокера: ") + mosquitto_connack_string(rc);
    }
}

int millisUntil(Steady::time_point now, Steady::time_point then) {
    if (then <= now) {
        return 0;
    }
    const auto ms = std::chrono::ceil<milliseconds>(then - now).count();
    return static_cast<int>(std::min<long long>(ms, 1000));
}

}  // namespace

// The thread's side: the libmosquitto client and everything only the thread touches.
class MqttPublisher::Session {
public:
    // The session keeps references into the owner's settings and context, so it must not outlive
    // the MqttPublisher. The callbacks get `this` as user data and run inside the libmosquitto
    // calls that the session thread makes, so they touch the members without a lock.
    Session(MqttPublisher& owner, mosquitto* client)
        : owner_(owner),
          settings_(owner.settings_),
          context_(owner.context_),
          client_(client),
          site_(siteTopic(settings_.prefix, settings_.site)),
          status_(statusTopic(site_)),
          broker_(settings_.host + ":" + std::to_string(settings_.port)) {
        mosquitto_user_data_set(client_, this);
        mosquitto_connect_callback_set(client_, [](mosquitto*, void* self, int rc) {
            static_cast<Session*>(self)->onConnect(rc);
        });
        mosquitto_disconnect_callback_set(client_, [](mosquitto*, void* self, int rc) {
            static_cast<Session*>(self)->onDisconnect(rc);
        });
        mosquitto_publish_callback_set(
            client_, [](mosquitto*, void* self, int) { static_cast<Session*>(self)->onPublish(); });
        mosquitto_message_callback_set(
            client_, [](mosquitto*, void* self, const mosquitto_message* message) {
                static_cast<Session*>(self)->onMessage(*message);
            });
        mosquitto_log_callback_set(client_,
                                   [](mosquitto*, void* self, int level, const char* text) {
                                       if (level == MOSQ_LOG_ERR && text) {
                                           // Only the latest error-level line is kept; attempt()
                                           // clears it, and reasonOf() uses it for MOSQ_ERR_TLS.
                                           static_cast<Session*>(self)->libraryError_ = text;
                                       }
                                   });
    }
    // The session owns client_ from construction on, so a start() that fails after building it
    // still frees the client.
    ~Session() { mosquitto_destroy(client_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void run();

    // Read by figures() from other threads (published, connections, connected, items); stopping is
    // set by stop() and read by the loop and by onMessage/onDisconnect.
    std::atomic<std::uint64_t> published{0};
    std::atomic<std::uint64_t> connections{0};
    std::atomic<bool> connected{false};
    std::atomic<std::size_t> items{0};
    std::atomic<bool> stopping{false};

private:
    // Idle: no connection, the next attempt is due at nextAttempt_. Connecting:
    // mosquitto_connect_async succeeded and CONNACK is awaited until connectDeadline_. Connected:
    // the broker accepted.
    enum class Link { Idle, Connecting, Connected };

    Steady::time_point now() const { return context_.clock.monotonicNow(); }
    // Now, in milliseconds since 1970 UTC; the zone rules are asked once a minute only.
    std::int64_t wallMillis() {
        // Example: at 10:00:42.250 the minute 10:00:00.000 is converted (only if it differs from
        // the cached one), and the result is that minute's millis + 42 000 + 250.
        const LocalDateTime t = context_.clock.localNow();
        LocalDateTime minute = t;
        minute.second = 0;
        minute.millisecond = 0;
        if (!(minute == cachedMinute_)) {
            cachedMinute_ = minute;
            cachedMinuteMillis_ = unixMillisOf(minute);
        }
        return cachedMinuteMillis_ + t.second * 1000 + t.millisecond;
    }
    // Without a logLine sink, messages are dropped.
    void log(const std::string& line) const {
        if (context_.logLine) {
            context_.logLine("MQTT: " + line);
        }
    }

    // Items.
    void takeUpTable();
    void noteItem(std::size_t item, std::int64_t when);
    void noteTouched(std::int64_t when);
    void noteAll(std::int64_t when);

    // The link.
    // The reason of a libmosquitto result: the system's text for MOSQ_ERR_ERRNO, OpenSSL's
    // last error (as libmosquitto logged it) for MOSQ_ERR_TLS.
    std::string reasonOf(int rc, int savedErrno) const;
    std::vector<std::string> addressesToTry() const;
    void attempt(Steady::time_point at);
    void failed(const std::string& reason, Steady::time_point at);
    void onConnect(int rc);
    void onDisconnect(int rc);
    void onPublish();
    void onMessage(const mosquitto_message& message);
    bool handOver(const std::string& topic, const std::string& payload, bool retain);
    void publishWaiting();
    // One round of waiting for the socket or a wake-up (at most until `until`) and the I/O.
    void pump(Steady::time_point until);
    void checkResult(int rc, int savedErrno);
    void finish();

    // Gives access to the owner's touch queue (touchMutex_, touched_, touchedAll_) and wake
    // descriptor.
    MqttPublisher& owner_;
    const MqttSettings& settings_;
    PublisherContext& context_;
    mosquitto* client_;
    const std::string site_;
    const std::string status_;
    const std::string broker_;

    // Compared by pointer in takeUpTable(), so an unchanged snapshot costs one comparison per
    // pass.
    std::shared_ptr<const DeviceTable> table_;
    // Indices into catalogue_ are what book_ stores, so book_ is rebuilt whenever catalogue_ is
    // replaced.
    ItemCatalogue catalogue_;
    PublishBook book_;
    std::set<std::string> removals_;  // topics of items gone: their retained message is cleared

    Link link_ = Link::Idle;
    std::vector<std::string> addresses_;  // of the broker's name, for this round of attempts
    // Equal to addresses_.size() means the round is over and the next attempt looks the name up
    // again.
    std::size_t nextAddress_ = 0;
    // Gives the pause between rounds of attempts; reset by a successful CONNACK.
    ReconnectBackoff backoff_;
    Steady::time_point nextAttempt_{};
    Steady::time_point connectDeadline_{};
    // When mosquitto_loop_misc (keep-alive and timeouts) runs next: once a second.
    Steady::time_point nextMisc_{};
    std::string refusal_;       // the broker's refusal, for the line about the failed attempt
    std::string libraryError_;  // the last error libmosquitto logged (OpenSSL's, for TLS)
    // everConnected_ picks the "connected" or the "restored" log line; lossLogged_ keeps an outage
    // to one log line and is cleared on each successful connection.
    bool everConnected_ = false;
    bool lossLogged_ = false;
    long handedOver_ = 0;  // messages given to libmosquitto and not yet sent or acknowledged
    LocalDateTime cachedMinute_{0, 0, 0, 0, 0, 0, 0};
    // Milliseconds of cachedMinute_; valid only together with it.
    std::int64_t cachedMinuteMillis_ = 0;
};

// A new snapshot whose DevVars equal the old ones only replaces table_. Otherwise the catalogue is
// rebuilt: every topic that was published and is not in the new catalogue goes into removals_,
// while a topic that comes back is taken out so its fresh message is not cleared. Example: old
// topics {a, b}, new {b, c} leave a in removals_.
void MqttPublisher::Session::takeUpTable() {
    auto table = context_.registry.snapshot();
    if (table == table_) {
        return;
    }
    // On the first call table_ is null, so the catalogue is always built once.
    const bool same = table_ && table_->DevVars == table->DevVars;
    table_ = std::move(table);
    if (same) {
        return;
    }
    // The third argument tells the catalogue whether a health source exists.
    ItemCatalogue next(*table_, site_, context_.sources.health != nullptr);
    for (const auto& item : catalogue_.items()) {
        removals_.insert(item.topic);
    }
    for (const auto& item : next.items()) {
        removals_.erase(item.topic);
    }
    catalogue_ = std::move(next);
    // Entries still waiting in the old book are dropped; noteAll() below fills the new book with
    // every item's current reading.
    book_ = PublishBook(catalogue_.size());
    items.store(catalogue_.size());
    // The whole catalogue is noted at once, so a new item does not wait for the next sweep.
    noteAll(wallMillis());
}

// Reads the item's current value from the sources and records it in book_ with the given time;
// publishWaiting() later takes what the book holds.
void MqttPublisher::Session::noteItem(std::size_t item, std::int64_t when) {
    book_.note(item, readItem(catalogue_.items()[item], context_.sources), when);
}

void MqttPublisher::Session::noteAll(std::int64_t when) {
    for (std::size_t i = 0; i < catalogue_.size(); ++i) {
        noteItem(i, when);
    }
}

// The queue is swapped out under the lock so touched() callers wait only for the swap, and the
// owner's list is left empty for the next pass. If touched() overflowed kMostTouched, every item
// is read instead.
void MqttPublisher::Session::noteTouched(std::int64_t when) {
    std::vector<std::int32_t> branches;
    bool all = false;
    {
        std::lock_guard lock(owner_.touchMutex_);
        branches.swap(owner_.touched_);
        all = owner_.touchedAll_;
        owner_.touchedAll_ = false;
    }
    if (all) {
        noteAll(when);
        return;
    }
    if (branches.empty()) {
        return;
    }
    for (std::int32_t branch : branches) {
        for (std::size_t item : catalogue_.itemsOfBranch(branch)) {
            noteItem(item, when);
        }
    }
    // The poll-pass counter and the client count move with the passes.
    for (std::size_t item : catalogue_.serverItems()) {
        noteItem(item, when);
    }
}

// savedErrno is errno taken right after the failing call, since later calls may change it; 0 means
// none was saved and the library text is used.
std::string MqttPublisher::Session::reasonOf(int rc, int savedErrno) const {
    if (rc == MOSQ_ERR_ERRNO && savedErrno != 0) {
        return errnoText(savedErrno);
    }
    if (rc == MOSQ_ERR_TLS && !libraryError_.empty()) {
        return "ошибка TLS: " + libraryError_;
    }
    return libraryText(rc);
}

// Without TLS the name is resolved here to its numeric addresses, each listed once, so attempt()
// can try them in turn. The result is never empty: on lookup failure, or if no address converts,
// it is the name alone.
std::vector<std::string> MqttPublisher::Session::addressesToTry() const {
    // With TLS the broker's certificate is checked against the name: only the name will do.
    if (!settings_.caFile.empty()) {
        return {settings_.host};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(settings_.host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        return {settings_.host};  // libmosquitto says why
    }
    std::vector<std::string> addresses;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0,
                          NI_NUMERICHOST) == 0 &&
            std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
            addresses.emplace_back(text);
        }
    }
    ::freeaddrinfo(found);
    // Every address failed to convert to text; the name itself is tried.
    if (addresses.empty()) {
        addresses.push_back(settings_.host);
    }
    return addresses;
}

void MqttPublisher::Session::attempt(Steady::time_point at) {
    refusal_.clear();
    libraryError_.clear();
    // A connection without waiting tries one address only; the others of the name are tried in
    // turn (a broker that listens on 127.0.0.1 alone is reached although "localhost" gives ::1
    // first), before the back-off starts.
    if (nextAddress_ >= addresses_.size()) {
        addresses_ = addressesToTry();
        nextAddress_ = 0;
    }
    // addresses_ is non-empty here because addressesToTry() always returns at least one entry.
    const std::string& address = addresses_[nextAddress_++];
    // Zeroed so that a non-zero savedErrno surely comes from mosquitto_connect_async.
    errno = 0;
    const int rc =
        mosquitto_connect_async(client_, address.c_str(), settings_.port, settings_.keepAlive);
    const int savedErrno = errno;
    if (rc != MOSQ_ERR_SUCCESS) {
        failed(reasonOf(rc, savedErrno), at);
        return;
    }
    link_ = Link::Connecting;
    // No CONNACK by this time makes run() give up the attempt.
    connectDeadline_ = at + std::chrono::seconds(settings_.keepAlive);
}

// Every failure ends here. A link that was not up, with no refusal and addresses left, moves on to
// the next address at once, without back-off or log. Otherwise the round ends: the name is looked
// up again after backoff_.next(), and one log line is written per outage.
void MqttPublisher::Session::failed(const std::string& reason, Steady::time_point at) {
    const bool wasConnected = link_ == Link::Connected;
    link_ = Link::Idle;
    connected.store(false);
    // A refusal means the broker answered, so the name's other addresses are not tried in this
    // round.
    if (!wasConnected && refusal_.empty() && nextAddress_ < addresses_.size()) {
        nextAttempt_ = at;  // the next address of the name, at once
        return;
    }
    nextAddress_ = addresses_.size();  // the name is looked up again for the next round
    nextAttempt_ = at + backoff_.next();
    if (lossLogged_) {
        return;
    }
    lossLogged_ = true;
    if (wasConnected) {
        log("связь с брокером " + broker_ + " потеряна: " + reason +
            "; значения копятся и будут переданы после восстановления связи");
    } else {
        log("нет связи с брокером " + broker_ + ": " + reason +
            "; повторные попытки с паузой от 1 до 60 с");
    }
}

// A refusal is kept in refusal_ so that the failure reported next by onDisconnect() or
// checkResult() names it. On acceptance the window count restarts, "online" is handed over first,
// the write topics are subscribed and every item is queued.
void MqttPublisher::Session::onConnect(int rc) {
    if (rc != 0) {
        refusal_ = refusalText(rc);
        return;
    }
    link_ = Link::Connected;
    connected.store(true);
    connections.fetch_add(1);
    backoff_.reset();
    // Whatever libmosquitto held of the last connection is sent again or dropped by it: the
    // window starts afresh.
    handedOver_ = 0;
    if (!everConnected_) {
        log("подключено к брокеру " + broker_ + " (площадка «" + settings_.site + "», клиент «" +
            settings_.clientId + "»)");
    } else {
        log("связь с брокером " + broker_ + " восстановлена");
    }
    everConnected_ = true;
    lossLogged_ = false;
    handOver(status_, kOnline, true);
    const std::string variables = variableWriteFilter(site_);
    const std::string diagnostics = diagnosticsWriteFilter(site_);
    // The client is made with a clean session, so subscriptions are made again on each connection.
    mosquitto_subscribe(client_, nullptr, variables.c_str(), settings_.qos);
    mosquitto_subscribe(client_, nullptr, diagnostics.c_str(), settings_.qos);
    // The broker may have lost the retained messages (a restart without persistence): every
    // item once more, with its latest reading.
    book_.queueAll();
}

// Idle means the loss was already handled, as when run() gives up a connection attempt. A clean
// disconnect while stopping is finish()'s own and is not logged.
void MqttPublisher::Session::onDisconnect(int rc) {
    if (link_ == Link::Idle) {
        return;
    }
    if (stopping.load() && rc == 0) {
        link_ = Link::Idle;
        connected.store(false);
        return;
    }
    const std::string reason = !refusal_.empty() ? refusal_
                               : rc == MOSQ_ERR_CONN_LOST || rc == 0
                                   ? std::string("соединение разорвано")
                                   : reasonOf(rc, 0);
    failed(reason, now());
}

// Floored at zero: handedOver_ restarts at 0 on connect, and acknowledgements of older messages
// may still arrive.
void MqttPublisher::Session::onPublish() {
    if (handedOver_ > 0) {
        --handedOver_;
    }
}

// Only topics that itemTopicOfWrite() maps to an item are handled, and none while stopping. The
// answer goes to the write topic plus kResultSuffix, unretained. The checks run in order:
// retained, writes off, unknown item, read-only, bad payload, value block refusal.
void MqttPublisher::Session::onMessage(const mosquitto_message& message) {
    const std::string_view topic(message.topic ? message.topic : "");
    const std::string_view target = itemTopicOfWrite(topic);
    if (target.empty() || stopping.load()) {
        return;
    }
    const std::string resultTopic = std::string(topic) + std::string(kResultSuffix);
    const auto refuse = [&](std::string_view reason) {
        handOver(resultTopic, formatWriteRefused(reason), false);
    };
    if (message.retain) {
        // A retained write would be applied again on every connection.
        refuse("retained writes are not applied");
        return;
    }
    if (!settings_.allowWrites) {
        refuse("writes are off ([MQTT] AllowWrites=0)");
        return;
    }
    const auto item = catalogue_.findTopic(target);
    if (!item) {
        refuse("no such item");
        return;
    }
    const PublishedItem& published = catalogue_.items()[*item];
    if (!published.writable()) {
        refuse("the item is read-only");
        return;
    }
    // A message without payload becomes an empty view rather than one built on a null pointer with
    // a length.
    const std::string_view payload(
        static_cast<const char*>(message.payload),
        message.payload ? static_cast<std::size_t>(message.payloadlen) : 0);
    const WriteValue write = parseWritePayload(payload);
    if (!write.value) {
        refuse(write.error);
        return;
    }
    // The same path as an OPC client's write: the value block.
    if (!context_.sources.values.write(published.id, *write.value)) {
        refuse("the item lies outside the value block");
        return;
    }
    handOver(resultTopic, formatWriteAccepted(*write.value), false);
    // The stored value is noted at once, so its new retained message does not wait for the next
    // sweep.
    noteItem(*item, wallMillis());
}

// Returns false when libmosquitto refuses the message; the count is then undone, and
// publishWaiting() keeps the item for later.
bool MqttPublisher::Session::handOver(const std::string& topic, const std::string& payload,
                                      bool retain) {
    // Counted first: for QoS 0 libmosquitto may report the message sent before it returns.
    ++handedOver_;
    const int rc =
        mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), settings_.qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        --handedOver_;
        return false;
    }
    return true;
}

// Clearing messages for removed items go before readings. Both loops stop when the link is down or
// kWindow messages await completion. A removal topic is never a current item's topic, so the order
// cannot clear a fresh value.
void MqttPublisher::Session::publishWaiting() {
    while (link_ == Link::Connected && !removals_.empty() &&
           handedOver_ < static_cast<long>(kWindow)) {
        const auto first = removals_.begin();
        // An empty retained message clears the topic.
        if (!handOver(*first, std::string(), true)) {
            return;
        }
        removals_.erase(first);
    }
    while (link_ == Link::Connected && handedOver_ < static_cast<long>(kWindow)) {
        const auto item = book_.take();
        if (!item) {
            return;
        }
        const PublishBook::Entry& e = book_.entry(*item);
        if (!handOver(catalogue_.items()[*item].topic,
                      formatPayload(e.reading.value, e.reading.quality, e.unixMillis), true)) {
            // The item goes back into the book, so its reading is sent on a later pass.
            book_.putBack(*item);
            return;
        }
        // Counts readings only, not removals, status or write answers.
        published.fetch_add(1, std::memory_order_relaxed);
    }
}

// Success, or a link already Idle (onDisconnect has already run failed()), needs nothing.
void MqttPublisher::Session::checkResult(int rc, int savedErrno) {
    if (rc == MOSQ_ERR_SUCCESS || link_ == Link::Idle) {
        return;
    }
    // libmosquitto closed the socket and told onDisconnect; this covers a failure it did not
    // report so.
    failed(!refusal_.empty() ? refusal_ : reasonOf(rc, savedErrno), now());
}

// Polls the wake eventfd and, while a link exists and libmosquitto has a socket, that socket,
// asking for POLLOUT only when libmosquitto has bytes to write.
void MqttPublisher::Session::pump(Steady::time_point until) {
    pollfd fds[2] = {{owner_.wakeFd_, POLLIN, 0}, {-1, 0, 0}};
    const int socket = link_ != Link::Idle ? mosquitto_socket(client_) : -1;
    nfds_t count = 1;
    if (socket >= 0) {
        fds[1] = {socket,
                  static_cast<short>(POLLIN | (mosquitto_want_write(client_) ? POLLOUT : 0)), 0};
        count = 2;
    }
    // On a poll error (an interrupt, for example) nothing is done; run() simply calls again.
    const int ready = ::poll(fds, count, millisUntil(now(), until));
    if (ready < 0) {
        return;
    }
    if (fds[0].revents & POLLIN) {
        std::uint64_t ignored = 0;
        [[maybe_unused]] const auto n = ::read(owner_.wakeFd_, &ignored, sizeof ignored);
        // Cleared after draining, so the next wake() writes to the eventfd again.
        owner_.wakePending_.store(false);
    }
    // No socket was polled, or libmosquitto has replaced or closed it; the revents no longer
    // apply.
    if (count < 2 || mosquitto_socket(client_) != socket) {
        return;
    }
    if (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) {
        errno = 0;
        const int rc = mosquitto_loop_read(client_, 1);
        checkResult(rc, errno);
    }
    // The read may have dropped the link or closed the socket; the write runs only on the same
    // live socket.
    if (link_ != Link::Idle && mosquitto_socket(client_) == socket &&
        ((fds[1].revents & POLLOUT) || mosquitto_want_write(client_))) {
        errno = 0;
        const int rc = mosquitto_loop_write(client_, 1);
        checkResult(rc, errno);
    }
}

// stopping is read at the top, so the last pass still takes up the table, notes touched items and
// reads every item before leaving; finish() then publishes what waits. Every kSweep all items are
// read again, whatever was touched.
void MqttPublisher::Session::run() {
    Steady::time_point nextSweep = now();
    nextMisc_ = now();
    nextAttempt_ = now();
    while (true) {
        const bool stop = stopping.load();
        takeUpTable();
        const std::int64_t when = wallMillis();
        noteTouched(when);
        Steady::time_point at = now();
        if (at >= nextSweep || stop) {
            noteAll(when);
            nextSweep = at + kSweep;
        }
        if (stop) {
            break;
        }
        if (link_ == Link::Idle && at >= nextAttempt_) {
            attempt(at);
        }
        // No CONNACK within keepAlive seconds: the half-open connection is closed and counted as a
        // failure.
        if (link_ == Link::Connecting && at >= connectDeadline_) {
            mosquitto_disconnect(client_);
            failed("брокер не ответил за " + std::to_string(settings_.keepAlive) + " с", at);
        }
        if (at >= nextMisc_) {
            if (link_ != Link::Idle) {
                checkResult(mosquitto_loop_misc(client_), errno);
            }
            nextMisc_ = at + milliseconds(1000);
        }
        publishWaiting();
        // pump() also caps its wait at one second, so the loop never sleeps longer than that.
        Steady::time_point until = std::min(nextSweep, nextMisc_);
        if (link_ == Link::Idle) {
            until = std::min(until, nextAttempt_);
        }
        pump(until);
    }
    finish();
}

// Runs only on a live link, each step bounded by kStopWait. It flushes the waiting readings and
// removals, hands over "offline", waits until every message has been sent and acknowledged, then
// sends DISCONNECT.
void MqttPublisher::Session::finish() {
    if (link_ != Link::Connected) {
        return;
    }
    // What waits, then "offline": subscribers see the last state and that the site went away.
    const Steady::time_point deadline = now() + kStopWait;
    while (link_ == Link::Connected && (book_.waiting() > 0 || !removals_.empty()) &&
           now() < deadline) {
        publishWaiting();
        pump(std::min(deadline, now() + milliseconds(50)));
    }
    if (link_ == Link::Connected) {
        handOver(status_, kOffline, true);
    }
    while (link_ == Link::Connected && (handedOver_ > 0 || mosquitto_want_write(client_)) &&
           now() < deadline) {
        pump(std::min(deadline, now() + milliseconds(50)));
    }
    if (link_ == Link::Connected) {
        mosquitto_disconnect(client_);
        // The DISCONNECT packet itself: without it the broker would publish the last will.
        while (mosquitto_socket(client_) >= 0 && mosquitto_want_write(client_) &&
               now() < deadline) {
            pump(std::min(deadline, now() + milliseconds(50)));
        }
    }
    link_ = Link::Idle;
    connected.store(false);
}

MqttPublisher::MqttPublisher(MqttSettings settings, PublisherContext context)
    : settings_(std::move(settings)), context_(std::move(context)) {
    // Non-blocking, so wake() and the drain in pump() never block; a failure leaves wakeFd_
    // negative and start() reports it.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// stop() joins the thread before the eventfd it polls is closed.
MqttPublisher::~MqttPublisher() {
    stop();
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
}

// Returns nullopt when already running or started now, and otherwise the first problem found.
// Credentials and TLS files are checked before any client exists, and the key and client
// certificate only when a CA file is set.
std::optional<std::string> MqttPublisher::start() {
    if (session_) {
        return std::nullopt;
    }
    if (wakeFd_ < 0) {
        return "eventfd: " + errnoText(errno);
    }
    if (auto problems = validate(settings_); !problems.empty()) {
        return problems.front();
    }
    std::string password;
    if (!settings_.passwordFile.empty()) {
        if (auto refused = readSecretFile(settings_.passwordFile, password)) {
            return std::string("файл пароля ([MQTT] PasswordFile) не годится: ") + *refused;
        }
    }
    if (!settings_.caFile.empty()) {
        if (::access(settings_.caFile.c_str(), R_OK) != 0) {
            return std::string("файл сертификата CA ([MQTT] CAFile) не читается: ") +
                   settings_.caFile + ": " + errnoText(errno);
        }
        if (!settings_.certFile.empty() && ::access(settings_.certFile.c_str(), R_OK) != 0) {
            return std::string("сертификат клиента ([MQTT] CertFile) не читается: ") +
                   settings_.certFile + ": " + errnoText(errno);
        }
        if (!settings_.keyFile.empty()) {
            if (auto refused = checkPrivateFile(settings_.keyFile)) {
                return std::string("ключ клиента ([MQTT] KeyFile) не годится: ") + *refused;
            }
        }
    }
    initialiseLibrary();
    // clean_session true: the broker keeps no subscriptions across connections, which is why
    // onConnect() subscribes each time.
    mosquitto* client = mosquitto_new(settings_.clientId.c_str(), true, nullptr);
    if (!client) {
        return "mosquitto_new: " + errnoText(errno);
    }
    // Made before the options so that on any option failure the session's destructor frees the
    // client.
    auto session = std::make_unique<Session>(*this, client);
    const auto check = [](int rc, const char* what) -> std::optional<std::string> {
        if (rc == MOSQ_ERR_SUCCESS) {
            return std::nullopt;
        }
        return std::string(what) + ": " + libraryText(rc);
    };
    const std::string status = statusTopic(siteTopic(settings_.prefix, settings_.site));
    std::optional<std::string> problem = check(
        mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311), "MQTT 3.1.1");
    if (!problem) {
        problem = check(mosquitto_max_inflight_messages_set(client, kInflight), "inflight");
    }
    if (!problem) {
        // The broker publishes "offline" retained on the status topic if the link ends without
        // DISCONNECT, so the status topic always ends in a known state.
        problem = check(
            mosquitto_will_set(client, status.c_str(), static_cast<int>(std::strlen(kOffline)),
                               kOffline, settings_.qos, true),
            "last will");
    }
    if (!problem && !settings_.user.empty()) {
        // An empty password passes null: a user name without a password.
        problem = check(mosquitto_username_pw_set(client, settings_.user.c_str(),
                                                  password.empty() ? nullptr : password.c_str()),
                        "user name and password");
    }
    if (!problem && !settings_.caFile.empty()) {
        problem =
            check(mosquitto_tls_set(
                      client, settings_.caFile.c_str(), nullptr,
                      settings_.certFile.empty() ? nullptr : settings_.certFile.c_str(),
                      settings_.keyFile.empty() ? nullptr : settings_.keyFile.c_str(), nullptr),
                  "TLS");
    }
    // The copy of the password is of no further use here.
    std::fill(password.begin(), password.end(), '\0');
    if (problem) {
        return problem;
    }
    // session_ is set before the thread starts, because the thread reads it through `this`.
    session_ = std::move(session);
    thread_ = std::thread([this] { session_->run(); });
    return std::nullopt;
}

// stopping is set and the loop woken so that it leaves its poll at once; after the join, the reset
// destroys the client, and start() may be called again.
void MqttPublisher::stop() {
    if (!session_) {
        return;
    }
    if (thread_.joinable()) {
        session_->stopping.store(true);
        wake();
        thread_.join();
    }
    session_.reset();
}

// May be called from any thread. Each branch is queued once; once kMostTouched distinct branches
// wait, touchedAll_ is set and nothing more is queued until the session takes the queue. Example:
// the 4097th distinct branch sets touchedAll_.
void MqttPublisher::touched(std::int32_t branch) {
    {
        std::lock_guard lock(touchMutex_);
        if (!touchedAll_ && std::find(touched_.begin(), touched_.end(), branch) == touched_.end()) {
            if (touched_.size() < kMostTouched) {
                touched_.push_back(branch);
            } else {
                touchedAll_ = true;
            }
        }
    }
    wake();
}

void MqttPublisher::wake() {
    // wakePending_ limits this to one eventfd write until pump() drains it, so a burst of
    // touched() calls makes a single write.
    if (wakeFd_ >= 0 && !wakePending_.exchange(true)) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wakeFd_, &one, sizeof one);
    }
}

// All zeros before start() or after stop(); each figure is loaded on its own, so together they are
// not one consistent snapshot.
MqttPublisher::Figures MqttPublisher::figures() const {
    Figures f;
    if (session_) {
        f.published = session_->published.load();
        f.connections = session_->connections.load();
        f.connected = session_->connected.load();
        f.items = session_->items.load();
    }
    return f;
}

}  // namespace tav::mqtt
