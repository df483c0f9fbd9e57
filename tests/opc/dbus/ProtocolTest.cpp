// The protocol the server and its clients share: the bus-name rule, the interface tables against
// the XML description, the server's dispatch tables against the protocol, and what every object
// answers to Introspect.
#include <gtest/gtest.h>

#include <QFile>
#include <QXmlStreamReader>
#include <algorithm>
#include <map>

#include "opc/bus/OPCBusProtocol.h"
#include "opc/client/OPCClient.h"
#include "opc/dbus/OPCDBusServer.h"
#include "PrivateBus.h"
#include "opc/dbus/ServerDispatch.h"
#include "opc/uOPC.h"

namespace tav::test {
namespace {

namespace protocol = dbus::protocol;

TEST(BusNameTest, ProgIDBecomesAValidBusName) {
    // A ProgID is appended to the prefix with its elements kept apart: an element that starts with
    // a digit gets a leading '_' ("1" becomes "_1"), '-' becomes '_', an empty element or an empty
    // ProgID becomes "_", and each byte of the non-ASCII name becomes '_', twelve in all.
    const std::pair<std::string, std::string> cases[] = {
        {"TAV847_OPCServer.DA2.1", "org.tav847.OPC.TAV847_OPCServer.DA2._1"},
        {"Vendor.Server", "org.tav847.OPC.Vendor.Server"},
        {"My-Server..X", "org.tav847.OPC.My_Server._.X"},
        {"", "org.tav847.OPC._"},
        {"Сервер", "org.tav847.OPC.____________"},
    };
    for (const auto& [progID, busName] : cases) {
        EXPECT_EQ(dbus::BusNameForProgID(progID), busName) << progID;
        // Beyond matching the exact text, every mapped name must pass libdbus's own bus-name
        // check, so the rule can't produce a name the daemon would refuse.
        EXPECT_TRUE(dbus_validate_bus_name(dbus::BusNameForProgID(progID).c_str(), nullptr));
    }
    // A 400-character ProgID is cut so that the whole name is 255 characters, the longest bus name
    // libdbus accepts.
    EXPECT_EQ(dbus::BusNameForProgID(std::string(400, 'a')).size(), 255u);
}

// ---- introspection data as comparable lines

// One line per method: "interface.method(in TYPE NAME, ..., out TYPE NAME, ...)".
using Described = std::map<std::string, std::vector<std::string>>;  // by interface

// Interfaces is sorted by name, so Order keeps the document order. Children holds the names of
// nested node elements only, never the root node's own name.
struct Introspected {
    Described Interfaces;
    std::vector<std::string> Order;  // interface names in document order
    std::vector<std::string> Children;
};

// Flattens introspection XML into the method lines above. The current interface and method line
// carry over from element to element, so an arg is added to the method opened last, and a method
// is filed under the interface opened last.
Introspected parseIntrospection(const QByteArray& xml) {
    Introspected result;
    QXmlStreamReader reader(xml);
    std::string iface, line;
    // Depth counts open elements. The root node is at depth 1, so only nodes at depth 2 or more
    // count as children.
    int depth = 0;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            ++depth;
            const auto name = reader.name();
            const auto attribute = [&](const char* key) {
                return reader.attributes().value(QLatin1String(key)).toString().toStdString();
            };
            if (name == QLatin1String("interface")) {
                iface = attribute("name");
                result.Order.push_back(iface);
                // Creates an empty entry so that an interface with no methods still appears in
                // Interfaces.
                result.Interfaces[iface];
            } else if (name == QLatin1String("method")) {
                line = iface + "." + attribute("name") + "(";
            } else if (name == QLatin1String("arg")) {
                // The first arg follows the '(' directly and later ones get a comma, giving
                // "I.M(in s a, out i b)".
                if (line.back() != '(')
                    line += ", ";
                const std::string direction = attribute("direction");
                // An arg without a direction attribute is an input, as D-Bus introspection
                // defines, so "in" is filled in to match the table lines.
                line += (direction.empty() ? "in" : direction) + " " + attribute("type") + " " +
                        attribute("name");
            } else if (name == QLatin1String("node") && depth > 1) {
                result.Children.push_back(attribute("name"));
            }
        } else if (reader.isEndElement()) {
            --depth;
            // The line is filed only when the method element closes, after all of its args have
            // been added.
            if (reader.name() == QLatin1String("method")) {
                result.Interfaces[iface].push_back(line + ")");
            }
        }
    }
    // A malformed document fails the test here, but the function still returns what was read
    // before the error.
    EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString();
    return result;
}

