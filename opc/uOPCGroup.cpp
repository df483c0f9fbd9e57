/*
 * Implements one OPC group: its items, state, queue of asynchronous requests and IOPCDataCallback
 * connection point. A single mutex, the item list's Lock, guards every field; the item enumerator
 * is given the same list object. Synchronous Read and Write work on the items directly under that
 * lock. Asynchronous Read, Write and Refresh2 only queue an sOPCAsyncIO2 and wake Worker. The
 * worker's runPass calls Timer, which runs the queued requests and, once UpdateRate has passed on
 * UpdateClock, a subscription pass, and then reports when the next pass is due. Disconnect and the
 * destructor empty the group under the lock, release the client's sink after it, and stop the
 * worker.
 */
#include "opc/uOPCGroup.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "opc/uGlobals.h"
#include "opc/uLogging.h"
#include "opc/uOPC.h"
#include "opc/uOPCDataAccess.h"
#include "opc/uOPCItemEnumerator.h"

namespace tav {

using Guard = std::lock_guard<std::mutex>;

sOPCGroup::sOPCGroup(sOPCDataAccess* owner, sOPC& facade)
    : facade_(facade),
      serverHandle_((Log("init OPC Group"), sCreateHandles::Instance().NextGroupHandle())),
      items_(std::make_shared<sOPCItemList>()),
      Owner(owner),
      UpdateClock(facade.clock()) {
    dataCallbackPoint_ = MakeComObject<SingleConnectionPoint>(
        IID_IOPCDataCallback, this, static_cast<IConnectionPointContainer*>(this),
        [this](IUnknown* sink) { onConnect(sink); });
    // The worker starts at once with default state; InitState or CopyInto fill the state in
    // afterwards and wake it.
    Worker.Start(facade.PassPacer(), [this] { return runPass(); });
}

sOPCGroup::~sOPCGroup() {
    Log("destroy OPC Group");
    // Stopped first, so no pass touches the fields while they are torn down; a pass already
    // running has taken no reference, since runPass's TryAddRef fails once the count is 0.
    Worker.Stop();
    dataCallbackPoint_->Close();
    std::vector<std::unique_ptr<sOPCItem>> items;
    std::deque<std::unique_ptr<sOPCAsyncIO2>> requests;
    ComPtr<IUnknown> sink;
    ComPtr<IOPCDataCallback> callback;
    {
        Guard lock(items_->Lock);
        // Items, requests and the sinks move into locals that die after the lock; their
        // destructors may call out of the group.
        items = items_->Replace({});
        requests.swap(Requests);
        queuedEntries_ = 0;
        UpdateClock.Stop();
        sink = std::move(Sink_);
        callback = std::move(DataCallback_);
    }
    // Queued requests are dropped without callbacks; the sink is released after the lock.
}

void sOPCGroup::InitState(const std::string& name, bool active, DWORD requestedUpdateRate,
                          OPCHANDLE clientHandle, LONG timeBias, FLOAT percentDeadband,
                          DWORD lcid) {
    // Called from AddGroup while the owner's list lock is held, which follows the order of list
    // before group.
    Guard lock(items_->Lock);
    Name = name;
    Active = active;
    UpdateRate = ReviseUpdateRate(requestedUpdateRate);
    ClientHandle = clientHandle;
    TimeBias = timeBias;
    PercentDeadband = percentDeadband;
    LCID = lcid;
    // Wakes the worker so that it computes its next due time from the revised rate.
    Worker.Wake();
}

void sOPCGroup::CopyInto(sOPCGroup& clone, const std::string& name) {
    std::vector<std::unique_ptr<sOPCItem>> copies;
    // The copies are built under this group's lock alone; each copy gets a new server handle, and
    // only the listed fields are carried over.
    Guard lock(items_->Lock);
    for (const auto& item : items_->Items()) {
        auto copy =
            std::make_unique<sOPCItem>(*item->Node, sCreateHandles::Instance().NextItemHandle());
        copy->AccessPath = item->AccessPath;
        copy->Active = item->Active;
        copy->ClientHandle = item->ClientHandle;
        copy->RequestedDataType = item->RequestedDataType;
        copy->Quality = item->Quality;
        copies.push_back(std::move(copy));
    }
    // The second lock cannot deadlock: AddClonedGroup lists the clone only after this call, so no
    // other thread can reach it yet.
    Guard cloneLock(clone.items_->Lock);
    clone.Name = name;
    clone.UpdateRate = UpdateRate;
    clone.ClientHandle = ClientHandle;
    clone.TimeBias = TimeBias;
    clone.PercentDeadband = PercentDeadband;
    clone.LCID = LCID;
    // The clone starts inactive and private whatever the source's state is.
    clone.Active = false;
    clone.Public = false;
    clone.CallbacksEnabled = CallbacksEnabled;
    clone.items_->Replace(std::move(copies));
    // The update clock runs only while a group has items (AddItems starts it for the first item,
    // RemoveItems stops it after the last), so a clone with items starts it here.
    if (!clone.items_->Empty()) {
        clone.UpdateClock.Start();
        clone.Worker.Wake();
    }
}

std::string sOPCGroup::GetName() const {
    Guard lock(items_->Lock);
    return Name;
}

bool sOPCGroup::IsPublic() const {
    Guard lock(items_->Lock);
    return Public;
}

void sOPCGroup::MarkPublic() {
    Guard lock(items_->Lock);
    Public = true;
}

void sOPCGroup::ReleaseFromOwner() {
    Guard lock(items_->Lock);
    Owner = nullptr;
}

void sOPCGroup::Disconnect() {
    std::vector<std::unique_ptr<sOPCItem>> items;
    std::deque<std::unique_ptr<sOPCAsyncIO2>> requests;
    ComPtr<IUnknown> sink;
    ComPtr<IOPCDataCallback> callback;
    {
        Guard lock(items_->Lock);
        // Setting Disconnected under the lock makes every later client call answer
        // RPC_E_DISCONNECTED and makes onConnect ignore new sinks.
        Owner = nullptr;
        Disconnected = true;
        items = items_->Replace({});
        requests.swap(Requests);
        queuedEntries_ = 0;
        // With the clock stopped and Disconnected set, nextPassDueLocked reports no due time.
        UpdateClock.Stop();
        sink = std::move(Sink_);
        callback = std::move(DataCallback_);
    }
    // The client's sink is released without the group's lock: its release may call anything.
    dataCallbackPoint_->Close();
    // A disconnected group has nothing left to update: its worker ends now, not when the
    // client finally lets the group go.
    Worker.Stop();
}

bool sOPCGroup::IsDisconnected() const {
    Guard lock(items_->Lock);
    return Disconnected;
}

bool sOPCGroup::IsActive() const {
    Guard lock(items_->Lock);
    return Active;
}

DWORD sOPCGroup::CurrentUpdateRate() const {
    Guard lock(items_->Lock);
    return UpdateRate;
}

OPCHANDLE sOPCGroup::CurrentClientHandle() const {
    Guard lock(items_->Lock);
    return ClientHandle;
}

bool sOPCGroup::UpdateClockRunning() const {
    Guard lock(items_->Lock);
    return UpdateClock.IsRunning();
}

std::size_t sOPCGroup::ItemCount() const {
    Guard lock(items_->Lock);
    return items_->Size();
}

ComPtr<IUnknown> sOPCGroup::Sink() const {
    Guard lock(items_->Lock);
    return Sink_;
}

ComPtr<IOPCDataCallback> sOPCGroup::DataCallback() const {
    Guard lock(items_->Lock);
    return DataCallback_;
}

ComPtr<sOPCDataAccess> sOPCGroup::ownerRef() {
    Guard lock(items_->Lock);
    // A dying owner still waits in Disconnect for this lock, so its memory is there while we
    // try; TryAddRef refuses it once its count has reached 0.
    if (Owner && Owner->TryAddRef()) {
        // Attach takes over the reference that TryAddRef just added, so no second AddRef happens.
        // Owner is a plain pointer, cleared by ReleaseFromOwner and Disconnect.
        return ComPtr<sOPCDataAccess>::Attach(Owner);
    }
    return {};
}

// Called by the connection point with the new sink, or with null on unadvise. A null sink clears
// both Sink_ and DataCallback_, which makes later asynchronous calls answer
// CONNECT_E_NOCONNECTION.
void sOPCGroup::onConnect(IUnknown* sinkOrNull) {
    ComPtr<IUnknown> sink(sinkOrNull);
    ComPtr<IOPCDataCallback> callback = QueryAs<IOPCDataCallback>(sinkOrNull);
    {
        Guard lock(items_->Lock);
        // After Disconnect no sink is stored again; sink and callback are then released on return.
        if (Disconnected) {
            return;
        }
        std::swap(Sink_, sink);
        std::swap(DataCallback_, callback);
    }
    // The previous sink (if any) is released here, outside the lock.
}

std::vector<sOPCNode*> sOPCGroup::findNodes(DWORD dwCount, const OPCITEMDEF* pItemArray) const {
    // Runs without the group lock. A null entry marks an unknown identifier, and WideToUtf8 may
    // throw into the caller's catch.
    std::vector<sOPCNode*> nodes(dwCount, nullptr);
    for (DWORD i = 0; i < dwCount; ++i) {
        nodes[i] = facade_.FindNode(WideToUtf8(pItemArray[i].szItemID));
    }
    return nodes;
}

std::pair<TaskArray<OPCITEMRESULT>, TaskArray<HRESULT>> sOPCGroup::allocateResults(DWORD dwCount) {
    HRESULT error = S_OK;
    TaskArray<OPCITEMRESULT> results(dwCount, tmItemResult, error);
    TaskArray<HRESULT> errors;
    // errors is allocated only when results succeeded, so callers test errors alone and one null
    // covers both failures.
    if (results) {
        errors = TaskArray<HRESULT>(dwCount, tmHResult, error);
    }
    return {std::move(results), std::move(errors)};
}

// Checks run in this order: the handle is known, the item is active (asynchronous only), then
// rights. Example: an inactive item without read rights in an asynchronous read gives E_FAIL with
// OUT_OF_SERVICE quality, not OPC_E_BADRIGHTS.
sItemCheck sOPCGroup::checkItemLocked(OPCHANDLE handle, sItemAccess access,
                                      bool asynchronous) const {
    sOPCItem* item = items_->Find(handle);
    if (!item) {
        return {nullptr, OPC_E_INVALIDHANDLE, OPC_QUALITY_BAD};
    }
    if (asynchronous && !item->Active) {
        return {nullptr, E_FAIL, OPC_QUALITY_OUT_OF_SERVICE};
    }
    if (!(access == sItemAccess::Read ? item->CanRead() : item->CanWrite())) {
        return {nullptr, OPC_E_BADRIGHTS, OPC_QUALITY_BAD};
    }
    return {item, S_OK, OPC_QUALITY_GOOD};
}

HRESULT sOPCGroup::AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                            HRESULT** ppErrors) {
    if (!ppAddResults || !ppErrors || (dwCount > 0 && !pItemArray)) {
        return E_INVALIDARG;
    }
    *ppAddResults = nullptr;
    *ppErrors = nullptr;
    auto [results, errors] = allocateResults(dwCount);
    if (!errors) {
        return E_OUTOFMEMORY;
    }
    std::vector<sOPCNode*> nodes;
    std::vector<std::string> accessPaths;
    try {
        // Node lookups and text conversion happen before the lock. accessPaths has exactly dwCount
        // entries, indexed like pItemArray.
        nodes = findNodes(dwCount, pItemArray);
        accessPaths.reserve(dwCount);
        for (DWORD i = 0; i < dwCount; ++i) {
            accessPaths.push_back(WideToUtf8(pItemArray[i].szAccessPath));
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }

    HRESULT result = S_OK;
    {
        Guard lock(items_->Lock);
        if (Disconnected) {
            // The TaskArrays free themselves on this and the earlier returns; the client gets
            // nothing.
            return RPC_E_DISCONNECTED;
        }
        for (DWORD i = 0; i < dwCount; ++i) {
            sOPCNode* node = nodes[i];
            if (!node) {
                errors[i] = OPC_E_UNKNOWNITEMID;
                // An unknown identifier turns the whole call into S_FALSE; the other items are
                // still added.
                result = S_FALSE;
                continue;
            }
            auto item =
                std::make_unique<sOPCItem>(*node, sCreateHandles::Instance().NextItemHandle());
            item->AccessPath = std::move(accessPaths[i]);
            item->Active = pItemArray[i].bActive != 0;
            item->ClientHandle = pItemArray[i].hClient;
            item->SetDatatype(pItemArray[i].vtRequestedDataType);
            // The clock starts only when the first item enters an empty list; later items leave it
            // running.
            if (items_->Empty()) {
                UpdateClock.Start();
            }
            results[i].hServer = item->ServerHandle;
            results[i].vtCanonicalDataType = node->CanonicalDataType;
            results[i].dwAccessRights = node->AccessRights;
            results[i].dwBlobSize = node->BlobSize;
            results[i].pBlob = node->Blob;
            errors[i] = S_OK;
            items_->Append(std::move(item));
        }
        // The update clock may have started: the worker may have been sleeping without a period.
        Worker.Wake();
    }
    *ppAddResults = results.release();
    *ppErrors = errors.release();
    return result;
}

HRESULT sOPCGroup::ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                                 OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) {
    if (!ppValidationResults || !ppErrors || (dwCount > 0 && !pItemArray)) {
        return E_INVALIDARG;
    }
    *ppValidationResults = nullptr;
    *ppErrors = nullptr;
    // Checked once up front; this call changes nothing, so it needs no lock afterwards.
    if (IsDisconnected()) {
        return RPC_E_DISCONNECTED;
    }
    auto [results, errors] = allocateResults(dwCount);
    if (!errors) {
        return E_OUTOFMEMORY;
    }
    std::vector<sOPCNode*> nodes;
    try {
        nodes = findNodes(dwCount, pItemArray);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    HRESULT result = S_OK;
    for (DWORD i = 0; i < dwCount; ++i) {
        const sOPCNode* node = nodes[i];
        if (!node) {
            errors[i] = OPC_E_UNKNOWNITEMID;
            result = S_FALSE;
            continue;
        }
        results[i].vtCanonicalDataType = node->CanonicalDataType;
        results[i].dwAccessRights = node->AccessRights;
        // Blob fields are filled only when bBlobUpdate is set; otherwise they stay as allocated.
        if (bBlobUpdate) {
            results[i].dwBlobSize = node->BlobSize;
            results[i].pBlob = node->Blob;
        }
        errors[i] = S_OK;
    }
    *ppValidationResults = results.release();
    *ppErrors = errors.release();
    return result;
}

// The change runs under the group lock for each handle in order and returns false for an unknown
// handle, which records OPC_E_INVALIDHANDLE and makes the result S_FALSE. For example, with a
// duplicated handle in RemoveItems, the second removal finds nothing and fails.
template <class Change>
HRESULT sOPCGroup::forEachHandle(DWORD dwCount, const OPCHANDLE* phServer, HRESULT** ppErrors,
                                 Change change) {
    if (!ppErrors || (dwCount > 0 && !phServer)) {
        return E_INVALIDARG;
    }
    *ppErrors = nullptr;
    HRESULT error = S_OK;
    TaskArray<HRESULT> errors(dwCount, tmHResult, error);
    if (!errors) {
        return E_OUTOFMEMORY;
    }
    HRESULT result = S_OK;
    {
        Guard lock(items_->Lock);
        if (Disconnected) {
            return RPC_E_DISCONNECTED;
        }
        for (DWORD i = 0; i < dwCount; ++i) {
            if (change(i, phServer[i])) {
                errors[i] = S_OK;
            } else {
                errors[i] = OPC_E_INVALIDHANDLE;
                result = S_FALSE;
            }
        }
    }
    *ppErrors = errors.release();
    return result;
}

HRESULT sOPCGroup::RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) {
    // Removed items are destroyed after the lock is released.
    std::vector<std::unique_ptr<sOPCItem>> removed;
    // removed outlives forEachHandle's lock, so the removed items are destroyed after it is
    // released.
    return forEachHandle(dwCount, phServer, ppErrors, [&](DWORD, OPCHANDLE handle) {
        std::unique_ptr<sOPCItem> item = items_->Remove(handle);
        if (!item) {
            return false;
        }
        removed.push_back(std::move(item));
        // Stopping the clock with the last item keeps the rule that it runs only while items
        // exist.
        if (items_->Empty()) {
            UpdateClock.Stop();
        }
        return true;
    });
}

