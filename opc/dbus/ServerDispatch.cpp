// The dispatch of calls through the tables of each kind of object, the check of their arguments,
// the answers to Introspect, and the reply.
#include "opc/dbus/ServerDispatch.h"

#include <array>
#include <unordered_map>
#include <unordered_set>

#include "com/Guid.h"
#include "opc/uLogging.h"

namespace tav::dbus {

// Members are initialised in declaration order, and `reply` is declared before `out`, so `out`
// writes into the method return just created. `in` starts at the first argument of the incoming
// message. A null `reply` (allocation failed) is caught by Serve, which then sends nothing.
Call::Call(Server::Core& c, DBusMessage* m, std::string from)
    : core(c),
      message(m),
      sender(std::move(from)),
      in(m),
      reply(dbus_message_new_method_return(m)),
      out(reply.get()) {}

// A failed read makes `in.ok()` false, and arguments left unread make `atEnd()` false. Either case
// sets `error`, which Serve sends instead of the reply.
bool Call::argsOk() {
    if (!in.ok() || !in.atEnd()) {
        error = DBUS_ERROR_INVALID_ARGS;
        return false;
    }
    return true;
}

namespace {

// One bound method of one kind: the binding, and its input signature copied into a std::string so
// Serve can pass NUL-terminated text to dbus_message_has_signature.
struct Entry {
    const Binding* Bound;
    std::string In;  // the signature the arguments must have
};

// The lookup for one kind of object, and that kind's Introspect XML, built once from its tables.
struct KindDispatch {
    std::unordered_map<std::string, Entry> ByMember;  // interface + '\n' + member
    std::string Introspection;
};

// Built once by build() and never changed afterwards. Costs has no kind in its key because
// IsQuickCall looks it up before the object, and so the kind, is known. An interface served on
// several kinds, such as IUnknown, writes the same key once per kind.
struct Dispatch {
    std::array<KindDispatch, kServedKinds> Kinds;
    std::unordered_map<std::string, Cost> Costs;  // of every bound method, any kind
    // Problems found while building, each ending in "; ". It is empty when the tables agree with
    // the protocol.
    std::string Fault;
};

// The newline separates the two names. D-Bus interface and member names cannot contain one, so
// distinct pairs never share a key. For example, ("a.B", "C") gives "a.B\nC".
std::string key(std::string_view interfaceName, std::string_view member) {
    std::string k;
    k.reserve(interfaceName.size() + member.size() + 1);
    k.append(interfaceName).append(1, '\n').append(member);
    return k;
}

// EnumItems, and any value outside the listed enumerators, falls through to the item enumerator's
// tables.
std::span<const ServedInterface> tablesOf(Served kind) {
    switch (kind) {
        case Served::Factory:
            return FactoryTables();
        case Served::Server:
            return ServerObjectTables();
        case Served::Group:
            return GroupTables();
        case Served::EnumString:
            return StringEnumeratorTables();
        case Served::EnumItems:
            break;
    }
    return ItemEnumeratorTables();
}

// Indexed by the enum's value, so the names must stay in the order of Served. It is used only in
// the texts of Fault.
const char* nameOf(Served kind) {
    constexpr const char* kNames[] = {"class factory", "server object", "group",
                                      "string enumerator", "item enumerator"};
    return kNames[static_cast<int>(kind)];
}

// For each kind, walks its tables in order. It records repeated interfaces and skips bindings of
// methods that are not in their own interface's spec. It fills ByMember and Costs, then checks
// that every method of the spec got a handler. Problems are only collected in Fault; the tables
// are built regardless.
Dispatch build() {
    Dispatch d;
    for (int k = 0; k < kServedKinds; ++k) {
        const Served kind = static_cast<Served>(k);
        std::vector<const protocol::Interface*> specs;
        std::unordered_set<std::string_view> interfaces;
        for (const ServedInterface& served : tablesOf(kind)) {
            // A prefix such as "group " followed by the interface name, put in front of each
            // problem found for that interface.
            const std::string where =
                std::string(nameOf(kind)) + " " + std::string(served.Spec->Name);
            // A repeated interface is still walked, so its bindings also report "bound twice".
            if (!interfaces.insert(served.Spec->Name).second) {
                d.Fault += where + ": listed twice; ";
            }
            specs.push_back(served.Spec);
            for (const Binding& b : served.Bindings) {
                // Such a binding is left out of both ByMember and Costs.
                if (b.Method->Interface != served.Spec->Name ||
                    !protocol::FindMethod(*served.Spec, b.Method->Name)) {
                    d.Fault += where + ": " + std::string(b.Method->Name) + " is not its own; ";
                    continue;
                }
                // emplace keeps the first binding when a key repeats; the later one is only
                // reported.
                auto [it, added] = d.Kinds[k].ByMember.emplace(
                    key(served.Spec->Name, b.Method->Name), Entry{&b, std::string(b.Method->In)});
                if (!added) {
                    d.Fault += where + ": " + std::string(b.Method->Name) + " bound twice; ";
                }
                // This is plain assignment, so the last binding written for a key sets its cost.
                d.Costs[key(served.Spec->Name, b.Method->Name)] = b.CallCost;
            }
            // The reverse check. A method of the spec without a binding would answer UnknownMethod
            // although Introspect lists it.
            for (const protocol::Method* method : served.Spec->Methods) {
                if (!d.Kinds[k].ByMember.contains(key(served.Spec->Name, method->Name))) {
                    d.Fault += where + ": " + std::string(method->Name) + " has no handler; ";
                }
            }
        }
        // Built from every listed spec, in table order, whatever problems were found.
        d.Kinds[k].Introspection = protocol::IntrospectionXml(specs);
    }
    // Introspect has no binding; Serve answers it from the cached XML. It is registered here so
    // IsQuickCall treats it as quick.
    d.Costs[key(DBUS_INTERFACE_INTROSPECTABLE, "Introspect")] = Cost::Quick;
    return d;
}

// A function-local static is initialised on first use, and C++ runs that initialisation exactly
// once even when threads reach it together. Every later call returns the same object.
const Dispatch& dispatch() {
    static const Dispatch d = build();
    return d;
}

// Writes the default of each complete type of `signature` (0, "", "/", empty containers).
void writeDefaults(Writer& w, DBusSignatureIter& it) {
    // `it` must point at a complete type on entry. The loop writes one value per sibling type
    // until dbus_signature_iter_next reports none left, so "uso" gives 0, "" and "/".
    do {
        switch (dbus_signature_iter_get_current_type(&it)) {
            // An array's default is empty. openArray needs the element signature, which libdbus
            // returns as a new string that must be freed with dbus_free.
            case DBUS_TYPE_ARRAY: {
                DBusSignatureIter element;
                dbus_signature_iter_recurse(&it, &element);
                char* signature = dbus_signature_iter_get_signature(&element);
                w.openArray(signature).close();
                dbus_free(signature);
                break;
            }
            // A struct gets the default of each of its fields, by recursion over the field
            // iterator.
            case DBUS_TYPE_STRUCT: {
                DBusSignatureIter fields;
                dbus_signature_iter_recurse(&it, &fields);
                w.openStruct();
                writeDefaults(w, fields);
                w.close();
                break;
            }
            case DBUS_TYPE_INT32:
                w.i(0);
                break;
            case DBUS_TYPE_UINT32:
                w.u(0);
                break;
            case DBUS_TYPE_UINT16:
                w.q(0);
                break;
            case DBUS_TYPE_UINT64:
                w.t(0);
                break;
            case DBUS_TYPE_DOUBLE:
                w.d(0);
                break;
            case DBUS_TYPE_BOOLEAN:
                w.b(false);
                break;
            case DBUS_TYPE_STRING:
                w.s("");
                break;
            case DBUS_TYPE_OBJECT_PATH:
                w.o("/");
                break;
            // Any type code not listed above, a variant among them, is written as an empty
            // VARIANT.
            default: {
                VARIANT empty{};
                w.v(empty);
                break;
            }
        }
    } while (dbus_signature_iter_next(&it));
}

}  // namespace

const Binding* FindBinding(Served kind, std::string_view interfaceName, std::string_view member) {
    const auto& byMember = dispatch().Kinds[static_cast<int>(kind)].ByMember;
    auto it = byMember.find(key(interfaceName, member));
    return it == byMember.end() ? nullptr : it->second.Bound;
}

// Returns a reference into the static Dispatch, valid for the rest of the program.
const std::string& IntrospectionOf(Served kind) {
    return dispatch().Kinds[static_cast<int>(kind)].Introspection;
}

std::string DispatchTableFault() {
    return dispatch().Fault;
}

// Decides from the table only, before the object is looked up or the signature checked. Messages
// without an interface or member, unknown methods and Slow methods are not quick; Quick methods
// always are.
bool IsQuickCall(DBusMessage* message) {
    const char* interfaceName = dbus_message_get_interface(message);
    const char* member = dbus_message_get_member(message);
    if (!interfaceName || !member) {
        return false;
    }
    const auto& costs = dispatch().Costs;
    auto it = costs.find(key(interfaceName, member));
    if (it == costs.end() || it->second == Cost::Slow) {
        return false;
    }
    if (it->second == Cost::Quick) {
        return true;
    }
    // PerItem: the length of the first array, when its elements have a fixed size (counted
    // without walking them).
    DBusMessageIter args;
    // A PerItem method called without arguments is not quick.
    if (!dbus_message_iter_init(message, &args)) {
        return false;
    }
    // Only the first top-level array argument decides. For example, "au" with 10 elements is quick
    // (10 ≤ 16) and with 17 it is not. "as" never is, whatever its length, because strings have no
    // fixed size.
    do {
        if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY) {
            const int element = dbus_message_iter_get_element_type(&args);
            return dbus_type_is_fixed(element) &&
                   dbus_message_iter_get_element_count(&args) <= static_cast<int>(kQuickItems);
        }
    } while (dbus_message_iter_next(&args));
    // With no array argument at all, the call is not quick.
    return false;
}

