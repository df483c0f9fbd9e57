// The OPC server across processes on a private bus: registration, activation by a client's first
// call, groups, items, reads, writes, callbacks, browsing, enumerators, bad input, clients that
// die or stop, unregistration.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "opc/client/OPCClient.h"
#include "opc/dbus/OPCDBusServer.h"
#include "opc/OPCTypeLib.h"
#include "PrivateBus.h"
#include "TempDir.h"
#include "opc/uOPC.h"
#include "opc/uRegister.h"

namespace tav::test {
namespace {

using namespace std::chrono_literals;
using opcclient::Client;
using opcclient::DataChange;
using opcclient::GroupInfo;
using opcclient::ItemResult;
using opcclient::ItemState;

// The ProgID that the test server's registration writes to the registry store, and that every
// Connect in this suite asks for; test A expects it to be the only registered server.
const std::string kProgID = "TAV847_OPCServer.DA2.1";

// A private session bus for the whole suite, with the activation folder and registry store in a
// temporary folder; the activated server inherits their locations.
class CrossProcessTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test. A failing ASSERT here returns from this function at
    // once, so the steps after it are skipped.
    static void SetUpTestSuite() {
        // Allocated with new because it lives in a static for the whole suite; TearDownTestSuite
        // deletes it. With activation on, the constructor also exports the registry and services
        // locations to this process's environment.
        bus = new PrivateBus(true);
        ASSERT_FALSE(bus->address.empty()) << "dbus-daemon did not start";
        // Points into the bus object, so it must not outlive it; TearDownTestSuite resets it after
        // deleting the bus.
        dir = &bus->dir;
        busAddress = bus->address;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
        // The bus address is exported just before this line, so the forked registration program
        // inherits it along with the registry and services variables set by PrivateBus. It must
        // exit with status 0.
        ASSERT_EQ(RunProgram({TAV847_TEST_SERVER, "-RegServer"}), 0);
    }
    // Deleting the bus destroys its daemon Child, whose destructor kills and reaps the dbus-daemon
    // if it still runs.
    static void TearDownTestSuite() {
        delete bus;
        bus = nullptr;
        dir = nullptr;
    }

    // Opens a connection to the private bus without touching the server. A failure is reported
    // through EXPECT, not ASSERT, so the test goes on and the returned pointer is empty.
    std::unique_ptr<Client> Open() {
        std::string error;
        auto client = Client::Open(dbus::BusKind::Session, busAddress, error);
        EXPECT_TRUE(client) << error;
        return client;
    }
    // Connect to kProgID is the first call that reaches the server, so it starts the server by
    // activation when none runs, as test A shows.
    std::unique_ptr<Client> Connected() {
        auto client = Open();
        EXPECT_EQ(client->Connect(kProgID), S_OK) << client->LastError();
        return client;
    }
    // True while some connection owns the bus name derived from kProgID. This works whether or not
    // this client holds a server object.
    bool ServerRunning(Client& client) {
        return dbus_bus_name_has_owner(client.Bus().raw(), dbus::BusNameForProgID(kProgID).c_str(),
                                       nullptr);
    }
    // The process id of the running server; 0 when there is none.
    std::uint32_t ServerPid(Client& client) {
        // Asks the bus daemon, not the server, for the process id of whoever owns the server's bus
        // name.
        dbus::MessagePtr call(
            dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "GetConnectionUnixProcessID"));
        dbus::Writer(call.get()).s(dbus::BusNameForProgID(kProgID));
        std::string n, t;
        // Waits up to 5000 ms for the reply. n and t receive the error name and text, which are
        // not used here; an error reply, for example when no one owns the name, leaves the reply
        // empty and pid at 0.
        auto reply = client.Bus().Call(call.get(), 5000, n, t);
        std::uint32_t pid = 0;
        if (reply)
            dbus::Reader(reply.get()).u(pid);
        return pid;
    }
    // Polls every 20 ms until the name has no owner, so a 5 s timeout gives about 250 checks. It
    // returns false as soon as a check finds the deadline passed while the name is still owned.
    bool WaitForServerEnd(Client& client, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (ServerRunning(client)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Static so that all tests share one daemon and one registry. The activated server therefore
    // carries over from one test to the next while any client still holds its objects.
    static inline PrivateBus* bus = nullptr;
    static inline TempDir* dir = nullptr;
    static inline std::string busAddress;
};

// Collects callbacks for a test thread to wait on.
struct Inbox {
    // Guards changes. Tests also lock it directly to read changes after WaitFor returns.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DataChange> changes;

    // Called on the client's callback threads. It notifies while holding the lock, so a waiter
    // cannot miss a change added between its check and its wait.
    void Add(const DataChange& c) {
        std::lock_guard lock(mutex);
        changes.push_back(c);
        changed.notify_all();
    }
    // The predicate is checked before the first wait, so changes that arrived earlier count. It
    // returns false only when fewer than count have arrived by the timeout.
    bool WaitFor(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return changes.size() >= count; });
    }
    std::size_t Count() {
        std::lock_guard lock(mutex);
        return changes.size();
    }
};

