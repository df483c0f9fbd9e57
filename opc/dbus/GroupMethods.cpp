// The methods of groups: arguments from the message, the call on the framework's group, results
// into the reply. Their tables bind them to the protocol's methods. Calls carrying more items
// than the server's bound per call, and AddItems beyond the bound per group, answer
// E_OUTOFMEMORY and change nothing.
#include <functional>
#include <optional>

#include "opc/OPCDA.h"
#include "opc/dbus/ServerDispatch.h"
#include "opc/uOPCGroup.h"

namespace tav::dbus {

namespace {

namespace p = protocol;

// Writes one (uquay) struct per result. A null results array gives an empty array, and a null blob
// is written empty whatever dwBlobSize holds.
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

// The item definitions of AddItems and ValidateItems ("a(ssbuayq)"); the texts and blobs live in
// the object. Reading stops past `limit` definitions (0: no limit).
struct ItemDefs {
    // Filled only when reading completes. Each entry points into Texts and Blobs, so the object
    // must outlive the group call that reads Defs.
    std::vector<OPCITEMDEF> Defs;
    std::vector<std::u16string> Texts;
    std::vector<std::vector<std::uint8_t>> Blobs;
    // Set when the array holds more than `limit` definitions; Defs then stays empty.
    bool TooMany = false;

