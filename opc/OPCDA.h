/*
 * Declares the OPC DA 2.0 enums, quality and access constants, the item and status structures
 * passed between client and server, and the server-side and client-side interfaces. Each interface
 * gives its identifier through a static Iid member and its parent through Base. The server-side
 * interfaces are IOPCServer, IOPCCommon, browsing, properties, item management, group state and
 * I/O. Clients implement IOPCDataCallback and IOPCShutdown for the server to call.
 */
#pragma once

// The OPC Data Access 2.0 interfaces, types and structures, as C++ abstract classes with the
// OPC method names and arguments. Arrays and texts returned through out arguments are task
// memory (CoTaskMemFree) owned by the receiver; VARIANTs inside them are cleared by the
// receiver too.

#include "com/DateTime.h"
#include "com/StdInterfaces.h"
#include "com/Types.h"
#include "com/Unknown.h"
#include "com/Variant.h"
#include "com/WideText.h"
#include "opc/OPCError.h"

namespace tav {

using OPCHANDLE = DWORD;

// These enum values are carried as raw DWORDs in OPC calls, so each value must keep the number
// that OPC DA gives it.
enum OPCDATASOURCE : DWORD { OPC_DS_CACHE = 1, OPC_DS_DEVICE = 2 };
enum OPCBROWSETYPE : DWORD { OPC_BRANCH = 1, OPC_LEAF = 2, OPC_FLAT = 3 };
enum OPCNAMESPACETYPE : DWORD { OPC_NS_HIERARCHIAL = 1, OPC_NS_FLAT = 2 };
enum OPCBROWSEDIRECTION : DWORD { OPC_BROWSE_UP = 1, OPC_BROWSE_DOWN = 2, OPC_BROWSE_TO = 3 };
enum OPCEUTYPE : DWORD { OPC_NOENUM = 0, OPC_ANALOG = 1, OPC_ENUMERATED = 2 };
enum OPCSERVERSTATE : DWORD {
    OPC_STATUS_RUNNING = 1,
    OPC_STATUS_FAILED = 2,
    OPC_STATUS_NOCONFIG = 3,
    OPC_STATUS_SUSPENDED = 4,
    OPC_STATUS_TEST = 5,
};
enum OPCENUMSCOPE : DWORD {
    OPC_ENUM_PRIVATE_CONNECTIONS = 1,
    OPC_ENUM_PUBLIC_CONNECTIONS = 2,
    OPC_ENUM_ALL_CONNECTIONS = 3,
    OPC_ENUM_PRIVATE = 4,
    OPC_ENUM_PUBLIC = 5,
    OPC_ENUM_ALL = 6,
};

// These are bit flags combined in dwAccessRights: 3 means readable and writeable.
inline constexpr DWORD OPC_READABLE = 1;
inline constexpr DWORD OPC_WRITEABLE = 2;

// In the OPC quality word, bits 7-6 hold the quality (00 bad, 11 good) and bits 5-2 the substatus.
// 0x1C is bad with substatus 7, out of service; 0xC0 is good with substatus 0.
inline constexpr WORD OPC_QUALITY_BAD = 0x00;
inline constexpr WORD OPC_QUALITY_OUT_OF_SERVICE = 0x1C;
inline constexpr WORD OPC_QUALITY_GOOD = 0xC0;

// One item for AddItems or ValidateItems. hClient is the client's own handle, which comes back in
// callbacks. vtRequestedDataType VT_EMPTY asks for the canonical type.
struct OPCITEMDEF {
    LPWSTR szAccessPath;
    LPWSTR szItemID;
    BOOL bActive;
    OPCHANDLE hClient;
    DWORD dwBlobSize;
    BYTE* pBlob;
    VARTYPE vtRequestedDataType;
    WORD wReserved;
};

// One result per OPCITEMDEF, in the same order. The hServer returned here is what the I/O and
// item-management calls take.
struct OPCITEMRESULT {
    OPCHANDLE hServer;
    VARTYPE vtCanonicalDataType;
    WORD wReserved;
    DWORD dwAccessRights;
    DWORD dwBlobSize;
    BYTE* pBlob;
};

// One per item from IOPCSyncIO::Read. hClient ties it back to the client's item.
struct OPCITEMSTATE {
    OPCHANDLE hClient;
    FILETIME ftTimeStamp;
    WORD wQuality;
    WORD wReserved;
    VARIANT vDataValue;
};

struct OPCSERVERSTATUS {
    FILETIME ftStartTime;
    FILETIME ftCurrentTime;
    FILETIME ftLastUpdateTime;
    OPCSERVERSTATE dwServerState;
    DWORD dwGroupCount;
    DWORD dwBandWidth;
    WORD wMajorVersion;
    WORD wMinorVersion;
    WORD wBuildNumber;
    WORD wReserved;
    LPWSTR szVendorInfo;
};

struct OPCITEMATTRIBUTES {
    LPWSTR szAccessPath;
    LPWSTR szItemID;
    BOOL bActive;
    OPCHANDLE hClient;
    OPCHANDLE hServer;
    DWORD dwAccessRights;
    DWORD dwBlobSize;
    BYTE* pBlob;
    VARTYPE vtRequestedDataType;
    VARTYPE vtCanonicalDataType;
    OPCEUTYPE dwEUType;
    // Filled in only when dwEUType is OPC_ANALOG or OPC_ENUMERATED; otherwise it is left empty.
    VARIANT vEUInfo;
};

// Published identifiers of the OPC DA 2.0 interfaces and server category.
inline constexpr IID IID_IOPCServer = MakeGuid("39C13A4D-011E-11D0-9675-0020AFD8ADB3");
inline constexpr IID IID_IOPCServerPublicGroups = MakeGuid("39C13A4E-011E-11D0-9675-0020AFD8ADB3");
inline constexpr IID IID_IOPCBrowseServerAddressSpace =
    MakeGuid("39C13A4F-011E-11D0-9675-0020AFD8ADB3");
inline constexpr IID IID_IOPCGroupStateMgt = MakeGuid("39C13A50-011E-11D0-9675-0020AFD8ADB3");
inline constexpr IID IID_IOPCPublicGroupStateMgt = MakeGuid("39C13A51-011E-11D0-9675-0020AFD8ADB3");
inline constexpr IID IID_IOPCSyncIO = MakeGuid("39C13A52-011E-11D0-9675-0020AFD8ADB3");
inline constexpr IID IID_IOPCAsyncIO = MakeGuid("39C13A53-011E-11D0-9675-0020AFD8ADB3");
inline constexpr IID IID_IOPCItemMgt = MakeGuid("39C13A54-011E-11D0-9675-0020AFD8ADB3");
inline constexpr IID IID_IEnumOPCItemAttributes = MakeGuid("39C13A55-011E-11D0-9675-0020AFD8ADB3");
inline constexpr IID IID_IOPCDataCallback = MakeGuid("39C13A70-011E-11D0-9675-0020AFD8ADB3");
inline constexpr IID IID_IOPCAsyncIO2 = MakeGuid("39C13A71-011E-11D0-9675-0020AFD8ADB3");
inline constexpr IID IID_IOPCItemProperties = MakeGuid("39C13A72-011E-11D0-9675-0020AFD8ADB3");
inline constexpr IID IID_IOPCShutdown = MakeGuid("F31DFDE1-07B6-11D2-B2D8-0060083BA1FB");
inline constexpr IID IID_IOPCCommon = MakeGuid("F31DFDE2-07B6-11D2-B2D8-0060083BA1FB");
inline constexpr GUID CATID_OPCDAServer20 = MakeGuid("63D5F432-CFE4-11D1-B2C8-0060083BA1FB");

class IOPCServer : public IUnknown {
public:
    static constexpr const IID& Iid = IID_IOPCServer;
    using Base = IUnknown;

