// Many clients on many threads at once: groups and items added and removed, browsing,
// enumerating, cloning, reading and writing nodes, and server objects ending while their groups
// are still held. Run under ThreadSanitizer in CI; bounded by iteration counts, not time.

#include <atomic>
#include <random>
#include <thread>

#include "OpcTestSupport.h"

namespace tav::test {
namespace {

// The rounds pick from the four leaf items plus a branch ID and an ID that names nothing, so
// AddItems meets failing entries as well as valid ones.
const std::vector<std::string> kItemIDs = {"TAV-913M_12.q1", "TAV-913M_12.q2", "TAV-913M_12.T",
                                           "TAV-914_5.P",    "TAV-913M_12",    "missing"};

// Runs on the fixture's facade, which the test replaces before starting its threads.
class StressTest : public OpcTest {
protected:
    // One client thread's round of operations on a server object (its own or a shared one).
    void Round(sOPCDataAccess& server, std::mt19937& random, int round) {
        // Draws only from the caller's own generator, so threads share no random state.
        auto pick = [&random](std::size_t n) { return random() % n; };
        // There are only four names, G0 to G3, so threads working on the same server often ask for
        // a name that is already taken.
        const std::string name = "G" + std::to_string(pick(4));
        // A random rate from 0 to 199 and random activity; if the add fails, the round simply
        // ends.
        auto g = AddGroup(server, name, static_cast<DWORD>(pick(200)), pick(2) == 0);
        if (g.hr != S_OK) {
            return;
        }
        // Two random IDs that may repeat or fail; handles gets one entry for each result the call
        // returned.
        auto added =
            AddItems(*g.items, {kItemIDs[pick(kItemIDs.size())], kItemIDs[pick(kItemIDs.size())]});
        std::vector<OPCHANDLE> handles;
        for (const auto& r : added.results) {
            handles.push_back(r.hServer);
        }
        // The per-handle results are ignored, because failures are expected here; Errors frees the
        // array.
        Errors(2,
               [&](HRESULT** e) { return g.items->SetActiveState(2, handles.data(), pick(2), e); });

        ComPtr<IUnknown> unknown;
        if (g.items->CreateEnumerator(IID_IEnumOPCItemAttributes,
                                      unknown.ReleaseAndGetAddressOf()) == S_OK) {
            auto e = QueryAs<IEnumOPCItemAttributes>(unknown.Get());
            OPCITEMATTRIBUTES* entries = nullptr;
            ULONG fetched = 0;
            // Asks for three entries where at most two exist, and frees only the ones actually
            // fetched.
            e->Next(3, &entries, &fetched);
            FreeAttributes(entries, fetched);
        }

        // One of five actions per round; the default branch covers the last two values.
        switch (pick(5)) {
            case 0: {
                ComPtr<IUnknown> clone;
                const std::u16string cloneName = W(name);
                // The clone is asked for a name that is already in use.
                g.state->CloneGroup(cloneName.c_str(), IID_IUnknown,
                                    clone.ReleaseAndGetAddressOf());
                break;
            }
            case 1: {
                ComPtr<IOPCPublicGroupStateMgt> pub;
                g.unknown.As(pub);
                pub->MoveToPublic();
                break;
            }
            case 2: {
                ComPtr<IUnknown> names;
                server.CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumString,
                                             names.ReleaseAndGetAddressOf());
                auto strings = QueryAs<IEnumString>(names.Get());
                AllStrings(*strings);
                break;
            }
            case 3: {
                // Looks up any of the four names, which may find a group of another thread on the
                // shared server.
                const std::u16string other = W("G" + std::to_string(pick(4)));
                ComPtr<IUnknown> found;
                server.GetGroupByName(other.c_str(), IID_IOPCItemMgt,
                                      found.ReleaseAndGetAddressOf());
                if (auto state = QueryAs<IOPCGroupStateMgt>(found.Get())) {
                    DWORD rate = 60, revised = 0;
                    BOOL active = 1;
                    state->SetState(&rate, &revised, &active, nullptr, nullptr, nullptr, nullptr);
                    // Renames the group to the name it was found by.
                    state->SetName(other.c_str());
                }
                break;
            }
            default: {
                OPCSERVERSTATUS* status = nullptr;
                // Only the vendor string and the structure itself are allocated, so freeing those
                // two frees everything.
                if (server.GetStatus(&status) == S_OK) {
                    CoTaskMemFree(status->szVendorInfo);
                    CoTaskMemFree(status);
                }
            }
        }