HRESULT sOPCGroup::SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive,
                                  HRESULT** ppErrors) {
    return forEachHandle(dwCount, phServer, ppErrors, [&](DWORD, OPCHANDLE handle) {
        sOPCItem* item = items_->Find(handle);
        if (item) {
            item->Active = bActive != 0;
        }
        return item != nullptr;
    });
}

HRESULT sOPCGroup::SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                                    HRESULT** ppErrors) {
    // Checked before forEachHandle, because the change reads phClient[i] alongside phServer[i].
    if (dwCount > 0 && !phClient) {
        return E_INVALIDARG;
    }
    return forEachHandle(dwCount, phServer, ppErrors, [&](DWORD i, OPCHANDLE handle) {
        sOPCItem* item = items_->Find(handle);
        if (item) {
            item->ClientHandle = phClient[i];
        }
        return item != nullptr;
    });
}

HRESULT sOPCGroup::SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                                HRESULT** ppErrors) {
    if (dwCount > 0 && !pRequestedDatatypes) {
        return E_INVALIDARG;
    }
    return forEachHandle(dwCount, phServer, ppErrors, [&](DWORD i, OPCHANDLE handle) {
        sOPCItem* item = items_->Find(handle);
        return item != nullptr && item->SetDatatype(pRequestedDatatypes[i]);
    });
}

