// The server under a client that asks too much: a client flooding it with calls gets Busy while
// another client's calls are all served, and calls or groups with more items than the server's
// bounds answer E_OUTOFMEMORY and change nothing. Bounded in count and time; no timing asserted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "opc/client/OPCClient.h"
#include "opc/dbus/OPCDBusServer.h"
#include "PrivateBus.h"
#include "opc/dbus/ServerDispatch.h"
#include "opc/uOPC.h"

namespace tav::test {
namespace {

using namespace std::chrono_literals;
using opcclient::Client;
using opcclient::GroupInfo;
using opcclient::ItemResult;
using opcclient::ItemState;

constexpr const char* kProgID = "TAV847_Limits.DA2.1";

// A bare connection to the bus for a client that does what the client library never does: send
// calls without waiting for their replies. Used by one thread.
class RawClient {
public:
    explicit RawClient(const std::string& address) {
        DBusError e;
        dbus_error_init(&e);
        c_ = dbus_connection_open_private(address.c_str(), &e);
        if (c_ && !dbus_bus_register(c_, &e)) {
            dbus_connection_close(c_);
            dbus_connection_unref(c_);
            c_ = nullptr;
        }
        dbus_error_free(&e);
    }
    ~RawClient() {
        if (c_) {
            dbus_connection_close(c_);
            dbus_connection_unref(c_);
        }
    }
    bool ok() const { return c_ != nullptr; }

    dbus::MessagePtr NewCall(const std::string& path, const char* iface, const char* member) {
        return dbus::MessagePtr(dbus_message_new_method_call(
            dbus::BusNameForProgID(kProgID).c_str(), path.c_str(), iface, member));
    }
    // Sends and waits for the reply; null on an error reply.
    dbus::MessagePtr Call(dbus::MessagePtr call) {
        DBusError e;
        dbus_error_init(&e);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(c_, call.get(), 10000, &e);
        dbus_error_free(&e);
        return dbus::MessagePtr(reply);
    }
    void Send(dbus::MessagePtr call) {
        dbus_connection_send(c_, call.get(), nullptr);
        dbus_connection_flush(c_);
    }
    // Reads what came (for at most `waitMs`) and counts replies and Busy errors.
    void Collect(int waitMs) {
        dbus_connection_read_write(c_, waitMs);
        while (DBusMessage* m = dbus_connection_pop_message(c_)) {
            if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_ERROR &&
                std::string(dbus_message_get_error_name(m)) == dbus::kErrorBusy) {
                ++busy;
            } else if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
                ++answered;
            } else if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_ERROR) {
                others.push_back(dbus_message_get_error_name(m));
            }
            dbus_message_unref(m);
        }
    }

    int busy = 0;
    int answered = 0;
    std::vector<std::string> others;  // errors other than Busy

private:
    DBusConnection* c_ = nullptr;
};

// A server whose item "B.slow" holds every read until the test opens the gate (at most 10 s),
// and whose "B.fast" and "B.v<n>" items read at once.
class LimitsTest : public ::testing::Test {
protected:
    void Start(const dbus::ServerOptions& limits) {
        ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
        facade.ProgID = kProgID;
        facade.OnInitAddressSpace = [](sOPC& f) {
            f.AddBranch(0, 1, "B");
            f.AddItem(1, 2, "slow", VT_R8, OPC_READABLE);
            f.AddItem(1, 3, "fast", VT_R8, OPC_READABLE | OPC_WRITEABLE);
            for (int i = 0; i < 20; ++i)
                f.AddItem(1, 10 + i, "v" + std::to_string(i), VT_R8, OPC_READABLE);
        };
        facade.OnItemRead = [this](sOPCNode& node, const std::string&, VARTYPE) {
            if (node.Name == "slow") {
                std::unique_lock lock(gateMutex);
                gateChanged.wait_for(lock, 10s, [this] { return gateOpen; });
            }
            node.Value = Variant(1.5);
            node.Quality = OPC_QUALITY_GOOD;
        };
        facade.SetReady();
        dbus::ServerOptions options = limits;
        options.Address = bus.address;
        std::string error;
        ASSERT_TRUE(server.Start(options, error)) << error;
    }
    void TearDown() override {
        OpenGate();
        server.Stop();
    }
    void OpenGate() {
        std::lock_guard lock(gateMutex);
        gateOpen = true;
        gateChanged.notify_all();
    }
    std::unique_ptr<Client> Connected() {
        std::string error;
        auto client = Client::Open(dbus::BusKind::Session, bus.address, error);
        EXPECT_TRUE(client) << error;
        if (client) {
            EXPECT_EQ(client->Connect(kProgID), S_OK) << client->LastError();
        }
        return client;
    }
    // Waits (at most 10 s) for `condition`.
    template <class F>
    static bool Eventually(F condition) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    PrivateBus bus;
    sOPC facade;
    dbus::Server server{facade};
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool gateOpen = false;
};

