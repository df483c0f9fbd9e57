// Figures of the OPC server on D-Bus, as ratios against a bare libdbus baseline measured in the
// same run (not a test; `make bench` runs it):
//   opc_dbus
// Starts its own dbus-daemon (/usr/bin/dbus-daemon, private configuration in a temporary
// folder), serves an address space of 10,000 R8 items with the real server in this process and
// talks to it with the client library. The baseline uses plain libdbus connections on the same
// bus with messages of the same types and sizes:
//   (a) one-item synchronous read (IOPCSyncIO.Read, from the cache) / bare method round trip;
//   (b) 1,000-item synchronous read / bare round trip of the same size;
//   (c) values per second delivered to a subscribed client / bare one-way push of the same
//       items (OnDataChange messages of 1,000 items without replies).
//   (d) with libsystemd: the bare round trips of (a) and (b) written with sd-bus, against the
//       libdbus ones (which library the server should use).
// Real time: about 20 s.

#include <dbus/dbus.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef TAV847_HAVE_SDBUS
#include "SdBusBaseline.h"
#endif
#include "BenchSupport.h"
#include "opc/client/OPCClient.h"
#include "opc/dbus/OPCDBusServer.h"
#include "opc/uOPC.h"

using namespace tav;
using bench::Daemon;
using bench::Fail;
using bench::Median;
using bench::Seconds;
using bench::Steady;

namespace {

// kReadPath with kSyncIO address the bare server's Read, kSinkPath with kCallback its one-way
// push; the OPC server is found by kProgID.
constexpr const char* kProgID = "TAV847_Bench.DA2.1";
constexpr const char* kReadPath = "/org/tav847/OPC/Object/2";
constexpr const char* kSyncIO = "org.tav847.OPC.IOPCSyncIO";
constexpr const char* kSinkPath = "/org/tav847/OPC/Sink/1";
constexpr const char* kCallback = "org.tav847.OPC.IOPCDataCallback";
constexpr int kBlock = 1000;
constexpr int kBlocks = 10;   // distinct item blocks of the address space
// With 100 groups over 10 blocks, each block is subscribed by 10 groups, so 100,000 item
// subscriptions cover the 10,000 items.
constexpr int kGroups = 100;  // subscription: kGroups groups of kBlock items (block g % kBlocks)
constexpr int kItems = kBlocks * kBlock;

// ---- the bare baseline: plain libdbus ----

DBusConnection* RawOpen(const std::string& address) {
    // Opens a private, registered connection that the caller owns and releases with RawClose;
    // exit-on-disconnect is off so a lost bus does not end the process.
    DBusError e;
    dbus_error_init(&e);
    DBusConnection* c = dbus_connection_open_private(address.c_str(), &e);
    if (!c || !dbus_bus_register(c, &e))
        Fail(std::string("bare connection: ") + (e.message ? e.message : "failed"));
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    return c;
}

void RawClose(DBusConnection* c) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
}

void AppendDoubleVariant(DBusMessageIter* it, double value) {
    DBusMessageIter v;
    dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "d", &v);
    dbus_message_iter_append_basic(&v, DBUS_TYPE_DOUBLE, &value);
    dbus_message_iter_close_container(it, &v);
}

// Reads an array of u (the iterator stays on it); returns the element count.
std::size_t ReadU32Array(DBusMessageIter* it, std::vector<dbus_uint32_t>& out) {
    // Stops at the first element that is not a u, which for a well-formed au is its end; `out` is
    // reused so its capacity survives from message to message.
    out.clear();
    DBusMessageIter a;
    dbus_message_iter_recurse(it, &a);
    while (dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_UINT32) {
        dbus_uint32_t x = 0;
        dbus_message_iter_get_basic(&a, &x);
        out.push_back(x);
        dbus_message_iter_next(&a);
    }
    return out.size();
}

