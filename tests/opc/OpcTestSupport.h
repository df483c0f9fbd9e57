#pragma once

// Helpers for tests that act as OPC clients of the framework in the same process.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "com/ComPtr.h"
#include "com/TaskMem.h"
#include "opc/OPCDA.h"
#include "opc/uGlobals.h"
#include "opc/uMessageDlg.h"
#include "opc/uOPC.h"
#include "opc/uOPCDataAccess.h"
#include "opc/uOPCGroup.h"
#include "platform/ManualClock.h"

namespace tav::test {

inline std::u16string W(const std::string& text) {
    return Utf8ToWide(text);
}

// Takes over a task-memory wide text and frees it.
inline std::string TakeText(LPWSTR text) {
    std::string result = WideToUtf8(text);
    CoTaskMemFree(text);
    return result;
}

// Records every message box and answers with the default button.
class RecordingPresenter : public MessageBoxPresenter {
public:
    int ShowMessageBox(const sMessage& message) override {
        std::lock_guard lock(mutex_);
        texts_.push_back(message.Text);
        return DefaultButtonResult(message.Buttons);
    }
    std::vector<std::string> Texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

// The address space of two instruments, built the way the application builds it:
// TAV-913M_12 (ID 200) with q1, q2, T (201..203), TAV-914_5 (ID 300) with P (301).
inline void BuildTwoInstruments(sOPC& facade) {
    facade.AddBranch(0, 200, "TAV-913M_12");
    facade.AddItem(200, 201, "q1", VT_R8, OPC_READABLE | OPC_WRITEABLE);
    facade.AddItem(200, 202, "q2", VT_R8, OPC_READABLE | OPC_WRITEABLE);
    facade.AddItem(200, 203, "T", VT_R8, OPC_READABLE);
    facade.AddBranch(0, 300, "TAV-914_5");
    facade.AddItem(300, 301, "P", VT_R8, OPC_WRITEABLE);
}

// A facade on a manual clock, ready, with the two-instrument address space; message boxes are
// recorded. Every test starts with fresh handle counters and checks that it leaks no object and
// no task memory.
class OpcTest : public ::testing::Test {
protected:
    void SetUp() override {
        sCreateHandles::Instance().Restart();
        liveObjects_ = ComObjectBase::LiveCount();
        taskMem_ = TaskMemOutstanding();
        presenter_ = std::make_shared<RecordingPresenter>();
        SetMessageBoxPresenter(presenter_);
        facade_ = std::make_unique<sOPC>(clock_);
        facade_->SetPassPacer(pacer_);
        facade_->OnInitAddressSpace = BuildTwoInstruments;
        facade_->SetReady();
    }

    void TearDown() override {
        facade_.reset();
        SetMessageBoxPresenter(nullptr);
        EXPECT_EQ(ComObjectBase::LiveCount(), liveObjects_) << "objects leaked";
        EXPECT_EQ(TaskMemOutstanding(), taskMem_) << "task memory leaked";
    }

    ComPtr<sOPCDataAccess> Connect() {
        ComPtr<sOPCDataAccess> server;
        EXPECT_EQ(sOPCDataAccess::Create(*facade_, server), S_OK);
        return server;
    }

    struct AddedGroup {
        HRESULT hr = E_FAIL;
        OPCHANDLE handle = 0;
        DWORD revisedRate = 0;
        ComPtr<IUnknown> unknown;
        ComPtr<sOPCGroup> group;  // the object behind it, for inspection
        ComPtr<IOPCItemMgt> items;
        ComPtr<IOPCGroupStateMgt> state;
    };

    AddedGroup AddGroup(sOPCDataAccess& server, const std::string& name, DWORD rate = 1000,
                        bool active = true, OPCHANDLE clientHandle = 0) {
        AddedGroup g;
        const std::u16string wide = W(name);
        g.hr = server.AddGroup(wide.c_str(), active ? 1 : 0, rate, clientHandle, nullptr, nullptr,
                               0, &g.handle, &g.revisedRate, IID_IUnknown,
                               g.unknown.ReleaseAndGetAddressOf());
        if (g.unknown) {
            g.group = ComPtr<sOPCGroup>(dynamic_cast<sOPCGroup*>(g.unknown.Get()));
            g.unknown.As(g.items);
            g.unknown.As(g.state);
        }
        return g;
    }

    struct AddedItems {
        HRESULT hr = E_FAIL;
        std::vector<OPCITEMRESULT> results;
        std::vector<HRESULT> errors;
    };

    // Adds items by identifier (active, client handle = 100 + index) and frees the arrays.
    static AddedItems AddItems(IOPCItemMgt& mgt, const std::vector<std::string>& itemIDs,
                               VARTYPE requested = VT_EMPTY) {
        std::vector<std::u16string> ids;
        for (const auto& id : itemIDs) {
            ids.push_back(W(id));
        }
        std::vector<OPCITEMDEF> defs(itemIDs.size());
        for (std::size_t i = 0; i < defs.size(); ++i) {
            defs[i] = OPCITEMDEF{};
            defs[i].szItemID = ids[i].data();
            defs[i].bActive = 1;
            defs[i].hClient = static_cast<OPCHANDLE>(100 + i);
            defs[i].vtRequestedDataType = requested;
        }
        AddedItems added;
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        added.hr = mgt.AddItems(static_cast<DWORD>(defs.size()), defs.data(), &results, &errors);
        if (results && errors) {
            added.results.assign(results, results + defs.size());
            added.errors.assign(errors, errors + defs.size());
        }
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
        return added;
    }

    // Per-handle errors of a call, arrays freed.
    template <class Call>
    static std::pair<HRESULT, std::vector<HRESULT>> Errors(DWORD count, Call call) {
        HRESULT* errors = nullptr;
        const HRESULT hr = call(&errors);
        std::vector<HRESULT> list;
        if (errors) {
            list.assign(errors, errors + count);
        }
        CoTaskMemFree(errors);
        return {hr, list};
    }

    // Runs `count` update passes of every group, 20 ms of the manual clock apart.
    void Passes(int count) {
        for (int i = 0; i < count; ++i) {
            clock_.advance(std::chrono::milliseconds(20));
            pacer_->Tick();
        }
    }

    ManualClock clock_;
    // Group workers run a pass only when a test calls Passes (or pacer_->Tick()).
    std::shared_ptr<ManualPassPacer> pacer_ = std::make_shared<ManualPassPacer>();
    std::unique_ptr<sOPC> facade_;
    std::shared_ptr<RecordingPresenter> presenter_;
    long liveObjects_ = 0;
    long taskMem_ = 0;
};

// Every text of a string enumerator from its position, a few at a time; texts freed.
inline std::vector<std::string> AllStrings(IEnumString& enumerator) {
    std::vector<std::string> texts;
    for (;;) {
        LPOLESTR batch[2] = {};
        ULONG fetched = 0;
        const HRESULT hr = enumerator.Next(2, batch, &fetched);
        for (ULONG i = 0; i < fetched; ++i) {
            texts.push_back(TakeText(batch[i]));
        }
        if (hr != S_OK) {
            break;
        }
    }
    return texts;
}

inline void FreeAttributes(OPCITEMATTRIBUTES* entries, ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        CoTaskMemFree(entries[i].szAccessPath);
        CoTaskMemFree(entries[i].szItemID);
        VariantClear(&entries[i].vEUInfo);
    }
    CoTaskMemFree(entries);
}

}  // namespace tav::test
