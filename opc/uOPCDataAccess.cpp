/*
 * Holds the per-client OPC server object. Create builds it and waits for the facade to be ready;
 * init then records the start time, creates the IOPCShutdown connection point, builds the address
 * space, makes the browse helper and registers with the facade. Group calls keep a list of
 * sOPCGroup references under mutex_ and make group names unique within it. Browse calls go to
 * sOPCBrowse, and property calls scan the facade's nodes for property children of the named item.
 * The destructor empties the list under the lock, disconnects each group outside it, closes the
 * connection point, and unregisters only if init got that far.
 */
#include "opc/uOPCDataAccess.h"

#include <algorithm>

#include "ProductVersion.h"
#include "com/TaskMem.h"
#include "opc/uGlobals.h"
#include "opc/uLogging.h"
#include "opc/uMessageDlg.h"
#include "opc/uOPC.h"
#include "opc/uOPCGroup.h"
#include "opc/uOPCStringEnumerator.h"

namespace tav {

namespace {

// Process-wide counter behind identity_. fetch_add hands out 1, 2, 3 and so on, so each server
// object gets its own number even when several are created on different threads at once.
std::atomic<std::uint32_t> nextIdentity{1};

using Guard = std::lock_guard<std::mutex>;

}  // namespace

// Only stores the facade and logs. Everything that needs a ready facade is in init, which Create
// calls only after WaitUntilReady succeeds.
sOPCDataAccess::sOPCDataAccess(sOPC& facade)
    : facade_(facade), identity_(nextIdentity.fetch_add(1)) {
    Log("init OPC DataAccess " + std::to_string(identity_));
}

HRESULT sOPCDataAccess::Create(sOPC& facade, ComPtr<sOPCDataAccess>& object) {
    // Cleared first, so the caller's pointer is empty on every failure path below.
    object.Reset();
    ComPtr<sOPCDataAccess> created;
    try {
        created = MakeComObject<sOPCDataAccess>(facade);
    } catch (...) {
        // Any exception from construction, not only a failed allocation, is reported as
        // E_OUTOFMEMORY.
        return E_OUTOFMEMORY;
    }
    // A facade that never becomes ready (the program does not publish through OPC) must not
    // hold the client for ever.
    if (!facade.WaitUntilReady()) {
        // created is destroyed here before init ran: shutdownPoint_ is still null and registered_
        // false, so the destructor neither closes a connection point nor calls RemoveClient.
        return CO_E_SERVER_EXEC_FAILURE;
    }
    created->init();
    object = std::move(created);
    return S_OK;
}

void sOPCDataAccess::init() {
    startTime_ = facade_.Now();
    // Stays 0 until some group's NoteCallback stores a time; GetStatus reports it as
    // ftLastUpdateTime.
    lastUpdateTime_.store(0);
    // The callback runs on each advise and unadvise of the shutdown point. With a sink, it stores
    // the sink under mutex_ so that ShutdownSink() can hand it out from any thread.
    shutdownPoint_ = MakeComObject<SingleConnectionPoint>(
        IID_IOPCShutdown, this, static_cast<IConnectionPointContainer*>(this),
        [this](IUnknown* sink) {
            // An unadvise leaves the last sink stored; nothing is ever called on it.
            if (sink) {
                Guard lock(mutex_);
                ShutdownSink_ = ComPtr<IUnknown>(sink);
            }
        });
    // Must run before sOPCBrowse is constructed, because browsing scans the address space that
    // this call builds.
    facade_.InitAddressSpace();
    try {
        browse_ = std::make_unique<sOPCBrowse>(facade_);
        facade_.AddClient(this);
        registered_ = true;
    } catch (const std::exception& e) {
        // When make_unique or AddClient throws, the object still exists. browse_ may then be null
        // (browse calls answer E_FAIL) and registered_ stays false, so the destructor skips
        // RemoveClient.
        MessageBoxSync(e.what(), TMsgDlgType::mtError, mbOK, 0);
    }
}

sOPCDataAccess::~sOPCDataAccess() {
    Log("destroy OPC DataAccess " + std::to_string(identity_));
    std::vector<ComPtr<sOPCGroup>> groups;
    ComPtr<IUnknown> shutdownSink;
    {
        // The list and the sink are moved out under the lock. Disconnect takes each group's own
        // lock and releases the client's sink, so it runs after this lock is dropped and never
        // holds both locks at once.
        Guard lock(mutex_);
        groups.swap(Groups);
        shutdownSink = std::move(ShutdownSink_);
    }
    for (const auto& group : groups) {
        group->Disconnect();
    }
    // Drops the list's references. A group that the client still holds lives on in its
    // disconnected state.
    groups.clear();
    if (shutdownPoint_) {
        shutdownPoint_->Close();
    }
    if (registered_) {
        facade_.RemoveClient(this);
    }
}

std::string sOPCDataAccess::ClientName() const {
    Guard lock(mutex_);
    return ClientName_;
}

ComPtr<IUnknown> sOPCDataAccess::ShutdownSink() const {
    Guard lock(mutex_);
    return ShutdownSink_;
}

std::size_t sOPCDataAccess::GroupCount() const {
    Guard lock(mutex_);
    return Groups.size();
}

// Reads Groups without locking, so the caller must hold mutex_. Example: with groups "G" and
// "G_1", the name "G" is taken, "G_1" is taken, and "G_2" is free, so it becomes the name. Each
// candidate scans the whole list.
bool sOPCDataAccess::MakeUniqueName(std::string& name) const {
    auto taken = [this](const std::string& candidate) {
        return std::any_of(Groups.begin(), Groups.end(), [&](const ComPtr<sOPCGroup>& group) {
            return group->GetName() == candidate;
        });
    };
    if (!taken(name)) {
        return true;
    }
    for (int n = 1; n <= 9998; ++n) {
        std::string candidate = name + "_" + std::to_string(n);
        if (!taken(candidate)) {
            name = std::move(candidate);
            return true;
        }
    }
    return false;
}

HRESULT sOPCDataAccess::AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                                 OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband,
                                 DWORD dwLCID, OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate,
                                 REFIID, IUnknown** ppUnk) {
    // Cleared before the argument check, so a client that passed ppUnk sees null after any
    // failure.
    if (ppUnk) {
        *ppUnk = nullptr;
    }
    if (!ppUnk || !phServerGroup || !pRevisedUpdateRate) {
        return E_INVALIDARG;
    }
    // WideToUtf8 and MakeComObject may throw; every exception here becomes E_OUTOFMEMORY, with
    // phServerGroup zeroed.
    try {
        std::string name = WideToUtf8(szName);
        ComPtr<sOPCGroup> group;
        {
            Guard lock(mutex_);
            // The name is made unique and the group is listed under one lock, so two concurrent
            // AddGroup calls with the same name cannot both obtain it.
            if (!MakeUniqueName(name)) {
                return OPC_E_DUPLICATENAME;
            }
            group = MakeComObject<sOPCGroup>(this, facade_);
            // pTimeBias and pPercentDeadband are optional; a null pointer gives 0. The requested
            // rate may be revised, which is why pRevisedUpdateRate is read back from the group.
            group->InitState(name, bActive != 0, dwRequestedUpdateRate, hClientGroup,
                             pTimeBias ? *pTimeBias : 0, pPercentDeadband ? *pPercentDeadband : 0,
                             dwLCID);
            Groups.push_back(group);
        }
        *phServerGroup = group->ServerHandle();
        *pRevisedUpdateRate = group->CurrentUpdateRate();
        *ppUnk = DetachUnknown(group);
        return S_OK;
    } catch (...) {
        *phServerGroup = 0;
        return E_OUTOFMEMORY;
    }
}

