// Reads and writes through a group: synchronous I/O, asynchronous requests and their callbacks,
// cancelling, enabling callbacks, and the data-callback connection.

#include "IoTestSupport.h"
#include "TempDir.h"

namespace tav::test {
namespace {

// Node IDs of the two-instrument address space.
constexpr int kQ1 = 201, kQ2 = 202, kT = 203;

// Fixture for the group I/O tests, adding synchronous read and write helpers that unpack the COM
// out-arrays into plain vectors.
class IOTest : public IoTest {
protected:
    // Holds one synchronous read. hr starts as E_FAIL, and the vectors stay empty when the server
    // hands back no states array.
    struct SyncRead {
        HRESULT hr = E_FAIL;
        std::vector<OPCHANDLE> clientHandles;
        std::vector<Variant> values;
        std::vector<WORD> qualities;
        std::vector<std::uint64_t> stamps;
        std::vector<HRESULT> errors;
    };
    // Calls IOPCSyncIO::Read and copies, in entry order, each state's client handle, value,
    // quality, stamp (as FILETIME ticks) and error. The `states &&` guard skips the copy when the
    // call gave no array. errors[i] is read for every entry whenever states is present. Both
    // task-memory arrays are freed before returning.
    static SyncRead Read(Client& c, OPCDATASOURCE source, std::vector<OPCHANDLE> handles) {
        OPCITEMSTATE* states = nullptr;
        HRESULT* errors = nullptr;
        SyncRead r;
        r.hr = c.sync->Read(source, static_cast<DWORD>(handles.size()), handles.data(), &states,
                            &errors);
        for (std::size_t i = 0; states && i < handles.size(); ++i) {
            r.clientHandles.push_back(states[i].hClient);
            r.values.emplace_back(states[i].vDataValue);
            r.qualities.push_back(states[i].wQuality);
            r.stamps.push_back(FileTimeTicks(states[i].ftTimeStamp));
            r.errors.push_back(errors[i]);
            // The entry's VARIANT is cleared once r.values has been built from it, so the server's
            // allocation inside the array is released before the array itself is freed.
            VariantClear(&states[i].vDataValue);
        }
        CoTaskMemFree(states);
        CoTaskMemFree(errors);
        return r;
    }
    // Writes the same double to every handle. values stays alive for the whole call because raw is
    // built from it. Errors returns the call's HRESULT together with the per-entry errors.
    static std::pair<HRESULT, std::vector<HRESULT>> Write(Client& c, std::vector<OPCHANDLE> handles,
                                                          double value) {
        std::vector<Variant> values(handles.size(), Variant(value));
        std::vector<VARIANT> raw;
        for (const auto& v : values) {
            raw.push_back(v.raw());
        }
        return Errors(static_cast<DWORD>(handles.size()), [&](HRESULT** e) {
            return c.sync->Write(static_cast<DWORD>(handles.size()), handles.data(), raw.data(), e);
        });
    }
};

// The first cache read of an active item forces one application read. A second cache read gives
// the stale 4.5 without reading again, and only a device read reaches the application (count 2)
// and sees 9.0.
TEST_F(IOTest, CacheReadOfAnActiveItemTakesTheNodeAndOnlyTheFirstReadGoesToTheApplication) {
    auto c = MakeClient({"TAV-913M_12.q1"});
    SetValue(kQ1, 4.5);
    auto first = Read(c, OPC_DS_CACHE, c.handles);
    EXPECT_EQ(Reads(kQ1), 1) << "the node's first read is forced to the device";
    EXPECT_EQ(first.hr, S_OK);
    EXPECT_EQ(first.values[0], Variant(4.5));
    EXPECT_EQ(first.qualities[0], OPC_QUALITY_GOOD);
    EXPECT_EQ(first.clientHandles[0], 100u);
    EXPECT_NE(first.stamps[0], 0u);

    // The change is made in the application only, so the cache still holds the value from the
    // first read.
    SetValue(kQ1, 9.0);
    auto second = Read(c, OPC_DS_CACHE, c.handles);
    EXPECT_EQ(Reads(kQ1), 1);
    EXPECT_EQ(second.values[0], Variant(4.5)) << "the cache is the node as it is";

    auto device = Read(c, OPC_DS_DEVICE, c.handles);
    EXPECT_EQ(Reads(kQ1), 2);
    EXPECT_EQ(device.values[0], Variant(9.0));
}

// The group is created inactive (rate 1000, active false). A cache read succeeds per entry but
// serves no value: the first item has an empty value and a zero stamp, nothing is read and
// LastUpdateTime stays 0.
TEST_F(IOTest, CacheReadInAnInactiveGroupGivesOutOfServiceWithoutValue) {
    auto c = MakeClient({"TAV-913M_12.q1", "TAV-913M_12.q2"}, 1000, false);
    auto r = Read(c, OPC_DS_CACHE, c.handles);
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.errors, (std::vector<HRESULT>{S_OK, S_OK}));
    EXPECT_EQ(r.qualities, (std::vector<WORD>{OPC_QUALITY_OUT_OF_SERVICE, 0x1C}));
    EXPECT_EQ(r.clientHandles, (std::vector<OPCHANDLE>{100, 101}));
    EXPECT_TRUE(r.values[0].IsEmpty());
    EXPECT_EQ(r.stamps[0], 0u);
    EXPECT_EQ(TotalReads(), 0);
    EXPECT_EQ(server_->LastUpdateTime(), 0.0) << "nothing was served";
}

// A device read ignores the group's activity: it reads through the application and moves
// LastUpdateTime to the facade's current time.
TEST_F(IOTest, DeviceReadInAnInactiveGroupReadsThroughTheApplication) {
    auto c = MakeClient({"TAV-913M_12.q1"}, 1000, false);
    SetValue(kQ1, 2.0);
    auto r = Read(c, OPC_DS_DEVICE, c.handles);
    EXPECT_EQ(Reads(kQ1), 1);
    EXPECT_EQ(r.values[0], Variant(2.0));
    EXPECT_EQ(r.qualities[0], OPC_QUALITY_GOOD);
    EXPECT_EQ(server_->LastUpdateTime(), facade_->Now());
}

// The group stays active and only the item is deactivated. A cache read then reports
// OUT_OF_SERVICE with S_OK and an empty value, and no read is made.
TEST_F(IOTest, CacheReadOfAnInactiveItemInAnActiveGroupIsOutOfService) {
    auto c = MakeClient({"TAV-913M_12.q1"});
    SetActive(c, c.handles, false);
    auto r = Read(c, OPC_DS_CACHE, c.handles);
    EXPECT_EQ(r.errors[0], S_OK);
    EXPECT_EQ(r.qualities[0], OPC_QUALITY_OUT_OF_SERVICE);
    EXPECT_TRUE(r.values[0].IsEmpty());
    EXPECT_EQ(TotalReads(), 0);
}

// Per-handle refusals of the synchronous calls: nothing reaches the application.
struct RefusalCase {
    const char* name;
    // True runs the case through the synchronous Write helper, false through a device Read.
    bool write;
    std::string itemID;  // empty: a handle that names no item
    // The per-entry error expected for the second entry; the first entry always expects S_OK.
    HRESULT error;
};

// Parameterised over RefusalCase; the name field becomes the test name.
class SyncRefusalTest : public IOTest, public ::testing::WithParamInterface<RefusalCase> {};

// The first entry is always q1 and succeeds. The second is either the refused item or an invalid
// handle. The whole call must give S_FALSE and still serve the good entry exactly once.
TEST_P(SyncRefusalTest, IsReportedPerEntryWithSFalse) {
    const RefusalCase& p = GetParam();
    auto c = MakeClient({"TAV-913M_12.q1", p.itemID.empty() ? "TAV-913M_12.q2" : p.itemID});
    // When itemID is empty, q2 is still added, but its handle is replaced by 9999, which these
    // cases expect to be refused with OPC_E_INVALIDHANDLE.
    std::vector<OPCHANDLE> handles = {c.handles[0], p.itemID.empty() ? 9999u : c.handles[1]};
    HRESULT hr;
    std::vector<HRESULT> errors;
    if (p.write) {
        std::tie(hr, errors) = Write(c, handles, 1.0);
        EXPECT_EQ(Writes().size(), 1u) << "only the good entry is written";
    } else {
        auto r = Read(c, OPC_DS_DEVICE, handles);
        hr = r.hr;
        errors = r.errors;
        // A refused read entry gets quality BAD in addition to its error.
        EXPECT_EQ(r.qualities[1], OPC_QUALITY_BAD);
        EXPECT_EQ(TotalReads(), 1) << "only the good entry is read";
    }
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, p.error}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncRefusalTest,
    ::testing::Values(RefusalCase{"ReadOfWriteOnly", false, "TAV-914_5.P", OPC_E_BADRIGHTS},
                      RefusalCase{"ReadOfUnknownHandle", false, "", OPC_E_INVALIDHANDLE},
                      RefusalCase{"WriteOfReadOnly", true, "TAV-913M_12.T", OPC_E_BADRIGHTS},
                      RefusalCase{"WriteOfUnknownHandle", true, "", OPC_E_INVALIDHANDLE}),
    [](const auto& info) { return std::string(info.param.name); });

