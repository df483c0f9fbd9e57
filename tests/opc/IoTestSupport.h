/*
 * Provides a recording IOPCDataCallback sink and a fixture whose application serves node values
 * from a map and counts reads and writes. RecordingSink copies each callback's arguments into a
 * RecordedCallback under its mutex, then runs the test's OnCallback outside the lock; Take hands
 * over and empties what was received. IoTest installs the facade's read and write handlers before
 * connecting the server in SetUp, and releases the server before the base TearDown. MakeClient
 * builds a group with items, queries its I/O interfaces and optionally advises a fresh sink. The
 * other helpers wrap the asynchronous and activity calls.
 */
#pragma once

// A client's data-callback sink that records what it receives, and a fixture with an application
// that counts its reads and writes, for the tests of reads, writes, asynchronous requests and
// the update cycle.

#include <functional>
#include <map>
#include <thread>

#include "OpcTestSupport.h"
#include "com/ConnectionPoint.h"

namespace tav::test {

enum class CallbackKind { DataChange, ReadComplete, WriteComplete };

// One received callback. Write completions leave values, qualities and stamps empty and
// masterQuality 0.
struct RecordedCallback {
    CallbackKind kind{};
    DWORD transactionID = 0;
    OPCHANDLE group = 0;
    // Kept as HRESULT to match the callback signature.
    HRESULT masterQuality = 0;
    HRESULT masterError = 0;
    DWORD count = 0;
    std::vector<OPCHANDLE> clientHandles;
    std::vector<Variant> values;
    std::vector<WORD> qualities;
    std::vector<std::uint64_t> stamps;  // FILETIME ticks
    std::vector<HRESULT> errors;
    // The thread that called the sink, so tests can check that completions arrive off the test
    // thread.
    std::thread::id thread;

    // Converts entry i to a double. at() throws for an index past the recorded entries, and d
    // starts at 0 because VariantToDouble's result is not checked.
    double Value(std::size_t i) const {
        double d = 0;
        VariantToDouble(values.at(i).raw(), d);
        return d;
    }
};

// Sink advised by MakeClient; the tests read what it got through Take.
class RecordingSink final : public ComObject<IOPCDataCallback> {
public:
    // Runs inside each callback, after it was recorded (without the sink's lock).
    std::function<void(const RecordedCallback&)> OnCallback;

    HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                         HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                         VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                         HRESULT* pErrors) override {
        return record(CallbackKind::DataChange, dwTransid, hGroup, hrMasterquality, hrMastererror,
                      dwCount, phClientItems, pvValues, pwQualities, pftTimeStamps, pErrors);
    }
    HRESULT OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                           HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                           VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                           HRESULT* pErrors) override {
        return record(CallbackKind::ReadComplete, dwTransid, hGroup, hrMasterquality, hrMastererror,
                      dwCount, phClientItems, pvValues, pwQualities, pftTimeStamps, pErrors);
    }
    // No values are passed, so record stores only handles and errors, with master quality 0.
    HRESULT OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMastererr, DWORD dwCount,
                            OPCHANDLE* pClienthandles, HRESULT* pErrors) override {
        return record(CallbackKind::WriteComplete, dwTransid, hGroup, 0, hrMastererr, dwCount,
                      pClienthandles, nullptr, nullptr, nullptr, pErrors);
    }
    // Any cancel completion fails the current test but is still answered with S_OK.
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override {
        ADD_FAILURE() << "OnCancelComplete is never sent";
        return S_OK;
    }

    // Everything received since the last Take.
    std::vector<RecordedCallback> Take() {
        // The exchange returns the list and leaves it empty, so each call sees only the callbacks
        // since the previous one.
        std::lock_guard lock(mutex_);
        return std::exchange(received_, {});
    }