// The letters keep the tests in declaration order, which is gtest's default. G relies on running
// last, because it unregisters the server.
TEST_F(CrossProcessTest, A_RegisterServerThenFirstCallActivatesIt) {
    // Reads the same store that the registration program wrote through the inherited location.
    FileRegistryStore store(dir->path() + "/Registry");
    const auto servers = ListOPCServers(store);
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].ProgID, kProgID);

    auto client = Open();
    // No process owns the name before the first Connect, so the server started in this line's
    // Connect comes from bus activation.
    EXPECT_FALSE(ServerRunning(*client));
    ASSERT_EQ(client->Connect(kProgID), S_OK) << client->LastError();
    EXPECT_TRUE(ServerRunning(*client));
    // Started by activation: the release of its last server object ends it.
    EXPECT_TRUE(client->Release(client->ServerPath()));
    EXPECT_TRUE(WaitForServerEnd(*client, 5s));
}

// Group G asks for a 20 ms rate and gives client handle 77; the server answers with a revised rate
// of 100 ms.
TEST_F(CrossProcessTest, B_GroupsItemsReadsWritesAndCallbacks) {
    auto client = Connected();
    GroupInfo group;
    ASSERT_EQ(client->AddGroup("G", true, 20, 77, group), S_OK);
    EXPECT_EQ(group.RevisedUpdateRate, 100u);
    std::vector<ItemResult> items;
    // Results come back in request order. One unknown ID out of four makes the overall result
    // S_FALSE, and index 2 carries the per-item error. Client handles follow each item's 1-based
    // position: Dev.T gets 1 and Dev.q1 gets 4, as later checks show.
    EXPECT_EQ(client->AddItems(group, {"Dev.T", "Dev.q2", "Dev.nope", "Dev.q1"}, items), S_FALSE);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[2].Error, OPC_E_UNKNOWNITEMID);
    // Dev.T is read-only, which is why the write to it below gets OPC_E_BADRIGHTS.
    EXPECT_EQ(items[0].AccessRights, OPC_READABLE);

    std::vector<ItemState> states;
    // 999 is no server handle, so only that entry gets OPC_E_INVALIDHANDLE and the call as a whole
    // gives S_FALSE.
    ASSERT_EQ(client->SyncRead(group, OPC_DS_DEVICE, {items[0].ServerHandle, 999}, states),
              S_FALSE);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].ClientHandle, 1u);
    EXPECT_EQ(states[0].Value, Variant(20.5));
    EXPECT_EQ(states[0].Quality, OPC_QUALITY_GOOD);
    EXPECT_NE(states[0].TimeStamp, 0u);
    EXPECT_EQ(states[1].Error, OPC_E_INVALIDHANDLE);

    std::vector<HRESULT> errors;
    // The per-item errors follow request order: the write to q2 succeeds and the write to T is
    // refused.
    EXPECT_EQ(client->SyncWrite(group, {items[1].ServerHandle, items[0].ServerHandle},
                                {Variant(3.25), Variant(1.0)}, errors),
              S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, OPC_E_BADRIGHTS}));
    // Reading from the device, not the cache, shows the value just written to q2.
    ASSERT_EQ(client->SyncRead(group, OPC_DS_DEVICE, {items[1].ServerHandle}, states), S_OK);
    EXPECT_EQ(states[0].Value, Variant(3.25));

    Inbox data, reads;
    std::atomic<int> writes{0};
    // Registers three callbacks in this order: data change, read complete and write complete. Each
    // one only records what arrived, for the waits that follow.
    ASSERT_EQ(client->Advise(
                  group, [&](const DataChange& c) { data.Add(c); },
                  [&](const DataChange& c) { reads.Add(c); },
                  [&](DWORD, const std::vector<HRESULT>&) { ++writes; }),
              S_OK);
    // At the revised 100 ms rate, three changes should arrive well within 5 s.
    ASSERT_TRUE(data.WaitFor(3, 5s)) << "no data changes";
    {
        std::lock_guard lock(data.mutex);
        // A callback's group handle is the client handle given to AddGroup, not the server's
        // handle.
        EXPECT_EQ(data.changes[0].GroupHandle, 77u);
        // q1 changes at every period: later changes carry only it, with growing values.
        const auto& last = data.changes.back().Items;
        ASSERT_EQ(last.size(), 1u);
        EXPECT_EQ(last[0].ClientHandle, 4u);
    }
    DWORD cancelID = 0;
    // The transaction ID 5 comes back in OnReadComplete, which is how the test matches the
    // callback to this request.
    EXPECT_EQ(client->AsyncRead(group, {items[0].ServerHandle}, 5, cancelID, errors), S_OK);
    ASSERT_TRUE(reads.WaitFor(1, 5s));
    {
        std::lock_guard lock(reads.mutex);
        EXPECT_EQ(reads.changes[0].TransactionID, 5u);
        EXPECT_EQ(reads.changes[0].Items[0].Value, Variant(20.5));
    }
    EXPECT_EQ(
        client->AsyncWrite(group, {items[1].ServerHandle}, {Variant(4.5)}, 6, cancelID, errors),
        S_OK);
    // Polls up to 250 × 20 ms, that is 5 s, for the write-complete callback.
    for (int k = 0; k < 250 && writes == 0; ++k)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(writes, 1);

    // Callbacks are stopped before the group is removed.
    EXPECT_EQ(client->Unadvise(group), S_OK);
    EXPECT_EQ(client->RemoveGroup(group.ServerHandle, false), S_OK);
    // An unknown handle changes nothing and still answers S_OK, as in the same process.
    EXPECT_EQ(client->RemoveGroup(group.ServerHandle, false), S_OK);
    // RemoveGroup alone leaves the group object reachable. After the client releases its path, the
    // server no longer knows it, so the next call fails.
    EXPECT_TRUE(client->Release(group.Path));
    EXPECT_FALSE(client->Invoke(group.Path, "org.tav847.OPC.IOPCGroupStateMgt", "GetState"));
    EXPECT_NE(client->LastError().find("UnknownObject"), std::string::npos) << client->LastError();
    // Releasing the server object leaves the activated server free to end once no client holds
    // one.
    client->Release(client->ServerPath());
}