    // dwRequestedUpdateRate is in milliseconds, and pRevisedUpdateRate receives the rate actually
    // used. pTimeBias and pPercentDeadband may be null. phServerGroup receives the handle that
    // RemoveGroup takes.
    virtual HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                             OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband,
                             DWORD dwLCID, OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate,
                             REFIID riid, IUnknown** ppUnk) = 0;
    virtual HRESULT GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) = 0;
    virtual HRESULT GetGroupByName(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) = 0;
    virtual HRESULT GetStatus(OPCSERVERSTATUS** ppServerStatus) = 0;
    // With bForce, the group is removed even while clients still hold references to it.
    virtual HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) = 0;
    virtual HRESULT CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, IUnknown** ppUnk) = 0;
};

class IOPCCommon : public IUnknown {
public:
    static constexpr const IID& Iid = IID_IOPCCommon;
    using Base = IUnknown;

    virtual HRESULT SetLocaleID(LCID dwLcid) = 0;
    virtual HRESULT GetLocaleID(LCID* pdwLcid) = 0;
    virtual HRESULT QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) = 0;
    // Unlike IOPCServer::GetErrorString, this uses the locale set by SetLocaleID.
    virtual HRESULT GetErrorString(HRESULT dwError, LPWSTR* ppString) = 0;
    virtual HRESULT SetClientName(LPCWSTR szName) = 0;
};

