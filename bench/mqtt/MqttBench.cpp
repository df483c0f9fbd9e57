// The MQTT publisher's figures against a local broker (bench/mqtt/mqtt_bench.sh runs them):
//
//   mqtt_bench throughput --port P [--items N] [--rounds R] [--qos Q]
//       values per second from the value block to a subscriber through the broker, for the
//       publisher of the server (MqttPublisher: the value block changed, touched(), read,
//       formatted, published) and for a bare libmosquitto publisher of the same topics and
//       payloads, in the same run; a round changes every item and ends when the subscriber has
//       all of them. Prints both figures and their ratio.
//   mqtt_bench site --port P --site NAME [--items N] [--rounds R] [--period-ms MS]
//                   [--hold-s S] [--final FILE]
//       a site as the server publishes it: N items in a value block, every one changed each
//       period (value = round + item / 1e6) and published by an MqttPublisher; after R rounds
//       it writes R to FILE, waits S seconds (still connected) and stops.
//   mqtt_bench count --port P --sites K [--items N] --rounds R [--seconds S]
//       subscribes to every site and counts, per item, the rounds that arrived; ends when all
//       K * N * R values are in or after S seconds, and prints "VALUES MISSING".
//   mqtt_bench retained --port P --sites K [--items N] --round R
//       reads the retained message of every item and prints "TOPICS MISSING", MISSING being
//       the items whose retained value is not that of round R.

#include <mosquitto.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mqtt/MqttPayload.h"
#include "mqtt/MqttPublisher.h"
#include "mqtt/MqttTopics.h"

using namespace tav;
using namespace tav::mqtt;
using Steady = std::chrono::steady_clock;

namespace {

std::atomic<bool> interrupted{false};

long arg(int argc, char** argv, const char* name, long fallback) {
    for (int k = 1; k + 1 < argc; ++k) {
        if (std::strcmp(argv[k], name) == 0) {
            return std::strtol(argv[k + 1], nullptr, 10);
        }
    }
    return fallback;
}

std::string text(int argc, char** argv, const char* name, const char* fallback) {
    for (int k = 1; k + 1 < argc; ++k) {
        if (std::strcmp(argv[k], name) == 0) {
            return argv[k + 1];
        }
    }
    return fallback;
}

constexpr int kPerInstrument = 1000;

// "v1".."v1000" (appended rather than concatenated: GCC 12 warns falsely on "v" + text).
std::string variableName(long index) {
    std::string name = "v";
    name += std::to_string(index + 1);
    return name;
}

// A table of ТАВ-913.M instruments with 1,000 variables each ("v1".."v1000"), branches
// 10000, 20000, ...: item k (0-based) is branch 10000 * (k / 1000 + 1), identifier + k % 1000 + 1.
std::shared_ptr<DeviceTable> tableOf(long items) {
    auto table = std::make_shared<DeviceTable>();
    for (long first = 0; first < items; first += kPerInstrument) {
        TDevVar d;
        d.PrNum = static_cast<int>(first / kPerInstrument + 1);
        d.PrTip = "ТАВ-913.M";
        d.Branch = static_cast<int>(10000 * (first / kPerInstrument + 1));
        for (long k = first; k < std::min(items, first + kPerInstrument); ++k) {
            d.VarNames.push_back(variableName(k - first));
            d.VarIds.push_back(d.Branch + static_cast<int>(k - first + 1));
        }
        table->DevVars.push_back(std::move(d));
    }
    return table;
}

std::int32_t idOf(long k) {
    return static_cast<std::int32_t>(10000 * (k / kPerInstrument + 1) + k % kPerInstrument + 1);
}

std::size_t blockSize(long items) {
    return static_cast<std::size_t>(10000 * (items / kPerInstrument + 2));
}

MqttSettings settingsFor(int port, const std::string& site, int qos) {
    MqttSettings s;
    s.enabled = true;
    s.host = "127.0.0.1";
    s.port = port;
    s.prefix = "bench";
    s.site = site;
    s.clientId = "bench-" + site;
    s.qos = qos;
    return s;
}

void initialise() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// A subscriber on its own libmosquitto thread that hands every message to `onMessage`.
class Subscriber {
public:
    Subscriber(int port, std::vector<std::string> filters, int qos,
               std::function<void(const mosquitto_message&)> onMessage)
        : filters_(std::move(filters)), qos_(qos), onMessage_(std::move(onMessage)) {
        initialise();
        client_ = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(client_, [](mosquitto* m, void* self, int rc) {
            auto* s = static_cast<Subscriber*>(self);
            for (const auto& f : s->filters_) {
                if (rc == 0) {
                    mosquitto_subscribe(m, nullptr, f.c_str(), s->qos_);
                }
            }
        });
        mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
            auto* s = static_cast<Subscriber*>(self);
            if (++s->acks_ == static_cast<int>(s->filters_.size())) {
                s->ready_ = true;
            }
        });
        mosquitto_message_callback_set(client_,
                                       [](mosquitto*, void* self, const mosquitto_message* m) {
                                           static_cast<Subscriber*>(self)->onMessage_(*m);
                                       });
        mosquitto_connect(client_, "127.0.0.1", port, 60);
        mosquitto_loop_start(client_);
        const auto end = Steady::now() + std::chrono::seconds(10);
        while (!ready_ && Steady::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~Subscriber() {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
    }
    bool ready() const { return ready_; }

private:
    mosquitto* client_ = nullptr;
    std::vector<std::string> filters_;
    int qos_;
    std::function<void(const mosquitto_message&)> onMessage_;
    std::atomic<int> acks_{0};
    std::atomic<bool> ready_{false};
};

// Counts arrivals and lets a caller wait for a number of them.
class Arrivals {
public:
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
        if (count_ >= target_) {
            reached_.notify_all();
        }
    }
    bool waitFor(long count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        target_ = count;
        return reached_.wait_for(lock, limit, [&] { return count_ >= count; });
    }
    long count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable reached_;
    long count_ = 0;
    long target_ = 0;
};

