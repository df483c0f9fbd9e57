// The publisher against a real broker (mosquitto on a free port of loopback, started and
// stopped by each test).
#include "mqtt/MqttPublisher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "TempDir.h"
#include "TestBroker.h"
#include "mqtt/MqttPayload.h"

namespace tav::mqtt {
namespace {

using namespace std::chrono_literals;
using Messages = std::map<std::string, test::TestSubscriber::Message>;

// Real waits, a fixed wall clock: every time stamp is the same, so payloads can be compared.
class FixedWallClock final : public Clock {
public:
    // The wall time never moves, so every payload carries the same time stamp; steady time and
    // sleeps stay real, so timeouts and backoff behave normally.
    LocalDateTime localNow() const override { return {2026, 12, 12, 10, 0, 0, 0}; }
    std::chrono::steady_clock::time_point monotonicNow() const override {
        return std::chrono::steady_clock::now();
    }
    void sleepFor(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

// Unlike the catalogue tests' helper, every slot gets branch + slot, so eNoAnswer at slot 90 of
// branch 100 is identifier 190.
TDevVar entry(int number, const std::string& model, int branch,
              std::vector<std::pair<std::string, int>> variables) {
    TDevVar d;
    d.PrNum = number;
    d.PrTip = model;
    d.Branch = branch;
    for (const auto& [name, slot] : variables) {
        d.VarNames.push_back(name);
        d.VarIds.push_back(branch + slot);
    }
    return d;
}

// Expected payload for a number, formatted with formatPayload at the fixed clock's time.
std::string payload(double value, int quality) {
    return formatPayload(ItemValue::of(value), static_cast<std::uint16_t>(quality),
                         unixMillisOf(FixedWallClock().localNow()));
}

class MqttPublisherTest : public ::testing::Test {
protected:
    // Branch 100 gets a Good health entry with a value, while branch 200 gets none and so reads
    // with quality 28; identifier 190 is never written and is expected as 0.
    MqttPublisherTest() {
        auto table = std::make_shared<DeviceTable>();
        table->DevVars = {
            entry(7, "ТАВ-913.M", 100, {{"q1", 1}, {"V1", 2}, {"eNoAnswer", 90}}),
            entry(6, "ТАВ-914.R", 200, {{"t1I1+Const1", 1}, {"a/b#", 2}}),
        };
        registry.replace(table);
        values.resize(300);
        values.write(101, 12.5);
        values.write(102, 1000);
        values.write(201, 0.1);
        values.write(202, -7);
        InstrumentHealth& h = health.entry(100);
        h.state = static_cast<int>(InstrumentState::Good);
        h.hasValue = true;
    }

    // The site holds a +, so its topics use the escaped form kept in kSite.
    MqttSettings settings() const {
        MqttSettings s;
        s.enabled = true;
        s.host = "127.0.0.1";
        s.port = broker.port();
        s.prefix = "test/tav847";
        s.site = "site+1";
        s.clientId = "publisher-under-test";
        s.keepAlive = 5;
        return s;
    }

    // The client count is always 0. Log lines go into a vector under a mutex because the test
    // thread reads them while the publisher may still be adding lines.
    std::unique_ptr<MqttPublisher> publisher(const MqttSettings& s) {
        return std::make_unique<MqttPublisher>(
            s, PublisherContext{registry, ItemSources{values, &health, &legacy, [] { return 0; }},
                                clock, [this](const std::string& line) {
                                    std::lock_guard lock(linesMutex);
                                    lines.push_back(line);
                                }});
    }

    // Returns a copy, so callers look at the lines without holding the lock.
    std::vector<std::string> logLines() {
        std::lock_guard lock(linesMutex);
        return lines;
    }
    int linesWith(const std::string& part) {
        int n = 0;
        for (const auto& line : logLines()) {
            n += line.find(part) != std::string::npos;
        }
        return n;
    }
    // Polls the log every 20 ms until some line contains the text, and returns false once the
    // limit passes.
    bool waitForLine(const std::string& part, std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (linesWith(part) > 0) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Builds a waitFor condition that holds when the topic's latest message has exactly this
    // payload; an empty payload marks a cleared topic.
    static std::function<bool(const Messages&)> has(const std::string& topic,
                                                    const std::string& payload) {
        return [topic, payload](const Messages& m) {
            const auto at = m.find(topic);
            return at != m.end() && at->second.payload == payload;
        };
    }

    static constexpr const char* kSite = "test/tav847/site%2B1";

    // Declared before the broker, which is built on its path, because members start in declaration
    // order.
    test::TempDir dir;
    test::TestBroker broker{dir.path()};
    FixedWallClock clock;
    DeviceRegistry registry;
    VarValues values;
    HealthBoard health;
    std::atomic<bool> legacy{false};
    std::mutex linesMutex;
    std::vector<std::string> lines;
};

TEST_F(MqttPublisherTest, EveryItemIsRetainedWithItsValueQualityAndTime) {
    ASSERT_TRUE(broker.running());
    // start returns nothing on success and a reason text on failure.
    auto p = publisher(settings());
    ASSERT_FALSE(p->start());
    const std::string site = kSite;
    // + becomes %2B, / becomes %2F and # becomes %23 in topic names.
    const std::map<std::string, std::string> expected = {
        {site + "/status", "online"},
        {site + "/TAV-913M_7/q1", payload(12.5, 192)},
        {site + "/TAV-913M_7/V1", payload(1000, 192)},
        {site + "/TAV-913M_7/eNoAnswer", payload(0, 192)},
        // Never polled: out of service, as the OPC side says.
        {site + "/TAV-914_6/t1I1%2BConst1", payload(0.1, 28)},
        {site + "/TAV-914_6/a%2Fb%23", payload(-7, 28)},
        {site + "/_Diagnostics/TAV-913M_7/State", payload(1, 192)},
        {site + "/_Diagnostics/TAV-914_6/State", payload(0, 192)},
        {site + "/_Diagnostics/TAV-914_6/Port",
         formatPayload(ItemValue::ofText(""), 192, unixMillisOf(clock.localNow()))},
        {site + "/_Diagnostics/_Server/ClientCount", payload(0, 192)},
    };
    test::TestSubscriber first(broker.port(), "test/#");
    // 29 topics are the status, five items, three server diagnostics and ten per instrument.
    ASSERT_TRUE(first.waitFor([](const Messages& m) { return m.size() == 1 + 5 + 3 + 2 * 10; }));
    // A subscriber that comes later gets them all from the broker's retained messages.
    test::TestSubscriber late(broker.port(), "test/#");
    ASSERT_TRUE(late.waitFor([](const Messages& m) { return m.size() == 1 + 5 + 3 + 2 * 10; }));
    const Messages got = late.latest();
    for (const auto& [topic, text] : expected) {
        ASSERT_TRUE(got.count(topic)) << topic;
        EXPECT_EQ(got.at(topic).payload, text) << topic;
        EXPECT_TRUE(got.at(topic).retained) << topic;
    }
    // The connection line names host and port and appears exactly once.
    EXPECT_EQ(linesWith("подключено к брокеру 127.0.0.1:" + std::to_string(broker.port())), 1);
}

TEST_F(MqttPublisherTest, OnlyChangesOfValueOrQualityArePublishedAgain) {
    test::TestSubscriber sub(broker.port(), "test/#");
    ASSERT_TRUE(sub.subscribed());
    auto p = publisher(settings());
    ASSERT_FALSE(p->start());
    const std::string site = kSite;
    ASSERT_TRUE(sub.waitFor([](const Messages& m) { return m.size() == 1 + 5 + 3 + 2 * 10; }));
    // Messages are counted from here, so an exact total shows that unchanged items were not sent
    // again.
    const std::size_t before = sub.received();

    // A decoded block changed one value: that item alone.
    values.write(101, 13.5);
    // touched names the branch whose block changed and prompts a look at that branch's items.
    p->touched(100);
    ASSERT_TRUE(sub.waitFor(has(site + "/TAV-913M_7/q1", payload(13.5, 192))));
    // A marker: once it is here, anything published before it is here too.
    values.write(202, -8);
    p->touched(200);
    ASSERT_TRUE(sub.waitFor(has(site + "/TAV-914_6/a%2Fb%23", payload(-8, 28))));
    EXPECT_EQ(sub.received(), before + 2);

    // The instrument fails: its values turn bad (the failure mark stays good), State follows.
    health.entry(100).state = static_cast<int>(InstrumentState::Failing);
    p->touched(100);
    // Failing turns q1 and V1 to quality 20 and State to 2; eNoAnswer keeps 192 and is not resent,
    // which makes three messages.
    ASSERT_TRUE(sub.waitFor(has(site + "/TAV-913M_7/V1", payload(1000, 20))));
    ASSERT_TRUE(sub.waitFor(has(site + "/TAV-913M_7/q1", payload(13.5, 20))));
    ASSERT_TRUE(sub.waitFor(has(site + "/_Diagnostics/TAV-913M_7/State", payload(2, 192))));
    values.write(201, 0.2);
    p->touched(200);
    ASSERT_TRUE(sub.waitFor(has(site + "/TAV-914_6/t1I1%2BConst1", payload(0.2, 28))));
    EXPECT_EQ(sub.received(), before + 2 + 3 + 1);

    // A change that comes without a block (polling stopped, an OPC write) is found by the sweep.
    health.entry(100).state = static_cast<int>(InstrumentState::NotPolled);
    // No touched call is made here; the 5 s limit is the time given to the sweep.
    ASSERT_TRUE(sub.waitFor(has(site + "/TAV-913M_7/q1", payload(13.5, 28)), 5s));
}

TEST_F(MqttPublisherTest, StatusIsOnlineWhileConnectedAndOfflineAfterStop) {
    test::TestSubscriber sub(broker.port(), std::string(kSite) + "/status");
    ASSERT_TRUE(sub.subscribed());
    MqttSettings s = settings();
    // The broker listens on 127.0.0.1 alone; where "localhost" gives ::1 first, that address is
    // refused and the next one taken.
    s.host = "localhost";
    auto p = publisher(s);
    ASSERT_FALSE(p->start());
    ASSERT_TRUE(sub.waitFor(has(std::string(kSite) + "/status", "online")));
    values.write(101, 99);
    // The change above has no touched call before stop, and latest() is read straight after stop
    // without waiting, yet offline must already be there.
    p->stop();
    const Messages m = sub.latest();
    ASSERT_TRUE(m.count(std::string(kSite) + "/status"));
    EXPECT_EQ(m.at(std::string(kSite) + "/status").payload, "offline");
    // What changed just before the stop reached the broker before "offline".
    test::TestSubscriber late(broker.port(), std::string(kSite) + "/TAV-913M_7/q1");
    EXPECT_TRUE(late.waitFor(has(std::string(kSite) + "/TAV-913M_7/q1", payload(99, 192))));
}

TEST_F(MqttPublisherTest, AfterTheBrokerIsBackEveryTopicHoldsTheLatestValue) {
    auto p = publisher(settings());
    ASSERT_FALSE(p->start());
    const std::string site = kSite;
    {
        test::TestSubscriber sub(broker.port(), "test/#");
        ASSERT_TRUE(sub.waitFor(has(site + "/TAV-913M_7/q1", payload(12.5, 192))));
    }
    broker.stop();
    // Waits for the log line about the lost connection before changing values.
    ASSERT_TRUE(waitForLine("потеряна"));
    // Values change many times while the broker is away; only the latest counts.
    for (int round = 1; round <= 50; ++round) {
        values.write(101, 12.5 + round);
        values.write(201, round);
        p->touched(100);
        p->touched(200);
        std::this_thread::sleep_for(2ms);
    }
    health.entry(100).state = static_cast<int>(InstrumentState::Failing);
    p->touched(100);
    ASSERT_TRUE(broker.start());
    // The broker lost every retained message (no persistence): all must come again.
    test::TestSubscriber sub(broker.port(), "test/#");
    // The 30 s limit allows for the reconnect backoff, which has grown while the broker was down.
    ASSERT_TRUE(sub.waitFor([](const Messages& m) { return m.size() == 1 + 5 + 3 + 2 * 10; }, 30s))
        << sub.latest().size() << " topics";
    // The last round gives q1 12.5 + 50 = 62.5, with the Failing quality 20, and the second
    // instrument's item 50, still with 28.
    ASSERT_TRUE(sub.waitFor(has(site + "/TAV-913M_7/q1", payload(62.5, 20))));
    ASSERT_TRUE(sub.waitFor(has(site + "/TAV-914_6/t1I1%2BConst1", payload(50, 28))));
    ASSERT_TRUE(sub.waitFor(has(site + "/status", "online")));
    EXPECT_TRUE(waitForLine("восстановлена"));
    // Loss and recovery are each logged once, not once per attempt.
    EXPECT_EQ(linesWith("потеряна"), 1);
    EXPECT_EQ(linesWith("восстановлена"), 1);
    EXPECT_EQ(linesWith("пароль"), 0);
}

TEST_F(MqttPublisherTest, WritesAreStoredOnlyWhenAllowedAndOnlyIntoWritableItems) {
    struct Case {
        bool allowed;
        std::string item;  // under the site
        std::string payload;
        bool retained;       // a retained write, on the broker before the publisher comes
        std::string result;  // a part of the answer
        double q1;           // TAV-913M_7.q1 afterwards
    };
    // The cases share the fixture's value block, so q1 carries over: 42, then 43.25, which every
    // later refused write leaves in place.
    const Case cases[] = {
        {false, "TAV-913M_7/q1", "42", false, "AllowWrites=0", 12.5},
        {true, "TAV-913M_7/q1", "42", false, R"({"ok": true, "value": 42})", 42},
        {true, "TAV-913M_7/q1", R"({"value": 43.25})", false, R"({"ok": true, "value": 43.25})",
         43.25},
        {true, "TAV-913M_7/q1", "44", true, "retained", 43.25},
        {true, "TAV-913M_7/q1", "forty", false, "malformed", 43.25},
        {true, "TAV-913M_7/nothing", "1", false, "no such item", 43.25},
        {true, "_Diagnostics/TAV-913M_7/State", "1", false, "read-only", 43.25},
    };
    const std::string site = kSite;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item + " " + c.payload);
        MqttSettings s = settings();
        s.allowWrites = c.allowed;
        // Writes go to the item topic plus /set, and the answer comes on that topic plus /result.
        const std::string topic = site + "/" + c.item + "/set";
        test::TestSubscriber sub(broker.port(), site + "/#");
        ASSERT_TRUE(sub.subscribed());
        // A retained write sits on the broker before the publisher connects and reaches it on
        // subscription; the answer must mention retained, and q1 keeps its value.
        if (c.retained) {
            ASSERT_TRUE(sub.publish(topic, c.payload, true));
        }
        auto p = publisher(s);
        ASSERT_FALSE(p->start());
        // Waiting for online keeps a plain write from being sent before the publisher is
        // connected, when it would not reach it.
        ASSERT_TRUE(sub.waitFor(has(site + "/status", "online")));
        if (!c.retained) {
            ASSERT_TRUE(sub.publish(topic, c.payload));
        }
        ASSERT_TRUE(sub.waitFor([&](const Messages& m) {
            const auto at = m.find(topic + "/result");
            return at != m.end() && at->second.payload.find(c.result) != std::string::npos;
        })) << (sub.latest().count(topic + "/result") ? sub.latest().at(topic + "/result").payload
                                                      : "no answer");
        // The value block shows whether the write was stored, apart from anything published.
        EXPECT_EQ(*values.read(101), c.q1);
        // A stored value is published as any change is.
        ASSERT_TRUE(sub.waitFor(has(site + "/TAV-913M_7/q1", payload(c.q1, 192))));
        if (c.retained) {
            ASSERT_TRUE(sub.publish(topic, "", true));  // clears the retained write
        }
        // Each case stops its publisher before the next one starts with other settings.
        p->stop();
    }
    // No case wrote to V1, so identifier 102 still holds 1000.
    EXPECT_EQ(*values.read(102), 1000);
}

TEST_F(MqttPublisherTest, ItemsOfANewTableArePublishedAndThoseGoneAreCleared) {
    auto p = publisher(settings());
    ASSERT_FALSE(p->start());
    const std::string site = kSite;
    test::TestSubscriber sub(broker.port(), "test/#");
    ASSERT_TRUE(sub.waitFor(has(site + "/TAV-914_6/a%2Fb%23", payload(-7, 28))));
    auto table = std::make_shared<DeviceTable>();
    // The new table keeps q1, adds Q1 at identifier 103 and drops V1, eNoAnswer and the whole
    // second instrument.
    table->DevVars = {entry(7, "ТАВ-913.M", 100, {{"q1", 1}, {"Q1", 3}})};
    registry.replace(table);
    values.write(103, 5);
    // A new table is taken up by the next look, whatever its cause.
    p->touched(100);
    ASSERT_TRUE(sub.waitFor(has(site + "/TAV-913M_7/Q1", payload(5, 192))));
    // Gone topics, diagnostics included, are cleared with an empty payload, so a late subscriber
    // no longer receives them.
    ASSERT_TRUE(sub.waitFor(has(site + "/TAV-914_6/a%2Fb%23", "")));
    ASSERT_TRUE(sub.waitFor(has(site + "/_Diagnostics/TAV-914_6/State", "")));
    ASSERT_TRUE(sub.waitFor(has(site + "/TAV-913M_7/V1", "")));
    test::TestSubscriber late(broker.port(), "test/#");
    ASSERT_TRUE(late.waitFor(has(site + "/TAV-913M_7/Q1", payload(5, 192))));
    EXPECT_FALSE(late.latest().count(site + "/TAV-914_6/a%2Fb%23"));
}

TEST_F(MqttPublisherTest, ThousandsOfItemsAllArriveThroughTheWindow) {
    // Identifiers 101 to 6100 fall in one branch, so the block is sized past them.
    constexpr int kItems = 6000;
    auto table = std::make_shared<DeviceTable>();
    std::vector<std::pair<std::string, int>> variables;
    for (int i = 1; i <= kItems; ++i) {
        variables.emplace_back("v" + std::to_string(i), i);
    }
    table->DevVars = {entry(7, "ТАВ-913.M", 100, variables)};
    registry.replace(table);
    values.resize(kItems + 200);
    for (int i = 1; i <= kItems; ++i) {
        values.write(100 + i, i);
    }
    MqttSettings s = settings();
    // The + wildcard matches one level only, so status and everything under _Diagnostics stay out
    // and the count is exactly 6000.
    test::TestSubscriber sub(broker.port(), std::string(kSite) + "/TAV-913M_7/+");
    ASSERT_TRUE(sub.subscribed());
    // In the QoS 1 pass the subscriber already holds 6000 topics from the first pass, so only the
    // value check proves delivery; the values i + 1.5 differ from the first pass's i + 0.5.
    for (int qos : {0, 1}) {
        s.qos = qos;
        auto p = publisher(s);
        ASSERT_FALSE(p->start());
        ASSERT_TRUE(sub.waitFor([&](const Messages& m) { return m.size() == kItems; }, 60s))
            << sub.latest().size();
        for (int i = 1; i <= kItems; ++i) {
            values.write(100 + i, i + 0.5 + qos);
        }
        p->touched(100);
        ASSERT_TRUE(sub.waitFor(
            [&](const Messages& m) {
                for (int i = 1; i <= kItems; ++i) {
                    const auto at =
                        m.find(std::string(kSite) + "/TAV-913M_7/v" + std::to_string(i));
                    if (at == m.end() || at->second.payload != payload(i + 0.5 + qos, 192)) {
                        return false;
                    }
                }
                return true;
            },
            60s))
            << "qos " << qos << ": published " << p->figures().published << ", received "
            << sub.received();
        p->stop();
    }
}

TEST_F(MqttPublisherTest, FilesThatCannotBeUsedStopTheStartWithTheReason) {
    // The password file holds text that must never appear in a start reason.
    const std::string pw = dir.file("pw");
    test::writeFile(pw, "s3cret\n");
    const std::string key = dir.file("key.pem");
    test::writeFile(key, "KEY");
    struct Case {
        std::function<void(MqttSettings&)> edit;
        std::string reason;
    };
    // Each edit makes one setting unusable: a password or key file with mode 0644, a missing
    // password or CA file, or QoS 5. In the key case the CA and certificate point at an existing
    // file, so the key is what fails.
    const Case cases[] = {
        {[&](MqttSettings& s) {
             ::chmod(pw.c_str(), 0644);
             s.user = "tav";
             s.passwordFile = pw;
         },
         "0644"},
        {[&](MqttSettings& s) {
             s.user = "tav";
             s.passwordFile = dir.file("missing");
         },
         "PasswordFile"},
        {[&](MqttSettings& s) { s.caFile = dir.file("missing-ca.pem"); }, "CAFile"},
        {[&](MqttSettings& s) {
             ::chmod(key.c_str(), 0644);
             s.caFile = pw;
             s.certFile = pw;
             s.keyFile = key;
         },
         "KeyFile"},
        {[&](MqttSettings& s) { s.qos = 5; }, "QoS"},
    };
    for (const auto& c : cases) {
        MqttSettings s = settings();
        c.edit(s);
        auto p = publisher(s);
        // A refused start never connects, and its reason names the setting but not the file's
        // content.
        const auto reason = p->start();
        ASSERT_TRUE(reason) << c.reason;
        EXPECT_NE(reason->find(c.reason), std::string::npos) << *reason;
        EXPECT_EQ(reason->find("s3cret"), std::string::npos);
        EXPECT_EQ(p->figures().connections, 0u);
    }
}

class MqttPublisherPasswordTest : public MqttPublisherTest {
protected:
    void SetUp() override {
        if (std::system("command -v mosquitto_passwd > /dev/null") != 0) {
            GTEST_SKIP() << "mosquitto_passwd is not installed";
        }
        // The broker folder is 0700 and its password file 0600, and the broker started on them
        // refuses anonymous clients.
        const std::string folder = dir.path() + "/secured";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        const std::string passwords = folder + "/passwords";
        ASSERT_EQ(std::system(("mosquitto_passwd -c -b " + passwords + " tav right-one").c_str()),
                  0);
        ::chmod(passwords.c_str(), 0600);
        secured = std::make_unique<test::TestBroker>(
            folder,
            std::vector<std::string>{"allow_anonymous false", "password_file " + passwords});
        ASSERT_TRUE(secured->running()) << secured->log();
    }
    // Writes the password as a one-line file with mode 0600, so the start is not refused as it is
    // for 0644.
    std::string passwordFile(const std::string& password) {
        const std::string path = dir.file("pw-" + password);
        test::writeFile(path, password + "\n");
        ::chmod(path.c_str(), 0600);
        return path;
    }
    // Connection attempts the broker refused.
    int attempts() const {
        // Every occurrence of the refusal text in the broker log counts once, the search resuming
        // one character past each hit.
        const std::string log = secured->log();
        int n = 0;
        for (auto at = log.find("not authorised"); at != std::string::npos;
             at = log.find("not authorised", at + 1)) {
            ++n;
        }
        return n;
    }
    std::unique_ptr<test::TestBroker> secured;
};

TEST_F(MqttPublisherPasswordTest, AWrongPasswordIsSaidOnceAndTheRightOneConnects) {
    MqttSettings s = settings();
    s.port = secured->port();
    s.user = "tav";
    s.passwordFile = passwordFile("wrong-one");
    {
        auto p = publisher(s);
        ASSERT_FALSE(p->start());
        ASSERT_TRUE(waitForLine("неверное имя пользователя или пароль"))
            << (logLines().empty() ? "no line" : logLines().front()) << "\n"
            << secured->log();
        // Attempts go on (after 1 s, 2 s, ...); the line is not repeated.
        const auto end = std::chrono::steady_clock::now() + 20s;
        // Three refusals need only the first attempt plus the 1 s and 2 s waits, well within 20 s.
        while (attempts() < 3 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_GE(attempts(), 3) << secured->log();
        EXPECT_EQ(linesWith("неверное имя пользователя или пароль"), 1);
        EXPECT_EQ(p->figures().connections, 0u);
    }
    // The wrong password's text never reaches a log line.
    for (const auto& line : logLines()) {
        EXPECT_EQ(line.find("wrong-one"), std::string::npos) << line;
    }
    s.passwordFile = passwordFile("right-one");
    auto p = publisher(s);
    ASSERT_FALSE(p->start());
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (p->figures().connections == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
    }
    // The count is exactly one once the right password is used.
    EXPECT_EQ(p->figures().connections, 1u);
}

// A broker with TLS: a certificate authority and the broker's certificate made by openssl.
class MqttPublisherTlsTest : public MqttPublisherTest {
protected:
    void SetUp() override {
        if (std::system("command -v openssl > /dev/null") != 0) {
            GTEST_SKIP() << "openssl is not installed";
        }
        const std::string f = dir.path() + "/tls";
        ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
        const auto run = [](const std::string& command) {
            return std::system((command + " > /dev/null 2>&1").c_str());
        };
        // Two self-signed authorities are made, and only ca signs the broker's certificate.
        for (const char* ca : {"ca", "other-ca"}) {
            ASSERT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-" +
                          std::string(ca) + " -keyout " + f + "/" + ca + ".key -out " + f + "/" +
                          ca + ".pem"),
                      0);
        }
        test::writeFile(f + "/san.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        ASSERT_EQ(run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + f +
                      "/broker.key -out " + f + "/broker.csr"),
                  0);
        ASSERT_EQ(
            run("openssl x509 -req -days 2 -in " + f + "/broker.csr -CA " + f + "/ca.pem -CAkey " +
                f + "/ca.key -CAcreateserial -extfile " + f + "/san.ext -out " + f + "/broker.pem"),
            0);
        ASSERT_EQ(::mkdir((f + "/broker").c_str(), 0700), 0);
        secured = std::make_unique<test::TestBroker>(
            f + "/broker",
            std::vector<std::string>{"cafile " + f + "/ca.pem", "certfile " + f + "/broker.pem",
                                     "keyfile " + f + "/broker.key"});
        ASSERT_TRUE(secured->running()) << secured->log();
        folder = f;
    }
    std::string folder;
    std::unique_ptr<test::TestBroker> secured;
};

TEST_F(MqttPublisherTlsTest, TheBrokerIsReachedOverTlsOnlyWithTheRightCertificateAuthority) {
    MqttSettings s = settings();
    s.port = secured->port();
    s.host = "localhost";
    // Trusting the other authority makes verification fail, a line with that failure is logged,
    // and there is no connection.
    s.caFile = folder + "/other-ca.pem";
    {
        auto p = publisher(s);
        ASSERT_FALSE(p->start());
        ASSERT_TRUE(waitForLine("certificate verify failed"))
            << (logLines().empty() ? "no line" : logLines().front());
        EXPECT_EQ(p->figures().connections, 0u);
    }
    s.caFile = folder + "/ca.pem";
    auto p = publisher(s);
    ASSERT_FALSE(p->start());
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (p->figures().connections == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
    }
    // With the authority that signed the broker's certificate, exactly one TLS connection is made.
    ASSERT_EQ(p->figures().connections, 1u) << secured->log();
    EXPECT_TRUE(waitForLine("подключено к брокеру localhost:"));
}

}  // namespace
}  // namespace tav::mqtt
