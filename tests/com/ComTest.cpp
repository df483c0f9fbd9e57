// The object layer: identifiers, reference counting and interface queries, connection points.

#include <gtest/gtest.h>

#include "com/ComObject.h"
#include "com/ConnectionPoint.h"
#include "com/StdInterfaces.h"

namespace tav {
namespace {

// MakeGuid reads the braced registry form at compile time. GuidToString writes it back in upper
// case with braces, and ParseGuid reads that text back to an equal value.
TEST(GuidTest, ParsesAndWritesTheRegistryForm) {
    constexpr GUID g = MakeGuid("{39c13a4d-011e-11d0-9675-0020afd8adb3}");
    EXPECT_EQ(g.Data1, 0x39C13A4Du);
    EXPECT_EQ(g.Data2, 0x011E);
    EXPECT_EQ(g.Data3, 0x11D0);
    EXPECT_EQ(g.Data4[0], 0x96);
    EXPECT_EQ(g.Data4[7], 0xB3);
    EXPECT_EQ(GuidToString(g), "{39C13A4D-011E-11D0-9675-0020AFD8ADB3}");
    EXPECT_EQ(ParseGuid(GuidToString(g)), g);
}

class BadGuidTest : public ::testing::TestWithParam<const char*> {};

TEST_P(BadGuidTest, MalformedTextIsRefused) {
    EXPECT_FALSE(ParseGuid(GetParam()).has_value());
}

// Refused texts: empty, empty braces, no hyphens, a missing closing brace, a non-hex digit, and a
// hyphen out of place.
INSTANTIATE_TEST_SUITE_P(Texts, BadGuidTest,
                         ::testing::Values("", "{}", "39c13a4d011e11d096750020afd8adb3",
                                           "{39c13a4d-011e-11d0-9675-0020afd8adb3",
                                           "39c13a4d-011e-11d0-9675-0020afd8adbz",
                                           "39c13a4d-011e-11d0-96750-020afd8adb3"));

// An object with two interfaces, one of which extends another.
class Thing final : public ComObject<IPersistFile, IEnumString> {
public:
    // Every method is a stub; only the destructor matters, since it counts destructions into a
    // counter the test owns, which must outlive the object.
    explicit Thing(int* destroyed) : destroyed_(destroyed) {}
    ~Thing() override { ++*destroyed_; }
    HRESULT GetClassID(CLSID*) override { return S_OK; }
    HRESULT IsDirty() override { return S_OK; }
    HRESULT Load(LPCOLESTR, DWORD) override { return S_OK; }
    HRESULT Save(LPCOLESTR, BOOL) override { return S_OK; }
    HRESULT SaveCompleted(LPCOLESTR) override { return S_OK; }
    HRESULT GetCurFile(LPOLESTR*) override { return S_OK; }
    HRESULT Next(ULONG, LPOLESTR*, ULONG*) override { return S_OK; }
    HRESULT Skip(ULONG) override { return S_OK; }
    HRESULT Reset() override { return S_OK; }
    HRESULT Clone(IEnumString**) override { return E_NOTIMPL; }

private:
    int* destroyed_;
};

// The name becomes the test's suffix through the lambda in the instantiation.
struct QueryCase {
    const char* name;
    IID iid;
    HRESULT expected;
};

class QueryInterfaceTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryInterfaceTest, ClearsMatchesAddsAReferenceOrRefuses) {
    int destroyed = 0;
    {
        auto thing = MakeComObject<Thing>(&destroyed);
        // The output starts out non-null, so a refused query has to clear it to nullptr itself.
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(thing->QueryInterface(GetParam().iid, &out), GetParam().expected);
        if (GetParam().expected == S_OK) {
            ASSERT_NE(out, nullptr);
            // Both extra references are released afterwards, leaving only the one from
            // MakeComObject; in either branch the object is then destroyed exactly once at the end
            // of the scope.
            EXPECT_EQ(thing->AddRef(), 3u);  // ours, the query's, this one
            thing->Release();
            static_cast<IUnknown*>(out)->Release();
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }
    EXPECT_EQ(destroyed, 1);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, QueryInterfaceTest,
                         ::testing::Values(QueryCase{"Unknown", IID_IUnknown, S_OK},
                                           QueryCase{"Listed", IID_IPersistFile, S_OK},
                                           QueryCase{"Extended", IID_IPersist, S_OK},
                                           QueryCase{"Second", IID_IEnumString, S_OK},
                                           QueryCase{"Other", IID_IConnectionPoint, E_NOINTERFACE}),
                         [](const auto& info) { return std::string(info.param.name); });

// Querying IUnknown through any interface gives the same pointer as GetUnknown. A null output
// pointer is refused with E_POINTER instead of being written.
TEST(ComObjectTest, SameIdentityThroughEveryInterface) {
    int destroyed = 0;
    auto thing = MakeComObject<Thing>(&destroyed);
    auto viaEnum = QueryAs<IEnumString>(thing->GetUnknown());
    auto viaPersist = QueryAs<IPersist>(viaEnum.Get());
    auto a = QueryAs<IUnknown>(viaEnum.Get());
    auto b = QueryAs<IUnknown>(viaPersist.Get());
    EXPECT_EQ(a.Get(), b.Get());
    EXPECT_EQ(a.Get(), thing->GetUnknown());
    EXPECT_EQ(thing->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

// LiveCount goes up by one for each living object. TryAddRef succeeds on a live object, and its
// reference is released at once to keep the count balanced. The object dies only when the last of
// the two smart pointers lets go.
TEST(ComObjectTest, LastReleaseDeletesAndTryAddRefNeedsALiveObject) {
    int destroyed = 0;
    const long before = ComObjectBase::LiveCount();
    auto thing = MakeComObject<Thing>(&destroyed);
    EXPECT_EQ(ComObjectBase::LiveCount(), before + 1);
    EXPECT_TRUE(thing->TryAddRef());
    thing->Release();
    ComPtr<Thing> copy = thing;
    thing.Reset();
    EXPECT_EQ(destroyed, 0);
    copy.Reset();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(ComObjectBase::LiveCount(), before);
}

// A container whose handler records what the point tells it.
class Container final : public ComObject<IConnectionPointContainer> {
public:
    Container() {
        // The handler records every sink the point reports, with nullptr standing for a
        // disconnect.
        point = MakeComObject<SingleConnectionPoint>(
            IID_IEnumString, this, static_cast<IConnectionPointContainer*>(this),
            [this](IUnknown* sink) { seen.push_back(sink); });
    }
    // Closing the point here lets a client keep holding the point after the container ends; see
    // the second connection-point test.
    ~Container() override { point->Close(); }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(REFIID, IConnectionPoint** pp) override {
        *pp = ComPtr<SingleConnectionPoint>(point).Detach();
        return S_OK;
    }
    ComPtr<SingleConnectionPoint> point;
    std::vector<IUnknown*> seen;
};

// Only one sink is held at a time: a second Advise is refused and its cookie set to 0. Unadvise
// accepts only the live cookie, and only once.
TEST(ConnectionPointTest, OneSinkAtATimeAndTheHandlerHearsEachChange) {
    int destroyed = 0;
    auto container = MakeComObject<Container>();
    auto sink = MakeComObject<Thing>(&destroyed);
    auto other = MakeComObject<Thing>(&destroyed);
    auto& point = *container->point;
    DWORD cookie = 0;
    EXPECT_EQ(point.Advise(nullptr, &cookie), E_POINTER);
    ASSERT_EQ(point.Advise(sink->GetUnknown(), &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    DWORD second = 7;
    EXPECT_EQ(point.Advise(other->GetUnknown(), &second), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(point.Sink().Get(), sink->GetUnknown());
    EXPECT_EQ(point.Unadvise(cookie + 1), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point.Unadvise(cookie), S_OK);
    EXPECT_EQ(point.Unadvise(cookie), CONNECT_E_NOCONNECTION);
    // The handler heard two changes: the connect with the sink, then the disconnect as nullptr.
    EXPECT_EQ(container->seen, (std::vector<IUnknown*>{sink->GetUnknown(), nullptr}));
    IID iid{};
    EXPECT_EQ(point.GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, IID_IEnumString);
    ComPtr<IConnectionPointContainer> back;
    EXPECT_EQ(point.GetConnectionPointContainer(back.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(back.Get(), static_cast<IConnectionPointContainer*>(container.Get()));
}

TEST(ConnectionPointTest, ClosedPointReleasesItsSinkAndRefusesAdvise) {
    int destroyed = 0;
    auto container = MakeComObject<Container>();
    ComPtr<SingleConnectionPoint> point = container->point;
    {
        auto sink = MakeComObject<Thing>(&destroyed);
        DWORD cookie = 0;
        ASSERT_EQ(point->Advise(sink->GetUnknown(), &cookie), S_OK);
    }
    // The point held the sink after its scope ended, and Close on the container's destruction
    // releases it; that is why destroyed becomes 1 only here.
    container.Reset();  // the container ends while a client still holds its point
    EXPECT_EQ(destroyed, 1);
    auto sink = MakeComObject<Thing>(&destroyed);
    DWORD cookie = 0;
    EXPECT_EQ(point->Advise(sink->GetUnknown(), &cookie), CONNECT_E_CANNOTCONNECT);
    ComPtr<IConnectionPointContainer> back;
    // After Close the point no longer reports a container.
    EXPECT_EQ(point->GetConnectionPointContainer(back.ReleaseAndGetAddressOf()), E_UNEXPECTED);
}

}  // namespace
}  // namespace tav