HRESULT sOPCDataAccess::AddClonedGroup(sOPCGroup& source, const std::string& name,
                                       ComPtr<sOPCGroup>& clone) {
    try {
        std::string unique = name;
        // Held across CopyInto, which takes the source's and the clone's locks. This keeps the
        // order of group list before group.
        Guard lock(mutex_);
        if (!MakeUniqueName(unique)) {
            return OPC_E_DUPLICATENAME;
        }
        clone = MakeComObject<sOPCGroup>(this, facade_);
        source.CopyInto(*clone, unique);
        Groups.push_back(clone);
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

bool sOPCDataAccess::MakeGroupPublic(const std::string& name) {
    Guard lock(mutex_);
    for (const auto& group : Groups) {
        if (group->GetName() == name) {
            group->MarkPublic();
            return true;
        }
    }
    return false;
}

// Every code gets the same text with its signed decimal value; the locale is ignored. Example:
// E_FAIL (0x80004005) yields "Unknown Error Code: -2147467259".
HRESULT sOPCDataAccess::GetErrorString(HRESULT dwError, LCID, LPWSTR* ppString) {
    if (!ppString) {
        return E_INVALIDARG;
    }
    *ppString = NewWideString("Unknown Error Code: " + std::to_string(dwError));
    return *ppString ? S_OK : E_OUTOFMEMORY;
}

HRESULT sOPCDataAccess::findGroupByName(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) {
    if (ppUnk) {
        *ppUnk = nullptr;
    }
    const std::string name = WideToUtf8(szName);
    ComPtr<sOPCGroup> found;
    {
        // Only the reference is taken under the lock. QueryInterface runs after the lock is
        // released, so the group is never queried with the list locked. When names repeat, the
        // first listed group wins.
        Guard lock(mutex_);
        for (const auto& group : Groups) {
            if (group->GetName() == name) {
                found = group;
                break;
            }
        }
    }
    // A null ppUnk is detected only after the search, and it also gives E_INVALIDARG.
    if (!found || !ppUnk) {
        return E_INVALIDARG;
    }
    return found->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
}

HRESULT sOPCDataAccess::GetGroupByName(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) {
    return findGroupByName(szName, riid, ppUnk);
}

HRESULT sOPCDataAccess::GetStatus(OPCSERVERSTATUS** ppServerStatus) {
    if (!ppServerStatus) {
        return E_INVALIDARG;
    }
    *ppServerStatus = nullptr;
    HRESULT error = S_OK;
    // TaskArray owns the block until release, so the early E_OUTOFMEMORY returns free it.
    TaskArray<OPCSERVERSTATUS> status(1, tmServerStatus, error);
    if (!status) {
        return E_OUTOFMEMORY;
    }
    OPCSERVERSTATUS& entry = status[0];
    entry.szVendorInfo = NewWideString(kVendorInfo);
    if (!entry.szVendorInfo) {
        return E_OUTOFMEMORY;
    }
    entry.ftStartTime = DateTimeToFileTime(startTime_);
    entry.ftCurrentTime = DateTimeToFileTime(facade_.Now());
    entry.ftLastUpdateTime = DateTimeToFileTime(lastUpdateTime_.load());
    entry.dwServerState = OPC_STATUS_RUNNING;
    // GroupCount takes mutex_ itself; no other lock is held here.
    entry.dwGroupCount = static_cast<DWORD>(GroupCount());
    entry.dwBandWidth = 0xFFFFFFFF;
    entry.wMajorVersion = static_cast<WORD>(kProductVersionMajor);
    entry.wMinorVersion = static_cast<WORD>(kProductVersionMinor);
    entry.wBuildNumber = static_cast<WORD>(kProductVersionPatch);
    *ppServerStatus = status.release();
    return S_OK;
}

HRESULT sOPCDataAccess::RemoveGroup(OPCHANDLE hServerGroup, BOOL) {
    ComPtr<sOPCGroup> removed;  // released after the lock: it may be the last reference
    // removed is declared before the guard, so it is destroyed after the guard unlocks. The last
    // release of the group therefore happens outside the list lock.
    Guard lock(mutex_);
    const auto it = std::find_if(Groups.begin(), Groups.end(), [&](const ComPtr<sOPCGroup>& g) {
        return g->ServerHandle() == hServerGroup;
    });
    if (it != Groups.end()) {
        removed = std::move(*it);
        Groups.erase(it);
        // Clears the group's back pointer, so its ownerRef yields nothing from now on, and
        // CloneGroup and MoveToPublic then fail with E_FAIL.
        removed->ReleaseFromOwner();
    }
    // An unknown handle also gives S_OK, and bForce is ignored.
    return S_OK;
}

HRESULT sOPCDataAccess::CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID, IUnknown** ppUnk) {
    if (!ppUnk) {
        return E_INVALIDARG;
    }
    *ppUnk = nullptr;
    // Any scope other than the public or all values lists only the groups that are not public.
    enum { privateOnly, publicOnly, all } selection = privateOnly;
    if (dwScope == OPC_ENUM_PUBLIC_CONNECTIONS || dwScope == OPC_ENUM_PUBLIC) {
        selection = publicOnly;
    } else if (dwScope == OPC_ENUM_ALL_CONNECTIONS || dwScope == OPC_ENUM_ALL) {
        selection = all;
    }
    try {
        std::vector<std::string> names;
        {
            Guard lock(mutex_);
            for (const auto& group : Groups) {
                const bool isPublic = group->IsPublic();
                // Example: with publicOnly and a public group, true == true, so it is listed. With
                // privateOnly and a public group, false == true is false, so it is skipped.
                if (selection == all || (selection == publicOnly) == isPublic) {
                    names.push_back(group->GetName());
                }
            }
        }
        *ppUnk = DetachUnknown(sOPCStringEnumerator::Create(std::move(names)));
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT sOPCDataAccess::SetLocaleID(LCID dwLcid) {
    // Any value is accepted without checking; the groups keep their own LCID.
    localeID_.store(dwLcid);
    return S_OK;
}

HRESULT sOPCDataAccess::GetLocaleID(LCID* pdwLcid) {
    if (!pdwLcid) {
        return E_INVALIDARG;
    }
    *pdwLcid = localeID_.load();
    return S_OK;
}

HRESULT sOPCDataAccess::QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) {
    // No list is offered; the out arguments are cleared so that a client never frees garbage.
    if (pdwCount) {
        *pdwCount = 0;
    }
    if (pdwLcid) {
        *pdwLcid = nullptr;
    }
    return S_FALSE;
}

HRESULT sOPCDataAccess::GetErrorString(HRESULT dwError, LPWSTR* ppString) {
    if (!ppString) {
        return E_INVALIDARG;
    }
    *ppString = NewWideString("Unknown Data Access error code: " + std::to_string(dwError));
    return *ppString ? S_OK : E_OUTOFMEMORY;
}

HRESULT sOPCDataAccess::SetClientName(LPCWSTR szName) {
    std::string name = WideToUtf8(szName);
    Guard lock(mutex_);
    ClientName_ = std::move(name);
    return S_OK;
}

HRESULT sOPCDataAccess::GetPublicGroupByName(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) {
    return findGroupByName(szName, riid, ppUnk);
}

HRESULT sOPCDataAccess::RemovePublicGroup(OPCHANDLE hServerGroup, BOOL bForce) {
    return RemoveGroup(hServerGroup, bForce);
}

HRESULT sOPCDataAccess::QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) {
    if (!pNameSpaceType) {
        return E_INVALIDARG;
    }
    *pNameSpaceType = OPC_NS_HIERARCHIAL;
    return S_OK;
}

HRESULT sOPCDataAccess::ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection,
                                             LPCWSTR szString) {
    // browse_ is null only when init failed to create it; browse calls then answer E_FAIL.
    return browse_ ? browse_->ChangeBrowsePosition(dwBrowseDirection, szString) : E_FAIL;
}

