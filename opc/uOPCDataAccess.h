#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "com/ComObject.h"
#include "com/ConnectionPoint.h"
#include "opc/OPCDA.h"
#include "opc/OPCTypeLib.h"
#include "opc/uOPCBrowse.h"

namespace tav {

class sOPC;
class sOPCGroup;
class sOPCNode;

// The text GetStatus gives as szVendorInfo.
inline constexpr const char* kVendorInfo = "TAV847 OPC Data Access 2.0 Server";

// One client's server object (coclass OPCDataAccess20): its groups, browse position, locale and
// name, and the IOPCShutdown connection point. All server objects share one facade.
//
// Threading: any method may be called from several threads at once. `Groups` and the other
// fields have their own lock; see sOPCGroup for the lock order (group list before group). The
// list holds one reference to each listed group. When the server object ends, every listed group
// is disconnected (its client gets RPC_E_DISCONNECTED from it), then the list's references are
// released.
class sOPCDataAccess final
    : public ComObject<IOPCServer, IOPCCommon, IOPCServerPublicGroups, IOPCBrowseServerAddressSpace,
                       IOPCItemProperties, IConnectionPointContainer, IPersistFile,
                       IOPCDataAccess20> {
public:
    // Creates the server object for a connecting client: logs "init OPC DataAccess <n>", waits
    // for the facade's SetReady (at most its ready timeout: then CO_E_SERVER_EXEC_FAILURE and no
    // object), builds the address space on the first connection and registers with the facade.
    static HRESULT Create(sOPC& facade, ComPtr<sOPCDataAccess>& object);

    ~sOPCDataAccess() override;

    // Serial number of this server object in the process, from 1: its identity in log lines.
    std::uint32_t Identity() const { return identity_; }
    DATE StartTime() const { return startTime_; }
    DATE LastUpdateTime() const { return lastUpdateTime_.load(); }
    void SetLastUpdateTime(DATE value) { lastUpdateTime_.store(value); }
    LCID LocaleID() const { return localeID_.load(); }
    std::string ClientName() const;
    ComPtr<IUnknown> ShutdownSink() const;
    std::size_t GroupCount() const;
    sOPCBrowse& Browse() { return *browse_; }
    sOPC& Facade() const { return facade_; }

    // For groups: makes `name` unique among the listed groups, creates a copy of `source` under
    // it and lists it. OPC_E_DUPLICATENAME when no unique name is left.
    HRESULT AddClonedGroup(sOPCGroup& source, const std::string& name, ComPtr<sOPCGroup>& clone);
    // For groups: marks public the first listed group with the name; false when there is none.
    bool MakeGroupPublic(const std::string& name);

    // The name itself when no listed group carries it, else the first free name + "_" + N
    // (N = 1 .. 9998); false when all are taken. Call with the group list's lock held.
    bool MakeUniqueName(std::string& name) const;

    // IOPCServer
    HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                     OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID,
                     OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate, REFIID riid,
                     IUnknown** ppUnk) override;
    HRESULT GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) override;
    HRESULT GetGroupByName(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) override;
    HRESULT GetStatus(OPCSERVERSTATUS** ppServerStatus) override;
    HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) override;
    HRESULT CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, IUnknown** ppUnk) override;

    // IOPCCommon
    HRESULT SetLocaleID(LCID dwLcid) override;
    HRESULT GetLocaleID(LCID* pdwLcid) override;
    HRESULT QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) override;
    HRESULT GetErrorString(HRESULT dwError, LPWSTR* ppString) override;
    HRESULT SetClientName(LPCWSTR szName) override;

    // IOPCServerPublicGroups
    HRESULT GetPublicGroupByName(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) override;
    HRESULT RemovePublicGroup(OPCHANDLE hServerGroup, BOOL bForce) override;

    // IOPCBrowseServerAddressSpace
    HRESULT QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) override;
    HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) override;
    HRESULT BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                             VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                             IEnumString** ppIEnumString) override;
    HRESULT GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) override;
    HRESULT BrowseAccessPaths(LPCWSTR szItemID, IEnumString** ppIEnumAccessPaths) override;

    // IOPCItemProperties (over property nodes: nodes of kind 2 under the item)
    HRESULT QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs,
                                     LPWSTR** ppDescriptions, VARTYPE** ppvtDataTypes) override;
    HRESULT GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                              VARIANT** ppvData, HRESULT** ppErrors) override;
    HRESULT LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                          LPWSTR** ppszNewItemIDs, HRESULT** ppErrors) override;

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

    // IPersist / IPersistFile: nothing is persisted; each answers S_FALSE.
    HRESULT GetClassID(CLSID* pClassID) override;
    HRESULT IsDirty() override;
    HRESULT Load(LPCOLESTR pszFileName, DWORD dwMode) override;
    HRESULT Save(LPCOLESTR pszFileName, BOOL fRemember) override;
    HRESULT SaveCompleted(LPCOLESTR pszFileName) override;
    HRESULT GetCurFile(LPOLESTR* ppszFileName) override;

private:
    template <class T, class... Args>
    friend ComPtr<T> MakeComObject(Args&&... args);
    explicit sOPCDataAccess(sOPC& facade);
    void init();
    HRESULT findGroupByName(LPCWSTR szName, REFIID riid, IUnknown** ppUnk);
    // The property nodes under the item named by szItemID; false when no node carries it.
    bool propertiesOf(LPWSTR szItemID, std::vector<const sOPCNode*>& properties) const;

    sOPC& facade_;
    const std::uint32_t identity_;
    DATE startTime_ = 0;
    std::atomic<DATE> lastUpdateTime_{0};
    std::atomic<LCID> localeID_{0};
    std::unique_ptr<sOPCBrowse> browse_;
    ComPtr<SingleConnectionPoint> shutdownPoint_;
    bool registered_ = false;

    mutable std::mutex mutex_;  // guards Groups, ClientName, ShutdownSink
    std::vector<ComPtr<sOPCGroup>> Groups;
    std::string ClientName_;
    ComPtr<IUnknown> ShutdownSink_;
};

}  // namespace tav
