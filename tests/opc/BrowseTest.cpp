// Browsing the address space and the two enumerators.

#include "OpcTestSupport.h"
#include "opc/uOPCStringEnumerator.h"

namespace tav::test {
namespace {

// Fixture whose helpers wrap the server's browse calls in std::string, so tests compare vectors
// instead of handling COM strings.
class BrowseTest : public OpcTest {
protected:
    // Lists the names at the current browse position. A failed call is recorded as a test failure
    // and gives an empty list.
    std::vector<std::string> Browse(sOPCDataAccess& server, OPCBROWSETYPE type) {
        ComPtr<IEnumString> names;
        EXPECT_EQ(server.BrowseOPCItemIDs(type, u"*", VT_I2, OPC_WRITEABLE,
                                          names.ReleaseAndGetAddressOf()),
                  S_OK);
        return names ? AllStrings(*names) : std::vector<std::string>{};
    }
    // direction is a DWORD so that a test can pass a value outside OPCBROWSEDIRECTION; the text is
    // converted to UTF-16 first.
    HRESULT Change(sOPCDataAccess& server, DWORD direction, const std::string& text) {
        const std::u16string wide = W(text);
        return server.ChangeBrowsePosition(static_cast<OPCBROWSEDIRECTION>(direction),
                                           wide.c_str());
    }
    // Asks for the full identifier of a name at the current position and hands the returned string
    // to TakeText.
    std::string ItemID(sOPCDataAccess& server, const std::string& name) {
        std::u16string wide = W(name);
        LPWSTR id = nullptr;
        EXPECT_EQ(server.GetItemID(wide.data(), &id), S_OK);
        return TakeText(id);
    }
};

// The root holds only the two devices of the test's address space, in this order.
TEST_F(BrowseTest, RootListsTheTopBranchesAndNoLeaves) {
    auto server = Connect();
    EXPECT_EQ(Browse(*server, OPC_BRANCH), (std::vector<std::string>{"TAV-913M_12", "TAV-914_5"}));
    EXPECT_TRUE(Browse(*server, OPC_LEAF).empty());
}

// Without an address-space initialiser, the root offers a single leaf with a fixed placeholder
// text.
TEST_F(BrowseTest, PlaceholderIsALeafAtTheRoot) {
    facade_->OnInitAddressSpace = nullptr;
    auto server = Connect();
    EXPECT_EQ(Browse(*server, OPC_LEAF), std::vector<std::string>{"No address space defined!"});
}

// Inside a device the leaves are its variables. GetItemID joins the path and the name with '.' and
// gives '?' for a name not found at the position; P belongs to the other device. At the root, a
// device name is its own identifier.
TEST_F(BrowseTest, DownListsTheItemsAndGivesTheirFullIdentifiers) {
    auto server = Connect();
    ASSERT_EQ(Change(*server, OPC_BROWSE_DOWN, "TAV-913M_12"), S_OK);
    EXPECT_EQ(Browse(*server, OPC_LEAF), (std::vector<std::string>{"q1", "q2", "T"}));
    EXPECT_EQ(ItemID(*server, "q1"), "TAV-913M_12.q1");
    EXPECT_EQ(ItemID(*server, "P"), "?");
    ASSERT_EQ(Change(*server, OPC_BROWSE_UP, ""), S_OK);
    EXPECT_EQ(ItemID(*server, "TAV-914_5"), "TAV-914_5");
}

TEST_F(BrowseTest, GetItemIDTakesTheLastNodeWithTheName) {
    // Tree: under the root, A (1) and a later branch x (4); under A, a branch x (2) and an item x
    // (3). At the root the identifier is just 'x'; inside A it is 'A.x', and each browse type
    // lists its own x.
    facade_->OnInitAddressSpace = [](sOPC& f) {
        f.AddBranch(0, 1, "A");
        f.AddBranch(1, 2, "x");
        f.AddItem(1, 3, "x", VT_R8, 3);
        f.AddBranch(0, 4, "x");
    };
    auto server = Connect();
    EXPECT_EQ(ItemID(*server, "x"), "x");
    ASSERT_EQ(Change(*server, OPC_BROWSE_DOWN, "A"), S_OK);
    EXPECT_EQ(ItemID(*server, "x"), "A.x");
    EXPECT_EQ(Browse(*server, OPC_BRANCH), std::vector<std::string>{"x"});
    EXPECT_EQ(Browse(*server, OPC_LEAF), std::vector<std::string>{"x"});
}

// One browse move: the moves that set up the position, the move under test, its expected result
// and the position read afterwards, where 0 is the root.
struct MoveCase {
    const char* name;
    std::vector<std::pair<DWORD, std::string>> before;  // moves that must succeed first
    DWORD direction;
    std::string text;
    HRESULT expected;
    std::int32_t position;  // afterwards
};

class BrowseMoveTest : public BrowseTest, public ::testing::WithParamInterface<MoveCase> {};

// The setup moves are asserted, so a failure there is not mistaken for a failure of the move under
// test.
TEST_P(BrowseMoveTest, ChangeBrowsePosition) {
    auto server = Connect();
    for (const auto& [direction, text] : GetParam().before) {
        ASSERT_EQ(Change(*server, direction, text), S_OK);
    }
    EXPECT_EQ(Change(*server, GetParam().direction, GetParam().text), GetParam().expected);
    EXPECT_EQ(server->Browse().Position(), GetParam().position);
}

// A failed move keeps the position. OPC_BROWSE_TO takes a branch path, answers E_INVALIDARG for an
// item path, and goes to the root on an empty path. An unknown direction returns S_OK without
// moving. The lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Moves, BrowseMoveTest,
    ::testing::Values(
        MoveCase{"UpAtRootFails", {}, OPC_BROWSE_UP, "", E_FAIL, 0},
        MoveCase{"UpFromBranch", {{OPC_BROWSE_DOWN, "TAV-914_5"}}, OPC_BROWSE_UP, "", S_OK, 0},
        MoveCase{"DownIntoBranch", {}, OPC_BROWSE_DOWN, "TAV-914_5", S_OK, 300},
        MoveCase{"DownWrongNameStays",
                 {{OPC_BROWSE_DOWN, "TAV-914_5"}},
                 OPC_BROWSE_DOWN,
                 "TAV-913M_12",
                 E_FAIL,
                 300},
        MoveCase{"DownIsCaseSensitive", {}, OPC_BROWSE_DOWN, "tav-914_5", E_FAIL, 0},
        MoveCase{"DownIntoItemFails",
                 {{OPC_BROWSE_DOWN, "TAV-914_5"}},
                 OPC_BROWSE_DOWN,
                 "P",
                 E_FAIL,
                 300},
        MoveCase{"ToBranch", {}, OPC_BROWSE_TO, "TAV-913M_12", S_OK, 200},
        MoveCase{"ToItemFails", {}, OPC_BROWSE_TO, "TAV-913M_12.q1", E_INVALIDARG, 0},
        MoveCase{"ToEmptyIsRoot", {{OPC_BROWSE_DOWN, "TAV-914_5"}}, OPC_BROWSE_TO, "", S_OK, 0},
        MoveCase{"OtherDirectionChangesNothing",
                 {{OPC_BROWSE_DOWN, "TAV-914_5"}},
                 9,
                 "TAV-913M_12",
                 S_OK,
                 300}),
    [](const auto& info) { return std::string(info.param.name); });

// OPC_FLAT and unknown filters succeed but give an enumerator that is empty from the start, so the
// first Next answers out of range rather than S_FALSE.
TEST_F(BrowseTest, FlatAndUnknownFiltersGiveAnEmptyEnumeration) {
    auto server = Connect();
    for (DWORD filter : {DWORD{OPC_FLAT}, DWORD{0}, DWORD{42}}) {
        ComPtr<IEnumString> names;
        ASSERT_EQ(server->BrowseOPCItemIDs(static_cast<OPCBROWSETYPE>(filter), nullptr, VT_EMPTY, 0,
                                           names.ReleaseAndGetAddressOf()),
                  S_OK);
        LPOLESTR text = nullptr;
        ULONG fetched = 0;
        EXPECT_EQ(names->Next(1, &text, &fetched), RPC_X_ENUM_VALUE_OUT_OF_RANGE) << filter;
    }
}

// Any identifier, known or not, gets S_OK and an empty enumeration of access paths.
TEST_F(BrowseTest, AccessPathsOfAnyIdentifierAreAnEmptyEnumeration) {
    auto server = Connect();
    for (const char* id : {"TAV-913M_12.q1", "no such item"}) {
        ComPtr<IEnumString> paths;
        const std::u16string wide = W(id);
        ASSERT_EQ(server->BrowseAccessPaths(wide.c_str(), paths.ReleaseAndGetAddressOf()), S_OK);
        EXPECT_TRUE(AllStrings(*paths).empty());
    }
}

// --- The string enumerator.

ComPtr<sOPCStringEnumerator> ThreeStrings() {
    // A fresh three-string enumerator, positioned at the start.
    return sOPCStringEnumerator::Create({"a", "b", "c"});
}

// Asking for 5 with 3 left fills 3 and answers S_FALSE. Once the enumerator is exhausted, Next
// answers RPC_X_ENUM_VALUE_OUT_OF_RANGE and sets fetched to 0.
TEST(StringEnumeratorTest, NextPastTheEndGivesWhatIsLeftThenEndOfData) {
    auto e = ThreeStrings();
    LPOLESTR texts[5] = {};
    ULONG fetched = 0;
    ASSERT_EQ(e->Next(5, texts, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 3u);
    EXPECT_EQ(TakeText(texts[0]), "a");
    EXPECT_EQ(TakeText(texts[1]), "b");
    EXPECT_EQ(TakeText(texts[2]), "c");
    EXPECT_EQ(e->Next(1, texts, &fetched), RPC_X_ENUM_VALUE_OUT_OF_RANGE);
    EXPECT_EQ(fetched, 0u);
}

// A count of 0 and a count above 0x7FFFFFFF (negative if read as signed) are out of range. A null
// fetched pointer is E_INVALIDARG even for a single element.
TEST(StringEnumeratorTest, NextArgumentChecks) {
    auto e = ThreeStrings();
    LPOLESTR texts[2] = {};
    ULONG fetched = 0;
    EXPECT_EQ(e->Next(0, texts, &fetched), RPC_X_ENUM_VALUE_OUT_OF_RANGE);
    EXPECT_EQ(e->Next(0x80000001u, texts, &fetched), RPC_X_ENUM_VALUE_OUT_OF_RANGE);
    EXPECT_EQ(e->Next(1, texts, nullptr), E_INVALIDARG);
    ASSERT_EQ(e->Next(2, texts, &fetched), S_OK);
    EXPECT_EQ(fetched, 2u);
    TakeText(texts[0]);
    TakeText(texts[1]);
}

// first is a skip that must succeed, skip is the one under test, and rest is what AllStrings reads
// afterwards.
struct SkipCase {
    ULONG first;
    ULONG skip;
    HRESULT expected;
    std::vector<std::string> rest;
};

class StringSkipTest : public ::testing::TestWithParam<SkipCase> {};

TEST_P(StringSkipTest, SkipMovesOnOrStopsAtTheEnd) {
    auto e = ThreeStrings();
    ASSERT_EQ(e->Skip(GetParam().first), S_OK);
    EXPECT_EQ(e->Skip(GetParam().skip), GetParam().expected);
    EXPECT_EQ(AllStrings(*e), GetParam().rest);
}

// Skipping exactly to the end is S_OK, and past it is S_FALSE with the enumerator left at the end.
// That holds for 0xFFFFFFFF too, which does not wrap the position back to the start. Skip(0) at
// the end is S_OK.
INSTANTIATE_TEST_SUITE_P(Skips, StringSkipTest,
                         ::testing::Values(SkipCase{0, 1, S_OK, {"b", "c"}},
                                           SkipCase{1, 2, S_OK, {}}, SkipCase{1, 3, S_FALSE, {}},
                                           SkipCase{0, 0xFFFFFFFF, S_FALSE, {}},
                                           SkipCase{3, 0, S_OK, {}}));

// A clone starts at the beginning wherever its original stands. The strings live on while any
// clone holds them, and Reset after a full read starts over.
TEST(StringEnumeratorTest, CloneStartsAtTheBeginningAndOutlivesItsOriginal) {
    auto e = ThreeStrings();
    LPOLESTR texts[2] = {};
    ULONG fetched = 0;
    e->Next(1, texts, &fetched);
    TakeText(texts[0]);
    e->Next(1, texts, &fetched);
    TakeText(texts[0]);
    ComPtr<IEnumString> clone;
    ASSERT_EQ(e->Clone(clone.ReleaseAndGetAddressOf()), S_OK);
    e.Reset();  // the original ends first; the clone keeps the list
    EXPECT_EQ(AllStrings(*clone), (std::vector<std::string>{"a", "b", "c"}));
    ComPtr<IEnumString> second;
    ASSERT_EQ(clone->Clone(second.ReleaseAndGetAddressOf()), S_OK);
    clone.Reset();
    EXPECT_EQ(AllStrings(*second).size(), 3u);
    EXPECT_EQ(second->Reset(), S_OK);
    EXPECT_EQ(AllStrings(*second).size(), 3u);
}

// --- The item enumerator.

class ItemEnumeratorTest : public OpcTest {
protected:
    // Each test gets group G with four items, three from TAV-913M_12 and one from TAV-914_5, and
    // an item-attributes enumerator obtained through CreateEnumerator.
    void SetUp() override {
        OpcTest::SetUp();
        server_ = Connect();
        group_ = AddGroup(*server_, "G");
        added_ = AddItems(*group_.items,
                          {"TAV-913M_12.q1", "TAV-913M_12.q2", "TAV-913M_12.T", "TAV-914_5.P"});
        ComPtr<IUnknown> unknown;
        ASSERT_EQ(group_.items->CreateEnumerator(IID_IEnumOPCItemAttributes,
                                                 unknown.ReleaseAndGetAddressOf()),
                  S_OK);
        enumerator_ = QueryAs<IEnumOPCItemAttributes>(unknown.Get());
        ASSERT_TRUE(enumerator_);
    }
    // Releases in reverse order of creation (enumerator, group, server) before the base fixture
    // tears down.
    void TearDown() override {
        enumerator_.Reset();
        group_ = AddedGroup{};
        server_.Reset();
        OpcTest::TearDown();
    }
    // Next(celt): result, and the item identifiers filled.
    std::pair<HRESULT, std::vector<std::string>> Next(IEnumOPCItemAttributes& e, ULONG celt) {
        // Converts the identifiers of the fetched entries and frees the array, so tests see only
        // the result and the identifiers.
        OPCITEMATTRIBUTES* entries = nullptr;
        ULONG fetched = 99;
        const HRESULT hr = e.Next(celt, &entries, &fetched);
        std::vector<std::string> ids;
        for (ULONG i = 0; i < fetched; ++i) {
            ids.push_back(WideToUtf8(entries[i].szItemID));
        }
        FreeAttributes(entries, fetched);
        return {hr, ids};
    }

    ComPtr<sOPCDataAccess> server_;
    AddedGroup group_;
    AddedItems added_;
    ComPtr<IEnumOPCItemAttributes> enumerator_;
};

// The fourth entry carries the server handle given when it was added, client handle 103, an empty
// access path, writable access, VT_R8, OPC_NOENUM with a VT_I4 vEUInfo, and bActive -1.
TEST_F(ItemEnumeratorTest, NextOfMoreThanThereAreFillsAllAndAnswersFalse) {
    OPCITEMATTRIBUTES* entries = nullptr;
    ULONG fetched = 0;
    // A count far beyond the items allocates only for what is left.
    ASSERT_EQ(enumerator_->Next(0x7FFFFFFFu, &entries, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 4u);
    EXPECT_EQ(WideToUtf8(entries[3].szItemID), "TAV-914_5.P");
    EXPECT_EQ(WideToUtf8(entries[3].szAccessPath), "");
    EXPECT_EQ(entries[3].hClient, 103u);
    EXPECT_EQ(entries[3].hServer, added_.results[3].hServer);
    EXPECT_EQ(entries[3].dwAccessRights, OPC_WRITEABLE);
    EXPECT_EQ(entries[3].vtCanonicalDataType, VT_R8);
    EXPECT_EQ(entries[3].dwEUType, OPC_NOENUM);
    EXPECT_EQ(entries[3].vEUInfo.vt, VT_I4);
    EXPECT_EQ(entries[3].bActive, -1);
    FreeAttributes(entries, fetched);
    // At the end, and for a count of 0, the answer is out of range. After Reset, counts with the
    // top bit set are refused the same way even though items remain.
    EXPECT_EQ(Next(*enumerator_, 1).first, RPC_X_ENUM_VALUE_OUT_OF_RANGE);
    EXPECT_EQ(Next(*enumerator_, 0).first, RPC_X_ENUM_VALUE_OUT_OF_RANGE);
    enumerator_->Reset();
    EXPECT_EQ(Next(*enumerator_, 0x80000000u).first, RPC_X_ENUM_VALUE_OUT_OF_RANGE)
        << "a negative count";
    EXPECT_EQ(Next(*enumerator_, 0xFFFFFFFFu).first, RPC_X_ENUM_VALUE_OUT_OF_RANGE);
}

// Skip(3) then Next(2) yields the single item left, and Skip at the end is S_FALSE. The clone
// starts from the first item, not from where the original stands.
TEST_F(ItemEnumeratorTest, SkipResetAndClone) {
    EXPECT_EQ(enumerator_->Skip(3), S_OK);
    EXPECT_EQ(Next(*enumerator_, 2).second, std::vector<std::string>{"TAV-914_5.P"});
    EXPECT_EQ(enumerator_->Skip(1), S_FALSE);
    EXPECT_EQ(enumerator_->Reset(), S_OK);
    EXPECT_EQ(Next(*enumerator_, 1).second, std::vector<std::string>{"TAV-913M_12.q1"});
    ComPtr<IEnumOPCItemAttributes> clone;
    ASSERT_EQ(enumerator_->Clone(clone.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(Next(*clone, 1).second, std::vector<std::string>{"TAV-913M_12.q1"});
}

// The enumerator reads the group's current items on each call. After the first three, removing P
// leaves nothing, and adding P again makes it the next entry.
TEST_F(ItemEnumeratorTest, SeesItemsAddedAndRemovedAfterItWasMade) {
    EXPECT_EQ(Next(*enumerator_, 3).first, S_OK);
    OPCHANDLE last = added_.results[3].hServer;
    Errors(1, [&](HRESULT** e) { return group_.items->RemoveItems(1, &last, e); });
    EXPECT_EQ(Next(*enumerator_, 1).first, RPC_X_ENUM_VALUE_OUT_OF_RANGE);
    AddItems(*group_.items, {"TAV-914_5.P"});
    EXPECT_EQ(Next(*enumerator_, 1).second, std::vector<std::string>{"TAV-914_5.P"});
}

// Dropping the fixture's group and then RemoveGroup ends the group. The enumerator stays usable
// but finds nothing, and neither Reset nor Clone brings any item back.
TEST_F(ItemEnumeratorTest, OutlivesItsGroupAndFindsNothingThen) {
    EXPECT_EQ(Next(*enumerator_, 1).second, std::vector<std::string>{"TAV-913M_12.q1"});
    const OPCHANDLE handle = group_.handle;
    group_ = AddedGroup{};
    server_->RemoveGroup(handle, 0);  // the last reference: the group ends, its items with it
    EXPECT_EQ(Next(*enumerator_, 5).first, RPC_X_ENUM_VALUE_OUT_OF_RANGE);
    EXPECT_EQ(enumerator_->Reset(), S_OK);
    EXPECT_EQ(Next(*enumerator_, 5).first, RPC_X_ENUM_VALUE_OUT_OF_RANGE);
    ComPtr<IEnumOPCItemAttributes> clone;
    ASSERT_EQ(enumerator_->Clone(clone.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(Next(*clone, 1).first, RPC_X_ENUM_VALUE_OUT_OF_RANGE);
}

}  // namespace
}  // namespace tav::test
