// Fairness of the OPC server on D-Bus while one client floods it (not a test; `make bench` runs
// it):
//   opc_dbus_flood [SECONDS]
// A private dbus-daemon with the session bus's limits and the server in a process of its own
// (address space of 10,000 R8 items). One client (bare libdbus) sends one-item IOPCSyncIO.Read
// calls as fast as the bus takes them without waiting for any reply (it throws the replies away
// when it must read to go on writing); meanwhile a second client (the client library) makes
// one-item synchronous reads one after another, for SECONDS (default 8). Printed: the second
// client's median, 99th percentile and worst read time against its median without the flood,
// how many of its reads failed (Busy), and what the flood sent and got back.
// Goal: median within 2x the unloaded median, and no read of the second client refused.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "BenchSupport.h"
#include "OPCClient.h"

using namespace tav;
using bench::Fail;
using bench::Seconds;
using bench::Steady;

namespace {

constexpr const char* kProgID = "TAV847_Flood.DA2.1";
constexpr int kItems = 10000;
constexpr int kFloodItems = 1;

// What the flooder did.
struct FloodCounts {
    std::atomic<long> sent{0};
    std::atomic<long> answered{0};
    std::atomic<long> busy{0};
    std::atomic<long> otherErrors{0};
};

dbus::MessagePtr NewCall(const std::string& path, const char* iface, const char* member) {
    return dbus::MessagePtr(dbus_message_new_method_call(dbus::BusNameForProgID(kProgID).c_str(),
                                                         path.c_str(), iface, member));
}

dbus::MessagePtr CallAndWait(DBusConnection* c, dbus::MessagePtr call) {
    DBusError e;
    dbus_error_init(&e);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, call.get(), 10000, &e);
    if (!reply)
        Fail(std::string("flooder: ") + (e.message ? e.message : "call failed"));
    return dbus::MessagePtr(reply);
}

// The flooder: its own server object, group and item, then reads until `stop`.
void Flood(const std::string& address, int perCall, std::atomic<bool>& stop, FloodCounts& counts) {
    bench::RawConnection raw(address);
    DBusConnection* c = raw.get();
    auto create = NewCall(dbus::kFactoryPath, "org.tav847.OPC.ClassFactory", "CreateInstance");
    dbus::Writer(create.get()).s("");
    auto created = CallAndWait(c, std::move(create));
    HRESULT hr = E_FAIL;
    std::string serverPath, groupPath;
    dbus::Reader(created.get()).i(hr).o(serverPath);
    auto addGroup = NewCall(serverPath, "org.tav847.OPC.IOPCServer", "AddGroup");
    dbus::Writer(addGroup.get()).s("flood").b(true).u(3600000).u(1).i(0).d(0).u(0).s("");
    auto added = CallAndWait(c, std::move(addGroup));
    std::uint32_t groupHandle = 0, rate = 0;
    dbus::Reader(added.get()).i(hr).u(groupHandle).u(rate).o(groupPath);
    auto addItems = NewCall(groupPath, "org.tav847.OPC.IOPCItemMgt", "AddItems");
    {
        dbus::Writer w(addItems.get());
        w.openArray("(ssbuayq)");
        for (int k = 0; k < perCall; ++k) {
            w.openStruct().s("").s(std::string("B.v").append(std::to_string(k))).b(true);
            w.u(static_cast<std::uint32_t>(k)).ay(nullptr, 0).q(VT_EMPTY).close();
        }
        w.close();
    }
    auto items = CallAndWait(c, std::move(addItems));
    std::vector<std::uint32_t> handles;
    dbus::Reader r(items.get());
    r.i(hr).enterArray();
    while (r.ok() && r.more()) {
        std::uint32_t handle = 0, rights = 0;
        std::uint16_t type = 0;
        std::vector<std::uint8_t> blob;
        r.enterStruct().u(handle).q(type).u(rights).ay(blob).leave();
        handles.push_back(handle);
    }
    if (hr != S_OK || static_cast<int>(handles.size()) != perCall)
        Fail("flooder: AddItems failed");

    auto takeReplies = [&](int waitMs) {
        dbus_connection_read_write(c, waitMs);
        while (DBusMessage* m = dbus_connection_pop_message(c)) {
            if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
                ++counts.answered;
            } else if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_ERROR) {
                if (std::string(dbus_message_get_error_name(m)) == dbus::kErrorBusy)
                    ++counts.busy;
                else
                    ++counts.otherErrors;
            }
            dbus_message_unref(m);
        }
    };
    while (!stop) {
        auto read = NewCall(groupPath, "org.tav847.OPC.IOPCSyncIO", "Read");
        dbus::Writer(read.get()).u(OPC_DS_CACHE).au(handles.data(), handles.size());
        if (!dbus_connection_send(c, read.get(), nullptr))
            Fail("flooder: out of memory");
        ++counts.sent;
        // Writing goes on only as fast as the bus reads; whatever came back meanwhile is
        // thrown away, unread by anybody.
        if (dbus_connection_get_outgoing_size(c) > 256 * 1024)
            takeReplies(1);
    }
    // What is left to read, for the counts (at most a few seconds).
    const auto t0 = Steady::now();
    for (long seen = -1; Seconds(t0) < 5;) {
        const long now = counts.answered + counts.busy + counts.otherErrors;
        if (now == seen)
            break;
        seen = now;
        for (int k = 0; k < 100; ++k)
            takeReplies(2);
    }
}

