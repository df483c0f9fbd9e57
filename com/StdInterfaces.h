/*
 * Declares the standard interfaces for text enumeration, persistence to a file and connection
 * points. Each interface names its identifier and, through `Iid` and `Base`, its place in the
 * chain that InterfaceMatches walks. An implementation therefore answers queries for the interface
 * and for every interface it extends. Texts handed out through out arguments follow the
 * task-memory rule: the receiver frees them.
 */
#pragma once

#include "com/Types.h"
#include "com/Unknown.h"
#include "com/WideText.h"

namespace tav {

// Each identifier is parsed at compile time by MakeGuid, so a mistyped text stops the build
// instead of yielding a wrong IID.
inline constexpr IID IID_IEnumString = MakeGuid("00000101-0000-0000-C000-000000000046");
inline constexpr IID IID_IPersist = MakeGuid("0000010C-0000-0000-C000-000000000046");
inline constexpr IID IID_IPersistFile = MakeGuid("0000010B-0000-0000-C000-000000000046");
inline constexpr IID IID_IConnectionPointContainer =
    MakeGuid("B196B284-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IEnumConnectionPoints = MakeGuid("B196B285-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IConnectionPoint = MakeGuid("B196B286-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IEnumConnections = MakeGuid("B196B287-BAB4-101A-B69C-00AA00341D07");

// Enumeration of texts. Next hands out each text as a new task-memory wide text owned by the
// receiver.
class IEnumString : public IUnknown {
public:
    static constexpr const IID& Iid = IID_IEnumString;
    using Base = IUnknown;

    // Each text placed in rgelt is freed by the receiver with CoTaskMemFree.
    virtual HRESULT Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumString** ppenum) = 0;
};

class IPersist : public IUnknown {
public:
    static constexpr const IID& Iid = IID_IPersist;
    using Base = IUnknown;

    virtual HRESULT GetClassID(CLSID* pClassID) = 0;
};

// Because Base is IPersist, an object exposing this interface matches queries for IPersistFile,
// IPersist and IUnknown.
class IPersistFile : public IPersist {
public:
    static constexpr const IID& Iid = IID_IPersistFile;
    using Base = IPersist;

    virtual HRESULT IsDirty() = 0;
    virtual HRESULT Load(LPCOLESTR pszFileName, DWORD dwMode) = 0;
    virtual HRESULT Save(LPCOLESTR pszFileName, BOOL fRemember) = 0;
    virtual HRESULT SaveCompleted(LPCOLESTR pszFileName) = 0;
    // The text stored in *ppszFileName is task memory that the receiver frees with CoTaskMemFree.
    virtual HRESULT GetCurFile(LPOLESTR* ppszFileName) = 0;
};

// Enumerators of connection points and connections are never produced by this layer (the
// methods that would return them answer E_NOTIMPL); they are named for the signatures only.
class IEnumConnectionPoints;
class IEnumConnections;
class IConnectionPoint;

class IConnectionPointContainer : public IUnknown {
public:
    static constexpr const IID& Iid = IID_IConnectionPointContainer;
    using Base = IUnknown;

    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
    virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;
};

class IConnectionPoint : public IUnknown {
public:
    static constexpr const IID& Iid = IID_IConnectionPoint;
    using Base = IUnknown;

    virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
    // The cookie written to pdwCookie is the value that Unadvise takes back to end that
    // connection.
    virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
    virtual HRESULT Unadvise(DWORD dwCookie) = 0;
    virtual HRESULT EnumConnections(IEnumConnections** ppEnum) = 0;
};

}  // namespace tav