// The bare server: answers Read(u, au) with (i, a(utqv), ai) of the same count, as the OPC
// server's IOPCSyncIO.Read does, and counts the items of one-way OnDataChange messages,
// decoding every argument as the client library does.
class BareServer {
public:
    // The unique name is read before the thread starts, so Name() needs no locking; after that the
    // thread is the only user of c_ until the destructor joins it.
    explicit BareServer(const std::string& address) : c_(RawOpen(address)) {
        name_ = dbus_bus_get_unique_name(c_);
        thread_ = std::thread([this] { loop(); });
    }
    // stop_ is seen within one 20 ms read_write timeout, and the join must finish before the
    // connection is closed because the loop still uses it.
    ~BareServer() {
        stop_ = true;
        thread_.join();
        RawClose(c_);
    }
    const std::string& Name() const { return name_; }
    std::atomic<long> pushed{0};

private:
    // Messages other than Read and OnDataChange, including signals from the bus, are dropped
    // without a reply; one `handles` buffer serves both handlers.
    void loop() {
        std::vector<dbus_uint32_t> handles;
        while (!stop_) {
            dbus_connection_read_write(c_, 20);
            while (DBusMessage* m = dbus_connection_pop_message(c_)) {
                if (dbus_message_is_method_call(m, kSyncIO, "Read"))
                    answerRead(m, handles);
                else if (dbus_message_is_method_call(m, kCallback, "OnDataChange"))
                    takePush(m, handles);
                dbus_message_unref(m);
            }
        }
    }
    // The reply carries hr=0, one (handle, stamp, quality, double variant) struct per requested
    // handle with value h*0.5, and one zero error per handle; e.g. 1,000 handles give 1,000
    // structs and 1,000 error codes.
    void answerRead(DBusMessage* m, std::vector<dbus_uint32_t>& handles) {
        DBusMessageIter it;
        dbus_message_iter_init(m, &it);
        dbus_uint32_t source = 0;
        dbus_message_iter_get_basic(&it, &source);
        dbus_message_iter_next(&it);
        ReadU32Array(&it, handles);
        DBusMessage* reply = dbus_message_new_method_return(m);
        DBusMessageIter w, a, s;
        dbus_message_iter_init_append(reply, &w);
        dbus_int32_t hr = 0;
        dbus_message_iter_append_basic(&w, DBUS_TYPE_INT32, &hr);
        dbus_message_iter_open_container(&w, DBUS_TYPE_ARRAY, "(utqv)", &a);
        const dbus_uint64_t stamp = 134000000000000000ULL;
        const dbus_uint16_t quality = 0xC0;
        for (dbus_uint32_t h : handles) {
            dbus_message_iter_open_container(&a, DBUS_TYPE_STRUCT, nullptr, &s);
            dbus_message_iter_append_basic(&s, DBUS_TYPE_UINT32, &h);
            dbus_message_iter_append_basic(&s, DBUS_TYPE_UINT64, &stamp);
            dbus_message_iter_append_basic(&s, DBUS_TYPE_UINT16, &quality);
            AppendDoubleVariant(&s, h * 0.5);
            dbus_message_iter_close_container(&a, &s);
        }
        dbus_message_iter_close_container(&w, &a);
        dbus_message_iter_open_container(&w, DBUS_TYPE_ARRAY, "i", &a);
        for (std::size_t k = 0; k < handles.size(); ++k)
            dbus_message_iter_append_basic(&a, DBUS_TYPE_INT32, &hr);
        dbus_message_iter_close_container(&w, &a);
        dbus_connection_send(c_, reply, nullptr);
        dbus_message_unref(reply);
        // Flushing sends the reply now instead of at the loop's next read_write.
        dbus_connection_flush(c_);
    }
    // The push layout (see BarePush) is four scalars, then au handles, av values, aq qualities, at
    // stamps and ai errors; the scalars are skipped, the handle count gives the item count, the
    // doubles are summed and the other arrays are only walked.
    void takePush(DBusMessage* m, std::vector<dbus_uint32_t>& handles) {
        DBusMessageIter it;
        dbus_message_iter_init(m, &it);
        for (int k = 0; k < 4; ++k)
            dbus_message_iter_next(&it);
        const std::size_t n = ReadU32Array(&it, handles);
        double sum = 0;
        for (int arg = 0; arg < 4; ++arg) {
            dbus_message_iter_next(&it);
            DBusMessageIter a;
            dbus_message_iter_recurse(&it, &a);
            while (dbus_message_iter_get_arg_type(&a) != DBUS_TYPE_INVALID) {
                if (arg == 0) {
                    DBusMessageIter v;
                    dbus_message_iter_recurse(&a, &v);
                    double d = 0;
                    dbus_message_iter_get_basic(&v, &d);
                    sum += d;
                } else {
                    dbus_uint64_t x = 0;
                    dbus_message_iter_get_basic(&a, &x);
                }
                dbus_message_iter_next(&a);
            }
        }
        // Storing the sum in a volatile keeps the decoding from being dropped as unused work.
        sink_ = sum;
        // pushed is atomic because BarePush polls it from the calling thread.
        pushed += static_cast<long>(n);
    }

