#pragma once

#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "com/ComObject.h"
#include "com/ConnectionPoint.h"
#include "opc/OPCDA.h"
#include "opc/OPCTypeLib.h"
#include "opc/uGlobals.h"
#include "opc/uGroupThread.h"
#include "opc/uOPCAsyncIO2.h"
#include "opc/uOPCItem.h"
#include "opc/uTimer.h"

namespace tav {

class sOPC;
class sOPCDataAccess;

enum class sItemAccess { Read, Write };

// The outcome of the per-item check of a Read or Write call: the item, or why it is refused
// (the item's error and the quality a read reports for it).
struct sItemCheck {
    sOPCItem* Item = nullptr;
    HRESULT Error = S_OK;
    WORD Quality = OPC_QUALITY_BAD;
};

// A client's group: state (name, activity, update rate, handles, public flag), its items, and
// the connection point for the client's IOPCDataCallback sink.
//
// Locking: one lock per group, the Lock of its item list (shared with the group's item
// enumerators), guards the items and every field below. Lock order: owner's group list, group,
// node. The group never calls its owner while holding its lock.
//
// Lifetime: the group lives while anyone holds a reference: the client, and the owner's group
// list (one reference while listed). RemoveGroup takes the group out of the list and away from
// its owner: the client keeps a working group whose CloneGroup and MoveToPublic answer E_FAIL.
// When the owner ends it disconnects every listed group: items are destroyed, the sink is
// released, and every method of a group still held by the client answers RPC_E_DISCONNECTED.
//
// Update worker: each group has one (sGroupThread), started at creation and stopped and awaited
// when the group ends. Its pass (Timer) executes the queued asynchronous requests and, once per
// update period, a subscription pass; it tells the worker when the next pass will have something
// to do, and the worker sleeps until then (on the 20 ms pass grid) unless woken earlier. The worker
// holds a counted reference to the group only during a pass (so a client may release the group at
// any time, even from a callback); the group's lock is held while items are read or written (the
// application's callbacks run then) and never while a client's callback runs. A client's callback
// may therefore call any method of the group, release it, or take as long as it likes: only this
// group's worker waits for it.
//
// Requests: the queue is bounded (kMaxQueuedRequests requests, kMaxQueuedEntries entries in
// all); an asynchronous call that would go beyond answers E_OUTOFMEMORY.
class sOPCGroup final
    : public ComObject<IOPCItemMgt, IOPCGroupStateMgt, IOPCPublicGroupStateMgt,
                       IConnectionPointContainer, IOPCGroup, IOPCSyncIO, IOPCAsyncIO2> {
public:
    // Logs "init OPC Group" and draws the server handle. `owner` is not counted; the owner
    // tells the group when it may no longer use it (ReleaseFromOwner, Disconnect).
    sOPCGroup(sOPCDataAccess* owner, sOPC& facade);
    ~sOPCGroup() override;

    static constexpr std::size_t kMaxQueuedRequests = 10000;
    static constexpr std::size_t kMaxQueuedEntries = 1000000;

    // The update-rate rule: below 50 ms (unsigned) becomes 100 ms.
    static DWORD ReviseUpdateRate(DWORD requested) { return requested >= 50 ? requested : 100; }

    // --- Used by the owner.
    // Initial state given by AddGroup; before the group is listed.
    void InitState(const std::string& name, bool active, DWORD requestedUpdateRate,
                   OPCHANDLE clientHandle, LONG timeBias, FLOAT percentDeadband, DWORD lcid);
    // Makes `clone` a copy of this group under `name` (inactive, private, no connection, the
    // same items under new server handles); before the clone is listed.
    void CopyInto(sOPCGroup& clone, const std::string& name);
    OPCHANDLE ServerHandle() const { return serverHandle_; }
    std::string GetName() const;
    bool IsPublic() const;
    void MarkPublic();
    void ReleaseFromOwner();
    void Disconnect();

    // --- State for the update cycle and for inspection.
    bool IsDisconnected() const;
    bool IsActive() const;
    DWORD CurrentUpdateRate() const;
    OPCHANDLE CurrentClientHandle() const;
    bool UpdateClockRunning() const;
    std::size_t ItemCount() const;
    ComPtr<IUnknown> Sink() const;
    ComPtr<IOPCDataCallback> DataCallback() const;
    const std::shared_ptr<sOPCItemList>& ItemList() const { return items_; }
    std::size_t QueuedRequestCount() const;
    bool CallbacksEnabledState() const;

    // One update pass: drains the requests queued when it starts (a request's failure is logged
    // "sOPCGroup.Timer 1" and the next goes on), then, when the update clock runs and more than
    // UpdateRate ms have gone by, restarts the clock and, when the group is active and has items,
    // runs a subscription pass (failure logged "sOPCGroup.Timer 2"). Run by the worker. Answers
    // when the next pass has something to do (see nextPassDueLocked).
    sPassDue Timer();

    // IOPCItemMgt
    HRESULT AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                     HRESULT** ppErrors) override;
    HRESULT ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                          OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) override;
    HRESULT RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) override;
    HRESULT SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive,
                           HRESULT** ppErrors) override;
    HRESULT SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                             HRESULT** ppErrors) override;
    HRESULT SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                         HRESULT** ppErrors) override;
    HRESULT CreateEnumerator(REFIID riid, IUnknown** ppUnk) override;

    // IOPCGroupStateMgt
    HRESULT GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                     FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                     OPCHANDLE* phServerGroup) override;
    HRESULT SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive,
                     LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD* pLCID,
                     OPCHANDLE* phClientGroup) override;
    HRESULT SetName(LPCWSTR szName) override;
    HRESULT CloneGroup(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) override;

    // IOPCPublicGroupStateMgt
    HRESULT GetState(BOOL* pPublic) override;
    HRESULT MoveToPublic() override;

    // IOPCSyncIO. Read: per handle OPC_E_INVALIDHANDLE, OPC_E_BADRIGHTS (quality 0), or the
    // item's state (device reads and reads in an active group go to the node; cache reads of an
    // inactive group give quality 0x1C and no value). Write: OPC_E_INVALIDHANDLE,
    // OPC_E_BADRIGHTS, or the value handed to the application, whatever the activity.
    HRESULT Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                 OPCITEMSTATE** ppItemValues, HRESULT** ppErrors) override;
    HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                  HRESULT** ppErrors) override;

    // IOPCAsyncIO2. Read, Write and Refresh2 check the connection (CONNECT_E_NOCONNECTION), the
    // count and transaction identifier (E_INVALIDARG) and, for Refresh2, activity (E_FAIL), queue
    // a request and return its cancel identifier; handles are examined when the request runs.
    // Read always reads the device.
    HRESULT Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
                 HRESULT** ppErrors) override;
    HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, DWORD dwTransactionID,
                  DWORD* pdwCancelID, HRESULT** ppErrors) override;
    HRESULT Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) override;
    // Marks the queued request with the identifier cancelled (S_OK): it is dropped with no
    // callback. E_FAIL when no queued request has it (already taken by the worker, or unknown).
    HRESULT Cancel2(DWORD dwCancelID) override;
    HRESULT SetEnable(BOOL bEnable) override;
    HRESULT GetEnable(BOOL* pbEnable) override;

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