// Both the group and the item are inactive, yet the synchronous write is delivered once with the
// exact value.
TEST_F(IOTest, SyncWriteReachesTheApplicationWhateverTheActivity) {
    auto c = MakeClient({"TAV-913M_12.q1"}, 1000, false);
    SetActive(c, c.handles, false);
    auto [hr, errors] = Write(c, c.handles, 3.25);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(Writes(), (std::vector<std::pair<int, double>>{{kQ1, 3.25}}));
}

// A null states out-pointer, a null handle array or a null value array is each refused with
// E_INVALIDARG.
TEST_F(IOTest, SyncCallsWithoutOutArgumentsAreRefused) {
    auto c = MakeClient({"TAV-913M_12.q1"});
    HRESULT* errors = nullptr;
    OPCITEMSTATE* states = nullptr;
    EXPECT_EQ(c.sync->Read(OPC_DS_CACHE, 1, c.handles.data(), nullptr, &errors), E_INVALIDARG);
    EXPECT_EQ(c.sync->Read(OPC_DS_CACHE, 1, nullptr, &states, &errors), E_INVALIDARG);
    EXPECT_EQ(c.sync->Write(1, c.handles.data(), nullptr, &errors), E_INVALIDARG);
}

// Validation of the asynchronous calls, in the order: connection, arguments, activity.
struct AsyncCheckCase {
    const char* name;
    // Whether MakeClient advises the recording sink; false leaves the data-callback connection
    // empty.
    bool advise;
    bool groupActive;
    bool itemActive;
    int call;  // 0 Read, 1 Write, 2 Refresh2
    // Number of handles passed, each a copy of the first item's handle; Refresh2 ignores it.
    DWORD count;
    // Zero is the transaction ID the cases expect to be refused.
    DWORD transaction;
    HRESULT expected;
};