TEST_F(LimitsTest, AFloodingClientGetsBusyWhileAnotherClientsCallsAllSucceed) {
    constexpr int kThreads = 2, kPerClient = 8, kFlood = 40, kMoreFlood = 60, kReads = 50;
    dbus::ServerOptions limits;
    limits.CallThreads = kThreads;
    limits.MaxQueuedCallsPerClient = kPerClient;
    limits.MaxQueuedCalls = kPerClient;  // all waiting calls may be the flooder's
    Start(limits);

    // The flooder: its own server object and group with the held item, reads of more items than
    // a call served at once may have, sent without waiting.
    RawClient flooder(bus.address);
    ASSERT_TRUE(flooder.ok());
    auto create =
        flooder.NewCall(dbus::kFactoryPath, "org.tav847.OPC.ClassFactory", "CreateInstance");
    dbus::Writer(create.get()).s("");
    auto created = flooder.Call(std::move(create));
    ASSERT_TRUE(created);
    HRESULT hr = E_FAIL;
    std::string serverPath, groupPath;
    dbus::Reader(created.get()).i(hr).o(serverPath);
    auto addGroup = flooder.NewCall(serverPath, "org.tav847.OPC.IOPCServer", "AddGroup");
    dbus::Writer(addGroup.get()).s("F").b(true).u(1000).u(1).i(0).d(0).u(0).s("");
    auto added = flooder.Call(std::move(addGroup));
    ASSERT_TRUE(added);
    std::uint32_t groupHandle = 0, rate = 0;
    dbus::Reader(added.get()).i(hr).u(groupHandle).u(rate).o(groupPath);
    auto addItems = flooder.NewCall(groupPath, "org.tav847.OPC.IOPCItemMgt", "AddItems");
    {
        dbus::Writer w(addItems.get());
        w.openArray("(ssbuayq)").openStruct().s("").s("B.slow").b(true).u(1).ay(nullptr, 0);
        w.q(VT_EMPTY).close().close();
    }
    auto items = flooder.Call(std::move(addItems));
    ASSERT_TRUE(items);
    std::uint32_t slow = 0;
    dbus::Reader r(items.get());
    r.i(hr).enterArray().enterStruct().u(slow);
    ASSERT_EQ(hr, S_OK);
    const std::vector<std::uint32_t> handles(dbus::kQuickItems + 1, slow);
    auto flood = [&](int calls) {
        for (int k = 0; k < calls; ++k) {
            auto read = flooder.NewCall(groupPath, "org.tav847.OPC.IOPCSyncIO", "Read");
            dbus::Writer(read.get()).u(OPC_DS_DEVICE).au(handles.data(), handles.size());
            flooder.Send(std::move(read));
        }
    };

    // The other client, ready before the flood.
    auto reader = Connected();
    GroupInfo group;
    ASSERT_EQ(reader->AddGroup("R", true, 1000, 1, group), S_OK);
    std::vector<ItemResult> fast;
    ASSERT_EQ(reader->AddItems(group, {"B.fast"}, fast), S_OK);

    // Every call thread holds a read of the flooder and its share of waiting calls is full: the
    // rest of its calls are refused. A second burst fills the places the threads took.
    int sent = 0;
    for (int burst : {kFlood, kPerClient}) {
        flood(burst);
        sent += burst;
        ASSERT_TRUE(Eventually([&] {
            flooder.Collect(1);
            return flooder.busy + int(server.CallsWaiting()) + kThreads == sent;
        })) << flooder.busy
            << " Busy, " << server.CallsWaiting() << " waiting";
    }
    ASSERT_EQ(server.CallsWaiting(), std::size_t(kPerClient));
    const int refused = flooder.busy;
    EXPECT_GE(refused, kFlood - kThreads - kPerClient);

    // The other client's call waits with them, not refused although every place is taken.
    std::atomic<int> succeeded{0};
    std::vector<std::string> failures;
    std::thread readerThread([&] {
        std::vector<ItemState> states;
        for (int k = 0; k < kReads; ++k) {
            if (reader->SyncRead(group, OPC_DS_CACHE, {fast[0].ServerHandle}, states) == S_OK)
                ++succeeded;
            else
                failures.push_back(reader->LastError());
        }
    });
    EXPECT_TRUE(Eventually([&] { return server.CallsWaiting() == std::size_t(kPerClient) + 1; }))
        << server.CallsWaiting() << " calls waiting";
    OpenGate();
    // The flood goes on while the other client reads.
    flood(kMoreFlood);
    readerThread.join();
    EXPECT_EQ(succeeded, kReads);
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_TRUE(Eventually([&] {
        flooder.Collect(1);
        return flooder.busy + flooder.answered == sent + kMoreFlood;
    })) << flooder.busy
        << " Busy, " << flooder.answered << " answered";
    EXPECT_EQ(flooder.others, std::vector<std::string>{});
    EXPECT_GE(flooder.busy, refused);
}

