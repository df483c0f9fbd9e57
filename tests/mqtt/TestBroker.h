#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;

namespace tav::test {

// A mosquitto broker of its own for a test: on a free port of 127.0.0.1, with a configuration
// in `folder` (extra lines from the test: a password file, TLS), no persistence. Stopped (and
// waited for) on destruction, also when the test fails.
class TestBroker {
public:
    // Starts it; `configLines` are added to the listener's configuration.
    explicit TestBroker(std::string folder, std::vector<std::string> configLines = {});
    ~TestBroker();
    TestBroker(const TestBroker&) = delete;
    TestBroker& operator=(const TestBroker&) = delete;

    int port() const { return port_; }
    bool running() const { return pid_ > 0; }
    // Ends the broker (SIGTERM, waiting for it); start() brings it back on the same port, with
    // no retained messages (no persistence).
    void stop();
    bool start();
    // The broker's log so far.
    std::string log() const;

private:
    bool launch();
    std::string folder_;
    std::vector<std::string> configLines_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// An MQTT client that subscribes to a filter and keeps the latest message of every topic (and
// counts them all), for tests to look at. Its own libmosquitto network thread.
class TestSubscriber {
public:
    struct Message {
        std::string payload;
        bool retained = false;
    };

    TestSubscriber(int port, const std::string& filter, const std::string& clientId = "");
    ~TestSubscriber();
    TestSubscriber(const TestSubscriber&) = delete;
    TestSubscriber& operator=(const TestSubscriber&) = delete;

    // Waits (at most `limit`) until the subscription is made; false when it was not.
    bool subscribed(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits (at most `limit`) until `condition` holds for the latest messages by topic.
    bool waitFor(const std::function<bool(const std::map<std::string, Message>&)>& condition,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));
    std::map<std::string, Message> latest() const;
    std::size_t received() const;
    // Publishes a message (QoS 1) and waits until it is sent.
    bool publish(const std::string& topic, const std::string& payload, bool retain = false);

private:
    mosquitto* client_ = nullptr;
    std::string filter_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Message> latest_;
    std::size_t received_ = 0;
    bool subscribed_ = false;
    int acked_ = 0;
};

}  // namespace tav::test