    DBusConnection* c_;
    std::string name_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    volatile double sink_ = 0;
};

// Builds the (u, au) arguments answerRead expects, with source 1; the caller owns the returned
// message.
DBusMessage* BareReadCall(const std::string& dest, const std::vector<dbus_uint32_t>& handles) {
    DBusMessage* m = dbus_message_new_method_call(dest.c_str(), kReadPath, kSyncIO, "Read");
    DBusMessageIter w, a;
    dbus_message_iter_init_append(m, &w);
    const dbus_uint32_t source = 1;
    dbus_message_iter_append_basic(&w, DBUS_TYPE_UINT32, &source);
    dbus_message_iter_open_container(&w, DBUS_TYPE_ARRAY, "u", &a);
    for (dbus_uint32_t h : handles)
        dbus_message_iter_append_basic(&a, DBUS_TYPE_UINT32, &h);
    dbus_message_iter_close_container(&w, &a);
    return m;
}

// Seconds per bare round trip (median of `rounds`); the reply is decoded like the client does.
double BareRoundTrip(DBusConnection* c, const std::string& dest, std::size_t items, int rounds) {
    // Handles run 1..items; each timed round covers building the call, the blocking send with a 10
    // s timeout and decoding the reply.
    std::vector<dbus_uint32_t> handles(items);
    for (std::size_t k = 0; k < items; ++k)
        handles[k] = static_cast<dbus_uint32_t>(k + 1);
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Steady::now();
        DBusMessage* m = BareReadCall(dest, handles);
        DBusError e;
        dbus_error_init(&e);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, m, 10000, &e);
        dbus_message_unref(m);
        if (!reply)
            Fail("bare round trip failed");
        DBusMessageIter it, a, s, v;
        dbus_message_iter_init(reply, &it);
        // Skips the leading int32 result to reach the array of structs; each field is fetched and
        // discarded, as the client would decode it.
        dbus_message_iter_next(&it);
        dbus_message_iter_recurse(&it, &a);
        std::size_t n = 0;
        while (dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_STRUCT) {
            dbus_message_iter_recurse(&a, &s);
            dbus_uint32_t h;
            dbus_uint64_t t;
            dbus_uint16_t q;
            double d;
            dbus_message_iter_get_basic(&s, &h);
            dbus_message_iter_next(&s);
            dbus_message_iter_get_basic(&s, &t);
            dbus_message_iter_next(&s);
            dbus_message_iter_get_basic(&s, &q);
            dbus_message_iter_next(&s);
            dbus_message_iter_recurse(&s, &v);
            dbus_message_iter_get_basic(&v, &d);
            ++n;
            dbus_message_iter_next(&a);
        }
        dbus_message_unref(reply);
        // A reply whose struct count differs from the request ends the benchmark.
        if (n != items)
            Fail("bare reply has the wrong size");
        times.push_back(Seconds(t0));
    }
    std::sort(times.begin(), times.end());
    // The upper middle time for an even count, e.g. 200 rounds give index 100; with one round it
    // is that round's time.
    return times[times.size() / 2];
}