class AsyncCheckTest : public IOTest, public ::testing::WithParamInterface<AsyncCheckCase> {};

// An accepted call queues exactly one request and returns a cancel ID of at least 2. A refused
// call queues nothing.
TEST_P(AsyncCheckTest, AnswersAndQueuesNothingOnFailure) {
    const AsyncCheckCase& p = GetParam();
    auto c = MakeClient({"TAV-913M_12.q1"}, 1000, p.groupActive, p.advise);
    SetActive(c, c.handles, p.itemActive);
    // With count 0 the vector is empty, which is how ReadOfNothing passes no handles.
    std::vector<OPCHANDLE> handles(p.count, c.handles[0]);
    DWORD cancelID = 0;
    HRESULT hr = E_UNEXPECTED;
    switch (p.call) {
        case 0:
            hr = AsyncRead(c, handles, p.transaction, &cancelID);
            break;
        case 1:
            hr = AsyncWrite(c, handles, 1.0, p.transaction, &cancelID);
            break;
        default:
            // Refresh2 takes no handles and always reads from the cache here.
            hr = c.async->Refresh2(OPC_DS_CACHE, p.transaction, &cancelID);
    }
    EXPECT_EQ(hr, p.expected);
    EXPECT_EQ(c.g.group->QueuedRequestCount(), p.expected == S_OK ? 1u : 0u);
    if (p.expected == S_OK) {
        EXPECT_GE(cancelID, 2u);
    }
}