class IOPCServerPublicGroups : public IUnknown {
public:
    static constexpr const IID& Iid = IID_IOPCServerPublicGroups;
    using Base = IUnknown;

    virtual HRESULT GetPublicGroupByName(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) = 0;
    virtual HRESULT RemovePublicGroup(OPCHANDLE hServerGroup, BOOL bForce) = 0;
};

class IOPCBrowseServerAddressSpace : public IUnknown {
public:
    static constexpr const IID& Iid = IID_IOPCBrowseServerAddressSpace;
    using Base = IUnknown;

    virtual HRESULT QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) = 0;
    // UP ignores szString. DOWN enters the named branch below the current position. TO jumps to a
    // fully qualified branch, and an empty string means the root.
    virtual HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection,
                                         LPCWSTR szString) = 0;
    // OPC_BRANCH and OPC_LEAF list the names at the current position; OPC_FLAT lists every leaf
    // below it.
    virtual HRESULT BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                     VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                                     IEnumString** ppIEnumString) = 0;
    // Turns a name returned by browsing into the full item ID that AddItems accepts.
    virtual HRESULT GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) = 0;
    virtual HRESULT BrowseAccessPaths(LPCWSTR szItemID, IEnumString** ppIEnumAccessPaths) = 0;
};

class IOPCItemProperties : public IUnknown {
public:
    static constexpr const IID& Iid = IID_IOPCItemProperties;
    using Base = IUnknown;

    virtual HRESULT QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount,
                                             DWORD** ppPropertyIDs, LPWSTR** ppDescriptions,
                                             VARTYPE** ppvtDataTypes) = 0;
    virtual HRESULT GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                      VARIANT** ppvData, HRESULT** ppErrors) = 0;
    // Gives, for each property, an item ID that can read it as an item, with a per-property error
    // where there is none.
    virtual HRESULT LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                  LPWSTR** ppszNewItemIDs, HRESULT** ppErrors) = 0;
};

class IOPCItemMgt : public IUnknown {
public:
    static constexpr const IID& Iid = IID_IOPCItemMgt;
    using Base = IUnknown;

    virtual HRESULT AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                             HRESULT** ppErrors) = 0;
    // Checks the items as AddItems would, but adds nothing to the group.
    virtual HRESULT ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                                  OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) = 0;
    virtual HRESULT RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) = 0;
    // Inactive items are left out of OnDataChange, and cache reads report them with
    // OPC_QUALITY_OUT_OF_SERVICE.
    virtual HRESULT SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive,
                                   HRESULT** ppErrors) = 0;
    virtual HRESULT SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                                     HRESULT** ppErrors) = 0;
    virtual HRESULT SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                                 HRESULT** ppErrors) = 0;
    virtual HRESULT CreateEnumerator(REFIID riid, IUnknown** ppUnk) = 0;
};