TEST_F(CrossProcessTest, C_BrowseAndEnumerators) {
    auto client = Connected();
    std::vector<std::string> ids;
    // BrowseAll returns the IDs in the server's order, including the nested Dev.Sub.x.
    ASSERT_EQ(client->BrowseAll(ids), S_OK);
    EXPECT_EQ(ids, (std::vector<std::string>{"Dev.q1", "Dev.q2", "Dev.T", "Dev.Sub.x"}));

    GroupInfo a, b;
    ASSERT_EQ(client->AddGroup("A", true, 1000, 1, a), S_OK);
    // A second group asks for the same name; the enumerator below shows it was stored as "A_1".
    ASSERT_EQ(client->AddGroup("A", true, 1000, 2, b), S_OK);
    // The reply holds an HRESULT followed by the object path of a new string enumerator.
    auto reply =
        client->Invoke(client->ServerPath(), "org.tav847.OPC.IOPCServer", "CreateGroupEnumerator",
                       [](dbus::Writer& w) { w.u(OPC_ENUM_ALL).s(GuidToString(IID_IEnumString)); });
    ASSERT_TRUE(reply);
    HRESULT hr = E_FAIL;
    std::string path;
    dbus::Reader(reply.get()).i(hr).o(path);
    ASSERT_EQ(hr, S_OK);
    std::vector<std::string> names;
    // ReadStrings reads the enumerator until it is empty.
    EXPECT_EQ(client->ReadStrings(path, names), S_OK);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "A_1"}));

    // Counts of any size: a negative one is the end of data, a huge one gives what is left.
    auto nextStrings = [&](std::uint32_t celt) {
        // E_FAIL stays in the result when the call itself fails, so a failed call never matches a
        // case that expects a different result.
        std::pair<HRESULT, std::vector<std::string>> result{E_FAIL, {}};
        auto r = client->Invoke(path, "org.tav847.OPC.IEnumString", "Next",
                                [celt](dbus::Writer& w) { w.u(celt); });
        if (r) {
            dbus::Reader(r.get()).i(result.first).as(result.second);
        }
        return result;
    };
    // A new enumerator, because ReadStrings has already used up the first one.
    reply =
        client->Invoke(client->ServerPath(), "org.tav847.OPC.IOPCServer", "CreateGroupEnumerator",
                       [](dbus::Writer& w) { w.u(OPC_ENUM_ALL).s(GuidToString(IID_IEnumString)); });
    ASSERT_TRUE(reply);
    dbus::Reader(reply.get()).i(hr).o(path);
    struct NextCase {
        std::uint32_t celt;
        HRESULT hr;
        std::vector<std::string> names;
    };
    // All cases use the same enumerator, in order. 0xFFFFFFFF and 0x80000000 are −1 and
    // −2147483648 as signed 32-bit values and are refused, and so is 0. 0x7FFFFFFF returns both
    // names with S_FALSE because fewer than requested were left. A second such call finds nothing
    // left and gets RPC_X_ENUM_VALUE_OUT_OF_RANGE.
    const NextCase nextCases[] = {
        {0xFFFFFFFFu, RPC_X_ENUM_VALUE_OUT_OF_RANGE, {}},
        {0x80000000u, RPC_X_ENUM_VALUE_OUT_OF_RANGE, {}},
        {0, RPC_X_ENUM_VALUE_OUT_OF_RANGE, {}},
        {0x7FFFFFFFu, S_FALSE, {"A", "A_1"}},
        {0x7FFFFFFFu, RPC_X_ENUM_VALUE_OUT_OF_RANGE, {}},
    };
    for (const auto& c : nextCases) {
        // The count is printed on a failure so the failing case can be told apart.
        EXPECT_EQ(nextStrings(c.celt), std::make_pair(c.hr, c.names)) << c.celt;
    }
    client->Release(path);

    std::vector<ItemResult> items;
    ASSERT_EQ(client->AddItems(a, {"Dev.T", "Dev.q1"}, items), S_OK);
    // The item enumerator of group A, which now holds Dev.T and Dev.q1.
    reply = client->Invoke(a.Path, "org.tav847.OPC.IOPCItemMgt", "CreateEnumerator",
                           [](dbus::Writer& w) { w.s(GuidToString(IID_IEnumOPCItemAttributes)); });
    ASSERT_TRUE(reply);
    dbus::Reader(reply.get()).i(hr).o(path);
    ASSERT_EQ(hr, S_OK);
    reply = client->Invoke(path, "org.tav847.OPC.IEnumOPCItemAttributes", "Next",
                           [](dbus::Writer& w) { w.u(0x80000000u); });
    ASSERT_TRUE(reply);
    dbus::Reader(reply.get()).i(hr);
    EXPECT_EQ(hr, RPC_X_ENUM_VALUE_OUT_OF_RANGE) << "a negative count";
    reply = client->Invoke(path, "org.tav847.OPC.IEnumOPCItemAttributes", "Next",
                           [](dbus::Writer& w) { w.u(0x7FFFFFFFu); });
    ASSERT_TRUE(reply);
    // The reply is an HRESULT followed by an array of structs. Every field of a struct is read in
    // the order of the layout, so that the reader reaches the next element; only the item ID is
    // kept.
    dbus::Reader r(reply.get());
    r.i(hr).enterArray();
    std::vector<std::string> itemIDs;
    // The loop stops at the end of the array, or as soon as a field fails to match its expected
    // type.
    while (r.ok() && r.more()) {
        std::string access, id;
        bool active = false;
        std::uint32_t hClient = 0, hServer = 0, rights = 0, eu = 0;
        std::vector<std::uint8_t> blob;
        std::uint16_t vtReq = 0, vtCan = 0;
        Variant info;
        r.enterStruct()
            .s(access)
            .s(id)
            .b(active)
            .u(hClient)
            .u(hServer)
            .u(rights)
            .ay(blob)
            .q(vtReq)
            .q(vtCan)
            .u(eu)
            .v(info)
            .leave();
        itemIDs.push_back(id);
    }
    r.leave();
    // ok() stays true only if every struct matched the layout read above.
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_EQ(itemIDs, (std::vector<std::string>{"Dev.T", "Dev.q1"}));
    client->Release(path);
    client->Release(client->ServerPath());
}