HRESULT sOPCGroup::CreateEnumerator(REFIID, IUnknown** ppUnk) {
    if (!ppUnk) {
        return E_INVALIDARG;
    }
    *ppUnk = nullptr;
    {
        Guard lock(items_->Lock);
        if (Disconnected) {
            return RPC_E_DISCONNECTED;
        }
        // An empty group answers S_FALSE and returns no enumerator.
        if (items_->Empty()) {
            return S_FALSE;
        }
    }
    try {
        *ppUnk = DetachUnknown(MakeComObject<sOPCItemEnumerator>(items_));
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT sOPCGroup::GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                            FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                            OPCHANDLE* phServerGroup) {
    if (!pUpdateRate || !pActive || !ppName || !pTimeBias || !pPercentDeadband || !pLCID ||
        !phClientGroup || !phServerGroup) {
        return E_INVALIDARG;
    }
    *ppName = nullptr;
    Guard lock(items_->Lock);
    if (Disconnected) {
        return RPC_E_DISCONNECTED;
    }
    // The name is allocated before any out argument is written, so on failure only ppName has been
    // touched, and it is null.
    LPWSTR name = NewWideString(Name);
    if (!name) {
        return E_OUTOFMEMORY;
    }
    *pUpdateRate = UpdateRate;
    *pActive = OPCBool(Active);
    *ppName = name;
    *pTimeBias = TimeBias;
    *pPercentDeadband = PercentDeadband;
    *pLCID = LCID;
    *phClientGroup = ClientHandle;
    *phServerGroup = serverHandle_;
    return S_OK;
}

HRESULT sOPCGroup::SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive,
                            LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD* pLCID,
                            OPCHANDLE* phClientGroup) {
    // Each null pointer leaves its field unchanged; no argument is required.
    Guard lock(items_->Lock);
    if (Disconnected) {
        return RPC_E_DISCONNECTED;
    }
    if (pRequestedUpdateRate) {
        UpdateRate = ReviseUpdateRate(*pRequestedUpdateRate);
    }
    if (pActive) {
        Active = *pActive != 0;
    }
    if (pTimeBias) {
        TimeBias = *pTimeBias;
    }
    if (pPercentDeadband) {
        PercentDeadband = *pPercentDeadband;
    }
    if (pLCID) {
        LCID = *pLCID;
    }
    if (phClientGroup) {
        ClientHandle = *phClientGroup;
    }
    // The current rate is reported even when no new rate was requested.
    if (pRevisedUpdateRate) {
        *pRevisedUpdateRate = UpdateRate;
    }
    // Wakes the worker so a changed rate or active state takes effect on the next due time.
    Worker.Wake();
    return S_OK;
}