private:
    // Copies dwCount entries. Handles and errors are read for every entry, while qualities and
    // stamps are read only when values is non-null. Because the entry is stored before OnCallback
    // runs, a callback that throws is still recorded, and OnCallback may call Take without
    // deadlocking.
    HRESULT record(CallbackKind kind, DWORD transid, OPCHANDLE group, HRESULT quality,
                   HRESULT error, DWORD count, OPCHANDLE* handles, VARIANT* values, WORD* qualities,
                   FILETIME* stamps, HRESULT* errors) {
        RecordedCallback c;
        c.kind = kind;
        c.transactionID = transid;
        c.group = group;
        c.masterQuality = quality;
        c.masterError = error;
        c.count = count;
        c.thread = std::this_thread::get_id();
        for (DWORD i = 0; i < count; ++i) {
            c.clientHandles.push_back(handles[i]);
            c.errors.push_back(errors[i]);
            if (values) {
                c.values.emplace_back(values[i]);
                c.qualities.push_back(qualities[i]);
                c.stamps.push_back(FileTimeTicks(stamps[i]));
            }
        }
        {
            std::lock_guard lock(mutex_);
            received_.push_back(c);
        }
        // Set by the test thread before requests are queued, and called on whichever thread sent
        // the callback.
        if (OnCallback) {
            OnCallback(c);
        }
        // Always S_OK, whatever OnCallback did.
        return S_OK;
    }

    std::mutex mutex_;
    std::vector<RecordedCallback> received_;
};

// The application side: node values by node ID. A read sets the node's value and quality GOOD and
// moves its time stamp only when the value changed (or when `touch` asks for a new stamp), the way
// the program's read callback does. Reads and writes are counted per node ID.
class IoTest : public OpcTest {
protected:
    void SetUp() override {
        OpcTest::SetUp();
        // values_[node.ID] inserts 0.0 for a node never given a value, so such a node reads as 0.
        // The quality becomes GOOD on every read, but the stamp moves only on a change or a
        // pending touch.
        facade_->OnItemRead = [this](sOPCNode& node, const std::string&, VARTYPE) {
            std::lock_guard lock(appMutex_);
            ++reads_[node.ID];
            const Variant value(values_[node.ID]);
            // Because of short-circuiting, a pending touch is consumed only when the value did not
            // change; after a changing read it stays for the next read.
            if (!(node.Value == value) || touch_.erase(node.ID) > 0) {
                node.Value = value;
                node.TimeStamp = facade_->Now();
            }
            node.Quality = OPC_QUALITY_GOOD;
        };
        // Only records the node and the value as a double; values_ is untouched, so a later read
        // still serves the SetValue value.
        facade_->OnItemWrite = [this](sOPCNode& node, const Variant& value, const std::string&,
                                      VARTYPE) {
            std::lock_guard lock(appMutex_);
            double d = 0;
            VariantToDouble(value.raw(), d);
            writes_.emplace_back(node.ID, d);
        };
        // Connected after both handlers are installed, so the server never sees the facade without
        // them.
        server_ = Connect();
    }

    void TearDown() override {
        // The server is released before the base fixture tears down.
        server_.Reset();
        OpcTest::TearDown();
    }

    void SetValue(int id, double value) {
        std::lock_guard lock(appMutex_);
        values_[id] = value;
    }
    // The next read of the node gives it a new time stamp even when the value did not change.
    void Touch(int id) {
        std::lock_guard lock(appMutex_);
        // Inserting an existing key changes nothing, so several touches before a read still give
        // just one new stamp.
        touch_.insert({id, true});
    }
    int Reads(int id) {
        std::lock_guard lock(appMutex_);
        // operator[] adds a zero entry for a node never read; TotalReads is unaffected.
        return reads_[id];
    }
    int TotalReads() {
        std::lock_guard lock(appMutex_);
        int total = 0;
        for (const auto& [id, count] : reads_) {
            total += count;
        }
        return total;
    }
    std::vector<std::pair<int, double>> Writes() {
        std::lock_guard lock(appMutex_);
        // Returns a copy taken under the lock, since writes arrive on worker threads.
        return writes_;
    }

