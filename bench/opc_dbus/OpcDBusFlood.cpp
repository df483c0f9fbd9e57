// Fairness of the OPC server on D-Bus while one client floods it (not a test; `make bench` runs
// it):
//   opc_dbus_flood [SECONDS [ITEMS]]
// A private dbus-daemon with the session bus's limits and the server in a process of its own
// (address space of 10,000 R8 items). One client (bare libdbus) sends IOPCSyncIO.Read calls of
// ITEMS items (default 1) as fast as the bus takes them without waiting for any reply (it throws
// the replies away only when it must read to go on writing); meanwhile a second client (the
// client library) makes one-item synchronous reads one after another, for SECONDS (default 5).
// Printed: the second client's median, 99th percentile and worst read time against its median
// without the flood, how many of its reads were refused (Busy), and what the flood sent and got
// back. Goal: median within 2x the unloaded median, and no read of the second client refused.
//
// For scale, the same flood and reads go to a bare libdbus server (a process that answers every
// call at once with a one-item reply): what the bus itself costs the reader under that flood.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "BenchSupport.h"
#include "opc/client/OPCClient.h"

using namespace tav;
using bench::Fail;
using bench::Seconds;
using bench::Steady;

namespace {

constexpr const char* kProgID = "TAV847_Flood.DA2.1";
constexpr const char* kBareName = "org.tav847.Bench.Bare";
constexpr int kItems = 10000;

struct FloodCounts {
    std::atomic<long> sent{0};
    std::atomic<long> answered{0};
    std::atomic<long> busy{0};
    std::atomic<long> otherErrors{0};
};

struct Target {
    std::string name;  // bus name
    std::string path;  // the group's (or the bare server's) object path
    std::vector<std::uint32_t> handles;
};

dbus::MessagePtr NewCall(const Target& t, const std::string& path, const char* iface,
                         const char* member) {
    return dbus::MessagePtr(
        dbus_message_new_method_call(t.name.c_str(), path.c_str(), iface, member));
}

dbus::MessagePtr CallAndWait(DBusConnection* c, dbus::MessagePtr call) {
    DBusError e;
    dbus_error_init(&e);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, call.get(), 10000, &e);
    if (!reply)
        Fail(std::string("flooder: ") + (e.message ? e.message : "call failed"));
    return dbus::MessagePtr(reply);
}

// The flooder's own group of `items` items on the OPC server.
Target OpcTarget(DBusConnection* c, int items) {
    Target t{dbus::BusNameForProgID(kProgID), "", {}};
    auto create = NewCall(t, dbus::kFactoryPath, "org.tav847.OPC.ClassFactory", "CreateInstance");
    dbus::Writer(create.get()).s("");
    auto created = CallAndWait(c, std::move(create));
    HRESULT hr = E_FAIL;
    std::string serverPath;
    dbus::Reader(created.get()).i(hr).o(serverPath);
    auto addGroup = NewCall(t, serverPath, "org.tav847.OPC.IOPCServer", "AddGroup");
    dbus::Writer(addGroup.get()).s("flood").b(true).u(3600000).u(1).i(0).d(0).u(0).s("");
    auto added = CallAndWait(c, std::move(addGroup));
    std::uint32_t groupHandle = 0, rate = 0;
    dbus::Reader(added.get()).i(hr).u(groupHandle).u(rate).o(t.path);
    auto addItems = NewCall(t, t.path, "org.tav847.OPC.IOPCItemMgt", "AddItems");
    {
        dbus::Writer w(addItems.get());
        w.openArray("(ssbuayq)");
        for (int k = 0; k < items; ++k) {
            w.openStruct().s("").s(std::string("B.v").append(std::to_string(k))).b(true);
            w.u(static_cast<std::uint32_t>(k)).ay(nullptr, 0).q(VT_EMPTY).close();
        }
        w.close();
    }
    auto reply = CallAndWait(c, std::move(addItems));
    dbus::Reader r(reply.get());
    r.i(hr).enterArray();
    while (r.ok() && r.more()) {
        std::uint32_t handle = 0, rights = 0;
        std::uint16_t type = 0;
        std::vector<std::uint8_t> blob;
        r.enterStruct().u(handle).q(type).u(rights).ay(blob).leave();
        t.handles.push_back(handle);
    }
    if (hr != S_OK || static_cast<int>(t.handles.size()) != items)
        Fail("flooder: AddItems failed");
    return t;
}

