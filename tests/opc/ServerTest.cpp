// The server object as a client sees it: groups, names, status, error strings, properties,
// interfaces, and the lifetime of groups across both release orders.

#include "OpcTestSupport.h"
#include "ProductVersion.h"
#include "opc/OPCTypeLib.h"
#include "opc/uOPCItemEnumerator.h"

namespace tav::test {
namespace {

class ServerTest : public OpcTest {};

// Each AddGroup with a name already in use gets a numbered suffix: the first "G" keeps the plain
// name, the second becomes "G_1" and the third "G_2".
TEST_F(ServerTest, TakenGroupNamesGetNumberedSuffixes) {
    auto server = Connect();
    auto g0 = AddGroup(*server, "G");
    auto g1 = AddGroup(*server, "G");
    auto g2 = AddGroup(*server, "G");
    EXPECT_EQ(g0.group->GetName(), "G");
    EXPECT_EQ(g1.group->GetName(), "G_1");
    EXPECT_EQ(g2.group->GetName(), "G_2");

    // Looking up "G_1" must return the very object the second AddGroup handed out, so the suffixed
    // text is the group's real name on the server.
    ComPtr<IUnknown> found;
    const std::u16string name = W("G_1");
    ASSERT_EQ(server->GetGroupByName(name.c_str(), IID_IUnknown, found.ReleaseAndGetAddressOf()),
              S_OK);
    EXPECT_EQ(found.Get(), g1.unknown.Get());
}

// One row of the rate table: the rate a client asks for, and the rate the server is expected to
// report back after revising it.
struct RateCase {
    DWORD requested;
    DWORD revised;
};

class UpdateRateTest : public OpcTest, public ::testing::WithParamInterface<RateCase> {};

// The rate is revised the same way on both paths: the revised rate from AddGroup and the one
// SetState reports for the same request must match the table.
TEST_P(UpdateRateTest, AddGroupRevisesTheRate) {
    auto server = Connect();
    auto g = AddGroup(*server, "G", GetParam().requested);
    ASSERT_EQ(g.hr, S_OK);
    EXPECT_EQ(g.revisedRate, GetParam().revised);
    // SetState takes the rate through a pointer, so the parameter is copied into a local that can
    // be passed by address.
    DWORD requested = GetParam().requested;
    DWORD revised = 0;
    EXPECT_EQ(g.state->SetState(&requested, &revised, nullptr, nullptr, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(revised, GetParam().revised);
}

// Requests below 50 are raised to 100 (0, 10 and 49 all give 100), while 50, 1000 and the largest
// DWORD come back unchanged.
INSTANTIATE_TEST_SUITE_P(Rates, UpdateRateTest,
                         ::testing::Values(RateCase{0, 100}, RateCase{10, 100}, RateCase{49, 100},
                                           RateCase{50, 50}, RateCase{1000, 1000},
                                           RateCase{0xFFFFFFFF, 0xFFFFFFFF}));

// Checks the name match, the error codes of a failed lookup, and that the interface is asked of
// the group object itself.
TEST_F(ServerTest, GetGroupByNameIsCaseSensitiveAndAsksTheGroupForTheInterface) {
    auto server = Connect();
    auto g = AddGroup(*server, "Group");
    ComPtr<IUnknown> found;
    const std::u16string lower = W("group");
    // Names are matched case-sensitively: "group" does not find "Group", and a name that is not
    // found answers E_INVALIDARG.
    EXPECT_EQ(server->GetGroupByName(lower.c_str(), IID_IUnknown, found.ReleaseAndGetAddressOf()),
              E_INVALIDARG);
    const std::u16string exact = W("Group");
    // Here the name matches but the group does not offer IOPCAsyncIO, so the call fails with
    // E_NOINTERFACE and leaves the out pointer empty.
    EXPECT_EQ(
        server->GetGroupByName(exact.c_str(), IID_IOPCAsyncIO, found.ReleaseAndGetAddressOf()),
        E_NOINTERFACE);
    EXPECT_FALSE(found);
    // A null out pointer is rejected even when the name exists.
    EXPECT_EQ(server->GetGroupByName(exact.c_str(), IID_IUnknown, nullptr), E_INVALIDARG);
    // The public lookup also finds this group, although it was never moved to public.
    EXPECT_EQ(server->GetPublicGroupByName(exact.c_str(), IID_IOPCItemMgt,
                                           found.ReleaseAndGetAddressOf()),
              S_OK);
}

// RemoveGroup only takes the group off the server's list; the object lives on for as long as the
// client holds a reference.
TEST_F(ServerTest, RemovedGroupLivesOnWhileTheClientHoldsIt) {
    auto server = Connect();
    auto g = AddGroup(*server, "G");
    AddItems(*g.items, {"TAV-913M_12.q1"});
    // The live count with the group and its one item present, the baseline for the checks after
    // removal.
    const long withGroup = ComObjectBase::LiveCount();
    EXPECT_EQ(server->RemoveGroup(g.handle, 0), S_OK);
    EXPECT_EQ(server->GroupCount(), 0u);
    EXPECT_EQ(ComObjectBase::LiveCount(), withGroup);  // the client's reference keeps it

    // Still a working group for its client, but no longer one of the server's.
    EXPECT_EQ(g.group->ItemCount(), 1u);
    // A removed group still accepts items from its client.
    auto added = AddItems(*g.items, {"TAV-913M_12.q2"});
    EXPECT_EQ(added.hr, S_OK);
    ComPtr<IUnknown> clone;
    const std::u16string name = W("C");
    // Cloning, however, is refused with E_FAIL once the group no longer belongs to the server.
    EXPECT_EQ(g.state->CloneGroup(name.c_str(), IID_IUnknown, clone.ReleaseAndGetAddressOf()),
              E_FAIL);

    // Assigning an empty AddedGroup releases every interface pointer the test held, which were the
    // last references, so the live count must drop below the baseline.
    g = AddedGroup{};
    EXPECT_LT(ComObjectBase::LiveCount(), withGroup);
}

// Unknown handles are not an error for either remove method; the count afterwards shows that the
// real group was left alone.
TEST_F(ServerTest, RemoveGroupOfAnUnknownHandleSucceedsAndChangesNothing) {
    auto server = Connect();
    auto g = AddGroup(*server, "G");
    EXPECT_EQ(server->RemoveGroup(g.handle + 100, 0), S_OK);
    EXPECT_EQ(server->RemovePublicGroup(g.handle + 100, 1), S_OK);
    EXPECT_EQ(server->GroupCount(), 1u);
}

// The opposite release order: the client lets go first, and the group ends only when the server
// removes it.
TEST_F(ServerTest, GroupReleasedByItsClientEndsWhenRemoved) {
    auto server = Connect();
    const long before = ComObjectBase::LiveCount();
    OPCHANDLE handle;
    {
        auto g = AddGroup(*server, "G");
        handle = g.handle;
    }
    EXPECT_GT(ComObjectBase::LiveCount(), before);  // the list's reference keeps it
    // Removal drops the list's reference, which is now the last one, so the live count returns to
    // what it was before the group was added.
    server->RemoveGroup(handle, 0);
    EXPECT_EQ(ComObjectBase::LiveCount(), before);
}

// Ending the server object disconnects every group a client still holds: the group drops its
// items, its worker ends and its methods answer RPC_E_DISCONNECTED.
TEST_F(ServerTest, GroupHeldAfterItsServerEndedAnswersDisconnected) {
    auto server = Connect();
    auto g = AddGroup(*server, "G");
    AddItems(*g.items, {"TAV-913M_12.q1", "TAV-913M_12.q2"});
    ComPtr<IUnknown> enumerator;
    ASSERT_EQ(
        g.items->CreateEnumerator(IID_IEnumOPCItemAttributes, enumerator.ReleaseAndGetAddressOf()),
        S_OK);
    auto other = AddGroup(*server, "H");
    // The manual pacer has one worker per group, so the two groups give two workers.
    ASSERT_EQ(pacer_->WorkerCount(), 2u);
    // This was the only reference to the server object, so the server ends here.
    server.Reset();

    EXPECT_TRUE(g.group->IsDisconnected());
    EXPECT_EQ(pacer_->WorkerCount(), 0u) << "the workers of held groups have ended";
    EXPECT_EQ(g.group->ItemCount(), 0u);
    auto added = AddItems(*g.items, {"TAV-913M_12.q1"});
    EXPECT_EQ(added.hr, RPC_E_DISCONNECTED);
    DWORD rate = 0;
    BOOL active = 0;
    LPWSTR name = nullptr;
    LONG bias = 0;
    FLOAT deadband = 0;
    DWORD lcid = 0;
    OPCHANDLE client = 0, serverHandle = 0;
    // GetState fails as a whole and leaves the name pointer null, so there is nothing to free.
    EXPECT_EQ(
        g.state->GetState(&rate, &active, &name, &bias, &deadband, &lcid, &client, &serverHandle),
        RPC_E_DISCONNECTED);
    EXPECT_EQ(name, nullptr);
    ComPtr<IOPCPublicGroupStateMgt> pub;
    ASSERT_EQ(g.unknown.As(pub), S_OK);
    EXPECT_EQ(pub->MoveToPublic(), RPC_E_DISCONNECTED);

    // The item enumerator made before still works and finds nothing.
    auto items = QueryAs<IEnumOPCItemAttributes>(enumerator.Get());
    OPCITEMATTRIBUTES* entries = nullptr;
    ULONG fetched = 9;
    // Asking for five entries gets RPC_X_ENUM_VALUE_OUT_OF_RANGE, and fetched goes from 9 to 0;
    // the starting 9 shows that the call really writes it.
    EXPECT_EQ(items->Next(5, &entries, &fetched), RPC_X_ENUM_VALUE_OUT_OF_RANGE);
    EXPECT_EQ(fetched, 0u);
    // With a count of zero, FreeAttributes frees only the array pointer itself.
    FreeAttributes(entries, 0);
}

// With no groups at all, the first Next already answers RPC_X_ENUM_VALUE_OUT_OF_RANGE and reports
// nothing fetched.
TEST_F(ServerTest, EmptyGroupEnumerationEndsAtOnce) {
    auto server = Connect();
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumString,
                                            unknown.ReleaseAndGetAddressOf()),
              S_OK);
    auto names = QueryAs<IEnumString>(unknown.Get());
    ASSERT_TRUE(names);
    LPOLESTR text = nullptr;
    // fetched starts at 7, so the check for zero proves that the call set it.
    ULONG fetched = 7;
    EXPECT_EQ(names->Next(1, &text, &fetched), RPC_X_ENUM_VALUE_OUT_OF_RANGE);
    EXPECT_EQ(fetched, 0u);
}

// One enumeration scope and the group names expected for it, in order.
struct ScopeCase {
    DWORD scope;
    std::vector<std::string> names;
};

class GroupScopeTest : public OpcTest, public ::testing::WithParamInterface<ScopeCase> {};

// Group B is moved to public while A and C stay private, and each scope is checked against that
// split.
TEST_P(GroupScopeTest, EnumerationScopeAfterMoveToPublic) {
    auto server = Connect();
    auto a = AddGroup(*server, "A");
    auto b = AddGroup(*server, "B");
    auto c = AddGroup(*server, "C");
    ComPtr<IOPCPublicGroupStateMgt> pub;
    ASSERT_EQ(b.unknown.As(pub), S_OK);
    ASSERT_EQ(pub->MoveToPublic(), S_OK);

    ComPtr<IUnknown> unknown;
    // Whatever interface is requested here, the result is then queried for IEnumString.
    ASSERT_EQ(server->CreateGroupEnumerator(static_cast<OPCENUMSCOPE>(GetParam().scope),
                                            IID_IOPCItemMgt /* not examined */,
                                            unknown.ReleaseAndGetAddressOf()),
              S_OK);
    auto names = QueryAs<IEnumString>(unknown.Get());
    ASSERT_TRUE(names);
    // Names come in the order the groups were added, filtered by the scope.
    EXPECT_EQ(AllStrings(*names), GetParam().names);
}

// The connection scopes behave like the plain ones, and scope 0 and the undefined 77 both fall
// back to the private groups only.
INSTANTIATE_TEST_SUITE_P(Scopes, GroupScopeTest,
                         ::testing::Values(ScopeCase{OPC_ENUM_PRIVATE_CONNECTIONS, {"A", "C"}},
                                           ScopeCase{OPC_ENUM_PUBLIC_CONNECTIONS, {"B"}},
                                           ScopeCase{OPC_ENUM_ALL_CONNECTIONS, {"A", "B", "C"}},
                                           ScopeCase{OPC_ENUM_PRIVATE, {"A", "C"}},
                                           ScopeCase{OPC_ENUM_PUBLIC, {"B"}},
                                           ScopeCase{OPC_ENUM_ALL, {"A", "B", "C"}},
                                           ScopeCase{0, {"A", "C"}}, ScopeCase{77, {"A", "C"}}));

// The expected text from IOPCServer::GetErrorString, which takes a locale, and from
// IOPCCommon::GetErrorString, which does not.
struct ErrorStringCase {
    HRESULT code;
    const char* server;
    const char* common;
};

class ErrorStringTest : public OpcTest, public ::testing::WithParamInterface<ErrorStringCase> {};

// None of these codes has its own text: each gets an "unknown" message with the HRESULT printed as
// a signed number, so OPC_E_UNKNOWNITEMID appears as a negative value.
TEST_P(ErrorStringTest, TextsCarryTheCodeAsSignedDecimal) {
    auto server = Connect();
    LPWSTR text = nullptr;
    // The server object implements both interfaces, each with its own GetErrorString, and the
    // casts choose which one is called.
    ASSERT_EQ(static_cast<IOPCServer*>(server.Get())->GetErrorString(GetParam().code, 0x409, &text),
              S_OK);
    EXPECT_EQ(TakeText(text), GetParam().server);
    ASSERT_EQ(static_cast<IOPCCommon*>(server.Get())->GetErrorString(GetParam().code, &text), S_OK);
    EXPECT_EQ(TakeText(text), GetParam().common);
}

// S_OK prints as 0, and the positive 1781 prints unchanged.
INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorStringTest,
    ::testing::Values(
        ErrorStringCase{OPC_E_UNKNOWNITEMID, "Unknown Error Code: -1073479673",
                        "Unknown Data Access error code: -1073479673"},
        ErrorStringCase{S_OK, "Unknown Error Code: 0", "Unknown Data Access error code: 0"},
        ErrorStringCase{1781, "Unknown Error Code: 1781", "Unknown Data Access error code: 1781"}));

// The locale starts at 0 and afterwards reads back whatever SetLocaleID stored.
TEST_F(ServerTest, LocaleAndClientName) {
    auto server = Connect();
    LCID lcid = 99;
    EXPECT_EQ(server->GetLocaleID(&lcid), S_OK);
    EXPECT_EQ(lcid, 0u);
    EXPECT_EQ(server->SetLocaleID(0x409), S_OK);
    EXPECT_EQ(server->GetLocaleID(&lcid), S_OK);
    EXPECT_EQ(lcid, 0x409u);
    DWORD count = 5;
    // A non-null starting value, so the check below shows that the method writes null.
    LCID* list = reinterpret_cast<LCID*>(0x1);
    // No locales are offered: S_FALSE, with a zero count and a null list.
    EXPECT_EQ(server->QueryAvailableLocaleIDs(&count, &list), S_FALSE);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(list, nullptr);
    // A Cyrillic name must survive the trip from UTF-16 to the UTF-8 text that ClientName returns.
    const std::u16string name = W("Клиент");
    EXPECT_EQ(server->SetClientName(name.c_str()), S_OK);
    EXPECT_EQ(server->ClientName(), "Клиент");
}

// The status counts public and private groups alike: one of each gives dwGroupCount 2.
TEST_F(ServerTest, StatusNamesThisProductAndCountsAllGroups) {
    // A fixed local time for the manual clock; only the 30 s step that follows is checked.
    clock_.setLocal(LocalDateTime{2026, 12, 12, 10, 0, 0, 0});
    auto server = Connect();
    auto a = AddGroup(*server, "A");
    auto b = AddGroup(*server, "B");
    ComPtr<IOPCPublicGroupStateMgt> pub;
    b.unknown.As(pub);
    pub->MoveToPublic();
    // The start time is taken before this step and the current time after it, so the two differ by
    // exactly 30 s.
    clock_.advance(std::chrono::seconds(30));

    // A null out pointer is rejected.
    EXPECT_EQ(server->GetStatus(nullptr), E_INVALIDARG);
    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    // TakeText frees the vendor string; the structure itself is freed separately at the end.
    EXPECT_EQ(TakeText(status->szVendorInfo), "TAV847 OPC Data Access 2.0 Server");
    EXPECT_EQ(status->dwServerState, OPC_STATUS_RUNNING);
    EXPECT_EQ(status->dwGroupCount, 2u);
    EXPECT_EQ(status->dwBandWidth, 0xFFFFFFFFu);
    EXPECT_EQ(status->wMajorVersion, kProductVersionMajor);
    EXPECT_EQ(status->wMinorVersion, kProductVersionMinor);
    EXPECT_EQ(status->wBuildNumber, kProductVersionPatch);
    // No update pass has run, so the last update time is still zero.
    EXPECT_EQ(FileTimeTicks(status->ftLastUpdateTime), 0u);
    // FILETIME counts 100 ns ticks, so 30 s is 30 × 10,000,000 = 300,000,000 ticks.
    EXPECT_EQ(FileTimeTicks(status->ftCurrentTime) - FileTimeTicks(status->ftStartTime),
              30ull * 10000000ull);
    CoTaskMemFree(status);
}

// When every task-memory allocation fails, GetStatus answers E_OUTOFMEMORY and leaves the out
// pointer null.
TEST_F(ServerTest, StatusAllocationFailureAnswersOutOfMemory) {
    auto server = Connect();
    SetTaskMemFailureHook([](std::size_t) { return true; });
    OPCSERVERSTATUS* status = nullptr;
    EXPECT_EQ(server->GetStatus(&status), E_OUTOFMEMORY);
    // The hook is cleared at once, so TearDown and the tests that follow allocate normally.
    SetTaskMemFailureHook(nullptr);
    EXPECT_EQ(status, nullptr);
}

// An item that has no property nodes gets S_OK, a count of zero and null arrays.
TEST_F(ServerTest, ItemWithoutPropertyNodesHasNoProperties) {
    auto server = Connect();
    std::u16string id = W("TAV-913M_12.q1");
    // count starts at 9, so the check for zero shows that the method overwrote it.
    DWORD count = 9;
    DWORD* ids = nullptr;
    LPWSTR* descriptions = nullptr;
    VARTYPE* types = nullptr;
    EXPECT_EQ(server->QueryAvailableProperties(id.data(), &count, &ids, &descriptions, &types),
              S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ids, nullptr);

    // An ID that is not in the address space is rejected with OPC_E_INVALIDITEMID by both property
    // queries.
    std::u16string unknown = W("TAV-913M_12.nothing");
    EXPECT_EQ(server->QueryAvailableProperties(unknown.data(), &count, &ids, &descriptions, &types),
              OPC_E_INVALIDITEMID);
    VARIANT* values = nullptr;
    HRESULT* errors = nullptr;
    DWORD pid = 1;
    EXPECT_EQ(server->GetItemProperties(unknown.data(), 1, &pid, &values, &errors),
              OPC_E_INVALIDITEMID);
    LPWSTR* newIDs = nullptr;
    // A property count of zero is rejected with E_INVALIDARG.
    EXPECT_EQ(server->LookupItemIDs(id.data(), 0, &pid, &newIDs, &errors), E_INVALIDARG);
    // Property 1 yields a null item ID and S_OK in its slot, even though this item has no
    // properties at all.
    EXPECT_EQ(server->LookupItemIDs(id.data(), 1, &pid, &newIDs, &errors), S_OK);
    EXPECT_EQ(newIDs[0], nullptr);
    EXPECT_EQ(errors[0], S_OK);
    // Only the arrays are freed; the null entry needs nothing.
    CoTaskMemFree(newIDs);
    CoTaskMemFree(errors);
}

// Properties are listed in the order they were added, duplicates included, and reading a
// duplicated ID returns the one added last.
TEST_F(ServerTest, PropertyNodesAreListedAndReadLastOneWins) {
    facade_->OnInitAddressSpace = [](sOPC& f) {
        BuildTwoInstruments(f);
        // All three properties hang on node 201, which is q1.
        f.AddProperty(201, 100, "EU units", VT_BSTR, Variant("m3/h"));
        f.AddProperty(201, 102, "Hi", VT_R8, Variant(1.0));
        f.AddProperty(201, 102, "Hi again", VT_R8, Variant(2.0));
    };
    auto server = Connect();
    std::u16string id = W("TAV-913M_12.q1");
    DWORD count = 0;
    DWORD* ids = nullptr;
    LPWSTR* descriptions = nullptr;
    VARTYPE* types = nullptr;
    ASSERT_EQ(server->QueryAvailableProperties(id.data(), &count, &ids, &descriptions, &types),
              S_OK);
    // Both nodes with ID 102 are listed, so there are three entries.
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(ids[0], 100u);
    EXPECT_EQ(ids[2], 102u);
    EXPECT_EQ(types[0], VT_BSTR);
    // Each description is a separate allocation; TakeText frees it before the array holding it is
    // freed.
    EXPECT_EQ(TakeText(descriptions[0]), "EU units");
    EXPECT_EQ(TakeText(descriptions[1]), "Hi");
    EXPECT_EQ(TakeText(descriptions[2]), "Hi again");
    CoTaskMemFree(ids);
    CoTaskMemFree(descriptions);
    CoTaskMemFree(types);

    // 7 is not a property of q1.
    DWORD wanted[] = {102, 7};
    VARIANT* values = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(server->GetItemProperties(id.data(), 2, wanted, &values, &errors), S_OK);
    // Reading 102 gives 2.0, the value of the later of the two nodes.
    EXPECT_EQ(Variant(values[0]), Variant(2.0));
    // An unknown property ID gives an empty value, yet S_OK in its error slot.
    EXPECT_EQ(values[1].vt, VT_EMPTY);
    EXPECT_EQ(errors[1], S_OK);
    // Only values[0] holds data that needs clearing.
    VariantClear(&values[0]);
    CoTaskMemFree(values);
    CoTaskMemFree(errors);
}

// When one of the three output arrays cannot be allocated, the ones already allocated are freed
// and the call answers E_OUTOFMEMORY.
TEST_F(ServerTest, PropertyArraysAreAllFreedWhenMemoryRunsOut) {
    facade_->OnInitAddressSpace = [](sOPC& f) {
        BuildTwoInstruments(f);
        f.AddProperty(201, 100, "A", VT_R8, Variant(1.0));
    };
    auto server = Connect();
    std::u16string id = W("TAV-913M_12.q1");
    int allowed = 1;  // the first array succeeds, the second fails
    // The hook fails an allocation once the counter has dropped to zero: the first call sees 1 and
    // succeeds, leaving 0, and the second sees 0 and fails.
    SetTaskMemFailureHook([&allowed](std::size_t) { return allowed-- <= 0; });
    DWORD count = 0;
    DWORD* ids = nullptr;
    LPWSTR* descriptions = nullptr;
    VARTYPE* types = nullptr;
    EXPECT_EQ(server->QueryAvailableProperties(id.data(), &count, &ids, &descriptions, &types),
              E_OUTOFMEMORY);
    SetTaskMemFailureHook(nullptr);
    EXPECT_EQ(ids, nullptr);
    // TearDown checks that nothing stayed allocated.
}

// The name labels the test instance, and answered says whether QueryInterface should succeed for
// iid.
struct InterfaceCase {
    const char* name;
    IID iid;
    bool answered;
};

class ServerInterfaceTest : public OpcTest, public ::testing::WithParamInterface<InterfaceCase> {};

TEST_P(ServerInterfaceTest, AnswersExactlyItsInterfaces) {
    auto server = Connect();
    // A non-null starting value, so a refused query can be seen to write null.
    void* p = reinterpret_cast<void*>(0x1);
    const HRESULT hr = server->QueryInterface(GetParam().iid, &p);
    if (GetParam().answered) {
        ASSERT_EQ(hr, S_OK);
        ASSERT_NE(p, nullptr);
        // A successful query adds a reference, which is released here so that TearDown finds no
        // leaked object.
        static_cast<IUnknown*>(p)->Release();
    } else {
        EXPECT_EQ(hr, E_NOINTERFACE);
        EXPECT_EQ(p, nullptr);
    }
}

// The lambda names each instance after its interface, so a failure shows which interface it was.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, ServerInterfaceTest,
    ::testing::Values(InterfaceCase{"IUnknown", IID_IUnknown, true},
                      InterfaceCase{"IOPCServer", IID_IOPCServer, true},
                      InterfaceCase{"IOPCCommon", IID_IOPCCommon, true},
                      InterfaceCase{"IOPCServerPublicGroups", IID_IOPCServerPublicGroups, true},
                      InterfaceCase{"IOPCBrowse", IID_IOPCBrowseServerAddressSpace, true},
                      InterfaceCase{"IOPCItemProperties", IID_IOPCItemProperties, true},
                      InterfaceCase{"ICPContainer", IID_IConnectionPointContainer, true},
                      InterfaceCase{"IPersistFile", IID_IPersistFile, true},
                      InterfaceCase{"IPersist", IID_IPersist, true},
                      InterfaceCase{"IOPCDataAccess20", IID_IOPCDataAccess20, true},
                      InterfaceCase{"IOPCShutdown", IID_IOPCShutdown, false},
                      InterfaceCase{"IOPCItemMgt", IID_IOPCItemMgt, false},
                      InterfaceCase{"IEnumString", IID_IEnumString, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The persistence methods answer S_FALSE and leave their outputs as they were passed in or null,
// and the namespace is reported as hierarchical.
TEST_F(ServerTest, PersistenceMethodsDoNothing) {
    auto server = Connect();
    // Preloaded with the expected value; the check below only requires that clsid still holds it
    // after the call.
    CLSID clsid = CLSID_OPCDataAccess20;
    EXPECT_EQ(server->GetClassID(&clsid), S_FALSE);
    EXPECT_EQ(clsid, CLSID_OPCDataAccess20);
    EXPECT_EQ(server->IsDirty(), S_FALSE);
    EXPECT_EQ(server->Load(u"x", 0), S_FALSE);
    EXPECT_EQ(server->Save(u"x", 1), S_FALSE);
    EXPECT_EQ(server->SaveCompleted(u"x"), S_FALSE);
    LPOLESTR file = reinterpret_cast<LPOLESTR>(0x1);
    EXPECT_EQ(server->GetCurFile(&file), S_FALSE);
    EXPECT_EQ(file, nullptr);
    OPCNAMESPACETYPE type{};
    EXPECT_EQ(server->QueryOrganization(&type), S_OK);
    EXPECT_EQ(type, OPC_NS_HIERARCHIAL);
}

// A sink that only counts its references.
class TestSink final : public ComObject<IOPCShutdown> {
public:
    // Accepts the request and ignores it.
    HRESULT ShutdownRequest(LPCWSTR) override { return S_OK; }
};

// The server's only connection point is the shutdown one, and it holds at most one sink at a time.
TEST_F(ServerTest, ShutdownPointTakesOneSinkAtATime) {
    auto server = Connect();
    ComPtr<IConnectionPoint> point;
    // The server has no connection point for data callbacks; the group tests below find that one
    // on the groups.
    EXPECT_EQ(server->FindConnectionPoint(IID_IOPCDataCallback, point.ReleaseAndGetAddressOf()),
              E_NOINTERFACE);
    EXPECT_EQ(server->FindConnectionPoint(IID_IOPCShutdown, nullptr), E_INVALIDARG);
    ASSERT_EQ(server->FindConnectionPoint(IID_IOPCShutdown, point.ReleaseAndGetAddressOf()), S_OK);
    auto sink = MakeComObject<TestSink>();
    auto other = MakeComObject<TestSink>();
    DWORD cookie = 0, second = 0;
    EXPECT_EQ(point->Advise(sink->GetUnknown(), &cookie), S_OK);
    // While the first sink is connected, a second Advise is refused.
    EXPECT_EQ(point->Advise(other->GetUnknown(), &second), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(server->ShutdownSink().Get(), sink->GetUnknown());
    // A wrong cookie gets CONNECT_E_NOCONNECTION and leaves the connection as it is.
    EXPECT_EQ(point->Unadvise(cookie + 1), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    EXPECT_EQ(server->ShutdownSink().Get(), sink->GetUnknown());  // an unadvise keeps it
    // After an Unadvise, a new sink can connect and replaces the one that was kept.
    EXPECT_EQ(point->Advise(other->GetUnknown(), &second), S_OK);
    EXPECT_EQ(server->ShutdownSink().Get(), other->GetUnknown());
    IEnumConnectionPoints* points = reinterpret_cast<IEnumConnectionPoints*>(0x1);
    // EnumConnectionPoints is not implemented, but it still sets its out pointer to null.
    EXPECT_EQ(server->EnumConnectionPoints(&points), E_NOTIMPL);
    EXPECT_EQ(points, nullptr);
}

// A connection point that outlives its server refuses new sinks and can no longer give back its
// container.
TEST_F(ServerTest, ConnectionPointHeldAfterItsServerEndedRefusesAdvise) {
    auto server = Connect();
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(server->FindConnectionPoint(IID_IOPCShutdown, point.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<IConnectionPointContainer> container;
    // The container returned here is the server itself, so this reference must be released too
    // before server.Reset can end the server.
    ASSERT_EQ(point->GetConnectionPointContainer(container.ReleaseAndGetAddressOf()), S_OK);
    container.Reset();
    server.Reset();
    auto sink = MakeComObject<TestSink>();
    DWORD cookie = 0;
    // With the server gone, Advise is refused with CONNECT_E_CANNOTCONNECT and the container
    // lookup answers E_UNEXPECTED.
    EXPECT_EQ(point->Advise(sink->GetUnknown(), &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(point->GetConnectionPointContainer(container.ReleaseAndGetAddressOf()), E_UNEXPECTED);
}

}  // namespace
}  // namespace tav::test