    // A group with the items (client handles 100, 101, ...) and a recording sink advised.
    struct Client {
        AddedGroup g;
        // Server handles, in the order of the item IDs.
        std::vector<OPCHANDLE> handles;
        // Each Client gets its own sink.
        ComPtr<RecordingSink> sink = MakeComObject<RecordingSink>();
        ComPtr<IConnectionPoint> point;
        // Set only when the sink was advised.
        DWORD cookie = 0;
        ComPtr<IOPCSyncIO> sync;
        ComPtr<IOPCAsyncIO2> async;
    };

    // Groups are named G1, G2, … from a counter and get 7 as the last AddGroup argument. Setup
    // failures are reported with EXPECT, so the test continues with whatever was obtained.
    Client MakeClient(const std::vector<std::string>& itemIDs, DWORD rate = 1000,
                      bool active = true, bool advise = true) {
        Client c;
        c.g = AddGroup(*server_, "G" + std::to_string(++groups_), rate, active, 7);
        auto added = AddItems(*c.g.items, itemIDs);
        for (const auto& r : added.results) {
            c.handles.push_back(r.hServer);
        }
        c.g.unknown.As(c.sync);
        c.g.unknown.As(c.async);
        auto container = QueryAs<IConnectionPointContainer>(c.g.unknown.Get());
        EXPECT_EQ(
            container->FindConnectionPoint(IID_IOPCDataCallback, c.point.ReleaseAndGetAddressOf()),
            S_OK);
        if (advise) {
            EXPECT_EQ(c.point->Advise(c.sink->GetUnknown(), &c.cookie), S_OK);
        }
        return c;
    }

    // Asynchronous read or write of the handles; the per-handle errors are freed.
    static HRESULT AsyncRead(Client& c, std::vector<OPCHANDLE> handles, DWORD transaction,
                             DWORD* cancelID = nullptr) {
        DWORD id = 0;
        HRESULT* errors = nullptr;
        const HRESULT hr = c.async->Read(static_cast<DWORD>(handles.size()), handles.data(),
                                         transaction, &id, &errors);
        // The per-entry errors are discarded; only the call's HRESULT and the cancel ID are
        // returned.
        CoTaskMemFree(errors);
        if (cancelID) {
            *cancelID = id;
        }
        return hr;
    }
    static HRESULT AsyncWrite(Client& c, std::vector<OPCHANDLE> handles, double value,
                              DWORD transaction, DWORD* cancelID = nullptr) {
        std::vector<Variant> values(handles.size(), Variant(value));
        std::vector<VARIANT> raw;
        for (const auto& v : values) {
            raw.push_back(v.raw());
        }
        DWORD id = 0;
        HRESULT* errors = nullptr;
        const HRESULT hr = c.async->Write(static_cast<DWORD>(handles.size()), handles.data(),
                                          raw.data(), transaction, &id, &errors);
        CoTaskMemFree(errors);
        if (cancelID) {
            *cancelID = id;
        }
        return hr;
    }
    // Returns only the call's HRESULT; the per-entry errors are dropped.
    static HRESULT SetActive(Client& c, std::vector<OPCHANDLE> handles, bool active) {
        return Errors(static_cast<DWORD>(handles.size()),
                      [&](HRESULT** e) {
                          return c.g.items->SetActiveState(static_cast<DWORD>(handles.size()),
                                                           handles.data(), active ? 1 : 0, e);
                      })
            .first;
    }
    static void SetGroupActive(Client& c, bool active) {
        BOOL a = active ? 1 : 0;
        // Only the active flag is passed; every other SetState argument is null.
        EXPECT_EQ(c.g.state->SetState(nullptr, nullptr, &a, nullptr, nullptr, nullptr, nullptr),
                  S_OK);
    }

    ComPtr<sOPCDataAccess> server_;

private:
    // Guards all the application maps, since the handlers run on the group workers while the test
    // thread reads the counts.
    std::mutex appMutex_;
    std::map<int, double> values_;
    std::map<int, int> reads_;
    std::map<int, bool> touch_;
    std::vector<std::pair<int, double>> writes_;
    // Counter behind the group names.
    int groups_ = 0;
};

}  // namespace tav::test