HRESULT sOPCGroup::SetName(LPCWSTR szName) {
    std::string name = WideToUtf8(szName);
    Guard lock(items_->Lock);
    if (Disconnected) {
        return RPC_E_DISCONNECTED;
    }
    // The owner's list is not consulted, so two groups may end up with one name; lookups by name
    // then return the first listed group.
    Name = std::move(name);
    return S_OK;
}

HRESULT sOPCGroup::CloneGroup(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) {
    if (ppUnk) {
        *ppUnk = nullptr;
    }
    // Only these two IIDs are accepted, and the clone is returned the same way for either.
    if (riid != IID_IOPCItemMgt && riid != IID_IUnknown) {
        return E_NOINTERFACE;
    }
    if (!ppUnk) {
        return E_INVALIDARG;
    }
    if (IsDisconnected()) {
        return RPC_E_DISCONNECTED;
    }
    // No group lock is held here, so AddClonedGroup can take the list lock and then this group's
    // lock in order. The owner reference keeps the server object alive during the call.
    ComPtr<sOPCDataAccess> owner = ownerRef();
    if (!owner) {
        return E_FAIL;
    }
    ComPtr<sOPCGroup> clone;
    const HRESULT hr = owner->AddClonedGroup(*this, WideToUtf8(szName), clone);
    if (Failed(hr)) {
        return hr;
    }
    *ppUnk = DetachUnknown(clone);
    return S_OK;
}