// The cases show the check order. Without a sink, transaction 0 still yields
// CONNECT_E_NOCONNECTION, not E_INVALIDARG. An inactive group still accepts a read but refuses a
// refresh with E_FAIL, as does a refresh with no active item.
INSTANTIATE_TEST_SUITE_P(
    Cases, AsyncCheckTest,
    ::testing::Values(
        AsyncCheckCase{"ReadQueued", true, true, true, 0, 1, 5, S_OK},
        AsyncCheckCase{"ReadInInactiveGroupQueued", true, false, false, 0, 1, 5, S_OK},
        AsyncCheckCase{"ReadWithoutSink", false, true, true, 0, 1, 5, CONNECT_E_NOCONNECTION},
        AsyncCheckCase{"ReadWithoutSinkAndTransaction", false, true, true, 0, 1, 0,
                       CONNECT_E_NOCONNECTION},
        AsyncCheckCase{"ReadWithTransactionZero", true, true, true, 0, 1, 0, E_INVALIDARG},
        AsyncCheckCase{"ReadOfNothing", true, true, true, 0, 0, 5, E_INVALIDARG},
        AsyncCheckCase{"WriteQueued", true, true, true, 1, 2, 5, S_OK},
        AsyncCheckCase{"WriteWithoutSink", false, true, true, 1, 1, 5, CONNECT_E_NOCONNECTION},
        AsyncCheckCase{"WriteWithTransactionZero", true, true, true, 1, 1, 0, E_INVALIDARG},
        AsyncCheckCase{"RefreshQueued", true, true, true, 2, 0, 5, S_OK},
        AsyncCheckCase{"RefreshWithoutSink", false, true, true, 2, 0, 5, CONNECT_E_NOCONNECTION},
        AsyncCheckCase{"RefreshWithTransactionZero", true, true, true, 2, 0, 0, E_INVALIDARG},
        AsyncCheckCase{"RefreshOfInactiveGroup", true, false, true, 2, 0, 5, E_FAIL},
        AsyncCheckCase{"RefreshWithNoActiveItem", true, true, false, 2, 0, 5, E_FAIL}),
    [](const auto& info) { return std::string(info.param.name); });

// Accepting the read does no reads. The pacer's Tick runs the request on a different thread, which
// sends one ReadComplete carrying the caller's transaction ID and reads both items.
TEST_F(IOTest, AsyncReadCompletesOnTheWorkerWithMasterQualityGood) {
    auto c = MakeClient({"TAV-913M_12.q1", "TAV-913M_12.q2"});
    SetValue(kQ1, 1.5);
    SetValue(kQ2, 2.5);
    ASSERT_EQ(AsyncRead(c, c.handles, 77), S_OK);
    EXPECT_EQ(TotalReads(), 0) << "reads happen when the request runs";
    pacer_->Tick();
    auto got = c.sink->Take();
    ASSERT_EQ(got.size(), 1u);
    const auto& r = got[0];
    EXPECT_EQ(r.kind, CallbackKind::ReadComplete);
    EXPECT_EQ(r.transactionID, 77u);
    // The group handle reported is the 7 that MakeClient passes to AddGroup.
    EXPECT_EQ(r.group, 7u);
    EXPECT_EQ(r.masterQuality, 0xC0);
    EXPECT_EQ(r.masterError, S_OK);
    EXPECT_EQ(r.clientHandles, (std::vector<OPCHANDLE>{100, 101}));
    EXPECT_EQ(r.Value(0), 1.5);
    EXPECT_EQ(r.Value(1), 2.5);
    EXPECT_EQ(r.qualities, (std::vector<WORD>{OPC_QUALITY_GOOD, OPC_QUALITY_GOOD}));
    EXPECT_NE(r.thread, std::this_thread::get_id());
    EXPECT_EQ(TotalReads(), 2);
    EXPECT_EQ(server_->LastUpdateTime(), facade_->Now());
    EXPECT_EQ(c.g.group->QueuedRequestCount(), 0u);
}

// An item removed after the request was queued but before it ran is reported in the callback
// rather than at the call. It gets OPC_E_INVALIDHANDLE, BAD quality and client handle 0, making
// the master error S_FALSE.
TEST_F(IOTest, AsyncReadOfAHandleRemovedBeforeExecutionReportsItInTheCallback) {
    auto c = MakeClient({"TAV-913M_12.q1", "TAV-913M_12.q2"});
    ASSERT_EQ(AsyncRead(c, c.handles, 5), S_OK);
    Errors(1, [&](HRESULT** e) { return c.g.items->RemoveItems(1, &c.handles[1], e); });
    pacer_->Tick();
    auto got = c.sink->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].masterError, S_FALSE);
    EXPECT_EQ(got[0].masterQuality, 0xC0);
    EXPECT_EQ(got[0].errors, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE}));
    EXPECT_EQ(got[0].qualities, (std::vector<WORD>{OPC_QUALITY_GOOD, OPC_QUALITY_BAD}));
    EXPECT_EQ(got[0].clientHandles, (std::vector<OPCHANDLE>{100, 0}));
}

