// Memory of the OPC server on D-Bus around a large client (not a test; `make bench` runs it):
//   opc_dbus_memory [ITEMS]
// The server in a process of its own (address space of 10,000 R8 items) on a private
// dbus-daemon. Its resident memory (VmRSS) is taken idle (after a small client has connected and
// left, so that the address space is built), while one client holds ITEMS items (default
// 1,000,000: groups of 100,000, each added and read in one call, the server's bound), and after
// that client has left the bus. Goal: after it left, within 2x of idle.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "BenchSupport.h"
#include "opc/client/OPCClient.h"

using namespace tav;
using bench::Fail;
using bench::Seconds;
using bench::Steady;

namespace {

constexpr const char* kProgID = "TAV847_Memory.DA2.1";
constexpr int kItems = 10000;
constexpr int kPerGroup = 100000;
constexpr int kPerCall = 100000;

std::unique_ptr<opcclient::Client> Connected(const std::string& address) {
    std::string error;
    auto client = opcclient::Client::Open(dbus::BusKind::Session, address, error);
    if (!client)
        Fail("client: " + error);
    if (client->Connect(kProgID) != S_OK)
        Fail("Connect: " + client->LastError());
    return client;
}

// The server's resident memory once it stops changing (after at most 15 s).
long SettledKiB(const bench::ServerProcess& server) {
    const auto t0 = Steady::now();
    long last = server.ResidentKiB();
    auto since = Steady::now();
    while (Seconds(t0) < 15 && Seconds(since) < 1.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long now = server.ResidentKiB();
        if (now != last) {
            last = now;
            since = Steady::now();
        }
    }
    return last;
}

}  // namespace

int main(int argc, char** argv) {
    const long total = argc > 1 ? std::atol(argv[1]) : 1000000;
    dbus_threads_init_default();
    ::signal(SIGPIPE, SIG_IGN);
    bench::Daemon daemon;
    bench::ServerProcess server(daemon.Address(), kProgID, kItems);
    {
        bench::RawConnection probe(daemon.Address());
        probe.WaitForName(dbus::BusNameForProgID(kProgID));
    }
    std::printf("opc_dbus_memory: private bus %s, server pid %d\n", daemon.Address().c_str(),
                static_cast<int>(server.Pid()));
    {
        auto small = Connected(daemon.Address());
        opcclient::GroupInfo group;
        std::vector<opcclient::ItemResult> results;
        small->AddGroup("small", true, 3600000, 1, group);
        small->AddItems(group, {"B.v1"}, results);
    }
    const long idle = SettledKiB(server);

    auto large = Connected(daemon.Address());
    const auto t0 = Steady::now();
    long held = 0;
    std::vector<std::string> ids;
    for (int g = 0; held < total; ++g) {
        opcclient::GroupInfo group;
        if (large->AddGroup(std::string("G").append(std::to_string(g)), true, 3600000, g, group) !=
            S_OK)
            Fail("AddGroup: " + large->LastError());
        std::vector<OPCHANDLE> handles;
        for (int n = 0; n < kPerGroup && held < total; n += kPerCall) {
            ids.clear();
            for (int k = 0; k < kPerCall && held + k < total; ++k)
                ids.push_back(std::string("B.v").append(std::to_string((n + k) % kItems)));
            std::vector<opcclient::ItemResult> results;
            if (large->AddItems(group, ids, results) != S_OK)
                Fail("AddItems: " + large->LastError());
            for (const auto& r : results)
                handles.push_back(r.ServerHandle);
            held += static_cast<long>(ids.size());
        }
        std::vector<opcclient::ItemState> states;
        for (std::size_t k = 0; k < handles.size(); k += kPerCall) {
            const std::vector<OPCHANDLE> part(
                handles.begin() + k, handles.begin() + std::min(handles.size(), k + kPerCall));
            if (Failed(large->SyncRead(group, OPC_DS_CACHE, part, states)))
                Fail("SyncRead: " + large->LastError());
        }
    }
    const double building = Seconds(t0);
    const long during = SettledKiB(server);
    large.reset();  // leaves the bus: the server releases everything it held
    const long after = SettledKiB(server);

    const char* line = "--------------------------------------------------------------------";
    std::printf("%s\n", line);
    std::printf("server RSS idle            : %8ld KiB\n", idle);
    std::printf("server RSS, client holding : %8ld KiB (%ld items, added and read in %.1f s)\n",
                during, held, building);
    std::printf("server RSS after it left   : %8ld KiB   after/idle %.2f (target <= 2) %s\n", after,
                double(after) / double(idle), after <= 2 * idle ? "ok" : "MISSED");
    std::printf("%s\n", line);
    return 0;
}