TEST_F(CrossProcessTest, D_BadInputGetsErrorsAndOtherClientsObjectsStayUnreachable) {
    auto client = Connected();
    // A second connection with a server object of its own, used to reach objects that belong to
    // the first client.
    auto intruder = Connected();
    GroupInfo group;
    ASSERT_EQ(client->AddGroup("G", true, 1000, 1, group), S_OK);
    struct Case {
        std::string path, interfaceName, member;
        std::function<void(dbus::Writer&)> args;
        const char* error;  // expected D-Bus error
    };
    const std::string server = client->ServerPath();
    // AddGroup with a single int and RemoveGroup with an extra argument both fail the signature
    // check. Neither an unknown member nor an interface the server object lacks is dispatched. An
    // unknown object number gets UnknownObject.
    const Case cases[] = {
        {server, "org.tav847.OPC.IOPCServer", "AddGroup", [](dbus::Writer& w) { w.i(1); },
         "InvalidArgs"},
        {server, "org.tav847.OPC.IOPCServer", "RemoveGroup",
         [](dbus::Writer& w) { w.u(1).b(false).u(3); }, "InvalidArgs"},
        {server, "org.tav847.OPC.IOPCServer", "NoSuchMethod", {}, "UnknownMethod"},
        {server, "org.tav847.OPC.IOPCSyncIO", "Read", [](dbus::Writer& w) { w.u(1); },
         "UnknownMethod"},
        {group.Path, "org.tav847.OPC.IOPCSyncIO", "Write", [](dbus::Writer& w) { w.u(1).s("x"); },
         "InvalidArgs"},
        {"/org/tav847/OPC/Object/999999", "org.tav847.OPC.IUnknown", "AddRef", {}, "UnknownObject"},
    };
    for (const Case& c : cases) {
        // Invoke returns an empty reply for a D-Bus error and keeps the error name in LastError,
        // which the next line searches.
        EXPECT_FALSE(client->Invoke(c.path, c.interfaceName, c.member, c.args)) << c.member;
        EXPECT_NE(client->LastError().find(c.error), std::string::npos)
            << c.member << ": " << client->LastError();
    }
    // Counts that do not match their arrays: the OPC error.
    auto reply = client->Invoke(group.Path, "org.tav847.OPC.IOPCItemMgt", "SetClientHandles",
                                [](dbus::Writer& w) {
                                    const std::uint32_t h[] = {1, 2};
                                    w.au(h, 2).au(h, 1);
                                });
    ASSERT_TRUE(reply);
    HRESULT hr = S_OK;
    dbus::Reader(reply.get()).i(hr);
    EXPECT_EQ(hr, E_INVALIDARG);
    // Another client can neither use nor release this client's objects.
    for (const std::string& path : {server, group.Path}) {
        EXPECT_FALSE(intruder->Invoke(path, "org.tav847.OPC.IUnknown", "Release"));
        EXPECT_NE(intruder->LastError().find("UnknownObject"), std::string::npos);
    }
    // The group still answers its owner, which shows the intruder's refused Release did not drop
    // it.
    EXPECT_TRUE(client->Invoke(group.Path, "org.tav847.OPC.IOPCGroupStateMgt", "GetState"));
    client->Release(group.Path);
    client->Release(server);
    intruder->Release(intruder->ServerPath());
}