HRESULT sOPCGroup::GetState(BOOL* pPublic) {
    if (!pPublic) {
        return E_INVALIDARG;
    }
    Guard lock(items_->Lock);
    if (Disconnected) {
        return RPC_E_DISCONNECTED;
    }
    *pPublic = OPCBool(Public);
    return S_OK;
}

HRESULT sOPCGroup::MoveToPublic() {
    std::string name;
    {
        Guard lock(items_->Lock);
        if (Disconnected) {
            return RPC_E_DISCONNECTED;
        }
        if (Public) {
            return E_FAIL;
        }
        name = Name;
    }
    // This group's lock is released before the owner is called, because MakeGroupPublic takes the
    // list lock and then group locks; keeping it held would invert that order.
    ComPtr<sOPCDataAccess> owner = ownerRef();
    if (!owner) {
        return E_FAIL;
    }
    // MakeGroupPublic marks the first listed group with this name, which need not be this group
    // when names repeat.
    return owner->MakeGroupPublic(name) ? S_OK : E_FAIL;
}

HRESULT sOPCGroup::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
    if (ppEnum) {
        *ppEnum = nullptr;
    }
    return E_NOTIMPL;
}

HRESULT sOPCGroup::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
    if (!ppCP) {
        return E_INVALIDARG;
    }
    *ppCP = nullptr;
    if (riid != IID_IOPCDataCallback) {
        return E_NOINTERFACE;
    }
    // After Disconnect the connection point is closed and no longer handed out.
    if (IsDisconnected()) {
        return RPC_E_DISCONNECTED;
    }
    *ppCP = ComPtr<SingleConnectionPoint>(dataCallbackPoint_).Detach();
    return S_OK;
}