HRESULT sOPCDataAccess::BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                         VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                                         IEnumString** ppIEnumString) {
    if (!browse_) {
        return E_FAIL;
    }
    return browse_->BrowseOPCItemIDs(dwBrowseFilterType, szFilterCriteria, vtDataTypeFilter,
                                     dwAccessRightsFilter, ppIEnumString);
}

HRESULT sOPCDataAccess::GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) {
    return browse_ ? browse_->GetItemID(szItemDataID, szItemID) : E_FAIL;
}

HRESULT sOPCDataAccess::BrowseAccessPaths(LPCWSTR szItemID, IEnumString** ppIEnumAccessPaths) {
    return browse_ ? browse_->BrowseAccessPaths(szItemID, ppIEnumAccessPaths) : E_FAIL;
}

bool sOPCDataAccess::propertiesOf(LPWSTR szItemID, std::vector<const sOPCNode*>& properties) const {
    const std::string itemID = WideToUtf8(szItemID);
    // FindNode decides whether the identifier exists at all. IndexOfItemID then locates the item
    // node whose ID the property nodes carry as ParentID.
    if (!facade_.FindNode(itemID)) {
        return false;
    }
    const int index = facade_.IndexOfItemID(itemID);
    if (index < 0) {
        return true;  // only a property node carries the identifier: it has no properties
    }
    const std::int32_t id = facade_.NodeAt(static_cast<std::size_t>(index))->ID;
    // Scans every node in the facade; the properties keep the scan's order, which is the order
    // later used for the output arrays.
    facade_.ForEachNode([&](const sOPCNode& node) {
        if (node.IsProperty() && node.ParentID == id) {
            properties.push_back(&node);
        }
    });
    return true;
}

