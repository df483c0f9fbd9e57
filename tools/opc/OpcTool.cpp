// tav847-opc: an OPC DA 2.0 client for the command line, on the D-Bus client library.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opc/RegistryStore.h"
#include "opc/client/OPCClient.h"
#include "opc/uRegister.h"
#include "platform/JsonText.h"
#include "platform/ProgramVersion.h"

namespace {

using namespace tav;
using namespace tav::opcclient;

// Printed to stdout for --help and to stderr when no command is given.
constexpr const char* kUsage =
    "usage: tav847-opc [OPTIONS] COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  servers                          list the registered OPC DA 2.0 servers:\n"
    "                                   PROGID<TAB>DESCRIPTION per line\n"
    "  browse                           print every item identifier of the address space\n"
    "  read [--cache] ITEMID...         read the items once: "
    "ITEMID<TAB>VALUE<TAB>QUALITY<TAB>TIMESTAMP\n"
    "                                   from the device (the server's current values), or\n"
    "                                   with --cache from the group's cache; --device is the\n"
    "                                   default (exit 1 when an item could not be read)\n"
    "  write ITEMID VALUE               write a value (a number is written as a double,\n"
    "                                   anything else as text)\n"
    "  subscribe --rate MS [--count N] [--seconds S] ITEMID...\n"
    "                                   print every data change, in the form of read\n"
    "                                   (exit 2 when the server ends meanwhile)\n"
    "\n"
    "Options:\n"
    "  --server PROGID   the server (default TAV847_OPCServer.DA2.1)\n"
    "  --system          use the system bus (default: the session bus)\n"
    "  --address ADDR    use the bus at this D-Bus address\n"
    "  --json            print JSON lines instead of tab-separated text\n"
    "  --help            this text\n"
    "  --version         the version, then the end\n"
    "\n"
    "The registry store is read from $TAV847_REGISTRY, else $XDG_CONFIG_HOME/TAV847/Registry.\n";

// Set by the SIGINT and SIGTERM handlers in main. The subscribe wait loop polls it, since a
// handler cannot wake the condition variable.
std::atomic<bool> interrupted{false};

// Filled by main from the global options and the first non-option word. Every later word that is
// not a global option goes to args.
struct Options {
    std::string progID = "TAV847_OPCServer.DA2.1";
    dbus::BusKind bus = dbus::BusKind::Session;
    std::string address;
    bool json = false;
    std::string command;
    std::vector<std::string> args;
};

// Renders a VARIANT as a JSON value: text and error codes as JSON strings, empty and null as null,
// other kinds as their formatted text. Infinite and NaN numbers become strings, because JSON has
// no literal for them.
std::string jsonValue(const VARIANT& v) {
    switch (v.vt) {
        case VT_EMPTY:
        case VT_NULL:
            return "null";
        case VT_BSTR:
            return jsonString(FormatValue(v));
        case VT_BOOL:
            return FormatValue(v);
        case VT_ERROR:
            return jsonString(FormatValue(v));
        default: {
            std::string text = FormatValue(v);
            if (text == "inf" || text == "-inf" || text == "nan" || text == "-nan") {
                return jsonString(text);
            }
            return text;
        }
    }
}

// Writes one line per item state. In JSON it is an object whose error member appears only for a
// failed state; otherwise it is the tab-separated ITEMID, VALUE, QUALITY and TIMESTAMP of the
// usage text.
void printState(const Options& o, const std::string& id, const ItemState& s) {
    if (o.json) {
        std::printf("{\"item\":%s,\"value\":%s,\"quality\":%u,\"timestamp\":%s",
                    jsonString(id).c_str(), jsonValue(s.Value.raw()).c_str(), unsigned(s.Quality),
                    jsonString(FormatFileTime(s.TimeStamp)).c_str());
        if (Failed(s.Error)) {
            std::printf(",\"error\":%s", jsonString(FormatHResult(s.Error)).c_str());
        }
        std::printf("}\n");
    } else {
        std::printf("%s\t%s\t%u\t%s\n", id.c_str(), FormatValue(s.Value.raw()).c_str(),
                    unsigned(s.Quality), FormatFileTime(s.TimeStamp).c_str());
    }
    // Flushing after each line lets a pipe see data changes as they arrive rather than when the
    // buffer fills.
    std::fflush(stdout);
}

// Returns 2 so callers can write return fail(...) for argument and connection errors.
int fail(const std::string& message) {
    std::fprintf(stderr, "tav847-opc: %s\n", message.c_str());
    return 2;
}

// Opens the bus and connects to the server by ProgID; on failure it returns null and leaves a
// readable reason in error. A D-Bus ServiceUnknown or NameHasNoOwner in the last error means
// nothing owns the server's name, so it is reported as not registered or not running.
std::unique_ptr<Client> connect(const Options& o, std::string& error) {
    auto client = Client::Open(o.bus, o.address, error);
    if (!client) {
        error = "cannot reach the bus: " + error;
        return nullptr;
    }
    const HRESULT hr = client->Connect(o.progID);
    if (Failed(hr)) {
        const std::string why = client->LastError();
        if (why.find("ServiceUnknown") != std::string::npos ||
            why.find("NameHasNoOwner") != std::string::npos) {
            error = "server " + o.progID + " is not registered or not running (" + why + ")";
        } else {
            error =
                "cannot connect to " + o.progID + ": " + (why.empty() ? FormatHResult(hr) : why);
        }
        return nullptr;
    }
    return client;
}

// Adds the items to a new group; reports unknown items on stderr. False when none was added.
bool addItems(const Options& o, Client& client, const std::vector<std::string>& ids, bool active,
              DWORD rate, GroupInfo& group, std::vector<ItemResult>& results, bool& allAdded) {
    HRESULT hr = client.AddGroup("tav847-opc", active, rate, 1, group);
    if (Failed(hr)) {
        fail("AddGroup failed: " + FormatHResult(hr) + " " + client.LastError());
        return false;
    }
    hr = client.AddItems(group, ids, results);
    // allAdded is true only for S_OK. A partial success still keeps the items that worked: the
    // loop below reports each failed one and sets any for each success.
    allAdded = hr == S_OK;
    bool any = false;
    // Bounding by both sizes keeps the loop inside results if the server returned fewer entries
    // than ids.
    for (std::size_t k = 0; k < ids.size() && k < results.size(); ++k) {
        if (Failed(results[k].Error)) {
            std::fprintf(stderr, "tav847-opc: item %s: %s\n", ids[k].c_str(),
                         results[k].Error == OPC_E_UNKNOWNITEMID
                             ? "unknown item"
                             : FormatHResult(results[k].Error).c_str());
        } else {
            any = true;
        }
    }
    (void)o;
    return any;
}

// Lists from the file registry store alone, with no call to connect, so no bus or server is
// involved.
int cmdServers(const Options& o) {
    FileRegistryStore store(FileRegistryStore::DefaultRoot());
    for (const auto& server : ListOPCServers(store)) {
        if (o.json) {
            std::printf("{\"progid\":%s,\"description\":%s}\n", jsonString(server.ProgID).c_str(),
                        jsonString(server.Description).c_str());
        } else {
            std::printf("%s\t%s\n", server.ProgID.c_str(), server.Description.c_str());
        }
    }
    return 0;
}

int cmdBrowse(const Options& o) {
    std::string error;
    auto client = connect(o, error);
    if (!client)
        return fail(error);
    std::vector<std::string> ids;
    const HRESULT hr = client->BrowseAll(ids);
    // Whatever BrowseAll put into ids is printed before a failed result is reported.
    for (const auto& id : ids) {
        std::printf(o.json ? "%s\n" : "%s\n", o.json ? jsonString(id).c_str() : id.c_str());
    }
    if (Failed(hr))
        return fail("browse failed: " + FormatHResult(hr) + " " + client->LastError());
    return 0;
}

int cmdRead(const Options& o) {
    // A device read costs the server nothing but its current values, and a cache read of a
    // fresh group holds nothing yet: the device is the default.
    bool device = true;
    std::vector<std::string> ids;
    // The last of --device and --cache wins; every other argument is an item identifier.
    for (const auto& a : o.args) {
        if (a == "--device")
            device = true;
        else if (a == "--cache")
            device = false;
        else
            ids.push_back(a);
    }
    if (ids.empty())
        return fail("read: no item given (see --help)");
    std::string error;
    auto client = connect(o, error);
    if (!client)
        return fail(error);
    GroupInfo group;
    std::vector<ItemResult> results;
    bool allAdded = false;
    // Exit 1 when no item could be added; addItems has already printed each failure.
    if (!addItems(o, *client, ids, true, 1000, group, results, allAdded))
        return 1;
    std::vector<OPCHANDLE> handles;
    std::vector<std::string> names;
    // Only successfully added items are read. Names are kept in step with handles so each state
    // lines up with its identifier.
    for (std::size_t k = 0; k < results.size(); ++k) {
        if (Succeeded(results[k].Error)) {
            handles.push_back(results[k].ServerHandle);
            names.push_back(ids[k]);
        }
    }
    std::vector<ItemState> states;
    const HRESULT hr =
        client->SyncRead(group, device ? OPC_DS_DEVICE : OPC_DS_CACHE, handles, states);
    if (Failed(hr))
        return fail("read failed: " + FormatHResult(hr) + " " + client->LastError());
    // Exit 0 needs all items added, S_OK from the read and no failed state. A success code other
    // than S_OK, or one unknown item, still prints the good values but exits 1.
    bool allGood = allAdded && hr == S_OK;
    for (std::size_t k = 0; k < states.size() && k < names.size(); ++k) {
        printState(o, names[k], states[k]);
        if (Failed(states[k].Error))
            allGood = false;
    }
    // Removes the group and releases the group's and the server's objects before leaving.
    client->RemoveGroup(group.ServerHandle, true);
    client->Release(group.Path);
    client->Release(client->ServerPath());
    return allGood ? 0 : 1;
}

int cmdWrite(const Options& o) {
    if (o.args.size() != 2)
        return fail("write: ITEMID VALUE expected (see --help)");
    std::string error;
    auto client = connect(o, error);
    if (!client)
        return fail(error);
    GroupInfo group;
    std::vector<ItemResult> results;
    bool allAdded = false;
    if (!addItems(o, *client, {o.args[0]}, true, 1000, group, results, allAdded))
        return 1;
    // Tries the text as a number first: "12.5" converts and is written as the double 12.5, while
    // text that does not convert stays a string.
    Variant value(std::string_view(o.args[1]));
    double number = 0;
    if (Succeeded(VariantToDouble(value.raw(), number)))
        value = Variant(number);
    std::vector<HRESULT> errors;
    // results[0] is usable here because addItems returned true only if the single item was added.
    const HRESULT hr = client->SyncWrite(group, {results[0].ServerHandle}, {value}, errors);
    client->RemoveGroup(group.ServerHandle, true);
    client->Release(group.Path);
    client->Release(client->ServerPath());
    // When per-item errors came back, the first one is reported instead of the call's result.
    if (hr != S_OK) {
        return fail("write failed: " + FormatHResult(!errors.empty() ? errors[0] : hr) + " " +
                    client->LastError()) == 2
                   ? 1
                   : 1;
    }
    return 0;
}

int cmdSubscribe(const Options& o) {
    // -1 marks an option that was not given; only --rate is required.
    long rate = -1, count = -1;
    double seconds = -1;
    std::vector<std::string> ids;
    for (std::size_t k = 0; k < o.args.size(); ++k) {
        const std::string& a = o.args[k];
        // Consumes the following argument as the option's value and advances k, or yields null at
        // the end of the list.
        auto next = [&]() -> const char* {
            return k + 1 < o.args.size() ? o.args[++k].c_str() : nullptr;
        };
        if (a == "--rate" || a == "--count" || a == "--seconds") {
            const char* v = next();
            if (!v)
                return fail(a + " needs a value");
            char* end = nullptr;
            // A value must parse completely as a non-negative number. Fractions are truncated for
            // --rate and --count, so --rate 250.9 gives 250 ms.
            const double x = std::strtod(v, &end);
            if (*end || x < 0)
                return fail("bad value for " + a + ": " + v);
            if (a == "--rate")
                rate = static_cast<long>(x);
            else if (a == "--count")
                count = static_cast<long>(x);
            else
                seconds = x;
        } else {
            ids.push_back(a);
        }
    }
    if (rate < 0)
        return fail("subscribe: --rate MS is required (see --help)");
    if (ids.empty())
        return fail("subscribe: no item given (see --help)");
    std::string error;
    auto client = connect(o, error);
    if (!client)
        return fail(error);
    GroupInfo group;
    std::vector<ItemResult> results;
    bool allAdded = false;
    if (!addItems(o, *client, ids, true, static_cast<DWORD>(rate), group, results, allAdded))
        return 1;
    std::mutex mutex;
    std::condition_variable done;
    long printed = 0;
    // The mutex guards printed, which the wait loop below also reads. Once count lines are
    // printed, the remaining items of a change are dropped.
    const HRESULT hr = client->Advise(group, [&](const DataChange& change) {
        std::lock_guard lock(mutex);
        for (const auto& item : change.Items) {
            if (count >= 0 && printed >= count)
                break;
            // Client handles are taken as 1-based positions in ids, so handle 1 prints as the
            // first identifier. A handle outside the list, including 0 whose index wraps around,
            // prints as its number.
            const std::size_t index = item.ClientHandle - 1;
            printState(o, index < ids.size() ? ids[index] : std::to_string(item.ClientHandle),
                       item);
            ++printed;
        }
        done.notify_all();
    });
    if (Failed(hr))
        return fail("advise failed: " + FormatHResult(hr) + " " + client->LastError());
    // Wakes the wait loop as soon as the server goes, instead of at the next 50 ms timeout.
    client->OnServerGone([&] {
        std::lock_guard lock(mutex);
        done.notify_all();
    });
    // Without --seconds the deadline is never checked, so its zero offset does not matter.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(seconds >= 0 ? static_cast<long>(seconds * 1000) : 0);
    {
        std::unique_lock lock(mutex);
        // Waits in 50 ms slices until a signal arrives, the count is reached, the time is up, the
        // bus drops or the server ends. The timeout is what lets the signal flag be seen.
        while (!interrupted && (count < 0 || printed < count) &&
               (seconds < 0 || std::chrono::steady_clock::now() < deadline) &&
               client->Bus().Connected() && !client->ServerGone()) {
            done.wait_for(lock, std::chrono::milliseconds(50));
        }
    }
    if (client->ServerGone()) {
        // Its objects went with it; a call by the server's name would only start a new one.
        return fail("the server ended");
    }
    if (!client->Bus().Connected())
        return fail("the bus connection was lost");
    // Only an end by count, time or signal reaches this cleanup and exits 0.
    client->Unadvise(group);
    client->RemoveGroup(group.ServerHandle, true);
    client->Release(group.Path);
    client->Release(client->ServerPath());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (versionRequested(argc, argv)) {
        printVersion("tav847-opc");
        return 0;
    }
    // The handlers only set the flag that the subscribe loop polls.
    std::signal(SIGINT, [](int) { interrupted = true; });
    std::signal(SIGTERM, [](int) { interrupted = true; });
    Options o;
    int k = 1;
    for (; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--server") {
            if (++k >= argc)
                return fail("--server needs a ProgID");
            o.progID = argv[k];
        } else if (a == "--system") {
            o.bus = dbus::BusKind::System;
        } else if (a == "--address") {
            if (++k >= argc)
                return fail("--address needs a D-Bus address");
            o.address = argv[k];
        } else if (a == "--json") {
            o.json = true;
        } else if (a.rfind("--", 0) == 0 && o.command.empty()) {
            return fail("unknown option " + a + " (see --help)");
        } else if (o.command.empty()) {
            o.command = a;
        } else if (a == "--json") {
            o.json = true;
        } else {
            o.args.push_back(a);
        }
    }
    if (o.command == "servers")
        return cmdServers(o);
    if (o.command == "browse")
        return cmdBrowse(o);
    if (o.command == "read")
        return cmdRead(o);
    if (o.command == "write")
        return cmdWrite(o);
    if (o.command == "subscribe")
        return cmdSubscribe(o);
    // With no command at all, the usage goes to stderr and the exit code is 2, as for other
    // argument errors.
    if (o.command.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    return fail("unknown command " + o.command + " (see --help)");
}
