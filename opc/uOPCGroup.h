#pragma once

#include <memory>
#include <string>

#include "ComObject.h"
#include "ConnectionPoint.h"
#include "OPCDA.h"
#include "OPCTypeLib.h"
#include "uOPCItem.h"
#include "uTimer.h"

namespace tav {

class sOPC;
class sOPCDataAccess;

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
class sOPCGroup final : public ComObject<IOPCItemMgt, IOPCGroupStateMgt, IOPCPublicGroupStateMgt,
                                         IConnectionPointContainer, IOPCGroup> {
public:
    // Logs "init OPC Group" and draws the server handle. `owner` is not counted; the owner
    // tells the group when it may no longer use it (ReleaseFromOwner, Disconnect).
    sOPCGroup(sOPCDataAccess* owner, sOPC& facade);
    ~sOPCGroup() override;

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

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

private:
    // A counted reference to the owner, or empty when the group has none any more (removed,
    // disconnected, or the owner is ending).
    ComPtr<sOPCDataAccess> ownerRef();
    void onConnect(IUnknown* sinkOrNull);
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
};

}  // namespace tav