// A connection other than the server cannot call a client's callback sink.
TEST_F(CrossProcessTest, D2_CallbacksFromAnotherConnectionAreRefused) {
    auto client = Connected();
    // Only opened, never connected: this connection is not the server.
    auto stranger = Open();
    GroupInfo group;
    ASSERT_EQ(client->AddGroup("G", true, 1000, 1, group), S_OK);  // no items: no real callbacks
    std::atomic<int> handled{0};
    ASSERT_EQ(
        client->Advise(
            group, [&](const DataChange&) { ++handled; }, [&](const DataChange&) { ++handled; },
            [&](DWORD, const std::vector<HRESULT>&) { ++handled; }),
        S_OK);
    // One-element arrays, enough to form a well-typed fake callback.
    const std::uint32_t handles[] = {1};
    const std::int32_t errors[] = {0};
    const std::uint16_t qualities[] = {OPC_QUALITY_GOOD};
    const std::uint64_t stamps[] = {1};
    Variant value(42.0);
    for (const char* member : {"OnDataChange", "OnReadComplete", "OnWriteComplete"}) {
        // Sent straight to the client's unique name, at a callback sink path, from the stranger's
        // connection.
        dbus::MessagePtr call(dbus_message_new_method_call(
            client->Bus().UniqueName().c_str(), "/org/tav847/OPC/Sink/1",
            "org.tav847.OPC.IOPCDataCallback", member));
        dbus::Writer w(call.get());
        // These three leading arguments are common to all three callbacks; the arrays that follow
        // differ for OnWriteComplete.
        w.u(0).u(1).i(0);
        if (std::string(member) == "OnWriteComplete") {
            w.au(handles, 1).ai(errors, 1);
        } else {
            w.i(0).au(handles, 1).av(&value.raw(), 1).aq(qualities, 1).at(stamps, 1).ai(errors, 1);
        }
        std::string name, text;
        // The client answers the stranger as if no sink existed at that path.
        EXPECT_FALSE(stranger->Bus().Call(call.get(), 5000, name, text)) << member;
        EXPECT_EQ(name, DBUS_ERROR_UNKNOWN_OBJECT) << member;
    }
    // With no items the group produces no real callbacks, so a count of 0 means none of the fake
    // ones reached a handler.
    EXPECT_EQ(handled, 0);
    client->Unadvise(group);
    client->Release(group.Path);
    client->Release(client->ServerPath());
}