class IOPCGroupStateMgt : public IUnknown {
public:
    static constexpr const IID& Iid = IID_IOPCGroupStateMgt;
    using Base = IUnknown;

    virtual HRESULT GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                             FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                             OPCHANDLE* phServerGroup) = 0;
    virtual HRESULT SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive,
                             LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD* pLCID,
                             OPCHANDLE* phClientGroup) = 0;
    virtual HRESULT SetName(LPCWSTR szName) = 0;
    // The clone gets the same items under szName and starts inactive.
    virtual HRESULT CloneGroup(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) = 0;
};

class IOPCPublicGroupStateMgt : public IUnknown {
public:
    static constexpr const IID& Iid = IID_IOPCPublicGroupStateMgt;
    using Base = IUnknown;

    virtual HRESULT GetState(BOOL* pPublic) = 0;
    virtual HRESULT MoveToPublic() = 0;
};

class IOPCSyncIO : public IUnknown {
public:
    static constexpr const IID& Iid = IID_IOPCSyncIO;
    using Base = IUnknown;

    // OPC_DS_CACHE answers from the group's cache; OPC_DS_DEVICE reads the device. Each item gets
    // its own HRESULT in ppErrors.
    virtual HRESULT Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                         OPCITEMSTATE** ppItemValues, HRESULT** ppErrors) = 0;
    virtual HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                          HRESULT** ppErrors) = 0;
};

class IOPCAsyncIO2 : public IUnknown {
public:
    static constexpr const IID& Iid = IID_IOPCAsyncIO2;
    using Base = IUnknown;

    // dwTransactionID comes back as dwTransid in OnReadComplete. pdwCancelID is the ID that
    // Cancel2 takes.
    virtual HRESULT Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID,
                         DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
    virtual HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                          DWORD dwTransactionID, DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
    // Sends every active item of the group through OnDataChange under dwTransactionID.
    virtual HRESULT Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) = 0;
    virtual HRESULT Cancel2(DWORD dwCancelID) = 0;
    // Turns the group's OnDataChange callbacks on or off; the completions of explicit requests
    // still arrive.
    virtual HRESULT SetEnable(BOOL bEnable) = 0;
    virtual HRESULT GetEnable(BOOL* pbEnable) = 0;
};

// The client's sink for data changes and completions of asynchronous requests.
class IOPCDataCallback : public IUnknown {
public:
    static constexpr const IID& Iid = IID_IOPCDataCallback;
    using Base = IUnknown;

    // The arrays hold dwCount entries, indexed alike. hrMasterquality is S_FALSE when any quality
    // is not good, and hrMastererror is S_FALSE when any pErrors entry failed. dwTransid is 0 for
    // changes nobody requested.
    virtual HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                                 HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                                 VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                                 HRESULT* pErrors) = 0;
    virtual HRESULT OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                                   HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                                   VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                                   HRESULT* pErrors) = 0;
    virtual HRESULT OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMastererr,
                                    DWORD dwCount, OPCHANDLE* pClienthandles, HRESULT* pErrors) = 0;
    virtual HRESULT OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) = 0;
};

class IEnumOPCItemAttributes : public IUnknown {
public:
    static constexpr const IID& Iid = IID_IEnumOPCItemAttributes;
    using Base = IUnknown;

    // Returns up to celt items and sets pceltFetched. S_FALSE means fewer than celt were left.
    virtual HRESULT Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumOPCItemAttributes** ppEnumItemAttributes) = 0;
};

// The client's sink for the server's shutdown request.
class IOPCShutdown : public IUnknown {
public:
    static constexpr const IID& Iid = IID_IOPCShutdown;
    using Base = IUnknown;

    // szReason may be empty. The client is expected to release its references to the server.
    virtual HRESULT ShutdownRequest(LPCWSTR szReason) = 0;
};

}  // namespace tav