// An empty text means IUnknown. Any other text is left to ParseGuid; an empty result leads the
// handlers to answer E_INVALIDARG.
std::optional<IID> ParseIid(const std::string& text) {
    if (text.empty()) {
        return IID_IUnknown;
    }
    return ParseGuid(text);
}

// Attach takes over the reference the framework handed out without adding one, and the exported
// object then owns it. "/" is what the reply carries when there is no object.
std::string ExportOrRoot(Call& c, Kind kind, IUnknown* unknown) {
    if (!unknown) {
        return "/";
    }
    ComPtr<IUnknown> object = ComPtr<IUnknown>::Attach(unknown);
    return c.core.Export(c.sender, kind, std::move(object));
}

// A null array gives an empty one in the reply whatever `count` says. The memory is freed after it
// is written.
void WriteErrors(Writer& w, HRESULT* errors, std::size_t count) {
    w.ai(errors, errors ? count : 0);
    CoTaskMemFree(errors);
}

// A limit of 0 means no bound. With a limit of 1000, 1000 items pass and 1001 do not.
bool TooManyItems(const Call& c, std::size_t count) {
    const std::size_t limit = c.core.Options.MaxItemsPerCall;
    return limit != 0 && count > limit;
}

// Needs `c.method`, which Serve sets before calling the handler. The first out type is taken as
// the HRESULT; for an out signature "iuuo" it writes hr, 0, 0 and "/".
void AnswerFailure(Call& c, HRESULT hr) {
    c.out.i(hr);
    const std::string out(c.method->Out);
    DBusSignatureIter it;
    dbus_signature_iter_init(&it, out.c_str());
    // Past the HRESULT: the defaults of the rest.
    if (dbus_signature_iter_next(&it)) {
        writeDefaults(c.out, it);
    }
}