// When the request runs, an inactive item gives E_FAIL with OUT_OF_SERVICE and is not read, and a
// write-only item gives OPC_E_BADRIGHTS with BAD.
TEST_F(IOTest, AsyncReadEntriesOfInactiveAndUnreadableItems) {
    auto c = MakeClient({"TAV-913M_12.q1", "TAV-913M_12.q2", "TAV-914_5.P"});
    SetActive(c, {c.handles[1]}, false);
    ASSERT_EQ(AsyncRead(c, c.handles, 5), S_OK);
    pacer_->Tick();
    auto got = c.sink->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].errors, (std::vector<HRESULT>{S_OK, E_FAIL, OPC_E_BADRIGHTS}));
    EXPECT_EQ(got[0].qualities,
              (std::vector<WORD>{OPC_QUALITY_GOOD, OPC_QUALITY_OUT_OF_SERVICE, OPC_QUALITY_BAD}));
    EXPECT_EQ(Reads(kQ2), 0);
}

// Requests of which no entry succeeds run, but no completion is sent at all.
struct NoCallbackCase {
    const char* name;
    bool write;
    std::string itemID;
    // The item's activity, set after the group is created.
    bool itemActive;
};

class NoGoodEntryTest : public IOTest, public ::testing::WithParamInterface<NoCallbackCase> {};