struct Reads {
    std::vector<double> times;
    long refused = 0;
    std::string lastError;
};

// Reads one after another for `seconds` (the last read may end later).
Reads ReadFor(opcclient::Client& client, const opcclient::GroupInfo& group, OPCHANDLE handle,
              double seconds) {
    Reads reads;
    std::vector<opcclient::ItemState> states;
    const auto t0 = Steady::now();
    while (Seconds(t0) < seconds) {
        const auto t = Steady::now();
        if (client.SyncRead(group, OPC_DS_CACHE, {handle}, states) == S_OK && states.size() == 1) {
            reads.times.push_back(Seconds(t));
        } else {
            ++reads.refused;
            reads.lastError = client.LastError();
        }
    }
    return reads;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 8.0;
    const int perCall = argc > 2 ? std::atoi(argv[2]) : kFloodItems;
    dbus_threads_init_default();
    ::signal(SIGPIPE, SIG_IGN);
    bench::Daemon daemon(true);
    bench::ServerProcess server(daemon.Address(), kProgID, kItems);
    {
        bench::RawConnection probe(daemon.Address());
        probe.WaitForName(dbus::BusNameForProgID(kProgID));
    }
    std::printf("opc_dbus_flood: private bus %s, server pid %d\n", daemon.Address().c_str(),
                static_cast<int>(server.Pid()));

    std::string error;
    auto client = opcclient::Client::Open(dbus::BusKind::Session, daemon.Address(), error);
    if (!client)
        Fail("client: " + error);
    if (client->Connect(kProgID) != S_OK)
        Fail("Connect: " + client->LastError());
    opcclient::GroupInfo group;
    if (client->AddGroup("reader", true, 3600000, 1, group) != S_OK)
        Fail("AddGroup: " + client->LastError());
    std::vector<opcclient::ItemResult> items;
    if (client->AddItems(group, {"B.v2"}, items) != S_OK)
        Fail("AddItems: " + client->LastError());
    const OPCHANDLE handle = items[0].ServerHandle;

    ReadFor(*client, group, handle, 0.3);  // warm-up
    const Reads quiet = ReadFor(*client, group, handle, 2.0);
    const double unloaded = bench::Median(quiet.times);

    std::atomic<bool> stop{false};
    FloodCounts counts;
    std::thread flooder([&] { Flood(daemon.Address(), perCall, stop, counts); });
    while (counts.sent < 1000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto floodStart = Steady::now();
    const Reads loaded = ReadFor(*client, group, handle, seconds);
    const double floodSeconds = Seconds(floodStart);
    stop = true;
    flooder.join();

    const double median = bench::Median(loaded.times);
    const double p99 = bench::Percentile(loaded.times, 0.99);
    const double worst = bench::Percentile(loaded.times, 1.0);
    const char* line = "--------------------------------------------------------------------";
    std::printf("%s\n", line);
    std::printf("reader without the flood : median %8.1f us (%zu reads)\n", unloaded * 1e6,
                quiet.times.size());
    std::printf(
        "reader during the flood  : median %8.1f us   p99 %8.1f us   worst %8.1f us   "
        "(%zu reads, %ld refused%s%s)\n",
        median * 1e6, p99 * 1e6, worst * 1e6, loaded.times.size(), loaded.refused,
        loaded.refused ? ": " : "", loaded.lastError.c_str());
    std::printf(
        "flood                    : %ld calls in %.1f s (%.0f/s): %ld answered, %ld Busy, "
        "%ld other errors\n",
        counts.sent.load(), floodSeconds, counts.sent / floodSeconds, counts.answered.load(),
        counts.busy.load(), counts.otherErrors.load());
    const double ratio = median / unloaded;
    const bool ok = ratio <= 2.0 && loaded.refused == 0;
    std::printf(
        "ratio median/unloaded %.2f, worst/unloaded %.1f (target median <= 2, never "
        "refused) %s\n",
        ratio, worst / unloaded, ok ? "ok" : "MISSED");
    std::printf("%s\n", line);
    client.reset();
    return 0;
}
