// In-process figures of the update cycle (not a test; run by hand):
//   opc_inproc_bench
// prints values delivered per second by subscriptions, the CPU cost of idle groups, and the delay
// from a node change to its OnDataChange relative to the update rate. Real time: about 10 s.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "com/ComPtr.h"
#include "com/TaskMem.h"
#include "opc/OPCDA.h"
#include "opc/uOPC.h"
#include "opc/uOPCDataAccess.h"
#include "opc/uOPCGroup.h"

using namespace tav;
using Steady = std::chrono::steady_clock;

namespace {

// User plus system CPU time of the whole process, every thread included; callers take differences
// over an interval.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Counts what subscriptions deliver. Delay stores a change's steady time in lastChangeNs; the
// first OnDataChange after it takes it with exchange(0) and adds one delay sample, so later
// callbacks for the same change add none.
class Sink final : public ComObject<IOPCDataCallback> {
public:
    std::atomic<long> values{0};
    std::atomic<long> callbacks{0};
    std::atomic<std::int64_t> lastChangeNs{0};
    std::atomic<std::int64_t> delaySumNs{0};
    std::atomic<long> delays{0};
    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE*, VARIANT*,
                         WORD*, FILETIME*, HRESULT*) override {
        values += count;
        ++callbacks;
        if (const auto changed = lastChangeNs.exchange(0)) {
            delaySumNs += Steady::now().time_since_epoch().count() - changed;
            ++delays;
        }
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                           FILETIME*, HRESULT*) override {
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override {
        return S_OK;
    }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }
};

// Adds items v0 to v(items-1) under B, which Group reaches as B.v0 onward. While `changing`, each
// read stores the old TimeStamp as the value and moves TimeStamp on by 1/86400000, so every read
// gives a new value; otherwise the value stays and only the quality is set. Both handlers are in
// place before SetReady.
struct Setup {
    sOPC facade;
    std::atomic<bool> changing{true};
    explicit Setup(int items) {
        facade.OnInitAddressSpace = [items](sOPC& f) {
            f.AddBranch(0, 1, "B");
            for (int i = 0; i < items; ++i) {
                f.AddItem(1, 100 + i, "v" + std::to_string(i), VT_R8, OPC_READABLE);
            }
        };
        // Every read is a change while `changing`: a new value and time stamp.
        facade.OnItemRead = [this](sOPCNode& node, const std::string&, VARTYPE) {
            if (changing) {
                node.Value = Variant(node.TimeStamp);
                node.TimeStamp += 1.0 / 86400000.0;
            }
            node.Quality = OPC_QUALITY_GOOD;
        };
        facade.SetReady();
    }
};