HRESULT sOPCDataAccess::QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount,
                                                 DWORD** ppPropertyIDs, LPWSTR** ppDescriptions,
                                                 VARTYPE** ppvtDataTypes) {
    if (!pdwCount || !ppPropertyIDs || !ppDescriptions || !ppvtDataTypes) {
        return E_INVALIDARG;
    }
    *pdwCount = 0;
    *ppPropertyIDs = nullptr;
    *ppDescriptions = nullptr;
    *ppvtDataTypes = nullptr;
    std::vector<const sOPCNode*> properties;
    if (!propertiesOf(szItemID, properties)) {
        return OPC_E_INVALIDITEMID;
    }
    const auto count = static_cast<DWORD>(properties.size());
    *pdwCount = count;
    if (count == 0) {
        return S_OK;
    }
    HRESULT error = S_OK;
    // The three allocations run before any of them is checked; only null results are tested, not
    // error.
    auto* ids = static_cast<DWORD*>(TaskMemAlloc(count, tmDword, error));
    auto* descriptions = static_cast<LPWSTR*>(TaskMemAlloc(count, tmTextPointer, error));
    auto* types = static_cast<VARTYPE*>(TaskMemAlloc(count, tmVarType, error));
    bool complete = ids && descriptions && types;
    // Stops at the first description that cannot be made. The cleanup below then frees the
    // descriptions, all three arrays and the count, and hands the client nothing.
    for (DWORD i = 0; complete && i < count; ++i) {
        ids[i] = properties[i]->PropertyID;
        descriptions[i] = NewWideString(properties[i]->PropertyDescription);
        types[i] = properties[i]->PropertyDataType;
        complete = descriptions[i] != nullptr;
    }
    if (!complete) {
        for (DWORD i = 0; descriptions && i < count; ++i) {
            CoTaskMemFree(descriptions[i]);
        }
        FreeTaskMem(ids);
        FreeTaskMem(descriptions);
        FreeTaskMem(types);
        *pdwCount = 0;
        return E_OUTOFMEMORY;
    }
    *ppPropertyIDs = ids;
    *ppDescriptions = descriptions;
    *ppvtDataTypes = types;
    return S_OK;
}