// The complete types of a signature, each checked by libdbus.
std::vector<std::string> completeTypes(std::string_view signature) {
    std::vector<std::string> types;
    const std::string text(signature);
    EXPECT_TRUE(dbus_signature_validate(text.c_str(), nullptr)) << text;
    // An empty signature has no complete types, and the do-while below would otherwise take one
    // from it.
    if (text.empty())
        return types;
    DBusSignatureIter it;
    dbus_signature_iter_init(&it, text.c_str());
    // Each step copies one complete type, so "ia(ss)" yields "i" and then "a(ss)". libdbus
    // allocates each copy, which is why dbus_free follows.
    do {
        char* one = dbus_signature_iter_get_signature(&it);
        types.emplace_back(one);
        dbus_free(one);
    } while (dbus_signature_iter_next(&it));
    return types;
}

// Splits at each single space: "a bc" gives "a" and "bc", an empty text gives no words, and two
// spaces in a row give an empty word.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> result;
    while (!text.empty()) {
        const auto space = text.find(' ');
        result.emplace_back(text.substr(0, space));
        // When no space is left, the rest was the last word, so the view is emptied to end the
        // loop.
        text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
    }
    return result;
}

// The protocol's own description of an interface, in the lines above.
std::vector<std::string> describe(const protocol::Interface& iface) {
    // Builds the same kind of lines as parseIntrospection, but from the tables, so the two can be
    // compared with EXPECT_EQ.
    std::vector<std::string> lines;
    for (const protocol::Method* m : iface.Methods) {
        // Each method listed under an interface must also name that interface itself.
        EXPECT_EQ(m->Interface, iface.Name) << m->Name;
        std::string line = std::string(iface.Name) + "." + std::string(m->Name) + "(";
        // Inputs are written before outputs, so the XML must list a method's in args before its
        // out args for the lines to match.
        for (const auto& [direction, signature, names] :
             {std::tuple{"in", m->In, m->InNames}, std::tuple{"out", m->Out, m->OutNames}}) {
            const auto types = completeTypes(signature);
            const auto argNames = words(names);
            // Types and names must pair one to one. On a mismatch, the loop below stops at the
            // shorter list so the line is still built.
            EXPECT_EQ(types.size(), argNames.size()) << m->Name << " " << direction;
            for (std::size_t k = 0; k < types.size() && k < argNames.size(); ++k) {
                if (line.back() != '(')
                    line += ", ";
                line += std::string(direction) + " " + types[k] + " " + argNames[k];
            }
        }
        lines.push_back(line + ")");
    }
    return lines;
}

Introspected readDescriptionFile() {
    // The file's path comes from the TAV847_OPC_XML macro; a file that can't be opened fails the
    // test here.
    QFile file(TAV847_OPC_XML);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << TAV847_OPC_XML;
    return parseIntrospection(file.readAll());
}

TEST(ProtocolTest, TablesDescribeTheInterfacesOfTheXmlFile) {
    const Introspected file = readDescriptionFile();
    std::vector<std::string> tableOrder;
    for (const protocol::Interface* iface : protocol::kAllInterfaces) {
        tableOrder.emplace_back(iface->Name);
        // Every table interface must carry the shared prefix.
        EXPECT_TRUE(iface->Name.starts_with(dbus::kInterfacePrefix)) << iface->Name;
        auto it = file.Interfaces.find(std::string(iface->Name));
        // ASSERT stops the test here, since the comparison below would otherwise use a missing
        // entry.
        ASSERT_NE(it, file.Interfaces.end()) << iface->Name << " is not in the XML file";
        EXPECT_EQ(describe(*iface), it->second);
    }
    // Equal order also means the XML file has no interface that the tables lack.
    EXPECT_EQ(tableOrder, file.Order);
}

TEST(ProtocolTest, EveryInterfaceOfEveryKindOfObjectIsServedMethodByMethod) {
    // DispatchTableFault returns empty text when it finds nothing to report; any other text is
    // shown as the failure.
    EXPECT_EQ(dbus::DispatchTableFault(), "");
}