// Resolves the object from the path and the sender, then picks the kind's table and checks the
// signature. It runs the handler and sends either the reply or an error. Any error skips the later
// steps but still passes the no-reply check.
void Server::Core::Serve(DBusMessage* message) {
    const char* senderText = dbus_message_get_sender(message);
    Call c(*this, message, senderText ? senderText : "");
    // Without a reply message there is nothing to answer with, so the call is dropped unserved.
    if (!c.reply) {
        return;
    }
    const char* interfaceText = dbus_message_get_interface(message);
    const char* memberText = dbus_message_get_member(message);
    const std::string interfaceName = interfaceText ? interfaceText : "";
    const std::string member = memberText ? memberText : "";
    const std::string path = dbus_message_get_path(message);
    Served kind = Served::Factory;
    const char* errorName = nullptr;
    // The class factory's path has no Exported object, so `object` and `target` stay null. Other
    // paths are looked up for this sender only, so a path exported for another client answers
    // UnknownObject.
    if (path != kFactoryPath) {
        c.object = Find(path, c.sender);
        if (c.object) {
            kind = ServedOf(c.object->ObjectKind);
            c.target = c.object->Object.Get();
        } else {
            errorName = DBUS_ERROR_UNKNOWN_OBJECT;
        }
    }
    if (!errorName) {
        const auto& byMember = dispatch().Kinds[static_cast<int>(kind)].ByMember;
        // Answered for every kind, ahead of the table, so it needs no binding.
        if (interfaceName == DBUS_INTERFACE_INTROSPECTABLE && member == "Introspect") {
            if (dbus_message_has_signature(message, "")) {
                c.out.s(IntrospectionOf(kind));
            } else {
                errorName = DBUS_ERROR_INVALID_ARGS;
            }
        } else if (auto it = byMember.find(key(interfaceName, member)); it == byMember.end()) {
            errorName = DBUS_ERROR_UNKNOWN_METHOD;
        } else if (!dbus_message_has_signature(message, it->second.In.c_str())) {
            errorName = DBUS_ERROR_INVALID_ARGS;
        } else {
            // Set before the handler runs so AnswerFailure can read the out signature.
            c.method = it->second.Bound->Method;
            it->second.Bound->Serve(c);
            // Null unless the handler chose an error over its reply.
            errorName = c.error;
        }
    }
    // A failed write into the reply is reported as NoMemory, but only when no other error was
    // chosen.
    if (!errorName && !c.out.ok()) {
        errorName = DBUS_ERROR_NO_MEMORY;
    }
    // The call has already been served for its effects; only the answer is dropped.
    if (dbus_message_get_no_reply(message)) {
        return;
    }
    if (errorName) {
        const std::string name = errorName;
        // Fixed wording for UnknownObject and kErrorEnding. Otherwise the text is the interface
        // and member called, e.g. "x.IFoo.Bar".
        const std::string text = name == DBUS_ERROR_UNKNOWN_OBJECT ? "no such object of this client"
                                 : name == kErrorEnding            ? "the server is ending"
                                                                   : interfaceName + "." + member;
        // If the error message cannot be allocated, nothing is sent.
        MessagePtr error(dbus_message_new_error(message, errorName, text.c_str()));
        if (error)
            Bus->Send(error.get());
        return;
    }
    Bus->Send(c.reply.get());
}