// Adds a group at `rate` with items B.v`first` onward, all active, client handles 0 to count-1,
// and advises `sink` if one is given; results are not checked. `ids` is filled before defs and
// lives through AddItems because each szItemID points into its strings.
ComPtr<sOPCGroup> Group(sOPCDataAccess& server, int first, int count, DWORD rate, Sink* sink) {
    ComPtr<IUnknown> unknown;
    OPCHANDLE handle = 0;
    DWORD revised = 0;
    server.AddGroup(u"G", 1, rate, 1, nullptr, nullptr, 0, &handle, &revised, IID_IUnknown,
                    unknown.ReleaseAndGetAddressOf());
    // The concrete group gives direct access to AddItems and its connection point.
    auto group = ComPtr<sOPCGroup>(dynamic_cast<sOPCGroup*>(unknown.Get()));
    std::vector<std::u16string> ids;
    for (int i = 0; i < count; ++i) {
        ids.push_back(Utf8ToWide("B.v" + std::to_string(first + i)));
    }
    std::vector<OPCITEMDEF> defs(count);
    for (int i = 0; i < count; ++i) {
        defs[i] = OPCITEMDEF{};
        defs[i].szItemID = ids[i].data();
        defs[i].bActive = 1;
        defs[i].hClient = i;
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    group->AddItems(count, defs.data(), &results, &errors);
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    if (sink) {
        ComPtr<IConnectionPoint> point;
        group->FindConnectionPoint(IID_IOPCDataCallback, point.ReleaseAndGetAddressOf());
        DWORD cookie = 0;
        point->Advise(sink->GetUnknown(), &cookie);
    }
    return group;
}

// All groups run at rate 50 into one sink. After 300 ms the value counter is reset so start-up
// deliveries are left out, then 3 s of wall and CPU time are measured. ideal counts one value per
// item per 60 ms: 10000 items give 166,667 values/s, so 100,000 delivered values/s prints 0.60.
void Throughput(const char* label, int groups, int itemsPerGroup) {
    Setup setup(groups * itemsPerGroup);
    ComPtr<sOPCDataAccess> server;
    sOPCDataAccess::Create(setup.facade, server);
    auto sink = MakeComObject<Sink>();
    std::vector<ComPtr<sOPCGroup>> list;
    for (int g = 0; g < groups; ++g) {
        list.push_back(Group(*server, g * itemsPerGroup, itemsPerGroup, 50, sink.Get()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sink->values = 0;
    const double cpu0 = CpuSeconds();
    const auto t0 = Steady::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    const double perSecond = sink->values / seconds;
    const double ideal = groups * itemsPerGroup * (1000.0 / 60.0);  // a period every 60 ms
    std::printf(
        "%s: %.0f values/s (%.2f of one value per item per 60 ms period), CPU %.0f%% of "
        "one core\n",
        label, perSecond, perSecond / ideal, 100.0 * cpu / seconds);
    list.clear();
}

// 100 one-item groups at rate 1000 with no sink, and reads that change nothing; CPU over 3 s as a
// share of one core, e.g. 0.03 s of CPU prints 1.00%.
void Idle() {
    Setup setup(100);
    setup.changing = false;
    ComPtr<sOPCDataAccess> server;
    sOPCDataAccess::Create(setup.facade, server);
    std::vector<ComPtr<sOPCGroup>> list;
    for (int g = 0; g < 100; ++g) {
        list.push_back(Group(*server, g, 1, 1000, nullptr));
    }
    const double cpu0 = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("100 idle groups: CPU %.2f%% of one core (target under 2%%)\n",
                100.0 * (CpuSeconds() - cpu0) / 3.0);
}

// One item at `rate`; after a settling wait of 2*rate+100 ms, 20 cycles each make reads change for
// rate+60 ms, longer than one period, then hold still for rate/3 so the next change starts from a
// quiet item. Rate 50 gives cycles of 110 plus 16 ms.
void Delay(DWORD rate) {
    Setup setup(1);
    setup.changing = false;
    ComPtr<sOPCDataAccess> server;
    sOPCDataAccess::Create(setup.facade, server);
    auto sink = MakeComObject<Sink>();
    auto group = Group(*server, 0, 1, rate, sink.Get());
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * rate + 100));
    for (int i = 0; i < 20; ++i) {
        setup.changing = true;
        sink->lastChangeNs = Steady::now().time_since_epoch().count();
        std::this_thread::sleep_for(std::chrono::milliseconds(rate + 60));
        setup.changing = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(rate / 3));
    }
    // With no samples the mean prints as 0 rather than dividing by zero.
    const double meanMs = sink->delays ? sink->delaySumNs / 1e6 / sink->delays : 0.0;
    std::printf("rate %u ms: change to OnDataChange %.1f ms mean (%.2f of the rate) over %ld\n",
                rate, meanMs, meanMs / rate, sink->delays.load());
}

}  // namespace

// Throughput first in two layouts of 10000 items, then idle CPU, then the delay at two rates.
int main() {
    Throughput("1 group x 10000 items, rate 50", 1, 10000);
    Throughput("100 groups x 100 items, rate 50", 100, 100);
    Idle();
    Delay(50);
    Delay(200);
    return 0;
}