TEST(ProtocolTest, IntrospectionDataOfTheTablesReadsBackAsTheTables) {
    // Two child names check that the nodes IntrospectionXml emits read back by name and in order.
    const std::vector<std::string> children = {"a", "b7"};
    const Introspected back = parseIntrospection(
        QByteArray::fromStdString(protocol::IntrospectionXml(protocol::kAllInterfaces, children)));
    // IntrospectionXml lists the two standard interfaces first, then the tables in their own
    // order.
    std::vector<std::string> expectedOrder = {"org.freedesktop.DBus.Introspectable",
                                              "org.freedesktop.DBus.Peer"};
    for (const protocol::Interface* iface : protocol::kAllInterfaces) {
        expectedOrder.emplace_back(iface->Name);
        EXPECT_EQ(back.Interfaces.at(std::string(iface->Name)), describe(*iface));
    }
    EXPECT_EQ(back.Order, expectedOrder);
    EXPECT_EQ(back.Children, children);
}

// ---- what the running server answers

constexpr const char* kProgID = "TAV847_Introspect.DA2.1";

class IntrospectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty address means PrivateBus could not start its daemon, and the test stops before
        // it touches the server.
        ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
        facade.ProgID = kProgID;
        // The address space is one branch B holding one readable double item x, which is enough
        // for the group and the item enumerator used below.
        facade.OnInitAddressSpace = [](sOPC& f) {
            f.AddBranch(0, 1, "B");
            f.AddItem(1, 2, "x", VT_R8, OPC_READABLE);
        };
        // The facade is made ready before the server starts and before the client connects.
        facade.SetReady();
        dbus::ServerOptions options;
        options.Address = bus.address;
        std::string error;
        ASSERT_TRUE(server.Start(options, error)) << error;
        client = opcclient::Client::Open(dbus::BusKind::Session, bus.address, error);
        ASSERT_TRUE(client) << error;
        // Connect must succeed so that ServerPath and the group calls in the tests have a server
        // object.
        ASSERT_EQ(client->Connect(kProgID), S_OK) << client->LastError();
    }
    void TearDown() override {
        // The client goes first, so its connection is closed before the server it talks to stops.
        client.reset();
        server.Stop();
    }

    Introspected introspect(const std::string& path) {
        // Introspect takes no arguments and must answer with exactly one string; anything after it
        // fails the test.
        auto reply = client->Invoke(path, DBUS_INTERFACE_INTROSPECTABLE, "Introspect");
        EXPECT_TRUE(reply) << path << ": " << client->LastError();
        std::string xml;
        if (reply) {
            dbus::Reader r(reply.get());
            r.s(xml);
            EXPECT_TRUE(r.ok() && r.atEnd()) << path;
        }
        return parseIntrospection(QByteArray::fromStdString(xml));
    }
    // The path of an enumerator that `member` of `iface` on `path` returns.
    std::string enumerator(const std::string& path, const char* iface, const char* member,
                           const std::function<void(dbus::Writer&)>& args) {
        // The reply is read as an HRESULT followed by an object path. hr starts at E_FAIL, so a
        // missing reply also fails the check.
        auto reply = client->Invoke(path, iface, member, args);
        EXPECT_TRUE(reply) << member << ": " << client->LastError();
        HRESULT hr = E_FAIL;
        std::string made;
        if (reply)
            dbus::Reader(reply.get()).i(hr).o(made);
        EXPECT_EQ(hr, S_OK) << member;
        return made;
    }

    // Members are built in this order: the bus, then the facade, then the server bound to the
    // facade. Destruction runs in reverse, so the server goes before the facade and the bus.
    PrivateBus bus;
    sOPC facade;
    dbus::Server server{facade};
    std::unique_ptr<opcclient::Client> client;
};