// Items per second of a bare one-way push: `messages` OnDataChange calls of kBlock items without
// replies, from one connection to the bare server, until all are counted.
double BarePush(DBusConnection* c, BareServer& server, int messages) {
    // The counter is reset before sending, so only this run's items count.
    server.pushed = 0;
    std::vector<dbus_uint32_t> handles(kBlock);
    for (int k = 0; k < kBlock; ++k)
        handles[k] = k + 1;
    const auto t0 = Steady::now();
    for (int n = 0; n < messages; ++n) {
        DBusMessage* m = dbus_message_new_method_call(server.Name().c_str(), kSinkPath, kCallback,
                                                      "OnDataChange");
        // Neither the daemon nor the bare server sends a reply for these calls.
        dbus_message_set_no_reply(m, TRUE);
        DBusMessageIter w, a;
        dbus_message_iter_init_append(m, &w);
        // Each message is uuii followed by five arrays of kBlock entries; the values vary per
        // message as n + k*0.5 and the stamp grows with n.
        const dbus_uint32_t tid = 0, group = 1;
        const dbus_int32_t zero = 0;
        dbus_message_iter_append_basic(&w, DBUS_TYPE_UINT32, &tid);
        dbus_message_iter_append_basic(&w, DBUS_TYPE_UINT32, &group);
        dbus_message_iter_append_basic(&w, DBUS_TYPE_INT32, &zero);
        dbus_message_iter_append_basic(&w, DBUS_TYPE_INT32, &zero);
        dbus_message_iter_open_container(&w, DBUS_TYPE_ARRAY, "u", &a);
        for (dbus_uint32_t h : handles)
            dbus_message_iter_append_basic(&a, DBUS_TYPE_UINT32, &h);
        dbus_message_iter_close_container(&w, &a);
        dbus_message_iter_open_container(&w, DBUS_TYPE_ARRAY, "v", &a);
        for (int k = 0; k < kBlock; ++k)
            AppendDoubleVariant(&a, n + k * 0.5);
        dbus_message_iter_close_container(&w, &a);
        const dbus_uint16_t quality = 0xC0;
        dbus_message_iter_open_container(&w, DBUS_TYPE_ARRAY, "q", &a);
        for (int k = 0; k < kBlock; ++k)
            dbus_message_iter_append_basic(&a, DBUS_TYPE_UINT16, &quality);
        dbus_message_iter_close_container(&w, &a);
        const dbus_uint64_t stamp = 134000000000000000ULL + n;
        dbus_message_iter_open_container(&w, DBUS_TYPE_ARRAY, "t", &a);
        for (int k = 0; k < kBlock; ++k)
            dbus_message_iter_append_basic(&a, DBUS_TYPE_UINT64, &stamp);
        dbus_message_iter_close_container(&w, &a);
        dbus_message_iter_open_container(&w, DBUS_TYPE_ARRAY, "i", &a);
        for (int k = 0; k < kBlock; ++k)
            dbus_message_iter_append_basic(&a, DBUS_TYPE_INT32, &zero);
        dbus_message_iter_close_container(&w, &a);
        dbus_connection_send(c, m, nullptr);
        dbus_message_unref(m);
        // Flushing each message keeps sending inside the timed window, which starts before the
        // first message.
        dbus_connection_flush(c);
    }
    // E.g. 2,000 messages give 2,000,000 items; waiting stops when all are counted or after 30 s,
    // and the rate uses what arrived, e.g. 1,800,000 items in 3.0 s give 600,000 items/s.
    const long total = static_cast<long>(messages) * kBlock;
    while (server.pushed < total && Seconds(t0) < 30)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return server.pushed / Seconds(t0);
}

// ---- the OPC side ----

struct Served {
    // facade is declared before server, so the server is built on a constructed facade and
    // destroyed before it; the destructor also stops the server explicitly.
    sOPC facade;
    // Written by main and read in the read callback, hence atomic.
    std::atomic<bool> changing{false};
    dbus::Server server{facade};
    explicit Served(const std::string& address) {
        facade.ProgID = kProgID;
        facade.Description = "TAV847 D-Bus benchmark";
        facade.StartServer(facade.ProgID, facade.Description, false, false);
        // 10,000 items B.v0..B.v9999 with IDs 100..10099 under branch 1.
        facade.OnInitAddressSpace = [](sOPC& f) {
            f.AddBranch(0, 1, "B");
            for (int i = 0; i < kItems; ++i)
                f.AddItem(1, 100 + i, std::string(1, 'v').append(std::to_string(i)), VT_R8,
                          OPC_READABLE);
        };
        // Every read is a change while `changing`: a new value and time stamp.
        facade.OnItemRead = [this](sOPCNode& node, const std::string&, VARTYPE) {
            // While changing, the value becomes the node's previous time stamp and the stamp is
            // renewed, so the value differs from the last one whenever the clock moved between
            // reads; otherwise only the first read sets a value.
            if (changing || node.Value.IsEmpty()) {
                node.Value = Variant(node.TimeStamp);
                node.TimeStamp = facade.Now();
            }
            node.Quality = OPC_QUALITY_GOOD;
        };
        facade.SetReady();
        dbus::ServerOptions options;
        options.Address = address;
        std::string error;
        if (!server.Start(options, error))
            Fail("server: " + error);
    }
    ~Served() { server.Stop(); }
};

// Adds an active group with the given rate and the items B.v<first>..B.v<first+count-1>, e.g.
// first 3000 and count 1000 give B.v3000..B.v3999; `handles` is cleared and refilled with server
// handles in result order, and any failed call ends the run.
opcclient::GroupInfo Group(opcclient::Client& client, const std::string& name, int first, int count,
                           DWORD rate, std::vector<OPCHANDLE>& handles) {
    opcclient::GroupInfo group;
    if (client.AddGroup(name, true, rate, 1, group) != S_OK)
        Fail("AddGroup: " + client.LastError());
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i)
        ids.push_back(std::string("B.v").append(std::to_string(first + i)));
    std::vector<opcclient::ItemResult> results;
    if (client.AddItems(group, ids, results) != S_OK)
        Fail("AddItems: " + client.LastError());
    handles.clear();
    for (const auto& r : results)
        handles.push_back(r.ServerHandle);
    return group;
}

