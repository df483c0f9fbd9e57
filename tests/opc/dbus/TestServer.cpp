// A small OPC server for the cross-process tests: the framework's facade with a few items,
// served on D-Bus with the same start switches and registration as the server program.
//
// Address space: branch "Dev" with q1 (R8, read/write; every device read adds 1 unless written),
// q2 (R8, read/write) and T (R8, read-only, 20.5); branch "Dev.Sub" with x (I4).
// Environment: TAV847_REGISTRY and TAV847_DBUS_SERVICES (registration), the session bus of
// DBUS_SESSION_BUS_ADDRESS.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "opc/dbus/OPCDBusServer.h"
#include "opc/uOPC.h"
#include "opc/uRegister.h"

namespace {
std::atomic<bool> quit{false};
std::atomic<bool> lastObjectGone{false};
}  // namespace

int main(int argc, char** argv) {
    using namespace tav;
    std::signal(SIGTERM, [](int) { quit = true; });
    std::signal(SIGINT, [](int) { quit = true; });

    sOPC facade;
    facade.ProgID = "TAV847_OPCServer.DA2.1";
    facade.Description = "TAV.847 OPC Server DA2 ver.1";

    FileRegistryStore store(FileRegistryStore::DefaultRoot());
    sRegistration reg{&store, facade.ProgID, facade.Description, CurrentExecutablePath(),
                      DefaultActivationFolder()};
    const sStartMode mode = ParseStartMode(argc, argv);
    bool ok = true;
    if (HandleStartRegistration(mode, reg, &ok)) {
        return ok ? 0 : 1;
    }

    facade.StartServer(facade.ProgID, facade.Description, false, false);
    facade.OnInitAddressSpace = [](sOPC& f) {
        f.AddBranch(0, 100, "Dev");
        f.AddItem(100, 101, "q1", VT_R8, OPC_READABLE | OPC_WRITEABLE);
        f.AddItem(100, 102, "q2", VT_R8, OPC_READABLE | OPC_WRITEABLE);
        f.AddItem(100, 103, "T", VT_R8, OPC_READABLE);
        f.AddBranch(100, 110, "Sub");
        f.AddItem(110, 111, "x", VT_I4, OPC_READABLE);
    };
    auto counter = std::make_shared<std::atomic<double>>(0.0);
    facade.OnItemRead = [&facade, counter](sOPCNode& node, const std::string&, VARTYPE) {
        if (node.Name == "q1") {
            node.Value = Variant(counter->fetch_add(1.0) + 1.0);
            node.TimeStamp = facade.Now();
        } else if (node.Value.IsEmpty()) {
            node.Value = node.Name == "T"   ? Variant(20.5)
                         : node.Name == "x" ? Variant(std::int32_t{7})
                                            : Variant(0.0);
            node.TimeStamp = facade.Now();
        }
        node.Quality = OPC_QUALITY_GOOD;
    };
    facade.OnItemWrite = [&facade, counter](sOPCNode& node, const Variant& value,
                                            const std::string&, VARTYPE) {
        double number = 0;
        if (node.Name == "q1" && Succeeded(VariantToDouble(value.raw(), number))) {
            counter->store(number - 1.0);
        }
        node.Value = value;
        node.TimeStamp = facade.Now();
    };
    facade.SetReady();

    dbus::Server server(facade);
    dbus::ServerOptions options;
    if (mode == sStartMode::Automation) {
        options.OnLastServerObjectReleased = [] { lastObjectGone = true; };
    }
    options.OnDisconnected = [] { quit = true; };
    std::string error;
    if (!server.Start(options, error)) {
        std::fprintf(stderr, "cannot serve on the bus: %s\n", error.c_str());
        return 2;
    }
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (lastObjectGone.exchange(false) && server.CloseIfUnused()) {
            break;
        }
        if (quit) {
            break;
        }
    }
    server.Stop();
    return 0;
}