TEST_F(CrossProcessTest, E_KilledClientHoldingGroupsIsReleased) {
    auto watcher = Open();
    // The tool runs as a separate client process subscribing to Dev.q1 every 50 ms; its first
    // output line means a data change arrived.
    Child subscriber = Child::Start(
        {TAV847_OPC_TOOL, "--address", busAddress, "subscribe", "--rate", "50", "Dev.q1"});
    ASSERT_TRUE(subscriber.ReadLine(10s)) << "no data change";
    // The watcher never connects, so the only server object belongs to the subscriber.
    EXPECT_TRUE(ServerRunning(*watcher));
    ::kill(subscriber.pid, SIGKILL);
    // Its server object and group are released when it leaves the bus; it was the only client of
    // the activated server, which therefore ends.
    EXPECT_TRUE(WaitForServerEnd(*watcher, 5s));
}

TEST_F(CrossProcessTest, E2_ClientsLearnThatTheServerEnded) {
    auto client = Connected();
    std::mutex mutex;
    std::condition_variable gone;
    int reports = 0;
    // Counts reports under the mutex and wakes the waiting test thread.
    client->OnServerGone([&] {
        std::lock_guard lock(mutex);
        ++reports;
        gone.notify_all();
    });
    EXPECT_FALSE(client->ServerGone());
    // A second client of the same server, which must also notice when the server ends.
    Child subscriber = Child::Start(
        {TAV847_OPC_TOOL, "--address", busAddress, "subscribe", "--rate", "50", "Dev.q1"});
    ASSERT_TRUE(subscriber.ReadLine(10s)) << "no data change";

    // Asked from the bus before the server is killed; 0 would mean no server owned the name.
    const std::uint32_t pid = ServerPid(*client);
    ASSERT_NE(pid, 0u);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    {
        std::unique_lock lock(mutex);
        // Waits up to 5 s. SIGKILL gives the server no chance to say goodbye, so the report has to
        // come from the client's own detection.
        EXPECT_TRUE(gone.wait_for(lock, 5s, [&] { return reports > 0; }));
    }
    EXPECT_TRUE(client->ServerGone());
    // The subscriber stops waiting for values and says why.
    EXPECT_EQ(subscriber.WaitFor(5s), std::optional<int>(2));
    // A handler given afterwards runs at once; the first one ran exactly once.
    bool late = false;
    // Registered after the report, so it runs during this call, before the next line checks it.
    client->OnServerGone([&] { late = true; });
    EXPECT_TRUE(late);
    std::lock_guard lock(mutex);
    // Still 1: the late registration did not run the first handler again.
    EXPECT_EQ(reports, 1);
}

// Reads the resident size in KiB from /proc. atol skips the spaces after "VmRSS:" and stops at "
// kB", so "VmRSS:   12345 kB" gives 12345. Returns −1 when no such line can be read, for example
// when the process is gone.
long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