double publisherRate(int port, long items, long rounds, int qos, Arrivals& arrivals) {
    VarValues values;
    values.resize(blockSize(items));
    DeviceRegistry registry;
    registry.replace(tableOf(items));
    MqttPublisher publisher(
        settingsFor(port, "server", qos),
        PublisherContext{registry, ItemSources{values}, SystemClock::instance()});
    const long before = arrivals.count();
    if (auto problem = publisher.start()) {
        std::fprintf(stderr, "mqtt_bench: %s\n", problem->c_str());
        std::exit(2);
    }
    // The first publication of every item, not measured.
    if (!arrivals.waitFor(before + items, std::chrono::seconds(60))) {
        std::fprintf(stderr, "mqtt_bench: the first publication did not arrive\n");
        std::exit(1);
    }
    const long start = arrivals.count();
    const auto from = Steady::now();
    for (long r = 1; r <= rounds; ++r) {
        for (long k = 0; k < items; ++k) {
            values.write(idOf(k), static_cast<double>(r) + static_cast<double>(k) / 1e6);
        }
        for (long first = 0; first < items; first += kPerInstrument) {
            publisher.touched(static_cast<std::int32_t>(10000 * (first / kPerInstrument + 1)));
        }
        if (!arrivals.waitFor(start + r * items, std::chrono::seconds(60))) {
            std::fprintf(stderr, "mqtt_bench: round %ld did not arrive\n", r);
            std::exit(1);
        }
    }
    const double seconds = std::chrono::duration<double>(Steady::now() - from).count();
    publisher.stop();
    return static_cast<double>(items * rounds) / seconds;
}

double bareRate(int port, long items, long rounds, int qos, Arrivals& arrivals) {
    initialise();
    mosquitto* client = mosquitto_new("bench-bare", true, nullptr);
    mosquitto_max_inflight_messages_set(client, 100);
    if (mosquitto_connect(client, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "mqtt_bench: the bare publisher cannot connect\n");
        std::exit(2);
    }
    mosquitto_loop_start(client);
    std::vector<std::string> topics;
    const std::string site = siteTopic("bench", "bare");
    for (long k = 0; k < items; ++k) {
        const std::string parts[] = {"TAV-913M_" + std::to_string(k / kPerInstrument + 1),
                                     variableName(k % kPerInstrument)};
        topics.push_back(itemTopic(site, parts));
    }
    const std::int64_t now = unixMillisOf(SystemClock::instance().localNow());
    // The same payloads, made before the clock starts: only the publishing is measured.
    std::vector<std::vector<std::string>> payloads(static_cast<std::size_t>(rounds));
    for (long r = 1; r <= rounds; ++r) {
        for (long k = 0; k < items; ++k) {
            payloads[static_cast<std::size_t>(r - 1)].push_back(formatPayload(
                ItemValue::of(static_cast<double>(r) + static_cast<double>(k) / 1e6), 192, now));
        }
    }
    const long start = arrivals.count();
    const auto from = Steady::now();
    for (long r = 1; r <= rounds; ++r) {
        for (long k = 0; k < items; ++k) {
            const std::string& p =
                payloads[static_cast<std::size_t>(r - 1)][static_cast<std::size_t>(k)];
            mosquitto_publish(client, nullptr, topics[static_cast<std::size_t>(k)].c_str(),
                              static_cast<int>(p.size()), p.data(), qos, true);
        }
        if (!arrivals.waitFor(start + r * items, std::chrono::seconds(60))) {
            std::fprintf(stderr, "mqtt_bench: bare round %ld did not arrive\n", r);
            std::exit(1);
        }
    }
    const double seconds = std::chrono::duration<double>(Steady::now() - from).count();
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
    return static_cast<double>(items * rounds) / seconds;
}