std::size_t sOPCGroup::QueuedRequestCount() const {
    Guard lock(items_->Lock);
    return Requests.size();
}

bool sOPCGroup::CallbacksEnabledState() const {
    Guard lock(items_->Lock);
    return CallbacksEnabled;
}

void sOPCGroup::NoteCallback() {
    if (ComPtr<sOPCDataAccess> owner = ownerRef()) {
        // Stores the time GetStatus reports as the last update; once the owner is gone, nothing is
        // recorded.
        owner->SetLastUpdateTime(facade_.Now());
    }
}

sPassDue sOPCGroup::runPass() {
    // The group may be ending (its count reached 0): its destructor then waits in Worker.Stop
    // for this pass, so the memory is still there while we try.
    if (!TryAddRef()) {
        return std::nullopt;
    }
    // Released at the end of the pass; when that is the last reference the group ends here, on
    // its own worker (Worker.Stop then only asks the worker to stop).
    ComPtr<sOPCGroup> self = ComPtr<sOPCGroup>::Attach(this);
    try {
        // Timer's answer tells the worker when to run next; std::nullopt means no due time until
        // the next Wake.
        return Timer();
    } catch (...) {
        LogException("sOPCGroup.Timer", CurrentExceptionMessage());
    }
    // After an exception, the next pass is due at once.
    return std::chrono::steady_clock::now();
}

sPassDue sOPCGroup::nextPassDueLocked() const {
    if (Disconnected) {
        return std::nullopt;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!Requests.empty()) {
        // Queued requests make a pass due at once, whatever the update clock shows.
        return now;
    }
    if (!UpdateClock.IsRunning()) {
        return std::nullopt;
    }
    // The period is due once more than UpdateRate ms have gone by on the update clock. Reported
    // a little early, never late: an early pass finds nothing due and reports again, a late one
    // would miss a pass time.
    constexpr auto kEarly = std::chrono::microseconds(100);
    // Example: an UpdateRate of 1000 with 400 ms elapsed gives now + 600 ms − 100 µs. Once elapsed
    // exceeds the rate, remaining is negative and the time lies in the past, so the pass runs at
    // once.
    const auto remaining = std::chrono::duration<double, std::milli>(
        static_cast<double>(UpdateRate) - UpdateClock.ElapsedMs());
    return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(remaining) -
           kEarly;
}

sPassDue sOPCGroup::Timer() {
    // 1. The requests queued now; later ones wait for the next pass, so a client that keeps
    // queueing cannot hold the pass in this step.
    std::size_t pending = 0;
    {
        Guard lock(items_->Lock);
        pending = Requests.size();
    }
    for (; pending > 0; --pending) {
        std::unique_ptr<sOPCAsyncIO2> request;
        bool enabled = false;
        {
            Guard lock(items_->Lock);
            if (Requests.empty()) {
                break;
            }
            request = std::move(Requests.front());
            Requests.pop_front();
            // queuedEntries_ sums the entries of all queued requests and is kept in step with
            // appendRequestLocked.
            queuedEntries_ -= request->Count;
            // CallbacksEnabled is sampled as each request is taken; Execute then runs outside the
            // lock.
            enabled = CallbacksEnabled;
        }
        try {
            request->Execute(enabled);
        } catch (...) {
            LogException("sOPCGroup.Timer 1", CurrentExceptionMessage());
        }
    }

    // 2-5. Is a subscription period due?
    bool enabled = false;
    {
        Guard lock(items_->Lock);
        if (Disconnected || !UpdateClock.IsRunning()) {
            return nextPassDueLocked();
        }
        // The test is strictly greater. Example: an UpdateRate of 500 is not due at exactly 500.0
        // ms elapsed, but is due at 500.1 ms.
        if (!(UpdateClock.ElapsedMs() > static_cast<double>(UpdateRate))) {
            return nextPassDueLocked();
        }
        // Restarting the clock consumes the period even when the group is inactive or empty, so
        // such a group is not retried on every pass.
        UpdateClock.Start();
        if (!Active || items_->Empty()) {
            return nextPassDueLocked();
        }
        enabled = CallbacksEnabled;
    }

    // 6. The subscription pass.
    try {
        // Built on the stack and run outside the lock, like the queued requests.
        sOPCAsyncIO2 pass(*this, 0, 0, 0, rkSubscription);
        pass.Execute(enabled);
    } catch (...) {
        LogException("sOPCGroup.Timer 2", CurrentExceptionMessage());
    }
    Guard lock(items_->Lock);
    return nextPassDueLocked();
}