HRESULT sOPCDataAccess::GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                          VARIANT** ppvData, HRESULT** ppErrors) {
    if (!ppvData || !ppErrors || (dwCount > 0 && !pdwPropertyIDs)) {
        return E_INVALIDARG;
    }
    *ppvData = nullptr;
    *ppErrors = nullptr;
    std::vector<const sOPCNode*> properties;
    if (!propertiesOf(szItemID, properties)) {
        return OPC_E_INVALIDITEMID;
    }
    HRESULT error = S_OK;
    auto* values = static_cast<VARIANT*>(TaskMemAlloc(dwCount, tmVariant, error));
    auto* errors =
        values ? static_cast<HRESULT*>(TaskMemAlloc(dwCount, tmHResult, error)) : nullptr;
    if (!values || !errors) {
        FreeTaskMem(values);
        return E_OUTOFMEMORY;
    }
    // For each requested ID, the last matching property in scan order wins. For example, two
    // property nodes with ID 5 give the later one's value.
    for (DWORD i = 0; i < dwCount; ++i) {
        const sOPCNode* last = nullptr;
        for (const sOPCNode* property : properties) {
            if (property->PropertyID == pdwPropertyIDs[i]) {
                last = property;
            }
        }
        if (last) {
            last->PropertyValue.CopyTo(&values[i]);
        }
        errors[i] = S_OK;
    }
    *ppvData = values;
    *ppErrors = errors;
    return S_OK;
}