// Returns false for anything but an argument-less Introspect on one of the ancestor paths, leaving
// such messages to the caller. True means the message was handled here.
bool Server::Core::ServeAncestor(DBusMessage* message, const std::string& path) {
    if (!dbus_message_is_method_call(message, DBUS_INTERFACE_INTROSPECTABLE, "Introspect") ||
        !dbus_message_has_signature(message, "")) {
        return false;
    }
    // The paths above the objects: /, /org, /org/tav847, /org/tav847/OPC and the parent of the
    // caller's objects, each listing the next step down.
    const std::string factory = kFactoryPath;
    // The prefix without its last character, which gives the path of the parent of the caller's
    // objects.
    const std::string objects(kObjectPathPrefix, std::string_view(kObjectPathPrefix).size() - 1);
    const char* senderText = dbus_message_get_sender(message);
    const std::string sender = senderText ? senderText : "";
    std::vector<std::string> children;
    // The parent of the objects lists only this sender's own paths, each relative to that parent.
    if (path == objects) {
        for (const std::string& own : PathsOf(sender)) {
            children.push_back(own.substr(objects.size() + 1));
        }
    } else {
        const std::string base = factory.substr(0, factory.rfind('/'));  // /org/tav847/OPC
        if (path == base) {
            children.push_back(factory.substr(base.size() + 1));
            // The objects' parent is listed only while the caller has objects.
            if (!PathsOf(sender).empty()) {
                children.push_back(objects.substr(base.size() + 1));
            }
        } else if (path == "/" || base.starts_with(path + "/")) {
            // For "/" this yields the first step of base, "org". For "/org", `from` is 5 and the
            // next '/' is at 11, giving "tav847".
            const std::size_t from = path == "/" ? 1 : path.size() + 1;
            children.push_back(base.substr(from, base.find('/', from) - from));
        } else {
            return false;
        }
    }
    MessagePtr reply(dbus_message_new_method_return(message));
    if (!reply) {
        // Still true: the message counts as handled even though no reply could be allocated.
        return true;
    }
    Writer(reply.get()).s(protocol::IntrospectionXml({}, children));
    Bus->Send(reply.get());
    return true;
}

}  // namespace tav::dbus
