// The OPC server the OPC UA gateway's benchmark measures against: the server framework on D-Bus
// (as the server program serves it) with an address space of many items whose values change on
// a fixed period, and a D-Bus subscriber that only counts what it receives.
//
//   opcua_bench_server serve --items N --change-ms MS
//       branches "B0".."Bk" of 1,000 R8 items "v0".."v999" whose value changes every MS ms (a
//       device read gives the value of the current period), and a branch "W" of 10 R8 items
//       "w0".."w9" that change only when written. Serves until SIGTERM on the session bus.
//   opcua_bench_server count --rate MS --seconds S ITEMID...
//       subscribes to the items with one group of that rate and prints "VALUES SECONDS" once S
//       seconds have passed since the first callback.
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "opc/client/OPCClient.h"
#include "opc/dbus/OPCDBusServer.h"
#include "opc/uOPC.h"

using namespace tav;
using Steady = std::chrono::steady_clock;

namespace {

constexpr const char* kProgID = "TAV847_OPCServer.DA2.1";
constexpr int kBlock = 1000;
std::atomic<bool> quit{false};

long arg(int argc, char** argv, const char* name, long fallback) {
    for (int k = 1; k + 1 < argc; ++k) {
        if (std::strcmp(argv[k], name) == 0)
            return std::strtol(argv[k + 1], nullptr, 10);
    }
    return fallback;
}

int serve(long items, long changeMs) {
    sOPC facade;
    facade.ProgID = kProgID;
    facade.Description = "TAV847 OPC UA gateway benchmark server";
    facade.StartServer(facade.ProgID, facade.Description, false, false);
    facade.OnInitAddressSpace = [items](sOPC& f) {
        std::int32_t id = 1;
        for (long b = 0; b * kBlock < items; ++b) {
            const std::int32_t branch = id++;
            f.AddBranch(0, branch, "B" + std::to_string(b));
            for (long k = 0; k < kBlock && b * kBlock + k < items; ++k)
                f.AddItem(branch, id++, "v" + std::to_string(k), VT_R8,
                          OPC_READABLE | OPC_WRITEABLE);
        }
        const std::int32_t w = id++;
        f.AddBranch(0, w, "W");
        for (int k = 0; k < 10; ++k)
            f.AddItem(w, id++, "w" + std::to_string(k), VT_R8, OPC_READABLE | OPC_WRITEABLE);
    };
    const auto start = Steady::now();
    facade.OnItemRead = [&facade, start, changeMs](sOPCNode& node, const std::string&, VARTYPE) {
        node.Quality = OPC_QUALITY_GOOD;
        if (node.Name[0] == 'w') {
            if (node.Value.IsEmpty()) {
                node.Value = Variant(0.0);
                node.TimeStamp = facade.Now();
            }
            return;
        }
        const auto period =
            std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count() /
            changeMs;
        const double value = double(period) + node.ID / 100000.0;
        if (node.Value.IsEmpty() || node.Value.raw().dblVal != value) {
            node.Value = Variant(value);
            node.TimeStamp = facade.Now();
        }
    };
    facade.OnItemWrite = [&facade](sOPCNode& node, const Variant& value, const std::string&,
                                   VARTYPE) {
        node.Value = value;
        node.TimeStamp = facade.Now();
    };
    facade.SetReady();
    dbus::Server server(facade);
    dbus::ServerOptions options;
    options.OnDisconnected = [] { quit = true; };
    std::string error;
    if (!server.Start(options, error)) {
        std::fprintf(stderr, "opcua_bench_server: cannot serve on the bus: %s\n", error.c_str());
        return 2;
    }
    std::printf("serving\n");
    std::fflush(stdout);
    while (!quit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server.Stop();
    return 0;
}

int count(long rate, long seconds, const std::vector<std::string>& ids) {
    std::string error;
    auto client = opcclient::Client::Open(dbus::BusKind::Session, "", error);
    if (!client) {
        std::fprintf(stderr, "opcua_bench_server: %s\n", error.c_str());
        return 2;
    }
    if (Failed(client->Connect(kProgID))) {
        std::fprintf(stderr, "opcua_bench_server: %s\n", client->LastError().c_str());
        return 2;
    }
    opcclient::GroupInfo group;
    std::vector<opcclient::ItemResult> results;
    if (Failed(client->AddGroup("count", true, DWORD(rate), 1, group)) ||
        Failed(client->AddItems(group, ids, results))) {
        std::fprintf(stderr, "opcua_bench_server: cannot subscribe: %s\n",
                     client->LastError().c_str());
        return 2;
    }
    std::atomic<long> values{0};
    std::atomic<bool> started{false};
    std::atomic<long long> firstNs{0};
    client->Advise(group, [&](const opcclient::DataChange& change) {
        if (!started.exchange(true))
            firstNs = Steady::now().time_since_epoch().count();
        else
            values += long(change.Items.size());
    });
    while (!started && !quit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto from = Steady::time_point(Steady::duration(firstNs.load()));
    while (!quit && Steady::now() - from < std::chrono::seconds(seconds))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double elapsed = std::chrono::duration<double>(Steady::now() - from).count();
    std::printf("%ld %.3f\n", values.load(), elapsed);
    std::fflush(stdout);
    client->Unadvise(group);
    client->RemoveGroup(group.ServerHandle, true);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGTERM, [](int) { quit = true; });
    std::signal(SIGINT, [](int) { quit = true; });
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0)
        return serve(arg(argc, argv, "--items", 10000),
                     std::max(1L, arg(argc, argv, "--change-ms", 1000)));
    if (argc >= 2 && std::strcmp(argv[1], "count") == 0) {
        std::vector<std::string> ids;
        for (int k = 2; k < argc; ++k) {
            if (argv[k][0] == '-' && argv[k][1] == '-') {
                ++k;
                continue;
            }
            ids.push_back(argv[k]);
        }
        return count(arg(argc, argv, "--rate", 1000), arg(argc, argv, "--seconds", 10), ids);
    }
    std::fprintf(stderr,
                 "usage: opcua_bench_server serve --items N --change-ms MS | count --rate MS "
                 "--seconds S ITEMID...\n");
    return 2;
}
