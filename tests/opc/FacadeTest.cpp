// The facade and its address space: building once, item identifiers, lookups, and reads and
// writes through the application's callbacks.

#include <stdexcept>
#include <thread>

#include "OpcTestSupport.h"

namespace tav::test {
namespace {

class FacadeTest : public OpcTest {};

// OnInitAddressSpace is cleared, so connecting builds a single placeholder item. It is readable
// and writeable, has type VT_I4 and ID 1, and sits at parent 0.
TEST_F(FacadeTest, WithoutAddressSpaceCallbackThePlaceholderItemHangsAtTheRoot) {
    facade_->OnInitAddressSpace = nullptr;
    // Connect is what triggers the address-space build, so the node count is checked only after
    // it.
    auto server = Connect();
    ASSERT_EQ(facade_->NodeCount(), 1u);
    const sOPCNode* node = facade_->FindNode("No address space defined!");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->Kind, nkItem);
    EXPECT_EQ(node->ParentID, 0);
    EXPECT_EQ(node->ID, 1);
    EXPECT_EQ(node->CanonicalDataType, VT_I4);
    EXPECT_EQ(node->AccessRights, OPC_READABLE | OPC_WRITEABLE);
}

// The read passes an empty access path and VT_EMPTY. The placeholder comes back with no value and
// out-of-service quality.
TEST_F(FacadeTest, ReadingThePlaceholderCallsNoCallbackAndStaysEmptyAndOutOfService) {
    facade_->OnInitAddressSpace = nullptr;
    auto server = Connect();
    sOPCNode* node = facade_->FindNode("No address space defined!");
    ASSERT_NE(node, nullptr);
    facade_->ItemRead(*node, "", VT_EMPTY);
    const auto state = node->Snapshot();
    EXPECT_TRUE(state.Value.IsEmpty());
    EXPECT_EQ(state.Quality, OPC_QUALITY_OUT_OF_SERVICE);
}

// The callback adds two branches and then throws. The build keeps those two branches and adds a
// third node, the "(Exception)" placeholder. The presenter receives the exception text prefixed
// with "InitAddressSpace - ".
TEST_F(FacadeTest, CallbackThatFailsKeepsItsBranchesAndAddsTheExceptionPlaceholder) {
    facade_->OnInitAddressSpace = [](sOPC& f) {
        f.AddBranch(0, 10, "A");
        f.AddBranch(0, 20, "B");
        throw std::runtime_error("no table");
    };
    auto server = Connect();
    EXPECT_NE(facade_->FindNode("A"), nullptr);
    EXPECT_NE(facade_->FindNode("B"), nullptr);
    EXPECT_NE(facade_->FindNode("No address space defined (Exception)!"), nullptr);
    EXPECT_EQ(facade_->NodeCount(), 3u);
    EXPECT_EQ(presenter_->Texts(), std::vector<std::string>{"InitAddressSpace - no table"});
}

// BuildTwoInstruments yields six nodes. The count stays at 6 after a second Connect, so the second
// client neither rebuilds nor appends.
TEST_F(FacadeTest, SecondClientDoesNotBuildTheAddressSpaceAgain) {
    int calls = 0;
    facade_->OnInitAddressSpace = [&calls](sOPC& f) {
        ++calls;
        BuildTwoInstruments(f);
    };
    auto first = Connect();
    auto second = Connect();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(facade_->NodeCount(), 6u);
    EXPECT_EQ(facade_->ClientCount(), 2);
    // Resetting the first server drops the client count from 2 to 1.
    first.Reset();
    EXPECT_EQ(facade_->ClientCount(), 1);
}

TEST_F(FacadeTest, ClientsConnectingTogetherSeeOneCompleteAddressSpace) {
    facade_ = std::make_unique<sOPC>();  // real clock: the build really takes time
    std::atomic<int> calls{0};
    facade_->OnInitAddressSpace = [&calls](sOPC& f) {
        ++calls;
        f.AddBranch(0, 200, "TAV-913M_12");
        // The sleep widens the gap between adding the branch and adding its item. A client that
        // returned from Create before the build finished would then miss "TAV-913M_12.q1".
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        f.AddItem(200, 201, "q1", VT_R8, 3);
    };
    // The facade is made ready before the clients start, so Create waits only on the build and not
    // on readiness.
    facade_->SetReady();
    std::vector<std::thread> clients;
    std::atomic<int> found{0};
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
            ComPtr<sOPCDataAccess> server;
            // A failing ASSERT here returns only from this thread's lambda, not from the test.
            ASSERT_EQ(sOPCDataAccess::Create(*facade_, server), S_OK);
            if (facade_->FindNode("TAV-913M_12.q1")) {
                ++found;
            }
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    // The four concurrent clients caused one build, and each of them found the item.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(found.load(), 4);
}

// One parameter set. The name becomes the gtest case suffix through the lambda at the end of the
// instantiation.
struct ItemIDCase {
    const char* name;
    std::vector<std::tuple<int, int, const char*>> nodes;  // (ParentID, ID, Name), all branches
    std::vector<std::string> expected;                     // ItemID per node
};

class BuildItemIDsTest : public ::testing::TestWithParam<ItemIDCase> {};

TEST_P(BuildItemIDsTest, ItemIDsFollowTheParentChain) {
    sOPC facade;
    // Nodes are added in the listed order, so NodeAt(i) is compared with expected[i] by insertion
    // position.
    for (const auto& [parent, id, name] : GetParam().nodes) {
        facade.AddBranch(parent, id, name);
    }
    facade.BuildItemIDs();
    ASSERT_EQ(facade.NodeCount(), GetParam().expected.size());
    for (std::size_t i = 0; i < facade.NodeCount(); ++i) {
        EXPECT_EQ(facade.NodeAt(i)->ItemID, GetParam().expected[i]) << "node " << i;
    }
}

// In ParentAddedAfterChild, "q1" is added before its parent 200 exists, yet it becomes "B.q1", so
// parents are resolved in BuildItemIDs. An empty branch name keeps the dot (".q1"). A missing
// parent 99 ends the chain at "A". Two nodes with ID 5 resolve to the first ("First.x"). Parent 0
// means the root even when a node has ID 0, so "q" is not "Zero.q". The loop 1↔2 stops after one
// step ("B.A", "A.B"), and a self-parent gives just "S".
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildItemIDsTest,
    ::testing::Values(
        ItemIDCase{"TwoLevels",
                   {{0, 200, "TAV-913M_12"}, {200, 201, "q1"}},
                   {"TAV-913M_12", "TAV-913M_12.q1"}},
        ItemIDCase{"ParentAddedAfterChild", {{200, 201, "q1"}, {0, 200, "B"}}, {"B.q1", "B"}},
        ItemIDCase{"EmptyBranchName", {{0, 5, ""}, {5, 6, "q1"}}, {"", ".q1"}},
        ItemIDCase{
            "MissingParentKeepsNamesUpToTheBreak", {{99, 7, "A"}, {7, 8, "b"}}, {"A", "A.b"}},
        ItemIDCase{"DuplicateIDResolvesToTheFirst",
                   {{0, 5, "First"}, {0, 5, "Second"}, {5, 6, "x"}},
                   {"First", "Second", "First.x"}},
        ItemIDCase{"NodeWithIDZeroIsNotItsOwnParent", {{0, 0, "Zero"}, {0, 1, "q"}}, {"Zero", "q"}},
        ItemIDCase{"ParentLoopEnds", {{2, 1, "A"}, {1, 2, "B"}}, {"B.A", "A.B"}},
        ItemIDCase{"SelfParentEnds", {{3, 3, "S"}}, {"S"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Lookups by ItemID are case-sensitive, and branches are found as well as items.
TEST_F(FacadeTest, FindNodeComparesExactlyAndFindsBranches) {
    auto server = Connect();
    EXPECT_NE(facade_->FindNode("TAV-913M_12.q1"), nullptr);
    EXPECT_EQ(facade_->FindNode("tav-913m_12.q1"), nullptr);
    const sOPCNode* branch = facade_->FindNode("TAV-913M_12");
    ASSERT_NE(branch, nullptr);
    EXPECT_EQ(branch->Kind, nkBranch);
    // The index for ID 301 and the index for "TAV-914_5.P" are both 5, so in the fixture's space
    // they are the same node.
    EXPECT_EQ(facade_->IndexOfID(301), 5);
    EXPECT_EQ(facade_->IndexOfID(999), -1);
    EXPECT_EQ(facade_->IndexOfItemID("TAV-914_5.P"), 5);
}

TEST_F(FacadeTest, LookupsSkipPropertyNodes) {
    sOPC facade;
    // The property goes in first and takes index 0. The item with ID 5 follows at index 1.
    facade.AddProperty(5, 100, "Hi limit", VT_R8, Variant(10.0));
    facade.AddItem(0, 5, "x", VT_R8, 3);
    facade.BuildItemIDs();
    // The property at index 0 is not returned; the ID 5 lookup gives the item's index 1.
    EXPECT_EQ(facade.IndexOfID(0), -1);
    EXPECT_EQ(facade.IndexOfID(5), 1);
}

TEST_F(FacadeTest, ReadCallbackFailureEmptiesTheNodeAndTheNextReadRestoresIt) {
    bool fail = true;
    // While fail is set, the read callback throws. Afterwards it writes a good 4.5 stamped with
    // the manual clock.
    facade_->OnItemRead = [&fail, this](sOPCNode& node, const std::string&, VARTYPE) {
        if (fail) {
            throw std::runtime_error("boom");
        }
        node.Value = Variant(4.5);
        node.Quality = OPC_QUALITY_GOOD;
        node.TimeStamp = NowAsDate(clock_);
    };
    auto server = Connect();
    sOPCNode* node = facade_->FindNode("TAV-913M_12.q1");
    node->Value = Variant(1.0);
    node->Quality = OPC_QUALITY_GOOD;
    // Advancing 5 seconds makes the stamp set by the failed read differ from any stamp set
    // earlier.
    clock_.advance(std::chrono::seconds(5));
    facade_->ItemRead(*node, "", VT_R8);
    auto state = node->Snapshot();
    // The failed read discards the 1.0 that was set by hand. It leaves the node empty and out of
    // service, stamped at the current clock time.
    EXPECT_TRUE(state.Value.IsEmpty());
    EXPECT_EQ(state.Quality, OPC_QUALITY_OUT_OF_SERVICE);
    EXPECT_DOUBLE_EQ(state.TimeStamp, NowAsDate(clock_));

    fail = false;
    // With the callback no longer throwing, the next read fills the node again.
    facade_->ItemRead(*node, "", VT_R8);
    state = node->Snapshot();
    EXPECT_EQ(state.Value, Variant(4.5));
    EXPECT_EQ(state.Quality, OPC_QUALITY_GOOD);
}

TEST_F(FacadeTest, ReadCallbackGetsAccessPathAndRequestedType) {
    std::string path;
    VARTYPE type = 0;
    // The callback receives the access path and the requested type exactly as ItemRead was given
    // them.
    facade_->OnItemRead = [&](sOPCNode&, const std::string& p, VARTYPE t) {
        path = p;
        type = t;
    };
    auto server = Connect();
    facade_->ItemRead(*facade_->FindNode("TAV-913M_12.q1"), "path", VT_BSTR);
    EXPECT_EQ(path, "path");
    EXPECT_EQ(type, VT_BSTR);
}

TEST_F(FacadeTest, WithoutWriteCallbackTheValueLandsWithNewStampAndSameQuality) {
    auto server = Connect();
    sOPCNode* node = facade_->FindNode("TAV-913M_12.q2");
    clock_.advance(std::chrono::minutes(3));
    // The text "12,5" is stored unconverted, so the stored value must equal the variant that was
    // written.
    Variant written("12,5");
    facade_->ItemWrite(*node, written.raw(), "", VT_EMPTY);
    const auto state = node->Snapshot();
    EXPECT_EQ(state.Value, written);
    EXPECT_DOUBLE_EQ(state.TimeStamp, NowAsDate(clock_));
    // Quality is not touched by the write. The node keeps the out-of-service quality it already
    // had.
    EXPECT_EQ(state.Quality, OPC_QUALITY_OUT_OF_SERVICE);
}

TEST_F(FacadeTest, WriteCallbackGetsACopyAndItsFailureIsSwallowed) {
    Variant seen;
    facade_->OnItemWrite = [&seen](sOPCNode&, const Variant& value, const std::string&, VARTYPE) {
        // The callback copies the value and then throws. ItemWrite still returns normally, and the
        // node's value stays empty.
        seen = value;
        throw std::runtime_error("cannot convert");
    };
    auto server = Connect();
    sOPCNode* node = facade_->FindNode("TAV-913M_12.q2");
    Variant written(7.25);
    facade_->ItemWrite(*node, written.raw(), "", VT_EMPTY);
    EXPECT_EQ(seen, written);
    EXPECT_TRUE(node->Snapshot().Value.IsEmpty());
}

TEST_F(FacadeTest, ClientOfAFacadeThatNeverBecomesReadyFailsAfterTheTimeout) {
    // SetReady is never called, so Create waits the full 10-second timeout.
    sOPC facade(clock_);  // manual clock: the wait runs through simulated time at once
    facade.SetReadyTimeout(std::chrono::seconds(10));
    const auto before = clock_.monotonicNow();
    ComPtr<sOPCDataAccess> server;
    EXPECT_EQ(sOPCDataAccess::Create(facade, server), CO_E_SERVER_EXEC_FAILURE);
    EXPECT_FALSE(server);
    // The wait used at least the full timeout of simulated time. The build never ran, and no
    // client was counted.
    EXPECT_GE(clock_.monotonicNow() - before, std::chrono::seconds(10));
    EXPECT_FALSE(facade.SpaceBuilt());
    EXPECT_EQ(facade.ClientCount(), 0);
}

TEST_F(FacadeTest, ClientWaitsInCreationUntilTheFacadeIsReady) {
    sOPC facade;  // real clock
    facade.SetReadyTimeout(std::chrono::seconds(20));
    // The application thread marks the facade ready after 30 ms, well inside the 20-second
    // timeout.
    std::thread application([&facade] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        facade.SetReady();
    });
    ComPtr<sOPCDataAccess> server;
    // Create blocks until SetReady and then succeeds.
    EXPECT_EQ(sOPCDataAccess::Create(facade, server), S_OK);
    EXPECT_TRUE(facade.Ready());
    application.join();
    server.Reset();
}

}  // namespace
}  // namespace tav::test