// Sends reads to `target` until `stop`; never waits for a reply.
void Flood(DBusConnection* c, const Target& target, std::atomic<bool>& stop, FloodCounts& counts) {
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
        auto read = NewCall(target, target.path, "org.tav847.OPC.IOPCSyncIO", "Read");
        dbus::Writer(read.get()).u(OPC_DS_CACHE).au(target.handles.data(), target.handles.size());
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

// A bare libdbus server in a process of its own: answers every call with one item's state.
pid_t StartBareServer(const std::string& address) {
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    bench::RawConnection s(address);
    DBusError e;
    dbus_error_init(&e);
    dbus_bus_request_name(s.get(), kBareName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &e);
    for (;;) {
        dbus_connection_read_write(s.get(), 1000);
        while (DBusMessage* m = dbus_connection_pop_message(s.get())) {
            if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
                dbus::MessagePtr reply(dbus_message_new_method_return(m));
                dbus::Writer w(reply.get());
                w.i(S_OK).openArray("(utqv)").openStruct().u(1).t(134000000000000000ULL).q(192);
                VARIANT value{};
                value.vt = VT_R8;
                value.dblVal = 1.5;
                w.v(value).close().close();
                const std::int32_t ok = S_OK;
                w.ai(&ok, 1);
                dbus_connection_send(s.get(), reply.get(), nullptr);
            }
            dbus_message_unref(m);
        }
    }
}

struct Reads {
    std::vector<double> times;
    long refused = 0;
    std::string lastError;
};

// Calls `read` one after another for `seconds` (the last call may end later).
Reads ReadFor(const std::function<bool(std::string&)>& read, double seconds) {
    Reads reads;
    const auto t0 = Steady::now();
    while (Seconds(t0) < seconds) {
        const auto t = Steady::now();
        std::string error;
        if (read(error)) {
            reads.times.push_back(Seconds(t));
        } else {
            ++reads.refused;
            reads.lastError = error;
        }
    }
    return reads;
}

struct Run {
    Reads quiet, loaded;
    double floodSeconds = 0;
    FloodCounts counts;
};