int throughput(int argc, char** argv) {
    const int port = static_cast<int>(arg(argc, argv, "--port", 1883));
    const long items = arg(argc, argv, "--items", 10000);
    const long rounds = arg(argc, argv, "--rounds", 10);
    const int qos = static_cast<int>(arg(argc, argv, "--qos", 1));
    Arrivals ours, bare;
    Subscriber sub(port, {"bench/server/+/+", "bench/bare/+/+"}, qos,
                   [&](const mosquitto_message& m) {
                       if (m.retain) {
                           return;
                       }
                       (std::strncmp(m.topic, "bench/server/", 13) == 0 ? ours : bare).add();
                   });
    if (!sub.ready()) {
        std::fprintf(stderr, "mqtt_bench: the subscriber cannot subscribe\n");
        return 2;
    }
    // Three runs each, alternating; the medians.
    std::vector<double> a, b;
    for (int run = 0; run < 3; ++run) {
        a.push_back(publisherRate(port, items, rounds, qos, ours));
        b.push_back(bareRate(port, items, rounds, qos, bare));
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::printf("MQTT, %ld items x %ld rounds, QoS %d, through the broker to a subscriber:\n",
                items, rounds, qos);
    std::printf("  server's publisher (value block -> subscriber): %.0f values/s\n", a[1]);
    std::printf("  bare libmosquitto publisher, same payloads:     %.0f values/s\n", b[1]);
    std::printf("  ratio: %.2f (goal >= 0.7)\n", a[1] / b[1]);
    return 0;
}

int site(int argc, char** argv) {
    const int port = static_cast<int>(arg(argc, argv, "--port", 1883));
    const long items = arg(argc, argv, "--items", 2000);
    const long rounds = arg(argc, argv, "--rounds", 30);
    const long periodMs = arg(argc, argv, "--period-ms", 1000);
    const long holdS = arg(argc, argv, "--hold-s", 0);
    const std::string name = text(argc, argv, "--site", "site");
    const std::string final = text(argc, argv, "--final", "");
    VarValues values;
    values.resize(blockSize(items));
    DeviceRegistry registry;
    registry.replace(tableOf(items));
    MqttPublisher publisher(settingsFor(port, name, static_cast<int>(arg(argc, argv, "--qos", 1))),
                            PublisherContext{registry, ItemSources{values}, SystemClock::instance(),
                                             [&name](const std::string& line) {
                                                 std::fprintf(stderr, "%s: %s\n", name.c_str(),
                                                              line.c_str());
                                             }});
    if (auto problem = publisher.start()) {
        std::fprintf(stderr, "mqtt_bench: %s\n", problem->c_str());
        return 2;
    }
    const auto start = Steady::now();
    for (long r = 1; r <= rounds && !interrupted; ++r) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(periodMs * r));
        for (long k = 0; k < items; ++k) {
            values.write(idOf(k), static_cast<double>(r) + static_cast<double>(k) / 1e6);
        }
        for (long first = 0; first < items; first += kPerInstrument) {
            publisher.touched(static_cast<std::int32_t>(10000 * (first / kPerInstrument + 1)));
        }
    }
    if (!final.empty()) {
        std::ofstream(final) << rounds << "\n";
    }
    const auto end = Steady::now() + std::chrono::seconds(holdS);
    while (!interrupted && Steady::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    publisher.stop();
    return 0;
}

