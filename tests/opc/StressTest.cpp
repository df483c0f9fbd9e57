// Many clients on many threads at once: groups and items added and removed, browsing,
// enumerating, cloning, reading and writing nodes, and server objects ending while their groups
// are still held. Run under ThreadSanitizer in CI; bounded by iteration counts, not time.

#include <atomic>
#include <random>
#include <thread>

#include "OpcTestSupport.h"

namespace tav::test {
namespace {

const std::vector<std::string> kItemIDs = {"TAV-913M_12.q1", "TAV-913M_12.q2", "TAV-913M_12.T",
                                           "TAV-914_5.P",    "TAV-913M_12",    "missing"};

class StressTest : public OpcTest {
protected:
    // One client thread's round of operations on a server object (its own or a shared one).
    void Round(sOPCDataAccess& server, std::mt19937& random, int round) {
        auto pick = [&random](std::size_t n) { return random() % n; };
        const std::string name = "G" + std::to_string(pick(4));
        auto g = AddGroup(server, name, static_cast<DWORD>(pick(200)), pick(2) == 0);
        if (g.hr != S_OK) {
            return;
        }
        auto added =
            AddItems(*g.items, {kItemIDs[pick(kItemIDs.size())], kItemIDs[pick(kItemIDs.size())]});
        std::vector<OPCHANDLE> handles;
        for (const auto& r : added.results) {
            handles.push_back(r.hServer);
        }
        Errors(2,
               [&](HRESULT** e) { return g.items->SetActiveState(2, handles.data(), pick(2), e); });

        ComPtr<IUnknown> unknown;
        if (g.items->CreateEnumerator(IID_IEnumOPCItemAttributes,
                                      unknown.ReleaseAndGetAddressOf()) == S_OK) {
            auto e = QueryAs<IEnumOPCItemAttributes>(unknown.Get());
            OPCITEMATTRIBUTES* entries = nullptr;
            ULONG fetched = 0;
            e->Next(3, &entries, &fetched);
            FreeAttributes(entries, fetched);
        }

        switch (pick(5)) {
            case 0: {
                ComPtr<IUnknown> clone;
                const std::u16string cloneName = W(name);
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
                const std::u16string other = W("G" + std::to_string(pick(4)));
                ComPtr<IUnknown> found;
                server.GetGroupByName(other.c_str(), IID_IOPCItemMgt,
                                      found.ReleaseAndGetAddressOf());
                if (auto state = QueryAs<IOPCGroupStateMgt>(found.Get())) {
                    DWORD rate = 60, revised = 0;
                    BOOL active = 1;
                    state->SetState(&rate, &revised, &active, nullptr, nullptr, nullptr, nullptr);
                    state->SetName(other.c_str());
                }
                break;
            }
            default: {
                OPCSERVERSTATUS* status = nullptr;
                if (server.GetStatus(&status) == S_OK) {
                    CoTaskMemFree(status->szVendorInfo);
                    CoTaskMemFree(status);
                }
            }
        }

        // Browse a little.
        server.ChangeBrowsePosition(OPC_BROWSE_DOWN, u"TAV-913M_12");
        ComPtr<IEnumString> leaves;
        if (server.BrowseOPCItemIDs(OPC_LEAF, nullptr, VT_EMPTY, 0,
                                    leaves.ReleaseAndGetAddressOf()) == S_OK) {
            ComPtr<IEnumString> clone;
            leaves->Clone(clone.ReleaseAndGetAddressOf());
            leaves.Reset();
            AllStrings(*clone);
        }
        LPWSTR id = nullptr;
        std::u16string q1 = u"q1";
        server.GetItemID(q1.data(), &id);
        CoTaskMemFree(id);
        server.ChangeBrowsePosition(OPC_BROWSE_TO, u"");

        if (!handles.empty()) {
            Errors(1, [&](HRESULT** e) { return g.items->RemoveItems(1, handles.data(), e); });
        }
        if (round % 3 != 0) {
            server.RemoveGroup(g.handle, 0);
        }
    }
};

TEST_F(StressTest, ManyClientsAtOnceStayConsistent) {
    facade_ = std::make_unique<sOPC>();  // real clock for real threads
    facade_->OnInitAddressSpace = BuildTwoInstruments;
    std::atomic<long> reads{0};
    facade_->OnItemRead = [&reads](sOPCNode& node, const std::string&, VARTYPE) {
        ++reads;
        node.Value = Variant(static_cast<double>(reads.load()));
        node.Quality = OPC_QUALITY_GOOD;
        node.TimeStamp += 1.0;
    };
    facade_->SetReady();

    ComPtr<sOPCDataAccess> shared;
    std::atomic<bool> sharedReady{false};
    std::vector<std::thread> threads;
    constexpr int kThreads = 6;
    constexpr int kRounds = 200;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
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
            ComPtr<sOPCDataAccess> sharedServer = t % 2 == 0 ? shared : own;
            for (int round = 0; round < kRounds; ++round) {
                Round(round % 2 == 0 ? *sharedServer : *own, random, round);
                if (round % 20 == 19 && t % 2 == 1) {
                    // End this thread's own server while one of its groups is still held.
                    auto held = AddGroup(*own, "held");
                    AddItems(*held.items, {"TAV-913M_12.q1"});
                    ComPtr<sOPCDataAccess> next;
                    EXPECT_EQ(sOPCDataAccess::Create(*facade_, next), S_OK);
                    own = next;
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
            sOPCNode* node = facade_->FindNode(kItemIDs[static_cast<std::size_t>(i) % 4]);
            facade_->ItemRead(*node, "", VT_R8);
            facade_->ItemWrite(*node, value.raw(), "", VT_R8);
            (void)facade_->ClientCount();
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(facade_->NodeCount(), 6u);
    EXPECT_EQ(facade_->ClientCount(), 1);
    shared.Reset();
    EXPECT_EQ(facade_->ClientCount(), 0);
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace tav::test
