#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/ItemCatalogue.h"
#include "mqtt/MqttSettings.h"
#include "platform/Clock.h"
#include "poll/DeviceTable.h"

namespace tav::mqtt {

// What the publisher reads and where it reports.
struct PublisherContext {
    // The device variable table: which items there are (a new table after VarInit is taken up).
    const DeviceRegistry& registry;
    // The items' values and qualities.
    ItemSources sources;
    // The time stamps of values (wall clock) and the waits of the publisher (monotonic).
    Clock& clock;
    // A line for the run log and the message pane ("MQTT: ..."), called on the publisher's
    // thread: the program hands it to its main thread. Never holds a secret. May be empty.
    std::function<void(const std::string&)> logLine = {};
};

// The MQTT side of the server: one thread that owns a libmosquitto client and publishes every
// item of the device table to the broker (topics and payloads: MqttTopics.h, MqttPayload.h).
//
//  - Changes: touched(branch) (from the result handler, after a block was decoded or the
//    instrument's state moved) makes the thread read that instrument's items and publish those
//    whose value or quality changed: each item at most once per touch, so at most once per poll
//    pass. Every kSweep the thread also reads every item (changes that come without a block:
//    polling stopped, OPC writes, LegacyQuality switched, the server's diagnostics).
//  - Birth and death: "<site>/status" is "online" (retained) once connected, and the broker's
//    last will "offline" (retained) when the connection ends uncleanly; stop() publishes
//    "offline" itself.
//  - Broker away: the thread tries again after 1 s, doubling up to 60 s. Meanwhile it keeps the
//    latest reading of each item (PublishBook: bounded by the item count) and on every new
//    connection publishes every item again, so that retained topics hold the current state
//    even when the broker lost them. One log line when the broker is lost (or cannot be
//    reached), one when it is back.
//  - Writes: "<item topic>/set" with a number or {"value": number} is stored into the value
//    block (as an OPC client's write is) when [MQTT] AllowWrites=1, only for the instruments'
//    variables of the current table; the answer goes to "<item topic>/set/result". Retained
//    writes are never applied.
//  - Backpressure: at most kWindow messages are handed to libmosquitto and not yet sent (QoS 0)
//    or acknowledged (QoS 1, 2); further changes wait in the book, coalesced.
//
// Threads: touched() may be called from any thread and never waits for the network (it takes a
// short lock and writes to an eventfd). start(), stop() and the destructor belong to one
// controlling thread. The sources are read from the publisher's thread while it runs.
class MqttPublisher {
public:
    // `settings` as resolved (site and client ID filled in) and valid (see validate()).
    MqttPublisher(MqttSettings settings, PublisherContext context);
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Reads the password file, sets up TLS and the client, and starts the thread. Returns why it
    // cannot (a password file others may read, a missing CA, certificate or key file, ...): then
    // nothing runs and nothing is published.
    std::optional<std::string> start();
    // Publishes the readings still waiting and "offline", disconnects, and ends the thread,
    // within kStopWait for the broker's acknowledgements. Safe to call twice, or without start().
    void stop();

    // An instrument's items may have changed. Any thread; never blocks on I/O.
    void touched(std::int32_t branch);

    // For tests and benchmarks; any thread.
    struct Figures {
        std::uint64_t published = 0;    // item messages handed to libmosquitto
        std::uint64_t connections = 0;  // connections made
        bool connected = false;
        std::size_t items = 0;  // items of the current catalogue
    };
    Figures figures() const;

    static constexpr std::chrono::milliseconds kSweep{1000};
    static constexpr std::chrono::milliseconds kStopWait{3000};
    static constexpr std::size_t kWindow = 1000;

private:
    class Session;
    void wake();

    MqttSettings settings_;
    PublisherContext context_;
    int wakeFd_ = -1;
    std::atomic<bool> wakePending_{false};
    std::mutex touchMutex_;
    std::vector<std::int32_t> touched_;
    bool touchedAll_ = false;
    std::unique_ptr<Session> session_;
    std::thread thread_;
    friend class Session;
};

}  // namespace tav::mqtt