    // Reads every struct into raws before building any definition, so that Texts can be reserved
    // to its final size first. Example: with limit 100 and 101 entries, TooMany turns true at the
    // 101st and Read returns still inside the array, so the caller answers at once and reads no
    // further arguments.
    void Read(Reader& r, std::size_t limit) {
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
            if (limit != 0 && raws.size() == limit) {
                TooMany = true;
                return;
            }
            Raw x;
            r.enterStruct().s(x.path).s(x.id).b(x.active).u(x.client).ay(x.blob).q(x.vt).leave();
            raws.push_back(std::move(x));
        }
        r.leave();
        Texts.reserve(raws.size() * 2);  // no reallocation: the definitions point into it
        Blobs.reserve(raws.size());
        Defs.resize(raws.size());
        // Each definition takes two texts in order, access path then item ID, so definition k uses
        // Texts[2k] and Texts[2k+1].
        for (std::size_t k = 0; k < raws.size(); ++k) {
            Texts.push_back(Utf8ToWide(raws[k].path));
            Defs[k].szAccessPath = Texts.back().data();
            Texts.push_back(Utf8ToWide(raws[k].id));
            Defs[k].szItemID = Texts.back().data();
            Defs[k].bActive = raws[k].active;
            Defs[k].hClient = raws[k].client;
            Blobs.push_back(std::move(raws[k].blob));
            Defs[k].dwBlobSize = static_cast<DWORD>(Blobs.back().size());
            // An empty blob is passed as null with size zero, not as a pointer into an empty
            // vector.
            Defs[k].pBlob = Blobs.back().empty() ? nullptr : Blobs.back().data();
            Defs[k].vtRequestedDataType = raws[k].vt;
        }
    }
};

// The VARIANTs are bit copies of `values`: they stay valid only while `values` lives, and they
// must not be cleared themselves.
std::vector<VARIANT> rawValues(std::vector<Variant>& values) {
    std::vector<VARIANT> raw(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        raw[k] = values[k].raw();  // shallow: `values` keeps ownership
    }
    return raw;
}

// Writes the result, the item results and the errors for `count` items, then frees the results
// array returned by the group.
void answerItemResults(Call& c, HRESULT hr, OPCITEMRESULT* results, HRESULT* errors, DWORD count) {
    c.out.i(hr);
    writeItemResults(c.out, results, count);
    WriteErrors(c.out, errors, count);
    CoTaskMemFree(results);  // blobs belong to the nodes
}

// ---------------------------------------------------------------- IOPCItemMgt

void addItems(Call& c, IOPCItemMgt& mgt) {
    // Read stops past MaxItemsPerCall definitions, before the group is touched.
    ItemDefs items;
    items.Read(c.in, c.core.Options.MaxItemsPerCall);
    if (items.TooMany) {
        AnswerFailure(c, E_OUTOFMEMORY);
        return;
    }
    const DWORD count = static_cast<DWORD>(items.Defs.size());
    // The group's size is checked and grown under one lock, so that calls adding to the same
    // group at once cannot pass the bound together.
    auto* group = dynamic_cast<sOPCGroup*>(&mgt);
    // Zero means no bound per group. A group that is not an sOPCGroup is not bounded either, since
    // its count cannot be read.
    const std::size_t limit = c.core.Options.MaxItemsPerGroup;
    std::unique_lock<std::mutex> growth;
    if (group && limit != 0) {
        // The mutex is picked by hashing the group's address into a fixed array. A group always
        // maps to the same mutex, while unrelated groups may share one. It stays held across
        // AddItems and the reply, until the function returns.
        growth = std::unique_lock(
            c.core.GroupGrowth[std::hash<const void*>{}(group) % c.core.GroupGrowth.size()]);
        // Example: bound 1000, 990 items held, 20 requested gives 1010 > 1000. The whole call is
        // refused and no item is added, not even the first ten.
        if (group->ItemCount() + count > limit) {
            AnswerFailure(c, E_OUTOFMEMORY);
            return;
        }
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    const HRESULT hr = mgt.AddItems(count, items.Defs.data(), &results, &errors);
    answerItemResults(c, hr, results, errors, count);
}

// Validation adds nothing, so only the bound per call applies. The blob flag follows the
// definitions in the message.
void validateItems(Call& c, IOPCItemMgt& mgt) {
    ItemDefs items;
    items.Read(c.in, c.core.Options.MaxItemsPerCall);
    if (items.TooMany) {
        AnswerFailure(c, E_OUTOFMEMORY);
        return;
    }
    bool blobUpdate = false;
    c.in.b(blobUpdate);
    const DWORD count = static_cast<DWORD>(items.Defs.size());
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    const HRESULT hr = mgt.ValidateItems(count, items.Defs.data(), blobUpdate, &results, &errors);
    answerItemResults(c, hr, results, errors, count);
}

// The per-handle methods: handles first, then (for some) one more argument; `call` gets the
// count and the handles.
template <class F>
void perHandle(Call& c, std::vector<std::uint32_t>& handles, F call) {
    const DWORD count = static_cast<DWORD>(handles.size());
    HRESULT* errors = nullptr;
    const HRESULT hr = call(count, handles.data(), &errors);
    c.out.i(hr);
    WriteErrors(c.out, errors, count);
}

void removeItems(Call& c, IOPCItemMgt& mgt) {
    std::vector<std::uint32_t> handles;
    c.in.au(handles);
    // The bound is checked after the handles are read but before any item is touched.
    if (TooManyItems(c, handles.size())) {
        AnswerFailure(c, E_OUTOFMEMORY);
        return;
    }
    perHandle(c, handles, [&](DWORD count, OPCHANDLE* h, HRESULT** errors) {
        return mgt.RemoveItems(count, h, errors);
    });
}

void setActiveState(Call& c, IOPCItemMgt& mgt) {
    std::vector<std::uint32_t> handles;
    bool active = false;
    c.in.au(handles).b(active);
    if (TooManyItems(c, handles.size())) {
        AnswerFailure(c, E_OUTOFMEMORY);
        return;
    }
    perHandle(c, handles, [&](DWORD count, OPCHANDLE* h, HRESULT** errors) {
        return mgt.SetActiveState(count, h, active, errors);
    });
}

void setClientHandles(Call& c, IOPCItemMgt& mgt) {
    std::vector<std::uint32_t> handles, clients;
    c.in.au(handles).au(clients);
    if (TooManyItems(c, handles.size())) {
        AnswerFailure(c, E_OUTOFMEMORY);
        return;
    }
    // The count check runs inside the call, so a mismatch still answers with a result and an
    // errors array, like any other failure.
    perHandle(c, handles, [&](DWORD count, OPCHANDLE* h, HRESULT** errors) {
        // Counts that do not match their arrays: the OPC error.
        return clients.size() == handles.size()
                   ? mgt.SetClientHandles(count, h, clients.data(), errors)
                   : E_INVALIDARG;
    });
}

void setDatatypes(Call& c, IOPCItemMgt& mgt) {
    std::vector<std::uint32_t> handles;
    std::vector<std::uint16_t> types;
    c.in.au(handles).aq(types);
    if (TooManyItems(c, handles.size())) {
        AnswerFailure(c, E_OUTOFMEMORY);
        return;
    }
    perHandle(c, handles, [&](DWORD count, OPCHANDLE* h, HRESULT** errors) {
        return types.size() == handles.size() ? mgt.SetDatatypes(count, h, types.data(), errors)
                                              : E_INVALIDARG;
    });
}

// An IID text that does not parse answers E_INVALIDARG without calling the group. The path written
// comes from ExportOrRoot for whatever `unknown` holds.
void createEnumerator(Call& c, IOPCItemMgt& mgt) {
    std::string iidText;
    c.in.s(iidText);
    const auto iid = ParseIid(iidText);
    IUnknown* unknown = nullptr;
    const HRESULT hr = iid ? mgt.CreateEnumerator(*iid, &unknown) : E_INVALIDARG;
    c.out.i(hr).o(ExportOrRoot(c, Kind::EnumItems, unknown));
}

// ---------------------------------------------------------------- IOPCGroupStateMgt

void getState(Call& c, IOPCGroupStateMgt& state) {
    // All outputs start at zero, so a failing GetState still writes defined values in the fixed
    // reply layout.
    DWORD rate = 0, lcid = 0;
    BOOL active = 0;
    LPWSTR name = nullptr;
    LONG bias = 0;
    FLOAT deadband = 0;
    OPCHANDLE client = 0, server = 0;
    const HRESULT hr =
        state.GetState(&rate, &active, &name, &bias, &deadband, &lcid, &client, &server);
    c.out.i(hr)
        .u(rate)
        .b(active != 0)
        .s(takeWide(name))
        .i(bias)
        .d(deadband)
        .u(lcid)
        .u(client)
        .u(server);
}

// Collects every entry before changing anything. Example: UpdateRate holding a VT_UI4 of 500 sets
// only the rate. The same key holding any other type counts as unknown, and then the group is not
// changed at all. A key given twice keeps its last value.
void setState(Call& c, IOPCGroupStateMgt& state) {
    // a{sv}: any of UpdateRate (u), Active (b), TimeBias (i), PercentDeadband (d), LCID (u),
    // ClientGroup (u); missing entries are not changed, any other entry is refused.
    std::optional<DWORD> rate, lcid, client;
    std::optional<BOOL> active;
    std::optional<LONG> bias;
    std::optional<FLOAT> deadband;
    bool known = true;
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
            known = false;
    }
    c.in.leave();
    // A malformed message is reported before an unknown entry, and neither one reaches the group.
    if (!c.argsOk())
        return;
    if (!known) {
        c.error = DBUS_ERROR_INVALID_ARGS;
        return;
    }
    // The revised rate is written whether or not a rate was given.
    DWORD revised = 0;
    const HRESULT hr = state.SetState(
        rate ? &*rate : nullptr, &revised, active ? &*active : nullptr, bias ? &*bias : nullptr,
        deadband ? &*deadband : nullptr, lcid ? &*lcid : nullptr, client ? &*client : nullptr);
    c.out.i(hr).u(revised);
}

void setName(Call& c, IOPCGroupStateMgt& state) {
    std::string name;
    c.in.s(name);
    const std::u16string wide = Utf8ToWide(name);
    c.out.i(state.SetName(wide.c_str()));
}

void cloneGroup(Call& c, IOPCGroupStateMgt& state) {
    std::string name, iidText;
    c.in.s(name).s(iidText);
    const auto iid = ParseIid(iidText);
    IUnknown* unknown = nullptr;
    const std::u16string wide = Utf8ToWide(name);
    // The clone goes to ExportOrRoot as a Group. An IID that does not parse answers E_INVALIDARG
    // without cloning.
    const HRESULT hr = iid ? state.CloneGroup(wide.c_str(), *iid, &unknown) : E_INVALIDARG;
    c.out.i(hr).o(ExportOrRoot(c, Kind::Group, unknown));
}

// ---------------------------------------------------------------- IOPCPublicGroupStateMgt

void getPublicState(Call& c, IOPCPublicGroupStateMgt& pub) {
    // The public flag stays zero when GetState fails, so the reply is defined in every case.
    BOOL isPublic = 0;
    const HRESULT hr = pub.GetState(&isPublic);
    c.out.i(hr).b(isPublic != 0);
}

void moveToPublic(Call& c, IOPCPublicGroupStateMgt& pub) {
    c.out.i(pub.MoveToPublic());
}

// ---------------------------------------------------------------- IOPCSyncIO

void syncRead(Call& c, IOPCSyncIO& io) {
    std::uint32_t source = 0;
    std::vector<std::uint32_t> handles;
    // The data source is passed to the group as the number received.
    c.in.u(source).au(handles);
    if (TooManyItems(c, handles.size())) {
        AnswerFailure(c, E_OUTOFMEMORY);
        return;
    }
    const DWORD count = static_cast<DWORD>(handles.size());
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    const HRESULT hr =
        io.Read(static_cast<OPCDATASOURCE>(source), count, handles.data(), &states, &errors);
    c.out.i(hr).openArray("(utqv)");
    // A null states array gives an empty array. Each value is cleared once written, and the states
    // array is freed after the loop.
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
    WriteErrors(c.out, errors, count);
}

void syncWrite(Call& c, IOPCSyncIO& io) {
    std::vector<std::uint32_t> handles;
    c.in.au(handles);
    if (TooManyItems(c, handles.size())) {
        AnswerFailure(c, E_OUTOFMEMORY);
        return;
    }
    // Values are decoded only after the handle bound has passed, so an oversized call is refused
    // before its values are read.
    std::vector<Variant> values;
    c.in.av(values);
    if (!c.argsOk())  // a value of a kind the codec does not know
        return;
    HRESULT* errors = nullptr;
    HRESULT hr = E_INVALIDARG;
    // A count mismatch answers E_INVALIDARG with no group call; WriteErrors still gets
    // handles.size() as its count.
    if (values.size() == handles.size()) {
        auto raw = rawValues(values);
        hr = io.Write(static_cast<DWORD>(handles.size()), handles.data(), raw.data(), &errors);
    }
    c.out.i(hr);
    WriteErrors(c.out, errors, handles.size());
}

// ---------------------------------------------------------------- IOPCAsyncIO2

void asyncRead(Call& c, IOPCAsyncIO2& io) {
    // The handles and the transaction ID come first, and the bound is checked before the group
    // starts a read.
    std::vector<std::uint32_t> handles;
    std::uint32_t transaction = 0;
    c.in.au(handles).u(transaction);
    if (TooManyItems(c, handles.size())) {
        AnswerFailure(c, E_OUTOFMEMORY);
        return;
    }
    const DWORD count = static_cast<DWORD>(handles.size());
    DWORD cancelID = 0;
    HRESULT* errors = nullptr;
    // The cancel ID stays zero when the group does not set it, and it is written in every reply.
    const HRESULT hr = io.Read(count, handles.data(), transaction, &cancelID, &errors);
    c.out.i(hr).u(cancelID);
    WriteErrors(c.out, errors, count);
}

// As in syncWrite, the handle bound is checked before the values are decoded; the transaction ID
// follows the values.
void asyncWrite(Call& c, IOPCAsyncIO2& io) {
    std::vector<std::uint32_t> handles;
    c.in.au(handles);
    if (TooManyItems(c, handles.size())) {
        AnswerFailure(c, E_OUTOFMEMORY);
        return;
    }
    std::vector<Variant> values;
    std::uint32_t transaction = 0;
    c.in.av(values).u(transaction);
    if (!c.argsOk())  // a value of a kind the codec does not know
        return;
    const DWORD count = static_cast<DWORD>(handles.size());
    DWORD cancelID = 0;
    HRESULT* errors = nullptr;
    HRESULT hr = E_INVALIDARG;
    if (values.size() == handles.size()) {
        auto raw = rawValues(values);
        hr = io.Write(count, handles.data(), raw.data(), transaction, &cancelID, &errors);
    }
    c.out.i(hr).u(cancelID);
    WriteErrors(c.out, errors, count);
}

// Carries no handles, so no bound applies; the source is passed as received.
void refresh2(Call& c, IOPCAsyncIO2& io) {
    std::uint32_t source = 0, transaction = 0;
    c.in.u(source).u(transaction);
    DWORD cancelID = 0;
    const HRESULT hr = io.Refresh2(static_cast<OPCDATASOURCE>(source), transaction, &cancelID);
    c.out.i(hr).u(cancelID);
}

void cancel2(Call& c, IOPCAsyncIO2& io) {
    std::uint32_t cancelID = 0;
    c.in.u(cancelID);
    c.out.i(io.Cancel2(cancelID));
}

// The flag arrives as a D-Bus boolean; getEnable answers the same way, turning the BOOL into true
// or false.
void setEnable(Call& c, IOPCAsyncIO2& io) {
    bool enable = false;
    c.in.b(enable);
    c.out.i(io.SetEnable(enable));
}

void getEnable(Call& c, IOPCAsyncIO2& io) {
    BOOL enable = 0;
    const HRESULT hr = io.GetEnable(&enable);
    c.out.i(hr).b(enable != 0);
}

// ---------------------------------------------------------------- tables

constexpr Binding kItemMgt[] = {
    {&p::IOPCItemMgt::AddItems, Typed<IOPCItemMgt, addItems>},
    {&p::IOPCItemMgt::ValidateItems, Typed<IOPCItemMgt, validateItems>},
    {&p::IOPCItemMgt::RemoveItems, Typed<IOPCItemMgt, removeItems>},
    {&p::IOPCItemMgt::SetActiveState, Typed<IOPCItemMgt, setActiveState>, Cost::PerItem},
    {&p::IOPCItemMgt::SetClientHandles, Typed<IOPCItemMgt, setClientHandles>, Cost::PerItem},
    {&p::IOPCItemMgt::SetDatatypes, Typed<IOPCItemMgt, setDatatypes>, Cost::PerItem},
    {&p::IOPCItemMgt::CreateEnumerator, Typed<IOPCItemMgt, createEnumerator>},
};
// Entries without a Cost keep the Binding's default; only GetState is marked Quick here.
constexpr Binding kStateMgt[] = {
    {&p::IOPCGroupStateMgt::GetState, Typed<IOPCGroupStateMgt, getState>, Cost::Quick},
    {&p::IOPCGroupStateMgt::SetState, Typed<IOPCGroupStateMgt, setState>},
    {&p::IOPCGroupStateMgt::SetName, Typed<IOPCGroupStateMgt, setName>},
    {&p::IOPCGroupStateMgt::CloneGroup, Typed<IOPCGroupStateMgt, cloneGroup>},
};
constexpr Binding kPublicStateMgt[] = {
    {&p::IOPCPublicGroupStateMgt::GetState, Typed<IOPCPublicGroupStateMgt, getPublicState>,
     Cost::Quick},
    {&p::IOPCPublicGroupStateMgt::MoveToPublic, Typed<IOPCPublicGroupStateMgt, moveToPublic>},
};
// Reads and writes of a few items are the common short calls; the application's read and write
// callbacks must not block (uOPC.h).
constexpr Binding kSyncIO[] = {
    {&p::IOPCSyncIO::Read, Typed<IOPCSyncIO, syncRead>, Cost::PerItem},
    {&p::IOPCSyncIO::Write, Typed<IOPCSyncIO, syncWrite>, Cost::PerItem},
};
// Refresh2, Cancel2 and the enable calls carry no item list, so they are marked Quick; Read and
// Write scale with their handles (PerItem).
constexpr Binding kAsyncIO2[] = {
    {&p::IOPCAsyncIO2::Read, Typed<IOPCAsyncIO2, asyncRead>, Cost::PerItem},
    {&p::IOPCAsyncIO2::Write, Typed<IOPCAsyncIO2, asyncWrite>, Cost::PerItem},
    {&p::IOPCAsyncIO2::Refresh2, Typed<IOPCAsyncIO2, refresh2>, Cost::Quick},
    {&p::IOPCAsyncIO2::Cancel2, Typed<IOPCAsyncIO2, cancel2>, Cost::Quick},
    {&p::IOPCAsyncIO2::SetEnable, Typed<IOPCAsyncIO2, setEnable>, Cost::Quick},
    {&p::IOPCAsyncIO2::GetEnable, Typed<IOPCAsyncIO2, getEnable>, Cost::Quick},
};

}  // namespace

// Built once, as a function-local static, so the span stays valid for the life of the program.
// UnknownTable comes first and ConnectionPointTable last.
std::span<const ServedInterface> GroupTables() {
    static const ServedInterface tables[] = {
        UnknownTable(),
        {&p::IOPCItemMgt::kInterface, kItemMgt},
        {&p::IOPCGroupStateMgt::kInterface, kStateMgt},
        {&p::IOPCPublicGroupStateMgt::kInterface, kPublicStateMgt},
        {&p::IOPCSyncIO::kInterface, kSyncIO},
        {&p::IOPCAsyncIO2::kInterface, kAsyncIO2},
        ConnectionPointTable(),
    };
    return tables;
}

}  // namespace tav::dbus
