#pragma once

// The server's dispatch: one table per interface binds each method of the protocol
// (OPCBusProtocol.h: name, signatures) to its handler. The tables of a kind of object drive the
// dispatch of calls to objects of that kind, the check of their arguments against the method's
// signature, and the object's answer to Introspect. Internal to the server.

#include <optional>
#include <span>
#include <string>

#include "opc/bus/OPCBusProtocol.h"
#include "opc/dbus/ServerCore.h"

namespace tav::dbus {

// One call being served: what it asks of which object, and its reply.
struct Call {
    Server::Core& core;
    DBusMessage* message;
    std::string sender;
    std::shared_ptr<Exported> object;  // null for the class factory
    IUnknown* target = nullptr;        // the object's identity; null for the class factory
    const protocol::Method* method = nullptr;
    Reader in;
    MessagePtr reply;
    Writer out;
    // A D-Bus error instead of the reply: the server's own (kErrorEnding), InvalidArgs for
    // arguments the signature cannot rule out (a variant of an unknown kind, an unknown key),
    // UnknownMethod when the object lacks the interface.
    const char* error = nullptr;

    Call(Server::Core& c, DBusMessage* m, std::string from);

    // Fails the call with InvalidArgs unless every argument was read.
    bool argsOk();
};

// How a handler may treat a call. A quick call takes no lock for long and does no work that
// grows with the address space; it may be served by the thread that read it, before that
// thread reads on (see Server::Core::OnMessage), which saves a hand-off to another thread. A
// call of PerItem cost is quick when its first array argument is short (kQuickItems). Reads and
// writes count as quick because the application's read and write callbacks must not block
// (uOPC.h); one that does holds up the reading of the connection meanwhile.
enum class Cost { Quick, PerItem, Slow };
inline constexpr std::size_t kQuickItems = 16;

using Handler = void (*)(Call&);

struct Binding {
    const protocol::Method* Method;
    Handler Serve;
    Cost CallCost = Cost::Slow;
};

struct ServedInterface {
    const protocol::Interface* Spec;
    std::span<const Binding> Bindings;
};

// A handler for the interface I of the call's object: UnknownMethod when the object does not
// have it.
template <class I, void (*F)(Call&, I&)>
void Typed(Call& c) {
    ComPtr<I> p = QueryAs<I>(c.target);
    if (!p) {
        c.error = DBUS_ERROR_UNKNOWN_METHOD;
        return;
    }
    F(c, *p);
}

// The kinds of object that serve calls: the class factory and the kinds of Exported.
enum class Served { Factory, Server, Group, EnumString, EnumItems };
inline constexpr int kServedKinds = 5;

inline Served ServedOf(Kind kind) {
    switch (kind) {
        case Kind::Server:
            return Served::Server;
        case Kind::Group:
            return Served::Group;
        case Kind::EnumString:
            return Served::EnumString;
        case Kind::EnumItems:
            break;
    }
    return Served::EnumItems;
}

// The tables of each kind, in the order Introspect lists them (defined with their handlers).
std::span<const ServedInterface> FactoryTables();
std::span<const ServedInterface> ServerObjectTables();
std::span<const ServedInterface> GroupTables();
std::span<const ServedInterface> StringEnumeratorTables();
std::span<const ServedInterface> ItemEnumeratorTables();
// IUnknown, on every object.
const ServedInterface& UnknownTable();
// IConnectionPointContainer, on server objects and groups.
const ServedInterface& ConnectionPointTable();

// The binding of `member` of `interfaceName` on an object of `kind`; null when it has none.
const Binding* FindBinding(Served kind, std::string_view interfaceName, std::string_view member);
// Introspect's answer for an object of `kind`.
const std::string& IntrospectionOf(Served kind);
// Whether the call may be served by the thread that read it (see Cost).
bool IsQuickCall(DBusMessage* message);
// Empty when every kind's tables bind each method of each of their interfaces exactly once and
// nothing else; otherwise what is wrong. The server refuses to start with faulty tables.
std::string DispatchTableFault();

// --- Helpers of the handlers.

// An interface identifier as text ("{...}"; empty: IUnknown).
std::optional<IID> ParseIid(const std::string& text);
// Exports the object (taking over the caller's reference) for the calling client; "/" for null.
std::string ExportOrRoot(Call& c, Kind kind, IUnknown* unknown);
// Writes the per-item errors (task memory, freed here; none when null).
void WriteErrors(Writer& w, HRESULT* errors, std::size_t count);
// True when `count` items exceed the server's bound per call: then the handler answers
// AnswerFailure(c, E_OUTOFMEMORY) and changes nothing.
bool TooManyItems(const Call& c, std::size_t count);
// The reply of a call that failed as a whole: `hr`, then the empty value of every other
// argument out (0, "", "/", empty arrays), as the framework's out arguments are on failure.
void AnswerFailure(Call& c, HRESULT hr);

}  // namespace tav::dbus
