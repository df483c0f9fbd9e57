// Groups and items as a client sees them: state, item management, handles, clone, public flag,
// the data-callback connection point, and allocation failures.

#include "OpcTestSupport.h"
#include "com/WideText.h"
#include "opc/OPCTypeLib.h"
#include "opc/uOPCItem.h"

namespace tav::test {
namespace {

class GroupTest : public OpcTest {};

// "TAV-913M_12.none" does not exist. The call returns S_FALSE, and the failed entry gets a zero
// handle, VT_EMPTY and no rights. The other two items are added anyway.
TEST_F(GroupTest, AddItemsWithAnUnknownItemReportsItAndAddsTheOthers) {
    auto server = Connect();
    auto g = AddGroup(*server, "G");
    auto added = AddItems(*g.items, {"TAV-913M_12.q1", "TAV-913M_12.none", "TAV-913M_12.T"});
    EXPECT_EQ(added.hr, S_FALSE);
    EXPECT_EQ(added.errors, (std::vector<HRESULT>{S_OK, OPC_E_UNKNOWNITEMID, S_OK}));
    const OPCITEMRESULT& second = added.results[1];
    EXPECT_EQ(second.hServer, 0u);
    EXPECT_EQ(second.vtCanonicalDataType, VT_EMPTY);
    EXPECT_EQ(second.dwAccessRights, 0u);
    EXPECT_EQ(added.results[2].vtCanonicalDataType, VT_R8);
    // "TAV-913M_12.T" is read-only with canonical type VT_R8.
    EXPECT_EQ(added.results[2].dwAccessRights, OPC_READABLE);
    EXPECT_EQ(g.group->ItemCount(), 2u);
}

TEST_F(GroupTest, BranchIdentifierIsAcceptedAsAnItem) {
    auto server = Connect();
    auto g = AddGroup(*server, "G");
    // A branch ItemID is accepted as an item. The lower-case ID fails because the lookup is
    // case-sensitive.
    auto added = AddItems(*g.items, {"TAV-913M_12", "tav-913m_12.q1"});
    EXPECT_EQ(added.errors, (std::vector<HRESULT>{S_OK, OPC_E_UNKNOWNITEMID}));
}

// Group handles and item handles come from the shared sCreateHandles singleton, not from each
// server. The second client's group and item therefore continue at 3. The group counter and the
// item counter run separately, since both start at 2.
TEST_F(GroupTest, HandlesAreNumberedFromTwoAcrossClients) {
    auto first = Connect();
    auto second = Connect();
    auto g1 = AddGroup(*first, "G");
    auto g2 = AddGroup(*second, "G");
    EXPECT_EQ(g1.handle, 2u);
    EXPECT_EQ(g2.handle, 3u);
    auto a = AddItems(*g1.items, {"TAV-913M_12.q1"});
    auto b = AddItems(*g2.items, {"TAV-913M_12.q1"});
    EXPECT_EQ(a.results[0].hServer, 2u);
    EXPECT_EQ(b.results[0].hServer, 3u);
}

TEST_F(GroupTest, HandleCounterThatWrapsGoesOnAtTwo) {
    // Restart(0xFFFFFFFE) sets all three counters. The next value of each is 0xFFFFFFFF, and after
    // that the item counter skips 0 and 1 and goes on at 2.
    sCreateHandles::Instance().Restart(0xFFFFFFFE);
    auto& handles = sCreateHandles::Instance();
    EXPECT_EQ(handles.NextItemHandle(), 0xFFFFFFFFu);
    EXPECT_EQ(handles.NextItemHandle(), 2u);
    EXPECT_EQ(handles.NextItemHandle(), 3u);
    EXPECT_EQ(handles.NextGroupHandle(), 0xFFFFFFFFu);
    EXPECT_EQ(handles.NextCancelID(), 0xFFFFFFFFu);
}

// The group's update clock runs only while it has at least one item. It stops when the last item
// is removed and starts again on the next add.
TEST_F(GroupTest, UpdateClockRunsExactlyWhileTheGroupHasItems) {
    auto server = Connect();
    auto g = AddGroup(*server, "G");
    EXPECT_FALSE(g.group->UpdateClockRunning());
    auto added = AddItems(*g.items, {"TAV-913M_12.q1", "TAV-913M_12.q2"});
    EXPECT_TRUE(g.group->UpdateClockRunning());
    OPCHANDLE handles[] = {added.results[0].hServer, added.results[1].hServer};
    // Errors calls the method with an error-array out pointer. It returns the HRESULT as first and
    // the per-item errors as second.
    auto removed = Errors(2, [&](HRESULT** e) { return g.items->RemoveItems(2, handles, e); });
    EXPECT_EQ(removed.first, S_OK);
    EXPECT_FALSE(g.group->UpdateClockRunning());
    AddItems(*g.items, {"TAV-913M_12.q1"});
    EXPECT_TRUE(g.group->UpdateClockRunning());
}

TEST_F(GroupTest, AnyRequestedTypeIsAccepted) {
    auto server = Connect();
    auto g = AddGroup(*server, "G");
    // Requesting VT_BSTR does not change the canonical type VT_R8 or the overall S_OK.
    auto added = AddItems(*g.items, {"TAV-913M_12.q1"}, VT_BSTR);
    EXPECT_EQ(added.hr, S_OK);
    EXPECT_EQ(added.results[0].vtCanonicalDataType, VT_R8);
    OPCHANDLE handle = added.results[0].hServer;
    // A type tag that combines VT_I4 with another flag bit. SetDatatypes accepts it without
    // checking.
    VARTYPE type = 0x2000 | VT_I4;
    auto set = Errors(1, [&](HRESULT** e) { return g.items->SetDatatypes(1, &handle, &type, e); });
    EXPECT_EQ(set.first, S_OK);
}

TEST_F(GroupTest, RemovingAHandleTwiceReportsInvalidHandle) {
    auto server = Connect();
    auto g = AddGroup(*server, "G");
    auto added = AddItems(*g.items, {"TAV-913M_12.q1"});
    OPCHANDLE handle = added.results[0].hServer;
    EXPECT_EQ(Errors(1, [&](HRESULT** e) { return g.items->RemoveItems(1, &handle, e); }).first,
              S_OK);
    // The handle is already gone, so the second removal returns S_FALSE with OPC_E_INVALIDHANDLE
    // for that entry.
    auto again = Errors(1, [&](HRESULT** e) { return g.items->RemoveItems(1, &handle, e); });
    EXPECT_EQ(again.first, S_FALSE);
    EXPECT_EQ(again.second, std::vector<HRESULT>{OPC_E_INVALIDHANDLE});
}

TEST_F(GroupTest, PerHandleMethodsReportUnknownHandles) {
    auto server = Connect();
    auto g = AddGroup(*server, "G");
    auto added = AddItems(*g.items, {"TAV-913M_12.q1"});
    // Handle 999 was never issued. Each of the three per-handle methods should report it while
    // still applying the change to the valid handle.
    OPCHANDLE handles[] = {added.results[0].hServer, 999};
    OPCHANDLE clients[] = {7, 8};
    VARTYPE types[] = {VT_I4, VT_I4};
    const std::vector<HRESULT> expected{S_OK, OPC_E_INVALIDHANDLE};
    // An active flag of 0 deactivates the valid item.
    auto active = Errors(2, [&](HRESULT** e) { return g.items->SetActiveState(2, handles, 0, e); });
    auto client =
        Errors(2, [&](HRESULT** e) { return g.items->SetClientHandles(2, handles, clients, e); });
    auto type = Errors(2, [&](HRESULT** e) { return g.items->SetDatatypes(2, handles, types, e); });
    for (const auto& result : {active, client, type}) {
        EXPECT_EQ(result.first, S_FALSE);
        EXPECT_EQ(result.second, expected);
    }
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(
        g.items->CreateEnumerator(IID_IEnumOPCItemAttributes, unknown.ReleaseAndGetAddressOf()),
        S_OK);
    auto enumerator = QueryAs<IEnumOPCItemAttributes>(unknown.Get());
    OPCITEMATTRIBUTES* entries = nullptr;
    ULONG fetched = 0;
    // The valid item shows all three changes even though its neighbour failed in each call:
    // inactive, client handle 7 and requested type VT_I4.
    ASSERT_EQ(enumerator->Next(1, &entries, &fetched), S_OK);
    EXPECT_EQ(entries[0].bActive, 0);
    EXPECT_EQ(entries[0].hClient, 7u);
    EXPECT_EQ(entries[0].vtRequestedDataType, VT_I4);
    FreeAttributes(entries, fetched);
}

TEST_F(GroupTest, ValidateItemsCreatesNothingAndGivesBlobsOnlyWhenAsked) {
    auto server = Connect();
    auto g = AddGroup(*server, "G");
    std::u16string ids[] = {W("TAV-914_5.P"), W("nothing")};
    OPCITEMDEF defs[2] = {};
    defs[0].szItemID = ids[0].data();
    defs[1].szItemID = ids[1].data();
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    // ValidateItems with blob flag 1 checks the IDs without creating anything. The known ID gets
    // hServer 0 but still reports its type and rights.
    ASSERT_EQ(g.items->ValidateItems(2, defs, 1, &results, &errors), S_FALSE);
    EXPECT_EQ(results[0].hServer, 0u);
    EXPECT_EQ(results[0].vtCanonicalDataType, VT_R8);
    // "TAV-914_5.P" is write-only.
    EXPECT_EQ(results[0].dwAccessRights, OPC_WRITEABLE);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(errors[1], OPC_E_UNKNOWNITEMID);
    // The caller owns both returned arrays and frees them with CoTaskMemFree.
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    EXPECT_EQ(g.group->ItemCount(), 0u);
}

TEST_F(GroupTest, GetStateWritesEveryArgument) {
    auto server = Connect();
    LONG bias = -180;
    FLOAT deadband = 2.5f;
    OPCHANDLE handle = 0;
    DWORD revised = 0;
    ComPtr<IUnknown> unknown;
    const std::u16string name = W("Группа");
    // The group is added as active, with rate 500, client handle 77, bias -180, deadband 2.5 and
    // locale 0x419.
    ASSERT_EQ(server->AddGroup(name.c_str(), 1, 500, 77, &bias, &deadband, 0x419, &handle, &revised,
                               IID_IOPCItemMgt, unknown.ReleaseAndGetAddressOf()),
              S_OK);
    auto state = QueryAs<IOPCGroupStateMgt>(unknown.Get());
    DWORD rate = 0;
    BOOL active = 0;
    LPWSTR text = nullptr;
    LONG gotBias = 0;
    FLOAT gotDeadband = 0;
    DWORD lcid = 0;
    OPCHANDLE client = 0, serverHandle = 0;
    ASSERT_EQ(state->GetState(&rate, &active, &text, &gotBias, &gotDeadband, &lcid, &client,
                              &serverHandle),
              S_OK);
    EXPECT_EQ(rate, 500u);
    // The active flag that was passed as 1 comes back as -1.
    EXPECT_EQ(active, -1);
    // The Cyrillic name survives the round trip through UTF-16.
    EXPECT_EQ(TakeText(text), "Группа");
    EXPECT_EQ(gotBias, -180);
    EXPECT_FLOAT_EQ(gotDeadband, 2.5f);
    EXPECT_EQ(lcid, 0x419u);
    EXPECT_EQ(client, 77u);
    EXPECT_EQ(serverHandle, handle);
    // A null name out-pointer is rejected with E_INVALIDARG.
    EXPECT_EQ(state->GetState(&rate, &active, nullptr, &gotBias, &gotDeadband, &lcid, &client,
                              &serverHandle),
              E_INVALIDARG);
}

TEST_F(GroupTest, SetStateAppliesOnlyTheGivenArguments) {
    auto server = Connect();
    // The group starts with rate 1000, inactive, and client handle 5.
    auto g = AddGroup(*server, "G", 1000, false, 5);
    BOOL active = 1;
    // Null arguments leave their settings unchanged. Only the active flag changes, and rate and
    // client handle keep 1000 and 5.
    EXPECT_EQ(g.state->SetState(nullptr, nullptr, &active, nullptr, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_TRUE(g.group->IsActive());
    EXPECT_EQ(g.group->CurrentUpdateRate(), 1000u);
    EXPECT_EQ(g.group->CurrentClientHandle(), 5u);
    DWORD rate = 10, revised = 0;
    OPCHANDLE client = 9;
    EXPECT_EQ(g.state->SetState(&rate, &revised, nullptr, nullptr, nullptr, nullptr, &client),
              S_OK);
    // The requested rate of 10 is revised to 100. The client handle is applied, and the active
    // flag set earlier remains.
    EXPECT_EQ(revised, 100u);
    EXPECT_EQ(g.group->CurrentClientHandle(), 9u);
    EXPECT_TRUE(g.group->IsActive());
}

TEST_F(GroupTest, SetNameAllowsATakenNameAndLookupFindsTheFirstListed) {
    auto server = Connect();
    auto a = AddGroup(*server, "A");
    auto b = AddGroup(*server, "B");
    const std::u16string name = W("A");
    // Renaming B to A's name succeeds, so group names need not be unique.
    EXPECT_EQ(b.state->SetName(name.c_str()), S_OK);
    ComPtr<IUnknown> found;
    ASSERT_EQ(server->GetGroupByName(name.c_str(), IID_IUnknown, found.ReleaseAndGetAddressOf()),
              S_OK);
    // By-name lookup returns the group listed first, which is the original A.
    EXPECT_EQ(found.Get(), a.unknown.Get());
}

struct CloneCase {
    const char* name;
    IID riid;
    HRESULT expected;
};

class CloneRiidTest : public OpcTest, public ::testing::WithParamInterface<CloneCase> {};

TEST_P(CloneRiidTest, CloneAnswersOnlyItemMgtOrUnknown) {
    auto server = Connect();
    auto g = AddGroup(*server, "G");
    // The non-null prefill checks that the call writes the out pointer. Any non-null result is
    // released below, so a failed clone must leave null.
    IUnknown* clone = reinterpret_cast<IUnknown*>(0x1);
    const std::u16string name = W("C");
    EXPECT_EQ(g.state->CloneGroup(name.c_str(), GetParam().riid, &clone), GetParam().expected);
    if (clone) {
        clone->Release();
    }
    // A clone refused for its interface adds no group to the server.
    EXPECT_EQ(server->GroupCount(), GetParam().expected == S_OK ? 2u : 1u);
}

// Only ItemMgt and IUnknown are accepted for a clone, although the group itself answers SyncIO and
// GroupStateMgt in GroupInterfaceTest.
INSTANTIATE_TEST_SUITE_P(Riids, CloneRiidTest,
                         ::testing::Values(CloneCase{"SyncIO", IID_IOPCSyncIO, E_NOINTERFACE},
                                           CloneCase{"GroupStateMgt", IID_IOPCGroupStateMgt,
                                                     E_NOINTERFACE},
                                           CloneCase{"ItemMgt", IID_IOPCItemMgt, S_OK},
                                           CloneCase{"Unknown", IID_IUnknown, S_OK}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GroupTest, CloneIsInactiveWithTheSameItemsUnderNewHandles) {
    auto server = Connect();
    // The original is active, with rate 250 and client handle 42.
    auto g = AddGroup(*server, "name", 250, true, 42);
    AddGroup(*server, "taken");
    auto added = AddItems(*g.items, {"TAV-913M_12.q1", "TAV-914_5.P"});
    ComPtr<IUnknown> unknown;
    const std::u16string name = W("name");
    // The clone asks for the group's own name. That name is taken, so the clone becomes "name_1".
    ASSERT_EQ(g.state->CloneGroup(name.c_str(), IID_IOPCItemMgt, unknown.ReleaseAndGetAddressOf()),
              S_OK);
    auto* clone = dynamic_cast<sOPCGroup*>(unknown.Get());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->GetName(), "name_1");
    // The clone starts inactive, private and without a sink. It copies the rate and client handle,
    // and its update clock runs because it has items.
    EXPECT_FALSE(clone->IsActive());
    EXPECT_FALSE(clone->IsPublic());
    EXPECT_EQ(clone->CurrentUpdateRate(), 250u);
    EXPECT_EQ(clone->CurrentClientHandle(), 42u);
    EXPECT_TRUE(clone->UpdateClockRunning());
    EXPECT_FALSE(clone->Sink());

    auto mgt = QueryAs<IOPCItemMgt>(unknown.Get());
    ComPtr<IUnknown> enumUnknown;
    ASSERT_EQ(
        mgt->CreateEnumerator(IID_IEnumOPCItemAttributes, enumUnknown.ReleaseAndGetAddressOf()),
        S_OK);
    auto enumerator = QueryAs<IEnumOPCItemAttributes>(enumUnknown.Get());
    OPCITEMATTRIBUTES* entries = nullptr;
    ULONG fetched = 0;
    ASSERT_EQ(enumerator->Next(2, &entries, &fetched), S_OK);
    ASSERT_EQ(fetched, 2u);
    // std::exchange hands each ID string to TakeText and leaves null in the entry, so
    // FreeAttributes does not see that string again.
    EXPECT_EQ(TakeText(std::exchange(entries[0].szItemID, nullptr)), "TAV-913M_12.q1");
    EXPECT_EQ(TakeText(std::exchange(entries[1].szItemID, nullptr)), "TAV-914_5.P");
    // Item settings are copied, including the client handle 100 and the active flag reported as
    // -1. Each item gets a new server handle.
    EXPECT_EQ(entries[0].hClient, 100u);
    EXPECT_EQ(entries[0].bActive, -1);
    EXPECT_NE(entries[0].hServer, added.results[0].hServer);
    EXPECT_NE(entries[1].hServer, added.results[1].hServer);
    FreeAttributes(entries, fetched);
}

TEST_F(GroupTest, MoveToPublicTwiceFailsTheSecondTime) {
    auto server = Connect();
    auto g = AddGroup(*server, "G");
    ComPtr<IOPCPublicGroupStateMgt> pub;
    ASSERT_EQ(g.unknown.As(pub), S_OK);
    // The value 5 checks that GetState overwrites the flag with 0.
    BOOL isPublic = 5;
    EXPECT_EQ(pub->GetState(&isPublic), S_OK);
    EXPECT_EQ(isPublic, 0);
    EXPECT_EQ(pub->MoveToPublic(), S_OK);
    // A group that is already public cannot be moved again, so the second call gives E_FAIL and
    // the flag reads -1.
    EXPECT_EQ(pub->MoveToPublic(), E_FAIL);
    EXPECT_EQ(pub->GetState(&isPublic), S_OK);
    EXPECT_EQ(isPublic, -1);
}

TEST_F(GroupTest, CreateEnumeratorOnAnEmptyGroupAnswersFalse) {
    auto server = Connect();
    auto g = AddGroup(*server, "G");
    IUnknown* unknown = reinterpret_cast<IUnknown*>(0x1);
    // An empty group answers S_FALSE and nulls the out pointer instead of giving an empty
    // enumerator.
    EXPECT_EQ(g.items->CreateEnumerator(IID_IEnumOPCItemAttributes, &unknown), S_FALSE);
    EXPECT_EQ(unknown, nullptr);
}

struct GroupInterfaceCase {
    const char* name;
    IID iid;
    bool answered;
};

class GroupInterfaceTest : public OpcTest,
                           public ::testing::WithParamInterface<GroupInterfaceCase> {};

TEST_P(GroupInterfaceTest, AnswersExactlyItsInterfaces) {
    auto server = Connect();
    auto g = AddGroup(*server, "G");
    void* p = nullptr;
    const HRESULT hr = g.unknown->QueryInterface(GetParam().iid, &p);
    EXPECT_EQ(hr == S_OK, GetParam().answered);
    // Any interface that was returned is released so the group can be freed.
    if (p) {
        static_cast<IUnknown*>(p)->Release();
    }
}

// The group answers SyncIO and AsyncIO2 but not the older AsyncIO, and not the server interface.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, GroupInterfaceTest,
    ::testing::Values(GroupInterfaceCase{"ItemMgt", IID_IOPCItemMgt, true},
                      GroupInterfaceCase{"GroupStateMgt", IID_IOPCGroupStateMgt, true},
                      GroupInterfaceCase{"PublicGroupStateMgt", IID_IOPCPublicGroupStateMgt, true},
                      GroupInterfaceCase{"CPContainer", IID_IConnectionPointContainer, true},
                      GroupInterfaceCase{"IOPCGroup", IID_IOPCGroup, true},
                      GroupInterfaceCase{"SyncIO", IID_IOPCSyncIO, true},
                      GroupInterfaceCase{"AsyncIO2", IID_IOPCAsyncIO2, true},
                      GroupInterfaceCase{"AsyncIO", IID_IOPCAsyncIO, false},
                      GroupInterfaceCase{"Server", IID_IOPCServer, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A data callback that does nothing, so that a real IOPCDataCallback can be advised.
class TestCallback final : public ComObject<IOPCDataCallback> {
public:
    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                         FILETIME*, HRESULT*) override {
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

TEST_F(GroupTest, DataCallbackPointStoresAndClearsTheSink) {
    auto server = Connect();
    auto g = AddGroup(*server, "G");
    auto container = QueryAs<IConnectionPointContainer>(g.unknown.Get());
    ComPtr<IConnectionPoint> point;
    // The only connection point is for IOPCDataCallback; shutdown is not offered here.
    EXPECT_EQ(container->FindConnectionPoint(IID_IOPCShutdown, point.ReleaseAndGetAddressOf()),
              E_NOINTERFACE);
    ASSERT_EQ(container->FindConnectionPoint(IID_IOPCDataCallback, point.ReleaseAndGetAddressOf()),
              S_OK);
    auto callback = MakeComObject<TestCallback>();
    DWORD cookie = 0, second = 0;
    ASSERT_EQ(point->Advise(callback->GetUnknown(), &cookie), S_OK);
    // Only one sink is allowed. A second Advise while connected returns CONNECT_E_CANNOTCONNECT.
    EXPECT_EQ(point->Advise(callback->GetUnknown(), &second), CONNECT_E_CANNOTCONNECT);
    // The sink is kept as the IUnknown that was passed in. The data-callback interface is kept
    // alongside it.
    EXPECT_EQ(g.group->Sink().Get(), callback->GetUnknown());
    EXPECT_EQ(g.group->DataCallback().Get(), static_cast<IOPCDataCallback*>(callback.Get()));
    // Unadvise clears both stored pointers.
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    EXPECT_FALSE(g.group->Sink());
    EXPECT_FALSE(g.group->DataCallback());
}

TEST_F(GroupTest, SinkWithoutDataCallbackIsStoredWithoutOne) {
    auto server = Connect();
    auto g = AddGroup(*server, "G");
    auto container = QueryAs<IConnectionPointContainer>(g.unknown.Get());
    ComPtr<IConnectionPoint> point;
    container->FindConnectionPoint(IID_IOPCDataCallback, point.ReleaseAndGetAddressOf());
    auto other = Connect();  // any object that is not a data callback
    DWORD cookie = 0;
    // A sink without IOPCDataCallback is still accepted. Only the sink pointer is set, and the
    // data callback stays null.
    ASSERT_EQ(point->Advise(other->GetUnknown(), &cookie), S_OK);
    EXPECT_TRUE(g.group->Sink());
    EXPECT_FALSE(g.group->DataCallback());
    server.Reset();  // ending the owner releases the sink
    EXPECT_FALSE(g.group->Sink());
}

TEST(TaskArrayTest, FreesItsBlockAndTheValuesItHoldsUnlessReleased) {
    // Counts of outstanding task-memory blocks and BSTRs before the test, used to detect leaks.
    const long blocks = TaskMemOutstanding();
    const long strings = SysStringOutstanding();
    HRESULT error = S_OK;
    {
        TaskArray<OPCITEMSTATE> states(2, tmItemState, error);
        ASSERT_TRUE(states);
        Variant text(std::string_view("abc"));
        // The BSTR is moved into the array's slot, so the array holds the one extra string.
        MoveInto(text, states[1].vDataValue);
        EXPECT_EQ(SysStringOutstanding(), strings + 1);
    }
    // Leaving the scope freed both the block and the string inside it.
    EXPECT_EQ(TaskMemOutstanding(), blocks) << "an array left on an early return";
    EXPECT_EQ(SysStringOutstanding(), strings) << "the values it held";
    TaskArray<HRESULT> errors(3, tmHResult, error);
    HRESULT* handedOut = errors.release();
    // After release, reset must free nothing, because the handed-out block belongs to whoever
    // received it.
    errors.reset();
    EXPECT_EQ(TaskMemOutstanding(), blocks + 1) << "a released array belongs to its receiver";
    // Frees the released block so the leak count is balanced again.
    FreeTaskMem(handedOut);
    SetTaskMemFailureHook([](std::size_t) { return true; });
    // The hook refuses every allocation. The array is then falsy, and the error out-parameter is
    // set to E_OUTOFMEMORY.
    TaskArray<HRESULT> none(1, tmHResult, error);
    SetTaskMemFailureHook(nullptr);
    EXPECT_FALSE(none);
    EXPECT_EQ(error, E_OUTOFMEMORY);
}

TEST_F(GroupTest, AllocationFailureFreesEveryArrayAndAddsNothing) {
    auto server = Connect();
    auto g = AddGroup(*server, "G");
    for (int allowed : {0, 1}) {
        // The mutable counter lets `allowed` allocations through before failing. With 0 the first
        // allocation fails; with 1 the first passes (1<=0 is false) and the second fails (0<=0).
        SetTaskMemFailureHook([allowed](std::size_t) mutable { return allowed-- <= 0; });
        auto added = AddItems(*g.items, {"TAV-913M_12.q1"});
        SetTaskMemFailureHook(nullptr);
        EXPECT_EQ(added.hr, E_OUTOFMEMORY) << allowed;
        // The call fails and adds no item in both cases. A partial failure also leaves the group
        // unchanged.
        EXPECT_EQ(g.group->ItemCount(), 0u);
    }
    OPCHANDLE handle = 2;
    // No allocation is allowed, so RemoveItems returns E_OUTOFMEMORY whether or not handle 2 names
    // an item.
    SetTaskMemFailureHook([](std::size_t) { return true; });
    auto removed = Errors(1, [&](HRESULT** e) { return g.items->RemoveItems(1, &handle, e); });
    SetTaskMemFailureHook(nullptr);
    EXPECT_EQ(removed.first, E_OUTOFMEMORY);
}

}  // namespace
}  // namespace tav::test
