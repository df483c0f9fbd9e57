// The methods of the exported objects: arguments from the message, the call on the framework's
// object, results into the reply.
#include <optional>

#include "com/ComObject.h"
#include "opc/OPCDA.h"
#include "opc/OPCTypeLib.h"
#include "opc/dbus/ServerCore.h"
#include "opc/uOPCDataAccess.h"

namespace tav::dbus {

namespace {

// Larger requests are refused with E_INVALIDARG rather than allocated.
// Strings fetched per call of the enumerator while serving one Next.
constexpr ULONG kNextChunk = 4096;

struct Call {
    Server::Core& core;
    DBusMessage* message;
    std::string sender;
    std::string member;
    std::string interfaceName;
    Reader in;
    MessagePtr reply;
    Writer out;
    bool invalid = false;
    const char* error = nullptr;  // a D-Bus error of the server's own instead of the reply

    Call(Server::Core& c, DBusMessage* m)
        : core(c),
          message(m),
          sender(dbus_message_get_sender(m) ? dbus_message_get_sender(m) : ""),
          member(dbus_message_get_member(m) ? dbus_message_get_member(m) : ""),
          interfaceName(dbus_message_get_interface(m) ? dbus_message_get_interface(m) : ""),
          in(m),
          reply(dbus_message_new_method_return(m)),
          out(reply.get()) {}