TEST_F(LimitsTest, CallsAndGroupsBeyondTheirBoundsAnswerOutOfMemoryAndChangeNothing) {
    dbus::ServerOptions limits;
    limits.MaxItemsPerCall = 5;
    limits.MaxItemsPerGroup = 8;
    Start(limits);
    OpenGate();
    auto client = Connected();
    GroupInfo group;
    ASSERT_EQ(client->AddGroup("G", true, 1000, 1, group), S_OK);
    auto ids = [](int first, int count) {
        std::vector<std::string> list;
        for (int i = first; i < first + count; ++i)
            list.push_back("B.v" + std::to_string(i));
        return list;
    };
    std::vector<ItemResult> results;
    EXPECT_EQ(client->AddItems(group, ids(0, 6), results), E_OUTOFMEMORY);
    ASSERT_EQ(results.size(), 6u);
    EXPECT_EQ(results[0].Error, E_OUTOFMEMORY);
    ASSERT_EQ(client->AddItems(group, ids(0, 5), results), S_OK) << "the refused call added none";
    std::vector<OPCHANDLE> handles;
    for (const auto& item : results)
        handles.push_back(item.ServerHandle);
    // 5 + 4 would pass the group's 8; 5 + 3 does not.
    EXPECT_EQ(client->AddItems(group, ids(5, 4), results), E_OUTOFMEMORY);
    ASSERT_EQ(client->AddItems(group, ids(5, 3), results), S_OK);
    EXPECT_EQ(client->AddItems(group, ids(8, 1), results), E_OUTOFMEMORY);

    const std::vector<OPCHANDLE> five = handles;
    auto six = five;
    six.push_back(five[0]);
    struct Case {
        const char* what;
        std::function<HRESULT(const std::vector<OPCHANDLE>&)> call;
    };
    const Case cases[] = {
        {"SyncRead",
         [&](const std::vector<OPCHANDLE>& h) {
             std::vector<ItemState> states;
             const HRESULT hr = client->SyncRead(group, OPC_DS_CACHE, h, states);
             EXPECT_EQ(states.empty(), Failed(hr));
             return hr;
         }},
        {"SyncWrite",
         [&](const std::vector<OPCHANDLE>& h) {
             std::vector<HRESULT> errors;
             return client->SyncWrite(group, h, std::vector<Variant>(h.size(), Variant(1.0)),
                                      errors);
         }},
        {"AsyncRead",
         [&](const std::vector<OPCHANDLE>& h) {
             DWORD cancel = 0;
             std::vector<HRESULT> errors;
             return client->AsyncRead(group, h, 7, cancel, errors);
         }},
        {"SetActiveState",
         [&](const std::vector<OPCHANDLE>& h) {
             auto reply =
                 client->Invoke(group.Path, "org.tav847.OPC.IOPCItemMgt", "SetActiveState",
                                [&](dbus::Writer& w) { w.au(h.data(), h.size()).b(true); });
             HRESULT hr = E_FAIL;
             if (reply)
                 dbus::Reader(reply.get()).i(hr);
             return hr;
         }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(six), E_OUTOFMEMORY) << c.what;
        EXPECT_NE(c.call(five), E_OUTOFMEMORY) << c.what;
    }
    // A refused RemoveItems removes nothing.
    auto remove = [&](const std::vector<OPCHANDLE>& h) {
        auto reply = client->Invoke(group.Path, "org.tav847.OPC.IOPCItemMgt", "RemoveItems",
                                    [&](dbus::Writer& w) { w.au(h.data(), h.size()); });
        HRESULT hr = E_FAIL;
        std::vector<std::int32_t> errors;
        if (reply)
            dbus::Reader(reply.get()).i(hr).ai(errors);
        EXPECT_EQ(errors.size(), Failed(hr) ? 0u : h.size());
        return hr;
    };
    EXPECT_EQ(remove(six), E_OUTOFMEMORY);
    EXPECT_EQ(remove(five), S_OK);
    client->Release(group.Path);
    client->Release(client->ServerPath());
}

}  // namespace
}  // namespace tav::test