// "bench/<site>/TAV-913M_<n>/v<i>" and a payload: the site, the item (0-based) and the round.
bool parse(const mosquitto_message& m, std::string& siteName, long& item, long& round) {
    const char* topic = m.topic;
    if (std::strncmp(topic, "bench/", 6) != 0) {
        return false;
    }
    const char* s = topic + 6;
    const char* slash = std::strchr(s, '/');
    if (!slash) {
        return false;
    }
    siteName.assign(s, slash);
    int instrument = 0, variable = 0;
    if (std::sscanf(slash, "/TAV-913M_%d/v%d", &instrument, &variable) != 2 || !m.payload) {
        return false;
    }
    item = static_cast<long>(instrument - 1) * kPerInstrument + variable - 1;
    const std::string payload(static_cast<const char*>(m.payload),
                              static_cast<std::size_t>(m.payloadlen));
    const auto at = payload.find("\"value\": ");
    if (at == std::string::npos) {
        return false;
    }
    round = static_cast<long>(std::strtod(payload.c_str() + at + 9, nullptr));
    return true;
}

int count(int argc, char** argv) {
    const int port = static_cast<int>(arg(argc, argv, "--port", 1883));
    const long sites = arg(argc, argv, "--sites", 8);
    const long items = arg(argc, argv, "--items", 2000);
    const long rounds = arg(argc, argv, "--rounds", 30);
    const long seconds = arg(argc, argv, "--seconds", 120);
    std::mutex mutex;
    // Per site and item, the rounds seen (bit r).
    std::map<std::string, std::vector<std::vector<bool>>> seen;
    std::atomic<long> values{0};
    Subscriber sub(port, {"bench/+/+/+"}, 1, [&](const mosquitto_message& m) {
        std::string name;
        long item = 0, round = 0;
        if (m.retain || !parse(m, name, item, round) || item < 0 || item >= items || round < 1 ||
            round > rounds) {
            return;
        }
        std::lock_guard lock(mutex);
        auto& rows = seen[name];
        if (rows.empty()) {
            rows.assign(static_cast<std::size_t>(items),
                        std::vector<bool>(static_cast<std::size_t>(rounds + 1)));
        }
        auto&& bit = rows[static_cast<std::size_t>(item)][static_cast<std::size_t>(round)];
        if (!bit) {
            bit = true;
            ++values;
        }
    });
    std::printf("ready\n");
    std::fflush(stdout);
    const long expected = sites * items * rounds;
    const auto end = Steady::now() + std::chrono::seconds(seconds);
    while (values < expected && Steady::now() < end && !interrupted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("%ld %ld\n", values.load(), expected - values.load());
    return 0;
}

int retained(int argc, char** argv) {
    const int port = static_cast<int>(arg(argc, argv, "--port", 1883));
    const long sites = arg(argc, argv, "--sites", 8);
    const long items = arg(argc, argv, "--items", 2000);
    const long round = arg(argc, argv, "--round", 30);
    std::mutex mutex;
    std::map<std::pair<std::string, long>, long> latest;
    std::atomic<long> received{0};
    {
        Subscriber sub(port, {"bench/+/+/+"}, 1, [&](const mosquitto_message& m) {
            std::string name;
            long item = 0, r = 0;
            if (!m.retain || !parse(m, name, item, r)) {
                return;
            }
            std::lock_guard lock(mutex);
            latest[{name, item}] = r;
            ++received;
        });
        // Retained messages come at once on subscription; wait until they stop coming.
        long last = -1;
        while (received != last) {
            last = received;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }
    long missing = 0;
    for (const auto& [key, r] : latest) {
        missing += r != round;
    }
    missing += sites * items - static_cast<long>(latest.size());
    std::printf("%zu %ld\n", latest.size(), missing);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGTERM, [](int) { interrupted = true; });
    ::signal(SIGINT, [](int) { interrupted = true; });
    ::signal(SIGPIPE, SIG_IGN);
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "throughput") {
        return throughput(argc, argv);
    }
    if (command == "site") {
        return site(argc, argv);
    }
    if (command == "count") {
        return count(argc, argv);
    }
    if (command == "retained") {
        return retained(argc, argv);
    }
    std::fprintf(
        stderr, "usage: mqtt_bench throughput|site|count|retained --port P ... (see the source)\n");
    return 2;
}