TEST_F(IntrospectionTest, EveryObjectListsItsInterfacesAsTheXmlFileDescribesThem) {
    opcclient::GroupInfo group;
    // A group with one item gives a group object and lets CreateEnumerator on that group return an
    // item enumerator.
    ASSERT_EQ(client->AddGroup("G", true, 1000, 1, group), S_OK);
    std::vector<opcclient::ItemResult> added;
    ASSERT_EQ(client->AddItems(group, {"B.x"}, added), S_OK);
    // OPC_ENUM_ALL with IID_IEnumString asks the server for a string enumerator, which is an
    // object with a path of its own.
    const std::string strings =
        enumerator(client->ServerPath(), "org.tav847.OPC.IOPCServer", "CreateGroupEnumerator",
                   [](dbus::Writer& w) { w.u(OPC_ENUM_ALL).s(GuidToString(IID_IEnumString)); });
    const std::string items =
        enumerator(group.Path, "org.tav847.OPC.IOPCItemMgt", "CreateEnumerator",
                   [](dbus::Writer& w) { w.s(GuidToString(IID_IEnumOPCItemAttributes)); });
    const std::string standard[] = {"org.freedesktop.DBus.Introspectable",
                                    "org.freedesktop.DBus.Peer"};
    const std::string unknown = "org.tav847.OPC.IUnknown";
    const std::string points = "org.tav847.OPC.IConnectionPointContainer";
    struct Case {
        std::string path;
        std::vector<std::string> interfaces;  // besides the standard ones
    };
    // Each kind of object must list the standard interfaces first and then exactly its own, in
    // this order.
    const Case cases[] = {
        {dbus::kFactoryPath, {"org.tav847.OPC.ClassFactory"}},
        {client->ServerPath(),
         {unknown, "org.tav847.OPC.IOPCServer", "org.tav847.OPC.IOPCCommon",
          "org.tav847.OPC.IOPCServerPublicGroups", "org.tav847.OPC.IOPCBrowseServerAddressSpace",
          "org.tav847.OPC.IOPCItemProperties", points}},
        {group.Path,
         {unknown, "org.tav847.OPC.IOPCItemMgt", "org.tav847.OPC.IOPCGroupStateMgt",
          "org.tav847.OPC.IOPCPublicGroupStateMgt", "org.tav847.OPC.IOPCSyncIO",
          "org.tav847.OPC.IOPCAsyncIO2", points}},
        {strings, {unknown, "org.tav847.OPC.IEnumString"}},
        {items, {unknown, "org.tav847.OPC.IEnumOPCItemAttributes"}},
    };
    const Introspected file = readDescriptionFile();
    for (const Case& c : cases) {
        const Introspected answer = introspect(c.path);
        std::vector<std::string> expected(std::begin(standard), std::end(standard));
        expected.insert(expected.end(), c.interfaces.begin(), c.interfaces.end());
        EXPECT_EQ(answer.Order, expected) << c.path;
        for (const std::string& iface : c.interfaces) {
            // Only the OPC interfaces are compared with the file, since the file holds only
            // prefixed interfaces and the two standard ones are not among them.
            EXPECT_EQ(answer.Interfaces.at(iface), file.Interfaces.at(iface)) << c.path;
        }
        // These objects are leaves and have no child nodes.
        EXPECT_TRUE(answer.Children.empty()) << c.path;
    }
}

TEST_F(IntrospectionTest, AClientsSinkListsTheCallbackInterfacesToAnyone) {
    opcclient::GroupInfo group;
    ASSERT_EQ(client->AddGroup("G", true, 1000, 1, group), S_OK);
    // Advise makes the client serve a sink object on its own connection. Its first sink gets the
    // path kSinkPathPrefix + "1", which is asked for below.
    ASSERT_EQ(client->Advise(group, [](const opcclient::DataChange&) {}), S_OK);
    std::string error;
    // A second client, not the one that owns the sink, makes the call, which shows that the sink
    // answers any caller.
    auto other = opcclient::Client::Open(dbus::BusKind::Session, bus.address, error);
    ASSERT_TRUE(other) << error;
    dbus::MessagePtr call(dbus_message_new_method_call(
        client->Bus().UniqueName().c_str(), (std::string(dbus::kSinkPathPrefix) + "1").c_str(),
        DBUS_INTERFACE_INTROSPECTABLE, "Introspect"));
    std::string name, text;
    // Call waits at most 5000 ms and, on failure, fills name and text with the error.
    auto reply = other->Bus().Call(call.get(), 5000, name, text);
    ASSERT_TRUE(reply) << name << ": " << text;
    std::string xml;
    dbus::Reader(reply.get()).s(xml);
    const Introspected answer = parseIntrospection(QByteArray::fromStdString(xml));
    const Introspected file = readDescriptionFile();
    for (const char* iface : {"org.tav847.OPC.IOPCDataCallback", "org.tav847.OPC.IOPCShutdown"}) {
        ASSERT_TRUE(answer.Interfaces.contains(iface)) << xml;
        EXPECT_EQ(answer.Interfaces.at(iface), file.Interfaces.at(iface));
    }
    client->Unadvise(group);
}