private:
    friend class sOPCAsyncIO2;

    // The worker's pass: runs Timer while holding a reference (nothing when the group is ending).
    sPassDue runPass();
    // When a pass next has something to do: now while requests are queued, else when the update
    // period will be due (a little early), nothing while the clock is stopped or the group is
    // disconnected. Whatever changes this otherwise (a request queued, the rate or the items
    // changed) wakes the worker (Worker.Wake).
    sPassDue nextPassDueLocked() const;
    // The owner's LastUpdateTime := now. Call without the group's lock.
    void NoteCallback();
    // Validates, creates and queues a read or write request.
    HRESULT queueRequest(sRequestKind kind, DWORD dwCount, const OPCHANDLE* phServer,
                         const VARIANT* pItemValues, DWORD dwTransactionID, DWORD* pdwCancelID,
                         HRESULT** ppErrors);
    // Appends under the lock held by the caller; false when the queue is full.
    bool appendRequestLocked(std::unique_ptr<sOPCAsyncIO2> request);

    // A counted reference to the owner, or empty when the group has none any more (removed,
    // disconnected, or the owner is ending).
    ComPtr<sOPCDataAccess> ownerRef();
    void onConnect(IUnknown* sinkOrNull);
    // The one per-item check of the synchronous and asynchronous Read and Write calls, under the
    // group's lock: an unknown handle (OPC_E_INVALIDHANDLE), then the access rights the call
    // needs (OPC_E_BADRIGHTS), both with quality BAD. The asynchronous calls also refuse an
    // inactive item, with E_FAIL and quality OUT_OF_SERVICE, before its rights; the synchronous
    // ones serve it (a device read or a write does not depend on activity; a cache read of an
    // inactive item or group is answered out of service, without an error, by Read itself).
    sItemCheck checkItemLocked(OPCHANDLE handle, sItemAccess access, bool asynchronous) const;
    // The result and error arrays of AddItems and ValidateItems; the errors are empty when
    // either could not be had.
    static std::pair<TaskArray<OPCITEMRESULT>, TaskArray<HRESULT>> allocateResults(DWORD dwCount);
    // Looks the definitions' nodes up (before the group's lock is taken).
    std::vector<sOPCNode*> findNodes(DWORD dwCount, const OPCITEMDEF* pItemArray) const;
    // Per-handle methods share this shape: allocate the errors, apply `change` to each found
    // item under the lock, OPC_E_INVALIDHANDLE for the others.
    template <class Change>
    HRESULT forEachHandle(DWORD dwCount, const OPCHANDLE* phServer, HRESULT** ppErrors,
                          Change change);

    sOPC& facade_;
    const OPCHANDLE serverHandle_;
    const std::shared_ptr<sOPCItemList> items_;  // its Lock is the group's lock
    ComPtr<SingleConnectionPoint> dataCallbackPoint_;

    // Guarded by items_->Lock.
    std::string Name;
    bool Active = false;
    DWORD UpdateRate = 0;
    OPCHANDLE ClientHandle = 0;
    LONG TimeBias = 0;
    FLOAT PercentDeadband = 0;
    DWORD LCID = 0;
    sOPCDataAccess* Owner;
    bool Public = false;
    bool CallbacksEnabled = true;
    bool Disconnected = false;
    ComPtr<IUnknown> Sink_;
    ComPtr<IOPCDataCallback> DataCallback_;
    sTimer UpdateClock;
    std::deque<std::unique_ptr<sOPCAsyncIO2>> Requests;
    std::size_t queuedEntries_ = 0;

    sGroupThread Worker;  // started last in the constructor, stopped first in the destructor
};

}  // namespace tav