TEST_F(CrossProcessTest, F_StoppedClientCostsBoundedMemoryAndGetsLatestValuesWhenResumed) {
    auto client = Connected();
    const std::uint32_t pid = ServerPid(*client);
    ASSERT_NE(pid, 0u);
    // A second client process whose subscription keeps the server producing changes for it.
    Child stopped = Child::Start(
        {TAV847_OPC_TOOL, "--address", busAddress, "subscribe", "--rate", "50", "Dev.q1"});
    ASSERT_TRUE(stopped.ReadLine(10s));

    GroupInfo group;
    // This process's own 50 ms group, which must keep getting changes while the other client is
    // stopped.
    ASSERT_EQ(client->AddGroup("G", true, 50, 1, group), S_OK);
    std::vector<ItemResult> items;
    ASSERT_EQ(client->AddItems(group, {"Dev.q1"}, items), S_OK);
    Inbox data;
    ASSERT_EQ(client->Advise(group, [&](const DataChange& c) { data.Add(c); }), S_OK);
    // Two changes show the subscription is flowing before the measurement starts.
    ASSERT_TRUE(data.WaitFor(2, 5s));

    // Measured just before the child is stopped with SIGSTOP, after which it reads nothing more
    // from the bus.
    const long before = ResidentKiB(static_cast<pid_t>(pid));
    ::kill(stopped.pid, SIGSTOP);
    // The changes counted after this point are those this client got while the other client was
    // stopped.
    const std::size_t atStop = data.Count();
    std::this_thread::sleep_for(3s);
    const std::size_t duringStop = data.Count() - atStop;
    const long after = ResidentKiB(static_cast<pid_t>(pid));
    // The other client goes on at its rate (a period of 60 ms: about 50 in 3 s).
    EXPECT_GT(duringStop, 20u);
    // The growth limit is 8 × 1024 KiB, that is 8 MiB, over the 3 s stop.
    EXPECT_LT(after - before, 8 * 1024)
        << "server memory grew from " << before << " to " << after << " KiB";

    double latest = 0;
    {
        std::lock_guard lock(data.mutex);
        // The last value of Dev.q1 seen here before the child resumes. A later value in the
        // child's output proves it got current data, not only old queued callbacks.
        VariantToDouble(data.changes.back().Items.back().Value.raw(), latest);
    }
    ::kill(stopped.pid, SIGCONT);
    // After the few callbacks that waited, the resumed client gets the current values.
    double seen = 0;
    // Each read waits up to 1 s, and the loop ends once a value above latest appears or 5 s have
    // passed.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (seen <= latest && std::chrono::steady_clock::now() < deadline) {
        auto line = stopped.ReadLine(1s);
        if (!line)
            continue;
        // The value follows the first tab of the tool's line. With no tab, find gives npos, and
        // npos + 1 wraps to 0, so parsing starts at the beginning of the line.
        const auto first = line->find('\t');
        seen = std::atof(line->c_str() + first + 1);
    }
    EXPECT_GT(seen, latest);
    client->Unadvise(group);
    client->Release(group.Path);
    client->Release(client->ServerPath());
}

TEST_F(CrossProcessTest, G_UnregistrationLeavesOnlyTheCategory) {
    {
        // The server of the earlier tests ends once their clients are gone.
        auto probe = Open();
        // The earlier tests released their objects, so the activated server should give up its
        // name within 5 s.
        ASSERT_TRUE(WaitForServerEnd(*probe, 5s));
    }
    // Unregistration must exit with status 0, like registration in SetUpTestSuite.
    EXPECT_EQ(RunProgram({TAV847_TEST_SERVER, "-UnregServer"}), 0);
    FileRegistryStore store(dir->path() + "/Registry");
    EXPECT_TRUE(ListOPCServers(store).empty());
    // The CLSID, AppID and ProgID keys must all be gone.
    const std::string clsid = GuidToString(CLSID_OPCDataAccess20);
    EXPECT_FALSE(store.KeyExists("CLSID\\" + clsid));
    EXPECT_FALSE(store.KeyExists("AppID\\" + clsid));
    EXPECT_FALSE(store.KeyExists(kProgID));
    // The category description stored under the value "409" stays, so other servers in the same
    // category keep it.
    EXPECT_EQ(store.GetValue("Component Categories\\" + GuidToString(CATID_OPCDAServer20), "409")
                  .value_or(""),
              "OPC Daten Server V2.0");
    // The activation file written at registration must be removed.
    EXPECT_TRUE(std::filesystem::is_empty(dir->path() + "/services"));
    auto client = Open();
    // With no service file left, the bus cannot start the server, and Connect turns the bus's
    // ServiceUnknown error into E_FAIL.
    EXPECT_EQ(client->Connect(kProgID), E_FAIL);
    EXPECT_NE(client->LastError().find("ServiceUnknown"), std::string::npos) << client->LastError();
}