        // Browse a little.
        server.ChangeBrowsePosition(OPC_BROWSE_DOWN, u"TAV-913M_12");
        // The browse position is now inside TAV-913M_12, so the leaves listed are that
        // instrument's items.
        ComPtr<IEnumString> leaves;
        if (server.BrowseOPCItemIDs(OPC_LEAF, nullptr, VT_EMPTY, 0,
                                    leaves.ReleaseAndGetAddressOf()) == S_OK) {
            ComPtr<IEnumString> clone;
            // The clone must go on working after the original enumerator is released.
            leaves->Clone(clone.ReleaseAndGetAddressOf());
            leaves.Reset();
            AllStrings(*clone);
        }
        LPWSTR id = nullptr;
        std::u16string q1 = u"q1";
        server.GetItemID(q1.data(), &id);
        // The ID is freed whether or not GetItemID succeeded, since CoTaskMemFree of a null
        // pointer does nothing.
        CoTaskMemFree(id);
        // Moves back to the root, so the next round's OPC_BROWSE_DOWN starts from the top.
        server.ChangeBrowsePosition(OPC_BROWSE_TO, u"");

        // Removes the first item only; the other stays in the group.
        if (!handles.empty()) {
            Errors(1, [&](HRESULT** e) { return g.items->RemoveItems(1, handles.data(), e); });
        }
        // In rounds 0, 3, 6 and so on the group stays listed after the client lets go, so the
        // server's list keeps it until the server object ends.
        if (round % 3 != 0) {
            server.RemoveGroup(g.handle, 0);
        }
    }
};

// Client threads and one application thread work together, and at the end the address space and
// the client count must be intact.
TEST_F(StressTest, ManyClientsAtOnceStayConsistent) {
    // Replaces the fixture's facade, which was built on the manual clock, with a new one; the old
    // facade is destroyed by this assignment.
    facade_ = std::make_unique<sOPC>();  // real clock for real threads
    facade_->OnInitAddressSpace = BuildTwoInstruments;
    std::atomic<long> reads{0};
    // Each read bumps a shared counter and stores it as the node's value, so the value changes on
    // every read.
    facade_->OnItemRead = [&reads](sOPCNode& node, const std::string&, VARTYPE) {
        ++reads;
        node.Value = Variant(static_cast<double>(reads.load()));
        node.Quality = OPC_QUALITY_GOOD;
        // The timestamp moves forward by 1.0 on every read.
        node.TimeStamp += 1.0;
    };
    facade_->SetReady();

    ComPtr<sOPCDataAccess> shared;
    // Thread 0 publishes its server in shared and then sets this flag; the other threads wait for
    // the flag, so they never read shared before it is assigned.
    std::atomic<bool> sharedReady{false};
    std::vector<std::thread> threads;
    constexpr int kThreads = 6;
    constexpr int kRounds = 200;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread gets a different seed (0, 7919, 15838, ...), and therefore a different
            // sequence of actions.
            std::mt19937 random(static_cast<unsigned>(t) * 7919u);
            ComPtr<sOPCDataAccess> own;
            EXPECT_EQ(sOPCDataAccess::Create(*facade_, own), S_OK);
            if (t == 0) {
                shared = own;
                sharedReady = true;
            }
            while (!sharedReady) {
                std::this_thread::yield();
            }
            // Even threads use the shared server on even rounds, while odd threads always work on
            // their own.
            ComPtr<sOPCDataAccess> sharedServer = t % 2 == 0 ? shared : own;
            for (int round = 0; round < kRounds; ++round) {
                Round(round % 2 == 0 ? *sharedServer : *own, random, round);
                // In rounds 19, 39, ... of the odd threads, the thread's own server object is
                // replaced while a group of it is still held.
                if (round % 20 == 19 && t % 2 == 1) {
                    // End this thread's own server while one of its groups is still held.
                    auto held = AddGroup(*own, "held");
                    AddItems(*held.items, {"TAV-913M_12.q1"});
                    ComPtr<sOPCDataAccess> next;
                    EXPECT_EQ(sOPCDataAccess::Create(*facade_, next), S_OK);
                    own = next;
                    // sharedServer held the second reference to the old server, so this assignment
                    // is what ends it; the held group is disconnected before the check below.
                    sharedServer = own;
                    EXPECT_EQ(AddItems(*held.items, {"TAV-913M_12.q2"}).hr, RPC_E_DISCONNECTED);
                }
            }
        });
    }
    // The application side: reads and writes of nodes while clients work.
    threads.emplace_back([&] {
        while (!sharedReady) {
            std::this_thread::yield();
        }
        Variant value(1.5);
        for (int i = 0; i < 2000; ++i) {
            // Only the first four IDs are used, which are the leaves, so FindNode finds a node
            // every time.
            sOPCNode* node = facade_->FindNode(kItemIDs[static_cast<std::size_t>(i) % 4]);
            facade_->ItemRead(*node, "", VT_R8);
            facade_->ItemWrite(*node, value.raw(), "", VT_R8);
            (void)facade_->ClientCount();
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    // Two branches and four items; no client action may add nodes or remove them.
    EXPECT_EQ(facade_->NodeCount(), 6u);
    // Only thread 0's server object survives, through shared; every other thread's server ended
    // along with that thread's locals.
    EXPECT_EQ(facade_->ClientCount(), 1);
    shared.Reset();
    EXPECT_EQ(facade_->ClientCount(), 0);
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace tav::test

namespace tav::test {
namespace {

// Counts callbacks and checks their shape.
class CountingSink final : public ComObject<IOPCDataCallback> {
public:
    // Atomic because the group's workers call the sink from their own threads while the client
    // thread reads the totals.
    std::atomic<long> changes{0}, reads{0}, writes{0};

    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT quality, HRESULT, DWORD count, OPCHANDLE*,
                         VARIANT* values, WORD*, FILETIME*, HRESULT*) override {
        // Every data change must carry a master quality of 0xC0 and at least one item.
        EXPECT_EQ(quality, 0xC0);
        EXPECT_GT(count, 0u);
        (void)values[count - 1].vt;
        ++changes;
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE*, VARIANT*,
                           WORD*, FILETIME*, HRESULT*) override {
        EXPECT_GT(count, 0u);
        ++reads;
        return S_OK;
    }
    // Write completions are counted without further checks.
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override {
        ++writes;
        return S_OK;
    }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }
};

// Runs the groups' workers on real time while the application clock jumps ahead, with clients
// acting at the same time.
class UpdateStressTest : public OpcTest {};

// Clients read, write and subscribe through many groups while the groups' workers run passes
// every millisecond and the application's clock races ahead: advise and unadvise, activity and
// rate changes, items and groups removed, requests cancelled, groups ended inside callbacks and
// server objects ended while their groups work. Bounded by iteration counts.
TEST_F(UpdateStressTest, WorkersAndClientsRunTogether) {
    // Replaces the fixture's facade with a new one on the same manual clock but with a real-time
    // pacer.
    facade_ = std::make_unique<sOPC>(clock_);
    // The manual clock is not the pacer's: passes every millisecond whatever they report as due.
    facade_->SetPassPacer(std::make_shared<RealTimePassPacer>(std::chrono::milliseconds(1),
                                                              std::chrono::milliseconds(1)));
    facade_->OnInitAddressSpace = BuildTwoInstruments;
    std::atomic<long> appReads{0}, appWrites{0};
    // Only every third read changes the value and the timestamp; the others leave the node as it
    // was.
    facade_->OnItemRead = [&](sOPCNode& node, const std::string&, VARTYPE) {
        const long n = ++appReads;
        if (n % 3 == 0) {
            node.Value = Variant(static_cast<double>(n));
            node.TimeStamp = 46000.0 + static_cast<double>(n) / 86400.0;
        }
        node.Quality = OPC_QUALITY_GOOD;
    };
    // A write stores the client's value in the node.
    facade_->OnItemWrite = [&](sOPCNode& node, const Variant& value, const std::string&, VARTYPE) {
        ++appWrites;
        node.Value = value;
    };
    facade_->SetReady();

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    constexpr int kThreads = 5;
    constexpr int kRounds = 60;
    std::atomic<long> delivered{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) * 104729u);
            auto pick = [&random](std::size_t n) { return random() % n; };
            ComPtr<sOPCDataAccess> server;
            EXPECT_EQ(sOPCDataAccess::Create(*facade_, server), S_OK);
            for (int round = 0; round < kRounds; ++round) {
                // Each round adds a group named "S" with a 50 ms rate, active, with client handle
                // 1.
                auto g = AddGroup(*server, "S", 50, true, 1);
                ASSERT_EQ(g.hr, S_OK);
                // handles follows the order q1, q2, T, P, so the indexes 0 to 3 used below always
                // exist.
                auto added = AddItems(
                    *g.items, {"TAV-913M_12.q1", "TAV-913M_12.q2", "TAV-913M_12.T", "TAV-914_5.P"});
                std::vector<OPCHANDLE> handles;
                for (const auto& r : added.results) {
                    handles.push_back(r.hServer);
                }
                auto sink = MakeComObject<CountingSink>();
                // The group's own connection point for data callbacks.
                auto point = [&] {
                    ComPtr<IConnectionPoint> p;
                    QueryAs<IConnectionPointContainer>(g.unknown.Get())
                        ->FindConnectionPoint(IID_IOPCDataCallback, p.ReleaseAndGetAddressOf());
                    return p;
                }();
                DWORD cookie = 0;
                point->Advise(sink->GetUnknown(), &cookie);
                auto sync = QueryAs<IOPCSyncIO>(g.unknown.Get());
                auto async = QueryAs<IOPCAsyncIO2>(g.unknown.Get());
                for (int step = 0; step < 12; ++step) {
                    DWORD cancelID = 0;
                    HRESULT* errors = nullptr;
                    // One of eight actions per step; the default branch covers the value 7.
                    switch (pick(8)) {
                        case 0: {
                            OPCITEMSTATE* states = nullptr;
                            // Values are cleared only after a successful read, while the states
                            // array is freed either way.
                            if (Succeeded(sync->Read(pick(2) ? OPC_DS_CACHE : OPC_DS_DEVICE, 4,
                                                     handles.data(), &states, &errors))) {
                                for (int i = 0; i < 4; ++i) {
                                    VariantClear(&states[i].vDataValue);
                                }
                            }
                            CoTaskMemFree(states);
                            break;
                        }
                        case 1: {
                            VARIANT values[4] = {};
                            for (auto& v : values) {
                                v.vt = VT_R8;
                                v.dblVal = 1.5;
                            }
                            sync->Write(4, handles.data(), values, &errors);
                            break;
                        }
                        case 2:
                            // Transaction IDs from 1 to 100; about one request in three is
                            // cancelled straight away.
                            async->Read(4, handles.data(), 1 + pick(100), &cancelID, &errors);
                            if (pick(3) == 0) {
                                async->Cancel2(cancelID);
                            }
                            break;
                        case 3: {
                            VARIANT values[2] = {};
                            // Writes an integer to q1 and a text to q2, which are both VT_R8
                            // items, so the write has to convert each value.
                            values[0].vt = VT_I4;
                            values[1].vt = VT_BSTR;
                            values[1].bstrVal = SysAllocString(u"2,5");
                            async->Write(2, handles.data(), values, 7, &cancelID, &errors);
                            // Frees the BSTR once the call has returned.
                            VariantClear(&values[1]);
                            break;
                        }
                        case 4:
                            async->Refresh2(pick(2) ? OPC_DS_CACHE : OPC_DS_DEVICE, 9, &cancelID);
                            break;
                        case 5:
                            // Connects again after a successful Unadvise, and sometimes also after
                            // a failed one, so Advise is tried while a sink is already connected.
                            if (point->Unadvise(cookie) == S_OK || pick(2)) {
                                point->Advise(sink->GetUnknown(), &cookie);
                            }
                            async->SetEnable(static_cast<BOOL>(pick(2)));
                            break;
                        case 6: {
                            // A rate from 50 to 99, and random activity for the group and for one
                            // item.
                            DWORD rate = 50 + static_cast<DWORD>(pick(50)), revised = 0;
                            BOOL active = static_cast<BOOL>(pick(2));
                            g.state->SetState(&rate, &revised, &active, nullptr, nullptr, nullptr,
                                              nullptr);
                            OPCHANDLE h = handles[pick(4)];
                            Errors(1, [&](HRESULT** e) {
                                return g.items->SetActiveState(1, &h, static_cast<BOOL>(pick(2)),
                                                               e);
                            });
                            break;
                        }
                        default: {
                            // Removes a random item and adds q1 back, so handles keeps stale
                            // entries for the later steps.
                            OPCHANDLE h = handles[pick(4)];
                            Errors(1, [&](HRESULT** e) { return g.items->RemoveItems(1, &h, e); });
                            AddItems(*g.items, {"TAV-913M_12.q1"});
                        }
                    }
                    // Frees whatever errors array the chosen action left here; actions that go
                    // through Errors leave this pointer null.
                    CoTaskMemFree(errors);
                    // A short pause so the workers can run passes between steps.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                // Callbacks counted so far; any that arrive after this point are not included.
                delivered += sink->changes + sink->reads + sink->writes;
                // The round's group ends in one of three orders: removed at once, left listed, or
                // unadvised first and then removed.
                switch (round % 3) {
                    case 0:
                        server->RemoveGroup(g.handle, 0);  // ends when the client lets go
                        break;
                    case 1:
                        break;  // stays listed; ends with its server object below
                    default:
                        point->Unadvise(cookie);
                        server->RemoveGroup(g.handle, 0);
                }
                // In rounds 9, 19, ... a group is still held, and working, when its server object
                // is replaced.
                if (round % 10 == 9) {
                    // End the server object while one of its groups is still held and working.
                    auto held = AddGroup(*server, "held", 50, true);
                    AddItems(*held.items, {"TAV-913M_12.q1"});
                    ComPtr<sOPCDataAccess> next;
                    EXPECT_EQ(sOPCDataAccess::Create(*facade_, next), S_OK);
                    server = next;
                    DWORD cancelID = 0;
                    // Disconnected when this thread held the last reference to the server
                    // object; another thread may still hold it, and then the group simply has
                    // no callback connection.
                    const HRESULT hr = QueryAs<IOPCAsyncIO2>(held.unknown.Get())
                                           ->Refresh2(OPC_DS_CACHE, 1, &cancelID);
                    EXPECT_TRUE(hr == RPC_E_DISCONNECTED || hr == CONNECT_E_NOCONNECTION) << hr;
                }
            }
        });
    }
    // The application's clock runs ahead so that update periods come often.
    threads.emplace_back([&] {
        // The clock gains 10 ms every 0.5 ms of real time, so a 50 ms period comes due about every
        // 2.5 ms.
        while (!done) {
            clock_.advance(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    // The client threads are joined first; only then is the clock thread, the last one in the
    // vector, told to stop.
    for (int t = 0; t < kThreads; ++t) {
        threads[t].join();
    }
    done = true;
    threads.back().join();
    EXPECT_GT(appReads.load(), 0);
    EXPECT_GT(appWrites.load(), 0);
    // At least one callback must have reached a sink over the whole run.
    EXPECT_GT(delivered.load(), 0);
}

}  // namespace
}  // namespace tav::test