// Times SyncRead from the cache; a failure or a result of the wrong length ends the run, and the
// median is taken as in BareRoundTrip.
double OpcRoundTrip(opcclient::Client& client, const opcclient::GroupInfo& group,
                    const std::vector<OPCHANDLE>& handles, int rounds) {
    std::vector<double> times;
    std::vector<opcclient::ItemState> states;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Steady::now();
        if (client.SyncRead(group, OPC_DS_CACHE, handles, states) != S_OK ||
            states.size() != handles.size())
            Fail("SyncRead: " + client.LastError());
        times.push_back(Seconds(t0));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main() {
    // Thread support is switched on before the first connection, since BareServer runs libdbus on
    // its own thread while main uses other connections; SIGPIPE is then ignored so a write to a
    // closed socket fails instead of killing the process.
    dbus_threads_init_default();
    ::signal(SIGPIPE, SIG_IGN);
    // Constructed first, so it is destroyed last and the bus outlives everything connected to it.
    Daemon daemon;
    std::printf("opc_dbus: private bus %s\n", daemon.Address().c_str());

    BareServer bare(daemon.Address());
    DBusConnection* bareClient = RawOpen(daemon.Address());
    Served served(daemon.Address());
    std::string error;
    auto client = opcclient::Client::Open(dbus::BusKind::Session, daemon.Address(), error);
    if (!client)
        Fail("client: " + error);
    if (client->Connect(kProgID) != S_OK)
        Fail("Connect: " + client->LastError());

    // Round trips: groups with a long update rate, so no update pass runs meanwhile.
    std::vector<OPCHANDLE> one, block;
    // Both groups start at item 0: `one` holds B.v0, `block` holds B.v0..B.v999.
    const auto g1 = Group(*client, "one", 0, 1, 3600000, one);
    const auto gN = Group(*client, "block", 0, kBlock, 3600000, block);

    const char* line = "--------------------------------------------------------------------";
    std::printf("%s\n", line);
    double ratioA = 0, ratioB = 0;
    double opcA = 0, opcB = 0;  // seconds per OPC read, for (d)
    {
        // Warm-up results are discarded.
        BareRoundTrip(bareClient, bare.Name(), 1, 200);  // warm-up
        OpcRoundTrip(*client, g1, one, 200);
        // Calls alternate one by one, so that both see the same machine; medians compared.
        std::vector<double> bareTimes, opcTimes;
        // One round of each per iteration gives 3,000 samples each; the ratio is OPC median over
        // bare median, e.g. 65 us against 50 us gives 1.30, still ok against 1.3.
        for (int r = 0; r < 3000; ++r) {
            bareTimes.push_back(BareRoundTrip(bareClient, bare.Name(), 1, 1));
            opcTimes.push_back(OpcRoundTrip(*client, g1, one, 1));
        }
        const double bareT = Median(bareTimes), opcT = Median(opcTimes);
        ratioA = opcT / bareT;
        opcA = opcT;
        std::printf(
            "(a) 1-item sync read     : OPC %8.1f us   bare %8.1f us   ratio %.2f "
            "(target <= 1.3) %s\n",
            opcT * 1e6, bareT * 1e6, ratioA, ratioA <= 1.3 ? "ok" : "MISSED");
    }
    {
        // Same scheme for 1,000 items: 50 warm-up rounds each, then 600 alternating samples, with
        // 1.5 as the accepted ratio.
        BareRoundTrip(bareClient, bare.Name(), kBlock, 50);
        OpcRoundTrip(*client, gN, block, 50);
        std::vector<double> bareTimes, opcTimes;
        for (int r = 0; r < 600; ++r) {
            bareTimes.push_back(BareRoundTrip(bareClient, bare.Name(), kBlock, 1));
            opcTimes.push_back(OpcRoundTrip(*client, gN, block, 1));
        }
        const double bareT = Median(bareTimes), opcT = Median(opcTimes);
        ratioB = opcT / bareT;
        opcB = opcT;
        std::printf(
            "(b) %d-item sync read  : OPC %8.1f us   bare %8.1f us   ratio %.2f "
            "(target <= 1.5) %s\n",
            kBlock, opcT * 1e6, bareT * 1e6, ratioB, ratioB <= 1.5 ? "ok" : "MISSED");
    }

    // Subscription: kGroups groups of kBlock items, every item changing at every period.
    double ratioC = 0;
    {
        // The bare push runs before any subscription exists, so no update pass competes with it.
        const double barePerSecond = BarePush(bareClient, bare, 2000);
        std::atomic<long> values{0}, callbacks{0};
        std::vector<opcclient::GroupInfo> groups;
        std::vector<OPCHANDLE> handles;
        DWORD revised = 0;
        for (int g = 0; g < kGroups; ++g) {
            // Group g takes block g % 10, e.g. g=23 starts at item 3000, with a 10 ms rate;
            // `handles` is overwritten each time since only the groups are kept.
            groups.push_back(Group(*client, std::string(1, 'S').append(std::to_string(g)),
                                   (g % kBlocks) * kBlock, kBlock, 10, handles));
            // The revised rate of the last group is the one reported.
            revised = groups.back().RevisedUpdateRate;
            // The counters are atomic because main resets and reads them while data changes keep
            // arriving.
            if (client->Advise(groups.back(), [&](const opcclient::DataChange& change) {
                    values += static_cast<long>(change.Items.size());
                    ++callbacks;
                }) != S_OK)
                Fail("Advise: " + client->LastError());
        }
        // Turning changing on makes every item read a change; 500 ms let the flow settle before
        // the counters are reset and the 4 s window starts.
        served.changing = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        values = 0;
        callbacks = 0;
        const auto t0 = Steady::now();
        std::this_thread::sleep_for(std::chrono::seconds(4));
        // E.g. 12,000,000 values counted in 4.0 s give 3,000,000 values/s.
        const double opcPerSecond = values / Seconds(t0);
        const long calls = callbacks;
        served.changing = false;
        for (const auto& g : groups)
            client->Unadvise(g);
        // The offered rate printed is 100 groups x 1000 items x 1000 / rate, e.g. a revised 10 ms
        // gives 10,000,000 values/s.
        ratioC = opcPerSecond / barePerSecond;
        std::printf(
            "(c) subscription         : OPC %9.0f values/s (%d groups x %d items, "
            "update rate %u ms, %ld callbacks; offered %.0f values/s)\n"
            "                           bare push %9.0f items/s   ratio %.2f (target >= "
            "0.33) %s\n",
            opcPerSecond, kGroups, kBlock, static_cast<unsigned>(revised), calls,
            revised ? kGroups * kBlock * 1000.0 / revised : 0.0, barePerSecond, ratioC,
            ratioC >= 0.33 ? "ok" : "MISSED");
    }
#ifdef TAV847_HAVE_SDBUS
    // For 1 item with 3,000 rounds and kBlock items with 600, a fresh sd-bus baseline is timed
    // alternately against libdbus after rounds/10 warm-up pairs (300 and 60).
    for (const auto& [items, rounds] : {std::pair<int, int>{1, 3000}, {kBlock, 600}}) {
        SdBusBaseline sd(daemon.Address());
        std::vector<double> libdbusTimes, sdTimes;
        for (int r = 0; r < rounds / 10; ++r) {  // warm-up
            sd.RoundTrip(items);
            BareRoundTrip(bareClient, bare.Name(), items, 1);
        }
        for (int r = 0; r < rounds; ++r) {
            libdbusTimes.push_back(BareRoundTrip(bareClient, bare.Name(), items, 1));
            sdTimes.push_back(sd.RoundTrip(items));
        }
        // The last printed column divides the OPC time from (a) or (b) by this sd-bus time.
        const double libT = Median(libdbusTimes), sdT = Median(sdTimes);
        std::printf(
            "(d) bare %4d-item trip  : sd-bus %8.1f us   libdbus %8.1f us   sd-bus/libdbus %.2f   "
            "OPC/sd-bus %.2f\n",
            items, sdT * 1e6, libT * 1e6, sdT / libT, (items == 1 ? opcA : opcB) / sdT);
    }
#endif
    std::printf("%s\n", line);
    std::printf("ratios: a=%.2f b=%.2f c=%.2f\n", ratioA, ratioB, ratioC);

    // The client is released first; the bare connection is closed next, and the OPC server, bare
    // server and daemon are destroyed at scope end in reverse order of construction.
    client.reset();
    RawClose(bareClient);
    return 0;
}