// The unique name owning `name` on the client's bus; empty when nobody owns it.
std::string NameOwner(Client& client, const std::string& name) {
    // An error reply, as for a name with no owner, leaves owner empty.
    dbus::MessagePtr call(dbus_message_new_method_call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner"));
    dbus::Writer(call.get()).s(name);
    std::string n, t;
    auto reply = client.Bus().Call(call.get(), 5000, n, t);
    std::string owner;
    if (reply)
        dbus::Reader(reply.get()).s(owner);
    return owner;
}

// A server that ends with its last server object closes only when none exists, then refuses new
// clients with a retryable error and frees its name; a client's Connect reaches the successor.
TEST(ServerClosing, ClosesOnlyWhenUnusedAndHandsNewClientsToItsSuccessor) {
    // No activation here: both servers run inside this test process.
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
    // Both share one ProgID, so the successor can take over the bus name the first one frees.
    sOPC first, second;
    first.ProgID = second.ProgID = "TAV847_Closing.DA2.1";
    first.SetReady();
    second.SetReady();
    dbus::ServerOptions options;
    options.Address = bus.address;
    std::string error;
    dbus::Server ending(first);
    ASSERT_TRUE(ending.Start(options, error)) << error;

    auto client = Client::Open(dbus::BusKind::Session, bus.address, error);
    ASSERT_TRUE(client) << error;
    ASSERT_EQ(client->Connect(first.ProgID), S_OK) << client->LastError();
    // The unique name of the first server's connection, kept so it can still be called after it
    // gives up the well-known name.
    const std::string endingName = NameOwner(*client, client->BusName());
    ASSERT_FALSE(endingName.empty());
    // The name owner is still the same connection after the refused close.
    EXPECT_FALSE(ending.CloseIfUnused());  // the client holds its server object
    EXPECT_EQ(NameOwner(*client, client->BusName()), endingName);

    ASSERT_TRUE(client->Release(client->ServerPath()));
    // With no server object left, the close succeeds and the well-known name has no owner.
    EXPECT_TRUE(ending.CloseIfUnused());
    EXPECT_EQ(NameOwner(*client, client->BusName()), "");
    {
        // Called by unique name: the closing server still answers, but refuses to create an
        // instance with a retryable error.
        dbus::MessagePtr call(dbus_message_new_method_call(endingName.c_str(), dbus::kFactoryPath,
                                                           "org.tav847.OPC.ClassFactory",
                                                           "CreateInstance"));
        dbus::Writer(call.get()).s("");
        std::string name, text;
        EXPECT_FALSE(client->Bus().Call(call.get(), 5000, name, text));
        EXPECT_EQ(name, dbus::kErrorEnding) << text;
    }
    // The refused CreateInstance created no server object.
    EXPECT_EQ(ending.ServerObjectCount(), 0u);

    dbus::Server successor(second);
    ASSERT_TRUE(successor.Start(options, error)) << error;
    auto next = Client::Open(dbus::BusKind::Session, bus.address, error);
    ASSERT_TRUE(next) << error;
    // Connect to the same ProgID now reaches the successor, which holds exactly this client's one
    // server object.
    ASSERT_EQ(next->Connect(second.ProgID), S_OK) << next->LastError();
    EXPECT_EQ(successor.ServerObjectCount(), 1u);
    next->Release(next->ServerPath());
    // Both servers are stopped before the bus is destroyed at the end of the scope.
    successor.Stop();
    ending.Stop();
}

// A server whose bus ends reports it once, on a call thread (an activated server ends then).
TEST(ServerBusLost, ReportedOnceOnACallThreadWhenTheBusEnds) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
    // A reference, so Wait below clears the same Child's pid and PrivateBus's destructor does not
    // kill it a second time.
    Child& daemon = bus.daemon;

    sOPC facade;
    facade.ProgID = "TAV847_BusLost.DA2.1";
    facade.SetReady();
    dbus::Server server(facade);
    dbus::ServerOptions options;
    options.Address = bus.address;
    std::mutex mutex;
    std::condition_variable reported;
    int calls = 0;
    std::thread::id thread;
    // Records how often the handler ran and on which thread, under the mutex the test waits on.
    options.OnBusLost = [&] {
        std::lock_guard lock(mutex);
        ++calls;
        thread = std::this_thread::get_id();
        reported.notify_all();
    };
    std::string error;
    ASSERT_TRUE(server.Start(options, error)) << error;

    ::kill(daemon.pid, SIGKILL);
    // The daemon was just killed with SIGKILL; this reaps it, so its bus is certainly gone.
    daemon.Wait();
    {
        std::unique_lock lock(mutex);
        // Up to 5 s for the server to notice that its connection closed.
        ASSERT_TRUE(reported.wait_for(lock, 5s, [&] { return calls > 0; }));
    }
    std::this_thread::sleep_for(50ms);  // a second report would come at once
    server.Stop();
    std::lock_guard lock(mutex);
    EXPECT_EQ(calls, 1);
    // The report must come on a thread other than the test thread, which only waited.
    EXPECT_NE(thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace tav::test
