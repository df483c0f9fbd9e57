// The methods of the class factory, of every object (IUnknown, connection points), of server
// objects and of enumerators: arguments from the message, the call on the framework's object,
// results into the reply. Their tables bind them to the protocol's methods.
#include <optional>

#include "com/ComObject.h"
#include "opc/OPCDA.h"
#include "opc/OPCTypeLib.h"
#include "opc/dbus/ServerDispatch.h"
#include "opc/uOPCDataAccess.h"

namespace tav::dbus {

namespace {

namespace p = protocol;

// Strings fetched per call of the enumerator while serving one Next.
constexpr ULONG kNextChunk = 4096;

// Methods (name, riid) -> (hr, group): `call` gets the name as UTF-16 and the IID; the group it
// returns is exported for the calling client.
template <class F>
void serveNamedGroup(Call& c, F call) {
    // Reads the name and the IID text. An IID that does not parse gives E_INVALIDARG without the
    // call, and `unknown` then stays null, so the path is "/". The reply is the HRESULT and the
    // group's path.
    std::string name, iidText;
    c.in.s(name).s(iidText);
    const auto iid = ParseIid(iidText);
    IUnknown* unknown = nullptr;
    const std::u16string wide = Utf8ToWide(name);
    const HRESULT hr = iid ? call(wide.c_str(), *iid, &unknown) : E_INVALIDARG;
    c.out.i(hr).o(ExportOrRoot(c, Kind::Group, unknown));
}

// ---------------------------------------------------------------- class factory

void createInstance(Call& c) {
    // Answers E_INVALIDARG and "/" for an unparsable IID before touching the server's shared
    // state.
    std::string iidText;
    c.in.s(iidText);
    const auto iid = ParseIid(iidText);
    if (!iid) {
        c.out.i(E_INVALIDARG).o("/");
        return;
    }
    {
        // Closing is read and Creating raised under the same lock, so a close that starts later
        // still sees this creation under way.
        std::lock_guard lock(c.core.Mutex);
        if (c.core.Closing) {
            c.error = kErrorEnding;
            return;
        }
        ++c.core.Creating;
    }
    // Until the object is exported (and counted), the server must not agree to close.
    struct CreatingGuard {
        Server::Core& core;
        // Lowers Creating on every way out of the function. Because the guard is destroyed at the
        // end of the scope, this runs after the export and any ReleaseClient below.
        ~CreatingGuard() {
            std::lock_guard lock(core.Mutex);
            --core.Creating;
        }
    } creating{c.core};
    ComPtr<sOPCDataAccess> server;
    // Create and QueryInterface each give a reference; `unknown` ends up holding the one for the
    // requested IID.
    HRESULT hr = sOPCDataAccess::Create(*c.core.Facade, server);
    IUnknown* unknown = nullptr;
    if (Succeeded(hr)) {
        hr = server->QueryInterface(*iid, reinterpret_cast<void**>(&unknown));
    }
    // Drops the local reference. After a successful QueryInterface, `unknown`'s reference keeps
    // the object alive; otherwise this lets it go.
    server.Reset();
    // Whether the caller had no listed paths before this export, read under the lock.
    const bool first = [&] {
        std::lock_guard lock(c.core.Mutex);
        auto it = c.core.ClientPaths.find(c.sender);
        return it == c.core.ClientPaths.end() || it->second.empty();
    }();
    // Takes over `unknown`'s reference; the path is "/" when creation or the query failed.
    const std::string path = ExportOrRoot(c, Kind::Server, unknown);
    c.out.i(hr).o(path);
    // A client that left before its first object was listed would never be noticed.
    if (first && unknown &&
        !dbus_bus_name_has_owner(c.core.Bus->raw(), c.sender.c_str(), nullptr)) {
        // dbus_bus_name_has_owner asks the bus synchronously. When the caller's name has no owner
        // any more, the client is released by its name.
        c.core.ReleaseClient(c.sender);
    }
}

// The flag is read so every argument is consumed; the answer is S_OK whatever its value.
void lockServer(Call& c) {
    bool lock = false;
    c.in.b(lock);
    c.out.i(S_OK);
}

// ---------------------------------------------------------------- IUnknown

void addRef(Call& c) {
    // ClientRefs counts the client's references to this object and is changed under Mutex. The
    // reply is the count after the increment.
    std::lock_guard lock(c.core.Mutex);
    c.out.u(++c.object->ClientRefs);
}

// The count to report is taken under the lock, with 0 as its floor, before core.Release runs.
// Release is called only after the lock is dropped.
void release(Call& c) {
    std::uint32_t left = 0;
    {
        std::lock_guard lock(c.core.Mutex);
        left = c.object->ClientRefs > 0 ? c.object->ClientRefs - 1 : 0;
    }
    c.core.Release(c.object, 1);
    c.out.u(left);
}

// A supported IID is not handed out as a separate object. The framework's new reference is
// released at once and the client's reference is counted in ClientRefs instead. Only the HRESULT
// is replied; later calls on the same path reach that interface through Typed.
void queryInterface(Call& c) {
    std::string iidText;
    c.in.s(iidText);
    const auto iid = ParseIid(iidText);
    if (!iid) {
        c.out.i(E_INVALIDARG);
        return;
    }
    void* p = nullptr;
    const HRESULT hr = c.target->QueryInterface(*iid, &p);
    if (Succeeded(hr)) {
        static_cast<IUnknown*>(p)->Release();
        std::lock_guard lock(c.core.Mutex);
        ++c.object->ClientRefs;
    }
    c.out.i(hr);
}

// ---------------------------------------------------------------- connection points

HRESULT findPoint(IConnectionPointContainer& container, const std::string& iidText,
                  ComPtr<IConnectionPoint>& point) {
    // Returns E_INVALIDARG for an IID that does not parse. Otherwise it returns the container's
    // answer, written into `point` after dropping whatever it held.
    const auto iid = ParseIid(iidText);
    if (!iid)
        return E_INVALIDARG;
    return container.FindConnectionPoint(*iid, point.ReleaseAndGetAddressOf());
}

// The sink is made for this sender and the object path it sent. The reply's cookie is 0 unless
// Advise sets it.
void advise(Call& c, IConnectionPointContainer& container) {
    std::string iidText, sinkPath;
    c.in.s(iidText).o(sinkPath);
    ComPtr<IConnectionPoint> point;
    HRESULT hr = findPoint(container, iidText, point);
    DWORD cookie = 0;
    if (Succeeded(hr)) {
        // shared_from_this requires the Core to be owned by a std::shared_ptr.
        ComPtr<IUnknown> sink = MakeRemoteSink(c.core.shared_from_this(), c.sender, sinkPath);
        hr = point->Advise(sink.Get(), &cookie);
    }
    c.out.i(hr).u(cookie);
}

// The cookie read from the message is passed to Unadvise as it stands.
void unadvise(Call& c, IConnectionPointContainer& container) {
    std::string iidText;
    std::uint32_t cookie = 0;
    c.in.s(iidText).u(cookie);
    ComPtr<IConnectionPoint> point;
    HRESULT hr = findPoint(container, iidText, point);
    if (Succeeded(hr)) {
        hr = point->Unadvise(cookie);
    }
    c.out.i(hr);
}

// ---------------------------------------------------------------- IOPCServer

void addGroup(Call& c, IOPCServer& server) {
    // The reads follow the method's In signature: name, active, rate, client handle, time bias,
    // deadband, locale, IID.
    std::string name, iidText;
    bool active = false;
    std::uint32_t rate = 0, clientGroup = 0, lcid = 0;
    std::int32_t bias = 0;
    double deadband = 0;
    c.in.s(name).b(active).u(rate).u(clientGroup).i(bias).d(deadband).u(lcid).s(iidText);
    const auto iid = ParseIid(iidText);
    OPCHANDLE serverGroup = 0;
    DWORD revised = 0;
    IUnknown* unknown = nullptr;
    LONG timeBias = bias;
    // The deadband arrives as a double and is narrowed to FLOAT for the framework.
    FLOAT percent = static_cast<FLOAT>(deadband);
    const std::u16string wide = Utf8ToWide(name);
    const HRESULT hr = iid ? server.AddGroup(wide.c_str(), active, rate, clientGroup, &timeBias,
                                             &percent, lcid, &serverGroup, &revised, *iid, &unknown)
                           : E_INVALIDARG;
    // Replies the HRESULT, the server handle, the revised rate and the group's path ("/" when
    // there is none).
    c.out.i(hr).u(serverGroup).u(revised).o(ExportOrRoot(c, Kind::Group, unknown));
}

void serverErrorString(Call& c, IOPCServer& server) {
    std::int32_t error = 0;
    std::uint32_t locale = 0;
    c.in.i(error).u(locale);
    LPWSTR text = nullptr;
    const HRESULT hr = server.GetErrorString(error, locale, &text);
    c.out.i(hr).s(takeWide(text));
}

void getGroupByName(Call& c, IOPCServer& server) {
    serveNamedGroup(c, [&](LPCWSTR name, REFIID iid, IUnknown** unknown) {
        return server.GetGroupByName(name, iid, unknown);
    });
}

// When `status` is null, a zeroed struct stands in so the reply always carries every field. The
// FILETIMEs go out as uint64 ticks through FileTimeTicks.
void getStatus(Call& c, IOPCServer& server) {
    OPCSERVERSTATUS* status = nullptr;
    const HRESULT hr = server.GetStatus(&status);
    OPCSERVERSTATUS empty{};
    const OPCSERVERSTATUS& s = status ? *status : empty;
    c.out.i(hr)
        .t(FileTimeTicks(s.ftStartTime))
        .t(FileTimeTicks(s.ftCurrentTime))
        .t(FileTimeTicks(s.ftLastUpdateTime));
    c.out.u(s.dwServerState).u(s.dwGroupCount).u(s.dwBandWidth).q(s.wMajorVersion);
    c.out.q(s.wMinorVersion).q(s.wBuildNumber).s(WideToUtf8(s.szVendorInfo));
    // The vendor text and the struct are freed only after they were written.
    if (status) {
        CoTaskMemFree(status->szVendorInfo);
        CoTaskMemFree(status);
    }
}

// The handle and force flag are passed through unchanged.
void removeGroup(Call& c, IOPCServer& server) {
    std::uint32_t handle = 0;
    bool force = false;
    c.in.u(handle).b(force);
    c.out.i(server.RemoveGroup(handle, force));
}

// Whatever IID is asked for, the result is exported as a string enumerator.
void createGroupEnumerator(Call& c, IOPCServer& server) {
    std::uint32_t scope = 0;
    std::string iidText;
    c.in.u(scope).s(iidText);
    const auto iid = ParseIid(iidText);
    IUnknown* unknown = nullptr;
    const HRESULT hr =
        iid ? server.CreateGroupEnumerator(static_cast<OPCENUMSCOPE>(scope), *iid, &unknown)
            : E_INVALIDARG;
    c.out.i(hr).o(ExportOrRoot(c, Kind::EnumString, unknown));
}

// ---------------------------------------------------------------- IOPCCommon

void setLocaleID(Call& c, IOPCCommon& common) {
    std::uint32_t lcid = 0;
    c.in.u(lcid);
    c.out.i(common.SetLocaleID(lcid));
}

void getLocaleID(Call& c, IOPCCommon& common) {
    LCID lcid = 0;
    const HRESULT hr = common.GetLocaleID(&lcid);
    c.out.i(hr).u(lcid);
}

// A null array goes out empty whatever the count; the array is freed after it is written.
void queryAvailableLocaleIDs(Call& c, IOPCCommon& common) {
    DWORD count = 0;
    LCID* ids = nullptr;
    const HRESULT hr = common.QueryAvailableLocaleIDs(&count, &ids);
    c.out.i(hr).au(ids, ids ? count : 0);
    CoTaskMemFree(ids);
}

void commonErrorString(Call& c, IOPCCommon& common) {
    std::int32_t error = 0;
    c.in.i(error);
    LPWSTR text = nullptr;
    const HRESULT hr = common.GetErrorString(error, &text);
    c.out.i(hr).s(takeWide(text));
}

// The name arrives as UTF-8 and is passed on as UTF-16.
void setClientName(Call& c, IOPCCommon& common) {
    std::string name;
    c.in.s(name);
    const std::u16string wide = Utf8ToWide(name);
    c.out.i(common.SetClientName(wide.c_str()));
}

// ---------------------------------------------------------------- IOPCServerPublicGroups

void getPublicGroupByName(Call& c, IOPCServerPublicGroups& groups) {
    serveNamedGroup(c, [&](LPCWSTR name, REFIID iid, IUnknown** unknown) {
        return groups.GetPublicGroupByName(name, iid, unknown);
    });
}

void removePublicGroup(Call& c, IOPCServerPublicGroups& groups) {
    std::uint32_t handle = 0;
    bool force = false;
    c.in.u(handle).b(force);
    c.out.i(groups.RemovePublicGroup(handle, force));
}

// ---------------------------------------------------------------- IOPCBrowseServerAddressSpace

void queryOrganization(Call& c, IOPCBrowseServerAddressSpace& browse) {
    // The enum value goes out as uint32.
    OPCNAMESPACETYPE type{};
    const HRESULT hr = browse.QueryOrganization(&type);
    c.out.i(hr).u(type);
}

void changeBrowsePosition(Call& c, IOPCBrowseServerAddressSpace& browse) {
    std::uint32_t direction = 0;
    std::string text;
    c.in.u(direction).s(text);
    const std::u16string wide = Utf8ToWide(text);
    c.out.i(browse.ChangeBrowsePosition(static_cast<OPCBROWSEDIRECTION>(direction), wide.c_str()));
}

// Reads type, filter, requested VARTYPE and access rights, in that order. The string enumerator
// returned is exported for the caller.
void browseOPCItemIDs(Call& c, IOPCBrowseServerAddressSpace& browse) {
    std::uint32_t type = 0, rights = 0;
    std::string filter;
    std::uint16_t vt = 0;
    c.in.u(type).s(filter).q(vt).u(rights);
    IEnumString* strings = nullptr;
    const std::u16string wide = Utf8ToWide(filter);
    const HRESULT hr = browse.BrowseOPCItemIDs(static_cast<OPCBROWSETYPE>(type), wide.c_str(), vt,
                                               rights, &strings);
    c.out.i(hr).o(ExportOrRoot(c, Kind::EnumString, strings));
}

// GetItemID takes a non-const wide string, hence `data()` on a non-const copy.
void getItemID(Call& c, IOPCBrowseServerAddressSpace& browse) {
    std::string text;
    c.in.s(text);
    std::u16string wide = Utf8ToWide(text);
    LPWSTR id = nullptr;
    const HRESULT hr = browse.GetItemID(wide.data(), &id);
    c.out.i(hr).s(takeWide(id));
}

void browseAccessPaths(Call& c, IOPCBrowseServerAddressSpace& browse) {
    std::string text;
    c.in.s(text);
    const std::u16string wide = Utf8ToWide(text);
    IEnumString* strings = nullptr;
    const HRESULT hr = browse.BrowseAccessPaths(wide.c_str(), &strings);
    c.out.i(hr).o(ExportOrRoot(c, Kind::EnumString, strings));
}

// ---------------------------------------------------------------- IOPCItemProperties

void queryAvailableProperties(Call& c, IOPCItemProperties& props) {
    // The framework returns three arrays of `count` entries. Each description is converted, and
    // each array is freed only after the reply holds its contents. A null array goes out empty.
    std::string itemText;
    c.in.s(itemText);
    std::u16string item = Utf8ToWide(itemText);
    DWORD count = 0;
    DWORD* ids = nullptr;
    LPWSTR* descriptions = nullptr;
    VARTYPE* types = nullptr;
    const HRESULT hr =
        props.QueryAvailableProperties(item.data(), &count, &ids, &descriptions, &types);
    std::vector<std::string> texts;
    for (DWORD k = 0; descriptions && k < count; ++k) {
        texts.push_back(takeWide(descriptions[k]));
    }
    c.out.i(hr).au(ids, ids ? count : 0).as(texts).aq(types, types ? count : 0);
    CoTaskMemFree(ids);
    CoTaskMemFree(descriptions);
    CoTaskMemFree(types);
}

// The item count is bounded before the framework is called. An oversized request changes nothing
// and answers E_OUTOFMEMORY with empty arrays.
void getItemProperties(Call& c, IOPCItemProperties& props) {
    std::string itemText;
    std::vector<std::uint32_t> ids;
    c.in.s(itemText).au(ids);
    if (TooManyItems(c, ids.size())) {
        AnswerFailure(c, E_OUTOFMEMORY);
        return;
    }
    std::u16string item = Utf8ToWide(itemText);
    HRESULT* errors = nullptr;
    VARIANT* values = nullptr;
    const HRESULT hr = props.GetItemProperties(item.data(), static_cast<DWORD>(ids.size()),
                                               ids.data(), &values, &errors);
    // Values are written first and then cleared, since each VARIANT may own memory. The errors
    // follow, matching the order of the out arguments.
    c.out.i(hr).av(values, values ? ids.size() : 0);
    for (std::size_t k = 0; values && k < ids.size(); ++k)
        VariantClear(&values[k]);
    CoTaskMemFree(values);
    WriteErrors(c.out, errors, ids.size());
}

void lookupItemIDs(Call& c, IOPCItemProperties& props) {
    std::string itemText;
    std::vector<std::uint32_t> ids;
    c.in.s(itemText).au(ids);
    // Same bound as GetItemProperties: nothing is looked up when the count is over the limit.
    if (TooManyItems(c, ids.size())) {
        AnswerFailure(c, E_OUTOFMEMORY);
        return;
    }
    std::u16string item = Utf8ToWide(itemText);
    HRESULT* errors = nullptr;
    LPWSTR* newIDs = nullptr;
    const HRESULT hr = props.LookupItemIDs(item.data(), static_cast<DWORD>(ids.size()), ids.data(),
                                           &newIDs, &errors);
    std::vector<std::string> texts;
    // Takes one string per requested id when the array exists; the array itself is freed once its
    // strings are taken.
    for (std::size_t k = 0; newIDs && k < ids.size(); ++k)
        texts.push_back(takeWide(newIDs[k]));
    CoTaskMemFree(newIDs);
    c.out.i(hr).as(texts);
    WriteErrors(c.out, errors, ids.size());
}

// ---------------------------------------------------------------- enumerators

void nextStrings(Call& c, IEnumString& strings) {
    // Fetches in chunks, so the reply grows with what the list holds rather than with the count
    // asked.
    std::uint32_t celt = 0;
    c.in.u(celt);
    // The array is ours to size: fetch in chunks, so that a huge count costs only what the
    // list holds.
    std::vector<std::string> out;
    HRESULT hr = S_OK;
    std::vector<LPOLESTR> chunk;
    // `wanted` counts what is still to fetch.
    ULONG wanted = celt;
    ULONG fetched = 0;
    do {
        // For an ordinary count, n is at most kNextChunk; celt 10000 asks for 4096, 4096, then
        // 1808.
        const ULONG n =
            (celt == 0 || (celt & 0x80000000u) != 0) ? celt : std::min<ULONG>(wanted, kNextChunk);
        // At least one slot, so data() is never null even when n is 0.
        chunk.assign(std::min<ULONG>(std::max<ULONG>(n, 1), kNextChunk), nullptr);
        fetched = 0;
        hr = strings.Next(n, chunk.data(), &fetched);
        // Never reads past the chunk's slots, whatever `fetched` says.
        for (ULONG k = 0; k < fetched && k < chunk.size(); ++k)
            out.push_back(takeWide(chunk[k]));
        // Clamped so that a `fetched` above `wanted` cannot wrap the unsigned count.
        wanted -= std::min(wanted, fetched);
    } while (hr == S_OK && wanted > 0);
    // Recomputes the result over all chunks. For example, celt 10000 on a list of 5000 gets 4096
    // with S_OK, then 904 with S_FALSE; wanted ends at 5000, so the answer is S_FALSE. Failures
    // and empty results keep the enumerator's own HRESULT.
    if (!out.empty() && hr >= 0)
        hr = wanted == 0 ? S_OK : S_FALSE;
    c.out.i(hr).as(out);
}

// Asks for all celt items in one Next. The array of structs is opened and closed even when nothing
// came back, so the reply always carries it.
void nextItems(Call& c, IEnumOPCItemAttributes& items) {
    std::uint32_t celt = 0;
    c.in.u(celt);
    ULONG fetched = 0;
    OPCITEMATTRIBUTES* attributes = nullptr;
    const HRESULT hr = items.Next(celt, &attributes, &fetched);
    c.out.i(hr).openArray("(ssbuuuayqquv)");
    // Bounded by both `fetched` and `celt`. Each item's VARIANT is cleared once it has been
    // written.
    for (ULONG k = 0; attributes && k < fetched && k < celt; ++k) {
        OPCITEMATTRIBUTES& a = attributes[k];
        c.out.openStruct().s(takeWide(a.szAccessPath)).s(takeWide(a.szItemID)).b(a.bActive != 0);
        // A null blob is written as an empty byte array.
        c.out.u(a.hClient).u(a.hServer).u(a.dwAccessRights).ay(a.pBlob, a.pBlob ? a.dwBlobSize : 0);
        c.out.q(a.vtRequestedDataType).q(a.vtCanonicalDataType).u(a.dwEUType).v(a.vEUInfo).close();
        VariantClear(&a.vEUInfo);
    }
    c.out.close();
    // Frees the array only after every item has been written.
    CoTaskMemFree(attributes);
}

// Shared by both enumerator kinds, as are reset and clone below.
template <class E>
void skip(Call& c, E& enumerator) {
    std::uint32_t celt = 0;
    c.in.u(celt);
    c.out.i(enumerator.Skip(celt));
}

template <class E>
void reset(Call& c, E& enumerator) {
    c.out.i(enumerator.Reset());
}

// The kind parameter lets the copy be exported as the same kind as the original.
template <class E, Kind kind>
void clone(Call& c, E& enumerator) {
    E* copy = nullptr;
    const HRESULT hr = enumerator.Clone(&copy);
    c.out.i(hr).o(ExportOrRoot(c, kind, copy));
}

// ---------------------------------------------------------------- tables

constexpr Binding kFactory[] = {
    {&p::ClassFactory::CreateInstance, createInstance},
    {&p::ClassFactory::LockServer, lockServer, Cost::Quick},
};
// A binding that names no cost is Slow by Binding's default. Only Quick or short PerItem calls may
// be served by the reading thread.
constexpr Binding kUnknown[] = {
    {&p::IUnknown::QueryInterface, queryInterface, Cost::Quick},
    {&p::IUnknown::AddRef, addRef, Cost::Quick},
    // Releasing an object may end a group and wait for its worker.
    {&p::IUnknown::Release, release},
};
constexpr Binding kConnectionPoints[] = {
    {&p::IConnectionPointContainer::Advise, Typed<IConnectionPointContainer, advise>},
    {&p::IConnectionPointContainer::Unadvise, Typed<IConnectionPointContainer, unadvise>},
};
// Each handler goes through Typed, so an object without IOPCServer answers UnknownMethod.
constexpr Binding kServer[] = {
    {&p::IOPCServer::AddGroup, Typed<IOPCServer, addGroup>},
    {&p::IOPCServer::GetErrorString, Typed<IOPCServer, serverErrorString>, Cost::Quick},
    {&p::IOPCServer::GetGroupByName, Typed<IOPCServer, getGroupByName>},
    {&p::IOPCServer::GetStatus, Typed<IOPCServer, getStatus>, Cost::Quick},
    {&p::IOPCServer::RemoveGroup, Typed<IOPCServer, removeGroup>},
    {&p::IOPCServer::CreateGroupEnumerator, Typed<IOPCServer, createGroupEnumerator>},
};
// Every IOPCCommon method is marked Quick.
constexpr Binding kCommon[] = {
    {&p::IOPCCommon::SetLocaleID, Typed<IOPCCommon, setLocaleID>, Cost::Quick},
    {&p::IOPCCommon::GetLocaleID, Typed<IOPCCommon, getLocaleID>, Cost::Quick},
    {&p::IOPCCommon::QueryAvailableLocaleIDs, Typed<IOPCCommon, queryAvailableLocaleIDs>,
     Cost::Quick},
    {&p::IOPCCommon::GetErrorString, Typed<IOPCCommon, commonErrorString>, Cost::Quick},
    {&p::IOPCCommon::SetClientName, Typed<IOPCCommon, setClientName>, Cost::Quick},
};
constexpr Binding kPublicGroups[] = {
    {&p::IOPCServerPublicGroups::GetPublicGroupByName,
     Typed<IOPCServerPublicGroups, getPublicGroupByName>},
    {&p::IOPCServerPublicGroups::RemovePublicGroup,
     Typed<IOPCServerPublicGroups, removePublicGroup>},
};
constexpr Binding kBrowse[] = {
    {&p::IOPCBrowseServerAddressSpace::QueryOrganization,
     Typed<IOPCBrowseServerAddressSpace, queryOrganization>, Cost::Quick},
    {&p::IOPCBrowseServerAddressSpace::ChangeBrowsePosition,
     Typed<IOPCBrowseServerAddressSpace, changeBrowsePosition>},
    {&p::IOPCBrowseServerAddressSpace::BrowseOPCItemIDs,
     Typed<IOPCBrowseServerAddressSpace, browseOPCItemIDs>},
    {&p::IOPCBrowseServerAddressSpace::GetItemID, Typed<IOPCBrowseServerAddressSpace, getItemID>},
    {&p::IOPCBrowseServerAddressSpace::BrowseAccessPaths,
     Typed<IOPCBrowseServerAddressSpace, browseAccessPaths>},
};
constexpr Binding kProperties[] = {
    {&p::IOPCItemProperties::QueryAvailableProperties,
     Typed<IOPCItemProperties, queryAvailableProperties>},
    {&p::IOPCItemProperties::GetItemProperties, Typed<IOPCItemProperties, getItemProperties>},
    {&p::IOPCItemProperties::LookupItemIDs, Typed<IOPCItemProperties, lookupItemIDs>},
};
// Next stays Slow: one call may walk the enumerator many times in chunks.
constexpr Binding kEnumString[] = {
    {&p::IEnumString::Next, Typed<IEnumString, nextStrings>},
    {&p::IEnumString::Skip, Typed<IEnumString, skip<IEnumString>>},
    {&p::IEnumString::Reset, Typed<IEnumString, reset<IEnumString>>, Cost::Quick},
    {&p::IEnumString::Clone, Typed<IEnumString, clone<IEnumString, Kind::EnumString>>},
};
constexpr Binding kEnumItems[] = {
    {&p::IEnumOPCItemAttributes::Next, Typed<IEnumOPCItemAttributes, nextItems>},
    {&p::IEnumOPCItemAttributes::Skip, Typed<IEnumOPCItemAttributes, skip<IEnumOPCItemAttributes>>},
    {&p::IEnumOPCItemAttributes::Reset,
     Typed<IEnumOPCItemAttributes, reset<IEnumOPCItemAttributes>>, Cost::Quick},
    {&p::IEnumOPCItemAttributes::Clone,
     Typed<IEnumOPCItemAttributes, clone<IEnumOPCItemAttributes, Kind::EnumItems>>},
};

}  // namespace

// Function-local tables: built at first use, whatever the order in which files are initialised.
const ServedInterface& UnknownTable() {
    // Holds a span over kUnknown; the same table is copied into each object kind's list.
    static const ServedInterface table{&p::IUnknown::kInterface, kUnknown};
    return table;
}
const ServedInterface& ConnectionPointTable() {
    static const ServedInterface table{&p::IConnectionPointContainer::kInterface,
                                       kConnectionPoints};
    return table;
}

std::span<const ServedInterface> FactoryTables() {
    // Only the factory interface is listed, so an IUnknown call on the factory path answers
    // UnknownMethod.
    static const ServedInterface tables[] = {{&p::ClassFactory::kInterface, kFactory}};
    return tables;
}
std::span<const ServedInterface> ServerObjectTables() {
    // Introspect lists the interfaces in this order, IUnknown first and connection points last.
    // The copies of UnknownTable() and ConnectionPointTable() share their binding arrays.
    static const ServedInterface tables[] = {
        UnknownTable(),
        {&p::IOPCServer::kInterface, kServer},
        {&p::IOPCCommon::kInterface, kCommon},
        {&p::IOPCServerPublicGroups::kInterface, kPublicGroups},
        {&p::IOPCBrowseServerAddressSpace::kInterface, kBrowse},
        {&p::IOPCItemProperties::kInterface, kProperties},
        ConnectionPointTable(),
    };
    return tables;
}
std::span<const ServedInterface> StringEnumeratorTables() {
    // Enumerators serve IUnknown and their own interface, but not connection points.
    static const ServedInterface tables[] = {UnknownTable(),
                                             {&p::IEnumString::kInterface, kEnumString}};
    return tables;
}
std::span<const ServedInterface> ItemEnumeratorTables() {
    static const ServedInterface tables[] = {UnknownTable(),
                                             {&p::IEnumOPCItemAttributes::kInterface, kEnumItems}};
    return tables;
}

}  // namespace tav::dbus