HRESULT sOPCGroup::Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                        OPCITEMSTATE** ppItemValues, HRESULT** ppErrors) {
    if (!ppItemValues || !ppErrors || (dwCount > 0 && !phServer)) {
        return E_INVALIDARG;
    }
    *ppItemValues = nullptr;
    *ppErrors = nullptr;
    HRESULT error = S_OK;
    TaskArray<OPCITEMSTATE> states(dwCount, tmItemState, error);
    TaskArray<HRESULT> errors;
    if (states) {
        errors = TaskArray<HRESULT>(dwCount, tmHResult, error);
    }
    if (!errors) {
        return E_OUTOFMEMORY;
    }
    HRESULT result = S_OK;
    bool served = false;
    try {
        Guard lock(items_->Lock);
        if (Disconnected) {
            return RPC_E_DISCONNECTED;
        }
        for (DWORD i = 0; i < dwCount; ++i) {
            const sItemCheck check = checkItemLocked(phServer[i], sItemAccess::Read, false);
            sOPCItem* item = check.Item;
            if (!item) {
                states[i].wQuality = check.Quality;
                errors[i] = check.Error;
                result = S_FALSE;
            } else if (dwSource == OPC_DS_DEVICE || Active) {
                item->FillItemState(facade_, dwSource, states[i]);
                served = true;
                errors[i] = S_OK;
            } else {
                states[i].hClient = item->ClientHandle;
                states[i].wQuality = OPC_QUALITY_OUT_OF_SERVICE;
                errors[i] = S_OK;
            }
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    // Called after the lock is released, because ownerRef takes the same non-recursive mutex
    // again.
    if (served) {
        NoteCallback();
    }
    *ppItemValues = states.release();
    *ppErrors = errors.release();
    return result;
}

HRESULT sOPCGroup::Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                         HRESULT** ppErrors) {
    if (!ppErrors || (dwCount > 0 && (!phServer || !pItemValues))) {
        return E_INVALIDARG;
    }
    *ppErrors = nullptr;
    HRESULT error = S_OK;
    TaskArray<HRESULT> errors(dwCount, tmHResult, error);
    if (!errors) {
        return E_OUTOFMEMORY;
    }
    HRESULT result = S_OK;
    try {
        Guard lock(items_->Lock);
        if (Disconnected) {
            return RPC_E_DISCONNECTED;
        }
        for (DWORD i = 0; i < dwCount; ++i) {
            const sItemCheck check = checkItemLocked(phServer[i], sItemAccess::Write, false);
            if (!check.Item) {
                errors[i] = check.Error;
                result = S_FALSE;
            } else {
                // Each value is written under the group lock, one item at a time; an item that
                // fails its check is skipped with its own error.
                check.Item->WriteValue(facade_, pItemValues[i]);
                errors[i] = S_OK;
            }
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    *ppErrors = errors.release();
    return result;
}

bool sOPCGroup::appendRequestLocked(std::unique_ptr<sOPCAsyncIO2> request) {
    // Refuses when either limit would be passed. For example, when queued entries already sit 2
    // below kMaxQueuedEntries, a request of 3 entries is refused.
    if (Requests.size() >= kMaxQueuedRequests ||
        queuedEntries_ + request->Count > kMaxQueuedEntries) {
        return false;
    }
    queuedEntries_ += request->Count;
    Requests.push_back(std::move(request));
    return true;
}

HRESULT sOPCGroup::queueRequest(sRequestKind kind, DWORD dwCount, const OPCHANDLE* phServer,
                                const VARIANT* pItemValues, DWORD dwTransactionID,
                                DWORD* pdwCancelID, HRESULT** ppErrors) {
    {
        // The connection is tested before the arguments, so an unadvised group answers
        // CONNECT_E_NOCONNECTION even for bad arguments.
        Guard lock(items_->Lock);
        if (Disconnected) {
            return RPC_E_DISCONNECTED;
        }
        if (!Sink_) {
            return CONNECT_E_NOCONNECTION;
        }
    }
    if (dwCount == 0 || dwTransactionID == 0) {
        return E_INVALIDARG;
    }
    if (!phServer || !pdwCancelID || !ppErrors || (kind == rkWrite && !pItemValues)) {
        return E_INVALIDARG;
    }
    *ppErrors = nullptr;
    if (dwCount > kMaxQueuedEntries) {
        // A request larger than the whole entry limit could never be queued, so it is refused
        // before anything is allocated.
        return E_OUTOFMEMORY;
    }
    HRESULT error = S_OK;
    TaskArray<HRESULT> errors(dwCount, tmHResult, error);
    if (!errors) {
        return E_OUTOFMEMORY;
    }
    std::unique_ptr<sOPCAsyncIO2> request;
    try {
        request =
            std::make_unique<sOPCAsyncIO2>(*this, OPC_DS_DEVICE, dwCount, dwTransactionID, kind);
        request->ServerHandles.assign(phServer, phServer + dwCount);
        if (kind == rkWrite) {
            request->WriteValues.reserve(dwCount);
            for (DWORD i = 0; i < dwCount; ++i) {
                request->WriteValues.emplace_back(pItemValues[i]);
            }
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    // Read before the request moves into the queue, where the worker may run it and destroy it at
    // any moment.
    const DWORD cancelID = request->CancelID;
    HRESULT result = S_OK;
    {
        // Checked again because the lock was released while the request was built.
        Guard lock(items_->Lock);
        if (Disconnected) {
            result = RPC_E_DISCONNECTED;
        } else if (!Sink_) {
            result = CONNECT_E_NOCONNECTION;  // unadvised meanwhile
        } else if (!appendRequestLocked(std::move(request))) {
            result = E_OUTOFMEMORY;
        }
    }
    if (result != S_OK) {
        return result;
    }
    Worker.Wake();
    *pdwCancelID = cancelID;
    *ppErrors = errors.release();  // every entry S_OK: handles are examined when the request runs
    return S_OK;
}

HRESULT sOPCGroup::Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID,
                        DWORD* pdwCancelID, HRESULT** ppErrors) {
    return queueRequest(rkRead, dwCount, phServer, nullptr, dwTransactionID, pdwCancelID, ppErrors);
}

HRESULT sOPCGroup::Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                         DWORD dwTransactionID, DWORD* pdwCancelID, HRESULT** ppErrors) {
    return queueRequest(rkWrite, dwCount, phServer, pItemValues, dwTransactionID, pdwCancelID,
                        ppErrors);
}

HRESULT sOPCGroup::Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) {
    std::unique_ptr<sOPCAsyncIO2> request;
    try {
        // Allocated before the lock is taken; each early return below destroys it unqueued.
        request = std::make_unique<sOPCAsyncIO2>(*this, dwSource, 0, dwTransactionID, rkRefresh);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    Guard lock(items_->Lock);
    if (Disconnected) {
        return RPC_E_DISCONNECTED;
    }
    if (!Sink_) {
        return CONNECT_E_NOCONNECTION;
    }
    if (dwTransactionID == 0 || !pdwCancelID) {
        return E_INVALIDARG;
    }
    const bool anyActive =
        std::any_of(items_->Items().begin(), items_->Items().end(),
                    [](const std::unique_ptr<sOPCItem>& item) { return item->Active; });
    // E_FAIL when the group is inactive or none of its items is active.
    if (!Active || !anyActive) {
        return E_FAIL;
    }
    const DWORD cancelID = request->CancelID;
    if (!appendRequestLocked(std::move(request))) {
        return E_OUTOFMEMORY;
    }
    Worker.Wake();
    *pdwCancelID = cancelID;
    return S_OK;
}

HRESULT sOPCGroup::Cancel2(DWORD dwCancelID) {
    Guard lock(items_->Lock);
    if (Disconnected) {
        return RPC_E_DISCONNECTED;
    }
    // Only a request still in the queue can be marked. One already taken by Timer is not found and
    // gives E_FAIL.
    for (const auto& request : Requests) {
        if (request->CancelID == dwCancelID) {
            request->Cancelled = true;
            return S_OK;
        }
    }
    return E_FAIL;
}

HRESULT sOPCGroup::SetEnable(BOOL bEnable) {
    Guard lock(items_->Lock);
    if (Disconnected) {
        return RPC_E_DISCONNECTED;
    }
    // Timer reads this value as each request or subscription pass starts, so the change affects
    // the next one taken.
    CallbacksEnabled = bEnable != 0;
    return S_OK;
}

HRESULT sOPCGroup::GetEnable(BOOL* pbEnable) {
    if (!pbEnable) {
        return E_INVALIDARG;
    }
    Guard lock(items_->Lock);
    if (Disconnected) {
        return RPC_E_DISCONNECTED;
    }
    *pbEnable = OPCBool(CallbacksEnabled);
    return S_OK;
}

}  // namespace tav
