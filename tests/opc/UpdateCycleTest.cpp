// The group update cycle: subscription periods on the manual clock, change detection by time
// stamp, refreshes, and what inactive groups, inactive items and disabled callbacks do.

#include "IoTestSupport.h"

namespace tav::test {
namespace {

constexpr int kQ1 = 201, kQ2 = 202, kT = 203;

class UpdateCycleTest : public IoTest {
protected:
    // The pass numbers (from 1) at which OnDataChange arrived during `passes` passes.
    std::vector<int> ChangePasses(Client& c, int passes) {
        std::vector<int> at;
        for (int i = 1; i <= passes; ++i) {
            Passes(1);
            for (const auto& r : c.sink->Take()) {
                if (r.kind == CallbackKind::DataChange) {
                    at.push_back(i);
                }
            }
        }
        return at;
    }
};

// With passes 20 ms apart a period fires at the first pass after more than UpdateRate ms.
struct RateCase {
    DWORD rate;
    std::vector<int> passes;  // passes with a callback among the first 20, the node changing each
};

class SubscriptionPeriodTest : public UpdateCycleTest,
                               public ::testing::WithParamInterface<RateCase> {};

TEST_P(SubscriptionPeriodTest, PeriodsFollowThePassGrid) {
    auto c = MakeClient({"TAV-913M_12.q1"}, GetParam().rate);
    std::vector<int> at;
    for (int i = 1; i <= 20; ++i) {
        SetValue(kQ1, i);
        Passes(1);
        if (!c.sink->Take().empty()) {
            at.push_back(i);
        }
    }
    EXPECT_EQ(at, GetParam().passes);
}

INSTANTIATE_TEST_SUITE_P(Rates, SubscriptionPeriodTest,
                         ::testing::Values(RateCase{50, {3, 6, 9, 12, 15, 18}},
                                           RateCase{60, {4, 8, 12, 16, 20}},
                                           RateCase{100, {6, 12, 18}},
                                           RateCase{10, {6, 12, 18}}),  // 10 is revised to 100
                         [](const auto& info) { return std::to_string(info.param.rate); });

TEST_F(UpdateCycleTest, SlowPeriodSendsOnlyTheLatestValue) {
    auto c = MakeClient({"TAV-913M_12.q1"}, 1000);
    std::vector<std::pair<int, double>> sent;
    for (int pass = 1; pass <= 110; ++pass) {
        if (pass % 15 == 0) {
            SetValue(kQ1, pass);  // a change every 300 ms
        }
        Passes(1);
        for (const auto& r : c.sink->Take()) {
            sent.emplace_back(pass, r.Value(0));
        }
    }
    // Each period sends the value the device read found at that pass.
    EXPECT_EQ(sent, (std::vector<std::pair<int, double>>{{51, 45.0}, {102, 90.0}}));
}

TEST_F(UpdateCycleTest, OnlyItemsWhoseTimeStampMovedAreSent) {
    auto c = MakeClient({"TAV-913M_12.q1", "TAV-913M_12.q2", "TAV-913M_12.T"}, 100);
    EXPECT_EQ(ChangePasses(c, 6), (std::vector<int>{6}));
    Passes(6);  // a period with no change
    EXPECT_TRUE(c.sink->Take().empty());

    SetValue(kQ2, 8.0);
    Passes(6);
    auto got = c.sink->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].count, 1u);
    EXPECT_EQ(got[0].clientHandles, (std::vector<OPCHANDLE>{101}));
    EXPECT_EQ(got[0].Value(0), 8.0);
    EXPECT_EQ(got[0].transactionID, 0u);
    EXPECT_EQ(got[0].masterQuality, 0xC0);
    EXPECT_EQ(got[0].masterError, S_OK);

    Touch(kT);  // same value, new time stamp
    Passes(6);
    got = c.sink->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].clientHandles, (std::vector<OPCHANDLE>{102}));
}

TEST_F(UpdateCycleTest, FirstPeriodAfterAddItemsSendsEveryItem) {
    auto c = MakeClient({"TAV-913M_12.q1", "TAV-913M_12.q2", "TAV-913M_12.T"}, 100);
    Passes(6);
    auto got = c.sink->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].clientHandles, (std::vector<OPCHANDLE>{100, 101, 102}));
    EXPECT_EQ(got[0].qualities, (std::vector<WORD>{0xC0, 0xC0, 0xC0}));
    EXPECT_EQ(server_->LastUpdateTime(), facade_->Now());
}