TEST_F(IntrospectionTest, PathsAboveTheObjectsLeadToThem) {
    const std::string objects = "/org/tav847/OPC/Object";
    // The server path minus "/org/tav847/OPC/Object/" is the server's node name. No group exists
    // in this test, so it is Object's only child.
    const std::string serverNode = client->ServerPath().substr(objects.size() + 1);
    struct Case {
        std::string path;
        std::vector<std::string> children;
    };
    // Each level of the path lists the next level as its only child, except /org/tav847/OPC, which
    // lists both the factory and the object folder.
    const Case cases[] = {
        {"/", {"org"}},           {"/org", {"tav847"}},
        {"/org/tav847", {"OPC"}}, {"/org/tav847/OPC", {"ClassFactory", "Object"}},
        {objects, {serverNode}},
    };
    for (const Case& c : cases) {
        const Introspected answer = introspect(c.path);
        EXPECT_EQ(answer.Children, c.children) << c.path;
        EXPECT_EQ(answer.Order, (std::vector<std::string>{"org.freedesktop.DBus.Introspectable",
                                                          "org.freedesktop.DBus.Peer"}))
            << c.path;
    }
    // Anything else on those paths is unknown; other paths lead nowhere.
    EXPECT_FALSE(client->Invoke("/org/tav847", "org.tav847.OPC.IUnknown", "AddRef"));
    // These paths answer only the standard interfaces, so an OPC method called on them is an
    // unknown method.
    EXPECT_NE(client->LastError().find("UnknownMethod"), std::string::npos) << client->LastError();
    // An unknown path still answers Introspect, but with no children and no OPC interface.
    const Introspected elsewhere = introspect("/elsewhere");
    EXPECT_TRUE(elsewhere.Children.empty());
    for (const std::string& iface : elsewhere.Order)
        EXPECT_FALSE(iface.starts_with(dbus::kInterfacePrefix)) << iface;
}

TEST_F(IntrospectionTest, ArgumentsOfAnotherSignatureAreRefusedBeforeAnyHandlerRuns) {
    struct Case {
        std::string path, iface, member;
        std::function<void(dbus::Writer&)> args;
        const char* error;
    };
    // Each case differs from a valid call only in its arguments or its member name. Wrong or
    // missing arguments give InvalidArgs, while an unknown member, or Read called with no
    // arguments, gives UnknownMethod.
    const Case cases[] = {
        {dbus::kFactoryPath, "org.tav847.OPC.ClassFactory", "CreateInstance",
         [](dbus::Writer& w) { w.u(1); }, "InvalidArgs"},
        {dbus::kFactoryPath, "org.tav847.OPC.ClassFactory", "CreateInstance", {}, "InvalidArgs"},
        {dbus::kFactoryPath, "org.tav847.OPC.ClassFactory", "Nothing", {}, "UnknownMethod"},
        {client->ServerPath(), "org.tav847.OPC.IUnknown", "AddRef", [](dbus::Writer& w) { w.u(1); },
         "InvalidArgs"},
        {client->ServerPath(), DBUS_INTERFACE_INTROSPECTABLE, "Introspect",
         [](dbus::Writer& w) { w.s("x"); }, "InvalidArgs"},
        {client->ServerPath(), "org.tav847.OPC.IOPCSyncIO", "Read", {}, "UnknownMethod"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(client->Invoke(c.path, c.iface, c.member, c.args)) << c.member;
        EXPECT_NE(client->LastError().find(c.error), std::string::npos)
            << c.member << ": " << client->LastError();
    }
    // The server object is still counted once: the refused AddRef did not run.
    auto reply = client->Invoke(client->ServerPath(), "org.tav847.OPC.IUnknown", "AddRef");
    ASSERT_TRUE(reply);
    std::uint32_t count = 0;
    dbus::Reader(reply.get()).u(count);
    // The count of one plus this AddRef gives 2; had the refused AddRef run, it would be 3.
    EXPECT_EQ(count, 2u);
}

TEST_F(IntrospectionTest, GdbusPrintsTheClassFactorysInterface) {
    // The test needs the gdbus tool and is skipped when it is absent.
    if (::access("/usr/bin/gdbus", X_OK) != 0) {
        GTEST_SKIP() << "gdbus is not installed";
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
    Child gdbus =
        Child::Start({"/usr/bin/gdbus", "introspect", "--session", "--dest",
                      dbus::BusNameForProgID(kProgID), "--object-path", dbus::kFactoryPath});
    std::string output;
    // Lines are gathered until ReadLine returns none, with each wait bounded by 10 s.
    while (auto line = gdbus.ReadLine(std::chrono::seconds(10))) {
        output += *line + "\n";
    }
    // A zero exit status, plus the interface with both of its methods in the output, shows that
    // the factory's XML is readable by a standard tool.
    EXPECT_EQ(gdbus.Wait(), 0) << output;
    EXPECT_NE(output.find("interface org.tav847.OPC.ClassFactory"), std::string::npos) << output;
    EXPECT_NE(output.find("CreateInstance("), std::string::npos) << output;
    EXPECT_NE(output.find("LockServer("), std::string::npos) << output;
}

}  // namespace
}  // namespace tav::test