// The reader alone, then with the flooder's reads going to `target`.
void Measure(const std::string& address, const std::function<Target(DBusConnection*)>& target,
             const std::function<bool(std::string&)>& read, double seconds, Run& run) {
    ReadFor(read, 0.3);  // warm-up
    run.quiet = ReadFor(read, 2.0);
    std::atomic<bool> stop{false};
    std::thread flooder([&] {
        bench::RawConnection raw(address);
        Flood(raw.get(), target(raw.get()), stop, run.counts);
    });
    while (run.counts.sent < 1000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto floodStart = Steady::now();
    run.loaded = ReadFor(read, seconds);
    run.floodSeconds = Seconds(floodStart);
    stop = true;
    flooder.join();
}

void Print(const char* who, const Run& run) {
    const double unloaded = bench::Median(run.quiet.times);
    std::printf("%s\n", who);
    std::printf("  reader without the flood : median %8.1f us (%zu reads)\n", unloaded * 1e6,
                run.quiet.times.size());
    std::printf(
        "  reader during the flood  : median %8.1f us   p99 %8.1f us   worst %8.1f us   "
        "(%zu reads, %ld refused%s%s)\n",
        bench::Median(run.loaded.times) * 1e6, bench::Percentile(run.loaded.times, 0.99) * 1e6,
        bench::Percentile(run.loaded.times, 1.0) * 1e6, run.loaded.times.size(), run.loaded.refused,
        run.loaded.refused ? ": " : "", run.loaded.lastError.c_str());
    std::printf(
        "  flood                    : %ld calls in %.1f s (%.0f/s): %ld answered, %ld Busy, "
        "%ld other errors\n",
        run.counts.sent.load(), run.floodSeconds, run.counts.sent / run.floodSeconds,
        run.counts.answered.load(), run.counts.busy.load(), run.counts.otherErrors.load());
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int items = argc > 2 ? std::atoi(argv[2]) : 1;
    dbus_threads_init_default();
    ::signal(SIGPIPE, SIG_IGN);
    bench::Daemon daemon(true);
    bench::ServerProcess server(daemon.Address(), kProgID, kItems);
    const pid_t bare = StartBareServer(daemon.Address());
    {
        bench::RawConnection probe(daemon.Address());
        probe.WaitForName(dbus::BusNameForProgID(kProgID));
        probe.WaitForName(kBareName);
    }
    std::printf("opc_dbus_flood: private bus %s, floods of %d-item reads for %.0f s\n",
                daemon.Address().c_str(), items, seconds);

    Run opc;
    {
        std::string error;
        auto client = opcclient::Client::Open(dbus::BusKind::Session, daemon.Address(), error);
        if (!client)
            Fail("client: " + error);
        if (client->Connect(kProgID) != S_OK)
            Fail("Connect: " + client->LastError());
        opcclient::GroupInfo group;
        std::vector<opcclient::ItemResult> added;
        if (client->AddGroup("reader", true, 3600000, 1, group) != S_OK ||
            client->AddItems(group, {"B.v2"}, added) != S_OK)
            Fail("reader's group: " + client->LastError());
        const OPCHANDLE handle = added[0].ServerHandle;
        std::vector<opcclient::ItemState> states;
        Measure(
            daemon.Address(), [&](DBusConnection* c) { return OpcTarget(c, items); },
            [&](std::string& why) {
                if (client->SyncRead(group, OPC_DS_CACHE, {handle}, states) == S_OK &&
                    states.size() == 1)
                    return true;
                why = client->LastError();
                return false;
            },
            seconds, opc);
    }
    Run floor;
    {
        bench::RawConnection reader(daemon.Address());
        const Target target{kBareName, "/", std::vector<std::uint32_t>(items, 1)};
        Measure(
            daemon.Address(), [&](DBusConnection*) { return target; },
            [&](std::string& why) {
                auto call = NewCall(target, "/", "org.tav847.OPC.IOPCSyncIO", "Read");
                const std::uint32_t one = 1;
                dbus::Writer(call.get()).u(OPC_DS_CACHE).au(&one, 1);
                DBusError e;
                dbus_error_init(&e);
                dbus::MessagePtr reply(
                    dbus_connection_send_with_reply_and_block(reader.get(), call.get(), 30000, &e));
                if (!reply)
                    why = e.message ? e.message : "failed";
                dbus_error_free(&e);
                return reply != nullptr;
            },
            seconds, floor);
    }
    ::kill(bare, SIGKILL);
    ::waitpid(bare, nullptr, 0);

    const char* line = "--------------------------------------------------------------------";
    std::printf("%s\n", line);
    Print("OPC server:", opc);
    Print("bare libdbus server (what the bus itself costs under the same flood):", floor);
    const double unloaded = bench::Median(opc.quiet.times);
    const double median = bench::Median(opc.loaded.times);
    const double floorMedian = bench::Median(floor.loaded.times);
    const bool ok = median <= 2 * unloaded && opc.loaded.refused == 0;
    std::printf(
        "OPC reader: median/unloaded %.2f (target <= 2, never refused) %s;   median/bare server's "
        "%.2f, worst %.0f ms\n",
        median / unloaded, ok ? "ok" : "MISSED", median / floorMedian,
        bench::Percentile(opc.loaded.times, 1.0) * 1e3);
    std::printf("%s\n", line);
    return 0;
}