TEST_F(UpdateCycleTest, InactiveGroupReadsNothingButStillRunsQueuedRequests) {
    auto c = MakeClient({"TAV-913M_12.q1"}, 50, false);
    Passes(12);
    EXPECT_EQ(TotalReads(), 0);
    EXPECT_TRUE(c.sink->Take().empty());
    ASSERT_EQ(AsyncWrite(c, c.handles, 4.0, 3), S_OK);
    Passes(1);
    EXPECT_EQ(Writes().size(), 1u);
    auto got = c.sink->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, CallbackKind::WriteComplete);
}

TEST_F(UpdateCycleTest, InactiveItemIsNeverReadBySubscriptionsNorSent) {
    auto c = MakeClient({"TAV-913M_12.q1", "TAV-913M_12.q2"}, 100);
    SetActive(c, {c.handles[1]}, false);
    SetValue(kQ2, 3.0);
    Passes(30);
    EXPECT_EQ(Reads(kQ2), 0);
    for (const auto& r : c.sink->Take()) {
        EXPECT_EQ(r.clientHandles, (std::vector<OPCHANDLE>{100}));
    }
}

TEST_F(UpdateCycleTest, ClockRestartsEveryPeriodWhileTheGroupIsInactive) {
    auto c = MakeClient({"TAV-913M_12.q1"}, 100, false);
    Passes(7);  // the period ended at pass 6 and restarted the clock
    SetGroupActive(c, true);
    // The first period of the active group ends 120 ms after that restart, not at once.
    EXPECT_EQ(ChangePasses(c, 6), (std::vector<int>{5}));
}

TEST_F(UpdateCycleTest, ChangesWhileCallbacksAreDisabledAreNotSentLater) {
    auto c = MakeClient({"TAV-913M_12.q1"}, 100);
    Passes(6);
    c.sink->Take();
    ASSERT_EQ(c.async->SetEnable(0), S_OK);
    SetValue(kQ1, 2.0);
    Passes(18);
    ASSERT_EQ(c.async->SetEnable(1), S_OK);
    Passes(12);
    EXPECT_TRUE(c.sink->Take().empty());
    SetValue(kQ1, 3.0);
    Passes(6);
    auto got = c.sink->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Value(0), 3.0);
}

TEST_F(UpdateCycleTest, WithoutASinkPeriodsReadAndSendNothing) {
    auto c = MakeClient({"TAV-913M_12.q1"}, 100, true, false);
    SetValue(kQ1, 1.0);
    Passes(12);
    EXPECT_EQ(Reads(kQ1), 2) << "one device read per period";
    ASSERT_EQ(c.point->Advise(c.sink->GetUnknown(), &c.cookie), S_OK);
    Passes(6);
    EXPECT_TRUE(c.sink->Take().empty()) << "the change was consumed while no one listened";
}

TEST_F(UpdateCycleTest, RefreshFromDeviceSendsEveryActiveReadableItem) {
    auto c = MakeClient({"TAV-913M_12.q1", "TAV-913M_12.q2", "TAV-914_5.P"}, 100);
    Passes(6);
    c.sink->Take();
    const int readsBefore = TotalReads();
    DWORD cancelID = 0;
    ASSERT_EQ(c.async->Refresh2(OPC_DS_DEVICE, 42, &cancelID), S_OK);
    Passes(1);
    auto got = c.sink->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, CallbackKind::DataChange);
    EXPECT_EQ(got[0].transactionID, 42u);
    EXPECT_EQ(got[0].clientHandles, (std::vector<OPCHANDLE>{100, 101}));
    EXPECT_EQ(TotalReads(), readsBefore + 2);
    Passes(5);
    EXPECT_TRUE(c.sink->Take().empty()) << "the next period still sends changes only";
}

TEST_F(UpdateCycleTest, RefreshFromCacheReadsOnlyNodesNeverReadBefore) {
    auto c = MakeClient({"TAV-913M_12.q1"}, 100);
    DWORD cancelID = 0;
    ASSERT_EQ(c.async->Refresh2(OPC_DS_CACHE, 1, &cancelID), S_OK);
    Passes(1);
    EXPECT_EQ(Reads(kQ1), 1) << "first read of the node";
    ASSERT_EQ(c.async->Refresh2(OPC_DS_CACHE, 2, &cancelID), S_OK);
    Passes(1);
    EXPECT_EQ(Reads(kQ1), 1);
    EXPECT_EQ(c.sink->Take().size(), 2u);
}