    bool is(const char* i, const char* m) const { return member == m && interfaceName == iface(i); }
    // The arguments were read: all of them, of the right types.
    bool argsOk() {
        if (!in.ok() || !in.atEnd()) {
            invalid = true;
        }
        return !invalid;
    }
};

std::optional<IID> parseIid(const std::string& text) {
    if (text.empty()) {
        return IID_IUnknown;
    }
    return ParseGuid(text);
}

std::string exportOrRoot(Call& c, Kind kind, IUnknown* unknown) {
    if (!unknown) {
        return "/";
    }
    ComPtr<IUnknown> object = ComPtr<IUnknown>::Attach(unknown);
    return c.core.Export(c.sender, kind, std::move(object));
}

void writeItemResults(Writer& w, const OPCITEMRESULT* results, DWORD count) {
    w.openArray("(uquay)");
    for (DWORD k = 0; results && k < count; ++k) {
        w.openStruct().u(results[k].hServer).q(results[k].vtCanonicalDataType);
        w.u(results[k].dwAccessRights)
            .ay(results[k].pBlob, results[k].pBlob ? results[k].dwBlobSize : 0);
        w.close();
    }
    w.close();
}

// OPCITEMDEF array "a(ssbuayq)"; the texts live in `texts`.
bool readItemDefs(Reader& r, std::vector<OPCITEMDEF>& defs, std::vector<std::u16string>& texts,
                  std::vector<std::vector<std::uint8_t>>& blobs) {
    struct Raw {
        std::string path, id;
        bool active = false;
        std::uint32_t client = 0;
        std::vector<std::uint8_t> blob;
        std::uint16_t vt = 0;
    };
    std::vector<Raw> raws;
    r.enterArray();
    while (r.ok() && r.more()) {
        Raw x;
        r.enterStruct().s(x.path).s(x.id).b(x.active).u(x.client).ay(x.blob).q(x.vt).leave();
        raws.push_back(std::move(x));
    }
    r.leave();
    if (!r.ok()) {
        return false;
    }
    texts.reserve(raws.size() * 2);
    blobs.reserve(raws.size());
    defs.resize(raws.size());
    for (std::size_t k = 0; k < raws.size(); ++k) {
        texts.push_back(Utf8ToWide(raws[k].path));
        defs[k].szAccessPath = texts.back().data();
        texts.push_back(Utf8ToWide(raws[k].id));
        defs[k].szItemID = texts.back().data();
        defs[k].bActive = raws[k].active;
        defs[k].hClient = raws[k].client;
        blobs.push_back(std::move(raws[k].blob));
        defs[k].dwBlobSize = static_cast<DWORD>(blobs.back().size());
        defs[k].pBlob = blobs.back().empty() ? nullptr : blobs.back().data();
        defs[k].vtRequestedDataType = raws[k].vt;
    }
    return true;
}

void writeErrors(Writer& w, HRESULT* errors, std::size_t count) {
    w.ai(errors, errors ? count : 0);
    CoTaskMemFree(errors);
}

std::vector<VARIANT> rawValues(std::vector<Variant>& values) {
    std::vector<VARIANT> raw(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        raw[k] = values[k].raw();  // shallow: `values` keeps ownership
    }
    return raw;
}

// Methods (name, riid) -> (hr, group): `call` gets the name as UTF-16 and the IID; the group it
// returns is exported for the calling client.
template <class F>
void serveNamedGroup(Call& c, F call) {
    std::string name, iidText;
    c.in.s(name).s(iidText);
    if (!c.argsOk())
        return;
    const auto iid = parseIid(iidText);
    IUnknown* unknown = nullptr;
    const std::u16string wide = Utf8ToWide(name);
    const HRESULT hr = iid ? call(wide.c_str(), *iid, &unknown) : E_INVALIDARG;
    c.out.i(hr).o(exportOrRoot(c, Kind::Group, unknown));
}

void serveFactory(Call& c) {
    if (c.is("ClassFactory", "CreateInstance")) {
        std::string iidText;
        c.in.s(iidText);
        if (!c.argsOk())
            return;
        const auto iid = parseIid(iidText);
        if (!iid) {
            c.out.i(E_INVALIDARG).o("/");
            return;
        }
        {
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
            ~CreatingGuard() {
                std::lock_guard lock(core.Mutex);
                --core.Creating;
            }
        } creating{c.core};
        ComPtr<sOPCDataAccess> server;
        HRESULT hr = sOPCDataAccess::Create(*c.core.Facade, server);
        IUnknown* unknown = nullptr;
        if (Succeeded(hr)) {
            hr = server->QueryInterface(*iid, reinterpret_cast<void**>(&unknown));
        }
        server.Reset();
        const bool first = [&] {
            std::lock_guard lock(c.core.Mutex);
            auto it = c.core.ClientPaths.find(c.sender);
            return it == c.core.ClientPaths.end() || it->second.empty();
        }();
        const std::string path = exportOrRoot(c, Kind::Server, unknown);
        c.out.i(hr).o(path);
        // A client that left before its first object was listed would never be noticed.
        if (first && unknown &&
            !dbus_bus_name_has_owner(c.core.Bus->raw(), c.sender.c_str(), nullptr)) {
            c.core.ReleaseClient(c.sender);
        }
    } else if (c.is("ClassFactory", "LockServer")) {
        bool lock = false;
        c.in.b(lock);
        if (!c.argsOk())
            return;
        c.out.i(S_OK);
    } else {
        c.invalid = true;
        c.member.insert(0, "unknown:");
    }
}

bool serveUnknown(Call& c, const std::shared_ptr<Exported>& object) {
    if (c.is("IUnknown", "AddRef")) {
        if (!c.argsOk())
            return true;
        std::lock_guard lock(c.core.Mutex);
        c.out.u(++object->ClientRefs);
    } else if (c.is("IUnknown", "Release")) {
        if (!c.argsOk())
            return true;
        std::uint32_t left = 0;
        {
            std::lock_guard lock(c.core.Mutex);
            left = object->ClientRefs > 0 ? object->ClientRefs - 1 : 0;
        }
        c.core.Release(object, 1);
        c.out.u(left);
    } else if (c.is("IUnknown", "QueryInterface")) {
        std::string iidText;
        c.in.s(iidText);
        if (!c.argsOk())
            return true;
        const auto iid = parseIid(iidText);
        if (!iid) {
            c.out.i(E_INVALIDARG);
            return true;
        }
        void* p = nullptr;
        const HRESULT hr = object->Object->QueryInterface(*iid, &p);
        if (Succeeded(hr)) {
            static_cast<IUnknown*>(p)->Release();
            std::lock_guard lock(c.core.Mutex);
            ++object->ClientRefs;
        }
        c.out.i(hr);
    } else {
        return false;
    }
    return true;
}

bool serveConnectionPoints(Call& c, IUnknown* object) {
    if (c.interfaceName != iface("IConnectionPointContainer")) {
        return false;
    }
    auto container = QueryAs<IConnectionPointContainer>(object);
    if (!container) {
        return false;
    }
    std::string iidText;
    c.in.s(iidText);
    std::optional<IID> iid;
    ComPtr<IConnectionPoint> point;
    auto findPoint = [&]() -> HRESULT {
        iid = parseIid(iidText);
        if (!iid)
            return E_INVALIDARG;
        return container->FindConnectionPoint(*iid, point.ReleaseAndGetAddressOf());
    };
    if (c.member == "Advise") {
        std::string sinkPath;
        c.in.o(sinkPath);
        if (!c.argsOk())
            return true;
        HRESULT hr = findPoint();
        DWORD cookie = 0;
        if (Succeeded(hr)) {
            ComPtr<IUnknown> sink = MakeRemoteSink(c.core.shared_from_this(), c.sender, sinkPath);
            hr = point->Advise(sink.Get(), &cookie);
        }
        c.out.i(hr).u(cookie);
    } else if (c.member == "Unadvise") {
        std::uint32_t cookie = 0;
        c.in.u(cookie);
        if (!c.argsOk())
            return true;
        HRESULT hr = findPoint();
        if (Succeeded(hr)) {
            hr = point->Unadvise(cookie);
        }
        c.out.i(hr);
    } else {
        return false;
    }
    return true;
}

bool serveServer(Call& c, IUnknown* object) {
    if (c.interfaceName == iface("IOPCServer")) {
        auto server = QueryAs<IOPCServer>(object);
        if (!server)
            return false;
        if (c.member == "AddGroup") {
            std::string name, iidText;
            bool active = false;
            std::uint32_t rate = 0, clientGroup = 0, lcid = 0;
            std::int32_t bias = 0;
            double deadband = 0;
            c.in.s(name).b(active).u(rate).u(clientGroup).i(bias).d(deadband).u(lcid).s(iidText);
            if (!c.argsOk())
                return true;
            const auto iid = parseIid(iidText);
            OPCHANDLE serverGroup = 0;
            DWORD revised = 0;
            IUnknown* unknown = nullptr;
            LONG timeBias = bias;
            FLOAT percent = static_cast<FLOAT>(deadband);
            const std::u16string wide = Utf8ToWide(name);
            const HRESULT hr =
                iid ? server->AddGroup(wide.c_str(), active, rate, clientGroup, &timeBias, &percent,
                                       lcid, &serverGroup, &revised, *iid, &unknown)
                    : E_INVALIDARG;
            c.out.i(hr).u(serverGroup).u(revised).o(exportOrRoot(c, Kind::Group, unknown));
        } else if (c.member == "GetErrorString") {
            std::int32_t error = 0;
            std::uint32_t locale = 0;
            c.in.i(error).u(locale);
            if (!c.argsOk())
                return true;
            LPWSTR text = nullptr;
            const HRESULT hr = server->GetErrorString(error, locale, &text);
            c.out.i(hr).s(takeWide(text));
        } else if (c.member == "GetGroupByName") {
            serveNamedGroup(c, [&](LPCWSTR name, REFIID iid, IUnknown** unknown) {
                return server->GetGroupByName(name, iid, unknown);
            });
        } else if (c.member == "GetStatus") {
            if (!c.argsOk())
                return true;
            OPCSERVERSTATUS* status = nullptr;
            const HRESULT hr = server->GetStatus(&status);
            OPCSERVERSTATUS empty{};
            const OPCSERVERSTATUS& s = status ? *status : empty;
            c.out.i(hr)
                .t(FileTimeTicks(s.ftStartTime))
                .t(FileTimeTicks(s.ftCurrentTime))
                .t(FileTimeTicks(s.ftLastUpdateTime));
            c.out.u(s.dwServerState).u(s.dwGroupCount).u(s.dwBandWidth).q(s.wMajorVersion);
            c.out.q(s.wMinorVersion).q(s.wBuildNumber).s(WideToUtf8(s.szVendorInfo));
            if (status) {
                CoTaskMemFree(status->szVendorInfo);
                CoTaskMemFree(status);
            }
        } else if (c.member == "RemoveGroup") {
            std::uint32_t handle = 0;
            bool force = false;
            c.in.u(handle).b(force);
            if (!c.argsOk())
                return true;
            c.out.i(server->RemoveGroup(handle, force));
        } else if (c.member == "CreateGroupEnumerator") {
            std::uint32_t scope = 0;
            std::string iidText;
            c.in.u(scope).s(iidText);
            if (!c.argsOk())
                return true;
            const auto iid = parseIid(iidText);
            IUnknown* unknown = nullptr;
            const HRESULT hr = iid ? server->CreateGroupEnumerator(static_cast<OPCENUMSCOPE>(scope),
                                                                   *iid, &unknown)
                                   : E_INVALIDARG;
            c.out.i(hr).o(exportOrRoot(c, Kind::EnumString, unknown));
        } else {
            return false;
        }
        return true;
    }
    if (c.interfaceName == iface("IOPCCommon")) {
        auto common = QueryAs<IOPCCommon>(object);
        if (!common)
            return false;
        if (c.member == "SetLocaleID") {
            std::uint32_t lcid = 0;
            c.in.u(lcid);
            if (!c.argsOk())
                return true;
            c.out.i(common->SetLocaleID(lcid));
        } else if (c.member == "GetLocaleID") {
            if (!c.argsOk())
                return true;
            LCID lcid = 0;
            const HRESULT hr = common->GetLocaleID(&lcid);
            c.out.i(hr).u(lcid);
        } else if (c.member == "QueryAvailableLocaleIDs") {
            if (!c.argsOk())
                return true;
            DWORD count = 0;
            LCID* ids = nullptr;
            const HRESULT hr = common->QueryAvailableLocaleIDs(&count, &ids);
            c.out.i(hr).au(ids, ids ? count : 0);
            CoTaskMemFree(ids);
        } else if (c.member == "GetErrorString") {
            std::int32_t error = 0;
            c.in.i(error);
            if (!c.argsOk())
                return true;
            LPWSTR text = nullptr;
            const HRESULT hr = common->GetErrorString(error, &text);
            c.out.i(hr).s(takeWide(text));
        } else if (c.member == "SetClientName") {
            std::string name;
            c.in.s(name);
            if (!c.argsOk())
                return true;
            const std::u16string wide = Utf8ToWide(name);
            c.out.i(common->SetClientName(wide.c_str()));
        } else {
            return false;
        }
        return true;
    }
    if (c.interfaceName == iface("IOPCServerPublicGroups")) {
        auto groups = QueryAs<IOPCServerPublicGroups>(object);
        if (!groups)
            return false;
        if (c.member == "GetPublicGroupByName") {
            serveNamedGroup(c, [&](LPCWSTR name, REFIID iid, IUnknown** unknown) {
                return groups->GetPublicGroupByName(name, iid, unknown);
            });
        } else if (c.member == "RemovePublicGroup") {
            std::uint32_t handle = 0;
            bool force = false;
            c.in.u(handle).b(force);
            if (!c.argsOk())
                return true;
            c.out.i(groups->RemovePublicGroup(handle, force));
        } else {
            return false;
        }
        return true;
    }
    if (c.interfaceName == iface("IOPCBrowseServerAddressSpace")) {
        auto browse = QueryAs<IOPCBrowseServerAddressSpace>(object);
        if (!browse)
            return false;
        if (c.member == "QueryOrganization") {
            if (!c.argsOk())
                return true;
            OPCNAMESPACETYPE type{};
            const HRESULT hr = browse->QueryOrganization(&type);
            c.out.i(hr).u(type);
        } else if (c.member == "ChangeBrowsePosition") {
            std::uint32_t direction = 0;
            std::string text;
            c.in.u(direction).s(text);
            if (!c.argsOk())
                return true;
            const std::u16string wide = Utf8ToWide(text);
            c.out.i(browse->ChangeBrowsePosition(static_cast<OPCBROWSEDIRECTION>(direction),
                                                 wide.c_str()));
        } else if (c.member == "BrowseOPCItemIDs") {
            std::uint32_t type = 0, rights = 0;
            std::string filter;
            std::uint16_t vt = 0;
            c.in.u(type).s(filter).q(vt).u(rights);
            if (!c.argsOk())
                return true;
            IEnumString* strings = nullptr;
            const std::u16string wide = Utf8ToWide(filter);
            const HRESULT hr = browse->BrowseOPCItemIDs(static_cast<OPCBROWSETYPE>(type),
                                                        wide.c_str(), vt, rights, &strings);
            c.out.i(hr).o(exportOrRoot(c, Kind::EnumString, strings));
        } else if (c.member == "GetItemID") {
            std::string text;
            c.in.s(text);
            if (!c.argsOk())
                return true;
            std::u16string wide = Utf8ToWide(text);
            LPWSTR id = nullptr;
            const HRESULT hr = browse->GetItemID(wide.data(), &id);
            c.out.i(hr).s(takeWide(id));
        } else if (c.member == "BrowseAccessPaths") {
            std::string text;
            c.in.s(text);
            if (!c.argsOk())
                return true;
            const std::u16string wide = Utf8ToWide(text);
            IEnumString* strings = nullptr;
            const HRESULT hr = browse->BrowseAccessPaths(wide.c_str(), &strings);
            c.out.i(hr).o(exportOrRoot(c, Kind::EnumString, strings));
        } else {
            return false;
        }
        return true;
    }
    if (c.interfaceName == iface("IOPCItemProperties")) {
        auto props = QueryAs<IOPCItemProperties>(object);
        if (!props)
            return false;
        std::string itemText;
        c.in.s(itemText);
        std::u16string item = Utf8ToWide(itemText);
        if (c.member == "QueryAvailableProperties") {
            if (!c.argsOk())
                return true;
            DWORD count = 0;
            DWORD* ids = nullptr;
            LPWSTR* descriptions = nullptr;
            VARTYPE* types = nullptr;
            const HRESULT hr =
                props->QueryAvailableProperties(item.data(), &count, &ids, &descriptions, &types);
            std::vector<std::string> texts;
            for (DWORD k = 0; descriptions && k < count; ++k) {
                texts.push_back(takeWide(descriptions[k]));
            }
            c.out.i(hr).au(ids, ids ? count : 0).as(texts).aq(types, types ? count : 0);
            CoTaskMemFree(ids);
            CoTaskMemFree(descriptions);
            CoTaskMemFree(types);
        } else if (c.member == "GetItemProperties" || c.member == "LookupItemIDs") {
            std::vector<std::uint32_t> ids;
            c.in.au(ids);
            if (!c.argsOk())
                return true;
            HRESULT* errors = nullptr;
            if (c.member == "GetItemProperties") {
                VARIANT* values = nullptr;
                const HRESULT hr = props->GetItemProperties(
                    item.data(), static_cast<DWORD>(ids.size()), ids.data(), &values, &errors);
                c.out.i(hr).av(values, values ? ids.size() : 0);
                for (std::size_t k = 0; values && k < ids.size(); ++k)
                    VariantClear(&values[k]);
                CoTaskMemFree(values);
            } else {
                LPWSTR* newIDs = nullptr;
                const HRESULT hr = props->LookupItemIDs(item.data(), static_cast<DWORD>(ids.size()),
                                                        ids.data(), &newIDs, &errors);
                std::vector<std::string> texts;
                for (std::size_t k = 0; newIDs && k < ids.size(); ++k)
                    texts.push_back(takeWide(newIDs[k]));
                CoTaskMemFree(newIDs);
                c.out.i(hr).as(texts);
            }
            writeErrors(c.out, errors, ids.size());
        } else {
            return false;
        }
        return true;
    }
    return serveConnectionPoints(c, object);
}

bool serveGroup(Call& c, IUnknown* object) {
    if (c.interfaceName == iface("IOPCItemMgt")) {
        auto mgt = QueryAs<IOPCItemMgt>(object);
        if (!mgt)
            return false;
        if (c.member == "AddItems" || c.member == "ValidateItems") {
            std::vector<OPCITEMDEF> defs;
            std::vector<std::u16string> texts;
            std::vector<std::vector<std::uint8_t>> blobs;
            bool blobUpdate = false;
            if (!readItemDefs(c.in, defs, texts, blobs)) {
                c.invalid = true;
                return true;
            }
            if (c.member == "ValidateItems")
                c.in.b(blobUpdate);
            if (!c.argsOk())
                return true;
            OPCITEMRESULT* results = nullptr;
            HRESULT* errors = nullptr;
            const DWORD count = static_cast<DWORD>(defs.size());
            const HRESULT hr =
                c.member == "AddItems"
                    ? mgt->AddItems(count, defs.data(), &results, &errors)
                    : mgt->ValidateItems(count, defs.data(), blobUpdate, &results, &errors);
            c.out.i(hr);
            writeItemResults(c.out, results, count);
            writeErrors(c.out, errors, count);
            CoTaskMemFree(results);  // blobs belong to the nodes
        } else if (c.member == "RemoveItems" || c.member == "SetActiveState" ||
                   c.member == "SetClientHandles" || c.member == "SetDatatypes") {
            std::vector<std::uint32_t> handles, clients;
            std::vector<std::uint16_t> types;
            bool active = false;
            c.in.au(handles);
            if (c.member == "SetActiveState")
                c.in.b(active);
            if (c.member == "SetClientHandles")
                c.in.au(clients);
            if (c.member == "SetDatatypes")
                c.in.aq(types);
            if (!c.argsOk())
                return true;
            const DWORD count = static_cast<DWORD>(handles.size());
            HRESULT* errors = nullptr;
            HRESULT hr = E_INVALIDARG;
            if (c.member == "RemoveItems") {
                hr = mgt->RemoveItems(count, handles.data(), &errors);
            } else if (c.member == "SetActiveState") {
                hr = mgt->SetActiveState(count, handles.data(), active, &errors);
            } else if (c.member == "SetClientHandles") {
                if (clients.size() == handles.size())
                    hr = mgt->SetClientHandles(count, handles.data(), clients.data(), &errors);
            } else if (types.size() == handles.size()) {
                hr = mgt->SetDatatypes(count, handles.data(), types.data(), &errors);
            }
            c.out.i(hr);
            writeErrors(c.out, errors, count);
        } else if (c.member == "CreateEnumerator") {
            std::string iidText;
            c.in.s(iidText);
            if (!c.argsOk())
                return true;
            const auto iid = parseIid(iidText);
            IUnknown* unknown = nullptr;
            const HRESULT hr = iid ? mgt->CreateEnumerator(*iid, &unknown) : E_INVALIDARG;
            c.out.i(hr).o(exportOrRoot(c, Kind::EnumItems, unknown));
        } else {
            return false;
        }
        return true;
    }
    if (c.interfaceName == iface("IOPCGroupStateMgt")) {
        auto state = QueryAs<IOPCGroupStateMgt>(object);
        if (!state)
            return false;
        if (c.member == "GetState") {
            if (!c.argsOk())
                return true;
            DWORD rate = 0, lcid = 0;
            BOOL active = 0;
            LPWSTR name = nullptr;
            LONG bias = 0;
            FLOAT deadband = 0;
            OPCHANDLE client = 0, server = 0;
            const HRESULT hr =
                state->GetState(&rate, &active, &name, &bias, &deadband, &lcid, &client, &server);
            c.out.i(hr)
                .u(rate)
                .b(active != 0)
                .s(takeWide(name))
                .i(bias)
                .d(deadband)
                .u(lcid)
                .u(client)
                .u(server);
        } else if (c.member == "SetState") {
            // a{sv}: any of UpdateRate (u), Active (b), TimeBias (i), PercentDeadband (d),
            // LCID (u), ClientGroup (u); missing entries are not changed.
            std::optional<DWORD> rate, lcid, client;
            std::optional<BOOL> active;
            std::optional<LONG> bias;
            std::optional<FLOAT> deadband;
            c.in.enterArray();
            while (c.in.ok() && c.in.more()) {
                std::string key;
                Variant value;
                c.in.enterDictEntry().s(key).v(value).leave();
                const VARIANT& v = value.raw();
                if (key == "UpdateRate" && v.vt == VT_UI4)
                    rate = v.ulVal;
                else if (key == "LCID" && v.vt == VT_UI4)
                    lcid = v.ulVal;
                else if (key == "ClientGroup" && v.vt == VT_UI4)
                    client = v.ulVal;
                else if (key == "Active" && v.vt == VT_BOOL)
                    active = v.boolVal != 0;
                else if (key == "TimeBias" && v.vt == VT_I4)
                    bias = v.lVal;
                else if (key == "PercentDeadband" && v.vt == VT_R8)
                    deadband = static_cast<FLOAT>(v.dblVal);
                else
                    c.invalid = true;
            }
            c.in.leave();
            if (!c.argsOk())
                return true;
            DWORD revised = 0;
            const HRESULT hr =
                state->SetState(rate ? &*rate : nullptr, &revised, active ? &*active : nullptr,
                                bias ? &*bias : nullptr, deadband ? &*deadband : nullptr,
                                lcid ? &*lcid : nullptr, client ? &*client : nullptr);
            c.out.i(hr).u(revised);
        } else if (c.member == "SetName") {
            std::string name;
            c.in.s(name);
            if (!c.argsOk())
                return true;
            const std::u16string wide = Utf8ToWide(name);
            c.out.i(state->SetName(wide.c_str()));
        } else if (c.member == "CloneGroup") {
            serveNamedGroup(c, [&](LPCWSTR name, REFIID iid, IUnknown** unknown) {
                return state->CloneGroup(name, iid, unknown);
            });
        } else {
            return false;
        }
        return true;
    }
    if (c.interfaceName == iface("IOPCPublicGroupStateMgt")) {
        auto pub = QueryAs<IOPCPublicGroupStateMgt>(object);
        if (!pub)
            return false;
        if (!c.argsOk())
            return true;
        if (c.member == "GetState") {
            BOOL isPublic = 0;
            const HRESULT hr = pub->GetState(&isPublic);
            c.out.i(hr).b(isPublic != 0);
        } else if (c.member == "MoveToPublic") {
            c.out.i(pub->MoveToPublic());
        } else {
            return false;
        }
        return true;
    }
    if (c.interfaceName == iface("IOPCSyncIO")) {
        auto io = QueryAs<IOPCSyncIO>(object);
        if (!io)
            return false;
        if (c.member == "Read") {
            std::uint32_t source = 0;
            std::vector<std::uint32_t> handles;
            c.in.u(source).au(handles);
            if (!c.argsOk())
                return true;
            const DWORD count = static_cast<DWORD>(handles.size());
            OPCITEMSTATE* states = nullptr;
            HRESULT* errors = nullptr;
            const HRESULT hr = io->Read(static_cast<OPCDATASOURCE>(source), count, handles.data(),
                                        &states, &errors);
            c.out.i(hr).openArray("(utqv)");
            for (DWORD k = 0; states && k < count; ++k) {
                c.out.openStruct()
                    .u(states[k].hClient)
                    .t(FileTimeTicks(states[k].ftTimeStamp))
                    .q(states[k].wQuality);
                c.out.v(states[k].vDataValue).close();
                VariantClear(&states[k].vDataValue);
            }
            c.out.close();
            CoTaskMemFree(states);
            writeErrors(c.out, errors, count);
        } else if (c.member == "Write") {
            std::vector<std::uint32_t> handles;
            std::vector<Variant> values;
            c.in.au(handles).av(values);
            if (!c.argsOk())
                return true;
            HRESULT* errors = nullptr;
            HRESULT hr = E_INVALIDARG;
            if (values.size() == handles.size()) {
                auto raw = rawValues(values);
                hr = io->Write(static_cast<DWORD>(handles.size()), handles.data(), raw.data(),
                               &errors);
            }
            c.out.i(hr);
            writeErrors(c.out, errors, handles.size());
        } else {
            return false;
        }
        return true;
    }
    if (c.interfaceName == iface("IOPCAsyncIO2")) {
        auto io = QueryAs<IOPCAsyncIO2>(object);
        if (!io)
            return false;
        if (c.member == "Read" || c.member == "Write") {
            std::vector<std::uint32_t> handles;
            std::vector<Variant> values;
            std::uint32_t transaction = 0;
            c.in.au(handles);
            if (c.member == "Write")
                c.in.av(values);
            c.in.u(transaction);
            if (!c.argsOk())
                return true;
            const DWORD count = static_cast<DWORD>(handles.size());
            DWORD cancelID = 0;
            HRESULT* errors = nullptr;
            HRESULT hr = E_INVALIDARG;
            if (c.member == "Read") {
                hr = io->Read(count, handles.data(), transaction, &cancelID, &errors);
            } else if (values.size() == handles.size()) {
                auto raw = rawValues(values);
                hr = io->Write(count, handles.data(), raw.data(), transaction, &cancelID, &errors);
            }
            c.out.i(hr).u(cancelID);
            writeErrors(c.out, errors, count);
        } else if (c.member == "Refresh2") {
            std::uint32_t source = 0, transaction = 0;
            c.in.u(source).u(transaction);
            if (!c.argsOk())
                return true;
            DWORD cancelID = 0;
            const HRESULT hr =
                io->Refresh2(static_cast<OPCDATASOURCE>(source), transaction, &cancelID);
            c.out.i(hr).u(cancelID);
        } else if (c.member == "Cancel2") {
            std::uint32_t cancelID = 0;
            c.in.u(cancelID);
            if (!c.argsOk())
                return true;
            c.out.i(io->Cancel2(cancelID));
        } else if (c.member == "SetEnable") {
            bool enable = false;
            c.in.b(enable);
            if (!c.argsOk())
                return true;
            c.out.i(io->SetEnable(enable));
        } else if (c.member == "GetEnable") {
            if (!c.argsOk())
                return true;
            BOOL enable = 0;
            const HRESULT hr = io->GetEnable(&enable);
            c.out.i(hr).b(enable != 0);
        } else {
            return false;
        }
        return true;
    }
    return serveConnectionPoints(c, object);
}

bool serveEnumerator(Call& c, IUnknown* object, Kind kind) {
    const bool strings = kind == Kind::EnumString;
    if (c.interfaceName != iface(strings ? "IEnumString" : "IEnumOPCItemAttributes")) {
        return false;
    }
    auto stringEnum = QueryAs<IEnumString>(object);
    auto itemEnum = QueryAs<IEnumOPCItemAttributes>(object);
    if (strings ? !stringEnum : !itemEnum)
        return false;
    if (c.member == "Next") {
        std::uint32_t celt = 0;
        c.in.u(celt);
        if (!c.argsOk())
            return true;
        ULONG fetched = 0;
        if (strings) {
            // The array is ours to size: fetch in chunks, so that a huge count costs only what
            // the list holds.
            std::vector<std::string> out;
            HRESULT hr = S_OK;
            std::vector<LPOLESTR> chunk;
            ULONG wanted = celt;
            do {
                const ULONG n = (celt == 0 || (celt & 0x80000000u) != 0)
                                    ? celt
                                    : std::min<ULONG>(wanted, kNextChunk);
                chunk.assign(std::min<ULONG>(std::max<ULONG>(n, 1), kNextChunk), nullptr);
                fetched = 0;
                hr = stringEnum->Next(n, chunk.data(), &fetched);
                for (ULONG k = 0; k < fetched && k < chunk.size(); ++k)
                    out.push_back(takeWide(chunk[k]));
                wanted -= std::min(wanted, fetched);
            } while (hr == S_OK && wanted > 0);
            if (!out.empty() && hr >= 0)
                hr = wanted == 0 ? S_OK : S_FALSE;
            c.out.i(hr).as(out);
        } else {
            OPCITEMATTRIBUTES* items = nullptr;
            const HRESULT hr = itemEnum->Next(celt, &items, &fetched);
            c.out.i(hr).openArray("(ssbuuuayqquv)");
            for (ULONG k = 0; items && k < fetched && k < celt; ++k) {
                OPCITEMATTRIBUTES& a = items[k];
                c.out.openStruct()
                    .s(takeWide(a.szAccessPath))
                    .s(takeWide(a.szItemID))
                    .b(a.bActive != 0);
                c.out.u(a.hClient)
                    .u(a.hServer)
                    .u(a.dwAccessRights)
                    .ay(a.pBlob, a.pBlob ? a.dwBlobSize : 0);
                c.out.q(a.vtRequestedDataType)
                    .q(a.vtCanonicalDataType)
                    .u(a.dwEUType)
                    .v(a.vEUInfo)
                    .close();
                VariantClear(&a.vEUInfo);
            }
            c.out.close();
            CoTaskMemFree(items);
        }
    } else if (c.member == "Skip") {
        std::uint32_t celt = 0;
        c.in.u(celt);
        if (!c.argsOk())
            return true;
        c.out.i(strings ? stringEnum->Skip(celt) : itemEnum->Skip(celt));
    } else if (c.member == "Reset") {
        if (!c.argsOk())
            return true;
        c.out.i(strings ? stringEnum->Reset() : itemEnum->Reset());
    } else if (c.member == "Clone") {
        if (!c.argsOk())
            return true;
        IUnknown* unknown = nullptr;
        HRESULT hr;
        if (strings) {
            IEnumString* clone = nullptr;
            hr = stringEnum->Clone(&clone);
            unknown = clone;
        } else {
            IEnumOPCItemAttributes* clone = nullptr;
            hr = itemEnum->Clone(&clone);
            unknown = clone;
        }
        c.out.i(hr).o(exportOrRoot(c, kind, unknown));
    } else {
        return false;
    }
    return true;
}

}  // namespace

void Server::Core::Serve(DBusMessage* message) {
    if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_SIGNAL) {
        const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
        if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                                  &oldOwner, DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID)) {
            ReleaseClient(name);
        }
        return;
    }
    Call c(*this, message);
    if (!c.reply) {
        return;
    }
    const std::string path = dbus_message_get_path(message);
    bool known = true;
    const char* errorName = nullptr;
    if (path == kFactoryPath) {
        serveFactory(c);
        if (c.member.rfind("unknown:", 0) == 0) {
            errorName = DBUS_ERROR_UNKNOWN_METHOD;
        }
    } else if (auto object = Find(path, c.sender)) {
        if (!serveUnknown(c, object)) {
            switch (object->ObjectKind) {
                case Kind::Server:
                    known = serveServer(c, object->Object.Get());
                    break;
                case Kind::Group:
                    known = serveGroup(c, object->Object.Get());
                    break;
                default:
                    known = serveEnumerator(c, object->Object.Get(), object->ObjectKind);
                    break;
            }
        }
        if (!known)
            errorName = DBUS_ERROR_UNKNOWN_METHOD;
    } else {
        errorName = DBUS_ERROR_UNKNOWN_OBJECT;
    }
    if (!errorName && c.error) {
        errorName = c.error;
    }
    if (!errorName && c.invalid) {
        errorName = DBUS_ERROR_INVALID_ARGS;
    }
    if (!errorName && !c.out.ok()) {
        errorName = DBUS_ERROR_NO_MEMORY;
    }
    if (dbus_message_get_no_reply(message)) {
        return;
    }
    if (errorName) {
        const std::string name = errorName;
        const std::string text = name == DBUS_ERROR_UNKNOWN_OBJECT ? "no such object of this client"
                                 : name == kErrorEnding            ? "the server is ending"
                                                        : c.interfaceName + "." + c.member;
        MessagePtr error(dbus_message_new_error(message, errorName, text.c_str()));
        if (error)
            Bus->Send(error.get());
        return;
    }
    Bus->Send(c.reply.get());
}

}  // namespace tav::dbus