HRESULT sOPCDataAccess::LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD*,
                                      LPWSTR** ppszNewItemIDs, HRESULT** ppErrors) {
    if (!ppszNewItemIDs || !ppErrors) {
        return E_INVALIDARG;
    }
    *ppszNewItemIDs = nullptr;
    *ppErrors = nullptr;
    std::vector<const sOPCNode*> properties;
    if (!propertiesOf(szItemID, properties)) {
        return OPC_E_INVALIDITEMID;
    }
    // A zero count is refused only after the identifier check, so an unknown item reports
    // OPC_E_INVALIDITEMID first.
    if (dwCount == 0) {
        return E_INVALIDARG;
    }
    HRESULT error = S_OK;
    auto* errors = static_cast<HRESULT*>(TaskMemAlloc(dwCount, tmHResult, error));
    auto* itemIDs =
        errors ? static_cast<LPWSTR*>(TaskMemAlloc(dwCount, tmTextPointer, error)) : nullptr;
    if (!errors || !itemIDs) {
        FreeTaskMem(errors);
        return E_OUTOFMEMORY;
    }
    *ppszNewItemIDs = itemIDs;
    *ppErrors = errors;
    return S_OK;
}

HRESULT sOPCDataAccess::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
    if (ppEnum) {
        *ppEnum = nullptr;
    }
    return E_NOTIMPL;
}

HRESULT sOPCDataAccess::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
    if (!ppCP) {
        return E_INVALIDARG;
    }
    *ppCP = nullptr;
    if (riid != IID_IOPCShutdown) {
        return E_NOINTERFACE;
    }
    *ppCP = ComPtr<SingleConnectionPoint>(shutdownPoint_).Detach();
    return S_OK;
}

HRESULT sOPCDataAccess::GetClassID(CLSID*) {
    return S_FALSE;
}
HRESULT sOPCDataAccess::IsDirty() {
    return S_FALSE;
}
HRESULT sOPCDataAccess::Load(LPCOLESTR, DWORD) {
    return S_FALSE;
}
HRESULT sOPCDataAccess::Save(LPCOLESTR, BOOL) {
    return S_FALSE;
}
HRESULT sOPCDataAccess::SaveCompleted(LPCOLESTR) {
    return S_FALSE;
}
HRESULT sOPCDataAccess::GetCurFile(LPOLESTR* ppszFileName) {
    if (ppszFileName) {
        *ppszFileName = nullptr;  // nothing to free for the client
    }
    return S_FALSE;
}

}  // namespace tav