TEST_F(UpdateCycleTest, FailedResultArraysSkipThePeriodAndTheItemsAreSentNextTime) {
    auto c = MakeClient({"TAV-913M_12.q1"}, 100);
    Passes(5);
    SetTaskMemFailureHook([](std::size_t) { return true; });
    Passes(1);
    SetTaskMemFailureHook(nullptr);
    EXPECT_TRUE(c.sink->Take().empty());
    Passes(6);
    EXPECT_EQ(c.sink->Take().size(), 1u);
}

TEST_F(UpdateCycleTest, FailingReadCallbackSendsTheItemOutOfService) {
    auto c = MakeClient({"TAV-913M_12.q1"}, 100);
    facade_->OnItemRead = [](sOPCNode&, const std::string&, VARTYPE) {
        throw std::runtime_error("no device");
    };
    Passes(6);
    auto got = c.sink->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].qualities, (std::vector<WORD>{OPC_QUALITY_OUT_OF_SERVICE}));
    EXPECT_TRUE(got[0].values[0].IsEmpty());
}

TEST_F(UpdateCycleTest, GroupsOfOneClientAreUpdatedIndependently) {
    auto fast = MakeClient({"TAV-913M_12.q1"}, 50);
    auto slow = MakeClient({"TAV-913M_12.q1"}, 200);
    int fastChanges = 0, slowChanges = 0;
    for (int i = 1; i <= 22; ++i) {
        SetValue(kQ1, i);
        Passes(1);
        fastChanges += static_cast<int>(fast.sink->Take().size());
        slowChanges += static_cast<int>(slow.sink->Take().size());
    }
    EXPECT_EQ(fastChanges, 7);
    EXPECT_EQ(slowChanges, 2);
}

// The real pacer on the manual clock: a worker sleeps until its period is due on the real clock
// (here: a rate far away, so it sleeps through the test) unless something wakes it.
class SleepingWorkerTest : public UpdateCycleTest {
protected:
    void SetUp() override {
        UpdateCycleTest::SetUp();
        facade_->SetPassPacer(std::make_shared<RealTimePassPacer>(std::chrono::milliseconds(20)));
    }

    // Whether a callback of `kind` arrives within half a second of real time.
    static bool Arrives(RecordingSink& sink, CallbackKind kind) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (std::chrono::steady_clock::now() < limit) {
            for (const auto& r : sink.Take()) {
                if (r.kind == kind) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // Long enough for the worker's first pass (one pass time) to be over: it sleeps after it.
    static void LetTheWorkerFallAsleep() {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // The workers run on real time: a pass that delivered the awaited callback may still be
    // finishing (releasing what it holds) when the test body ends. Wait for that, bounded, before
    // the fixture checks that nothing leaked.
    void TearDown() override {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < limit &&
               (ComObjectBase::LiveCount() != liveObjects_ || TaskMemOutstanding() != taskMem_)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        UpdateCycleTest::TearDown();
    }

    static constexpr DWORD kFarRate = 100000;
};

TEST_F(SleepingWorkerTest, QueuedRequestRunsAtTheNextPassTime) {
    auto c = MakeClient({"TAV-913M_12.q1"}, kFarRate);
    LetTheWorkerFallAsleep();
    ASSERT_EQ(AsyncRead(c, c.handles, 5), S_OK);
    EXPECT_TRUE(Arrives(*c.sink, CallbackKind::ReadComplete));
}

TEST_F(SleepingWorkerTest, ShorterRateAndActivityAreHonouredAtOnce) {
    auto c = MakeClient({"TAV-913M_12.q1"}, kFarRate, /*active=*/false);
    LetTheWorkerFallAsleep();
    clock_.advance(std::chrono::milliseconds(200));
    DWORD rate = 50, revised = 0;
    BOOL active = 1;
    ASSERT_EQ(c.g.state->SetState(&rate, &revised, &active, nullptr, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_TRUE(Arrives(*c.sink, CallbackKind::DataChange));
}

TEST_F(SleepingWorkerTest, ItemsAddedToAnEmptyGroupStartItsPeriods) {
    auto c = MakeClient({}, 50);
    LetTheWorkerFallAsleep();  // no items: no update clock, nothing due
    AddItems(*c.g.items, {"TAV-913M_12.q1"});
    clock_.advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(Arrives(*c.sink, CallbackKind::DataChange));
}

}  // namespace
}  // namespace tav::test