// Each request is accepted with S_OK, yet after it runs no callback arrives and nothing reaches
// the application.
TEST_P(NoGoodEntryTest, SendsNoCompletion) {
    auto c = MakeClient({GetParam().itemID});
    SetActive(c, c.handles, GetParam().itemActive);
    const HRESULT hr =
        GetParam().write ? AsyncWrite(c, c.handles, 1.0, 5) : AsyncRead(c, c.handles, 5);
    ASSERT_EQ(hr, S_OK);
    pacer_->Tick();
    EXPECT_TRUE(c.sink->Take().empty());
    EXPECT_EQ(TotalReads(), 0);
    EXPECT_TRUE(Writes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoGoodEntryTest,
    ::testing::Values(NoCallbackCase{"ReadOfInactive", false, "TAV-913M_12.q1", false},
                      NoCallbackCase{"ReadOfWriteOnly", false, "TAV-914_5.P", true},
                      NoCallbackCase{"WriteOfInactive", true, "TAV-913M_12.q1", false},
                      NoCallbackCase{"WriteOfReadOnly", true, "TAV-913M_12.T", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The write happens only when the request runs. The read-only T entry gets OPC_E_BADRIGHTS and
// client handle 0, so only q1 is written and the master error is S_FALSE.
TEST_F(IOTest, AsyncWriteWritesTheValuesOfTheCallAndCompletes) {
    auto c = MakeClient({"TAV-913M_12.q1", "TAV-913M_12.T"});
    ASSERT_EQ(AsyncWrite(c, c.handles, 6.5, 9), S_OK);
    EXPECT_TRUE(Writes().empty());
    pacer_->Tick();
    EXPECT_EQ(Writes(), (std::vector<std::pair<int, double>>{{kQ1, 6.5}}));
    auto got = c.sink->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, CallbackKind::WriteComplete);
    EXPECT_EQ(got[0].transactionID, 9u);
    EXPECT_EQ(got[0].masterError, S_FALSE);
    EXPECT_EQ(got[0].errors, (std::vector<HRESULT>{S_OK, OPC_E_BADRIGHTS}));
    EXPECT_EQ(got[0].clientHandles, (std::vector<OPCHANDLE>{100, 0}));
}

// The two requests get different cancel IDs. Cancelling the queued read drops it, so only the
// write completes. Cancelling an executed or an already cancelled request fails with E_FAIL. The
// recording sink fails the test if a cancel completion is sent.
TEST_F(IOTest, CancelledRequestIsDroppedAndAnExecutedOneCannotBeCancelled) {
    auto c = MakeClient({"TAV-913M_12.q1"});
    DWORD cancelled = 0, executed = 0;
    ASSERT_EQ(AsyncRead(c, c.handles, 1, &cancelled), S_OK);
    ASSERT_EQ(AsyncWrite(c, c.handles, 2.0, 2, &executed), S_OK);
    EXPECT_NE(cancelled, executed);
    EXPECT_EQ(c.async->Cancel2(cancelled), S_OK);
    pacer_->Tick();
    auto got = c.sink->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].transactionID, 2u);
    EXPECT_EQ(TotalReads(), 0);
    EXPECT_EQ(c.async->Cancel2(executed), E_FAIL);
    EXPECT_EQ(c.async->Cancel2(cancelled), E_FAIL);
}

// Callbacks start enabled with the value TRUE_BOOL_ALL_BITS. With SetEnable(0), both queued
// requests still run (one write, one read), but no callback is sent and LastUpdateTime stays 0.
TEST_F(IOTest, DisabledCallbacksStillExecuteRequestsButSendNothing) {
    auto c = MakeClient({"TAV-913M_12.q1"});
    BOOL enabled = 0;
    EXPECT_EQ(c.async->GetEnable(&enabled), S_OK);
    EXPECT_EQ(enabled, TRUE_BOOL_ALL_BITS);
    EXPECT_EQ(c.async->SetEnable(0), S_OK);
    EXPECT_EQ(c.async->GetEnable(&enabled), S_OK);
    EXPECT_EQ(enabled, 0);
    ASSERT_EQ(AsyncWrite(c, c.handles, 1.0, 3), S_OK);
    ASSERT_EQ(AsyncRead(c, c.handles, 4), S_OK);
    pacer_->Tick();
    EXPECT_EQ(Writes().size(), 1u);
    EXPECT_EQ(Reads(kQ1), 1);
    EXPECT_TRUE(c.sink->Take().empty());
    EXPECT_EQ(server_->LastUpdateTime(), 0.0);
}

// The rate is 100. A second Advise while a sink is connected is refused. After Unadvise,
// asynchronous Read and Refresh2 are refused, the already queued read still runs, and no callback
// is sent until a new sink is advised.
TEST_F(IOTest, UnadviseStopsCallbacksAndRefusesAsyncCallsUntilTheNextAdvise) {
    auto c = MakeClient({"TAV-913M_12.q1"}, 100);
    ASSERT_EQ(AsyncRead(c, c.handles, 1), S_OK);
    ComPtr<RecordingSink> other = MakeComObject<RecordingSink>();
    DWORD cookie = 0;
    EXPECT_EQ(c.point->Advise(other->GetUnknown(), &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(c.point->Unadvise(c.cookie), S_OK);
    EXPECT_EQ(AsyncRead(c, c.handles, 2), CONNECT_E_NOCONNECTION);
    // cookie is reused only as Refresh2's cancel-ID out-argument.
    EXPECT_EQ(c.async->Refresh2(OPC_DS_DEVICE, 3, &cookie), CONNECT_E_NOCONNECTION);
    SetValue(kQ1, 5.0);
    Passes(6);
    EXPECT_EQ(Reads(kQ1), 2) << "the queued read ran, and a subscription pass read the item";
    EXPECT_TRUE(c.sink->Take().empty());

    ASSERT_EQ(c.point->Advise(other->GetUnknown(), &cookie), S_OK);
    EXPECT_EQ(AsyncRead(c, c.handles, 4), S_OK);
    pacer_->Tick();
    EXPECT_EQ(other->Take().size(), 1u);
}

// The group is removed and every client reference is dropped before the worker runs. The queued
// read and write are then discarded: no write and no callback.
TEST_F(IOTest, QueuedRequestsOfAnEndingGroupAreDroppedWithoutCallbacks) {
    auto c = MakeClient({"TAV-913M_12.q1"});
    ASSERT_EQ(AsyncRead(c, c.handles, 1), S_OK);
    ASSERT_EQ(AsyncWrite(c, c.handles, 1.0, 2), S_OK);
    server_->RemoveGroup(c.g.handle, 0);
    c.g = AddedGroup{};
    c.sync.Reset();
    c.async.Reset();
    c.point.Reset();
    pacer_->Tick();
    EXPECT_TRUE(c.sink->Take().empty());
    EXPECT_TRUE(Writes().empty());
}

// Exactly kMaxQueuedRequests requests are accepted. The next Read and Refresh2 get E_OUTOFMEMORY.
// One Tick runs all of them, one completion each, and the queue then accepts again.
TEST_F(IOTest, RequestQueueIsBounded) {
    auto c = MakeClient({"TAV-913M_12.q1"});
    for (std::size_t i = 0; i < sOPCGroup::kMaxQueuedRequests; ++i) {
        ASSERT_EQ(AsyncRead(c, c.handles, 1), S_OK);
    }
    EXPECT_EQ(AsyncRead(c, c.handles, 1), E_OUTOFMEMORY);
    DWORD cancelID = 0;
    EXPECT_EQ(c.async->Refresh2(OPC_DS_CACHE, 1, &cancelID), E_OUTOFMEMORY);
    pacer_->Tick();
    EXPECT_EQ(c.sink->Take().size(), sOPCGroup::kMaxQueuedRequests);
    EXPECT_EQ(AsyncRead(c, c.handles, 1), S_OK);
}

// Inside its callback the sink changes the rate, removes an item, removes the group and drops the
// last references. The group must survive until the callback returns and then end.
TEST_F(IOTest, ACallbackMayCallTheGroupAndReleaseIt) {
    auto c = MakeClient({"TAV-913M_12.q1", "TAV-913M_12.q2"});
    ComPtr<IOPCGroupStateMgt> state = c.g.state;
    ComPtr<IOPCItemMgt> items = c.g.items;
    const OPCHANDLE second = c.handles[1];
    const OPCHANDLE group = c.g.handle;
    // Runs on the group's worker and captures state and items by reference, so resetting them here
    // releases the group from inside its own callback.
    c.sink->OnCallback = [&](const RecordedCallback&) {
        DWORD rate = 500, revised = 0;
        EXPECT_EQ(state->SetState(&rate, &revised, nullptr, nullptr, nullptr, nullptr, nullptr),
                  S_OK);
        OPCHANDLE h = second;
        Errors(1, [&](HRESULT** e) { return items->RemoveItems(1, &h, e); });
        server_->RemoveGroup(group, 0);
        state.Reset();
        items.Reset();  // the last reference: the group ends on its own worker
    };
    ASSERT_EQ(AsyncRead(c, c.handles, 1), S_OK);
    // Taken after the request is queued. Dropping the client's references must not lower the
    // count, because state and items still hold the group.
    const long before = ComObjectBase::LiveCount();
    c.g = AddedGroup{};
    c.sync.Reset();
    c.async.Reset();
    c.point.Reset();
    EXPECT_EQ(ComObjectBase::LiveCount(), before) << "the callback's references keep it";
    pacer_->Tick();
    EXPECT_EQ(c.sink->Take().size(), 1u);
    EXPECT_LT(ComObjectBase::LiveCount(), before) << "the group and its point ended";
}

// Every callback throws. With two reads queued at rate 50, three passes must record both
// completions and a data change. Each error is logged with the place that sent it.
TEST_F(IOTest, ErrorsOfCallbacksAreLoggedWithTheirPlace) {
    TempDir dir;
    auto writer = std::make_shared<TLogging>(dir.file("log.txt"), clock_);
    SetLogWriter(writer);
    auto c = MakeClient({"TAV-913M_12.q1"}, 50);
    c.sink->OnCallback = [](const RecordedCallback& r) {
        throw std::runtime_error(r.kind == CallbackKind::DataChange ? "change" : "read");
    };
    ASSERT_EQ(AsyncRead(c, c.handles, 1), S_OK);
    ASSERT_EQ(AsyncRead(c, c.handles, 2), S_OK);
    Passes(3);
    // The writer is removed before the file is read so that the log is complete.
    SetLogWriter(nullptr);
    const std::string log = readFile(dir.file("log.txt"));
    EXPECT_EQ(c.sink->Take().size(), 3u) << "both reads completed; the pass after an error goes on";
    EXPECT_NE(log.find("sOPCGroup.Timer 1 - read"), std::string::npos) << log;
    EXPECT_NE(log.find("sOPCAsyncIO2.Refresh - change"), std::string::npos) << log;
}

}  // namespace
}  // namespace tav::test
