/*
 * Derives a well-known bus name from a ProgID and builds the text that Introspect returns, both
 * working from the method tables declared in the header. IntrospectionXml walks each interface's
 * methods and hands every method's in and out signatures to appendArgs, which splits a signature
 * into complete types with completeTypeLength and pairs each with the next space-separated name.
 * The functions keep no state between calls.
 */
#include "opc/bus/OPCBusProtocol.h"

#include <cctype>

namespace tav::dbus {

std::string BusNameForProgID(const std::string& progID) {
    std::string name = "org.tav847.OPC";
    std::size_t start = 0;
    // The bound is "<=" so that a trailing dot, or an empty ProgID, still yields one empty part,
    // which then becomes "_".
    while (start <= progID.size()) {
        std::size_t end = progID.find('.', start);
        if (end == std::string::npos) {
            end = progID.size();
        }
        std::string part = progID.substr(start, end - start);
        for (char& c : part) {
            if (!std::isalnum(static_cast<unsigned char>(c)) ||
                static_cast<unsigned char>(c) > 127) {
                c = '_';
            }
        }
        // D-Bus forbids an element that is empty or starts with a digit: "1" becomes "_1" and ""
        // becomes "_".
        if (part.empty() || std::isdigit(static_cast<unsigned char>(part.front()))) {
            part.insert(part.begin(), '_');
        }
        name += "." + part;
        start = end + 1;
    }
    // After truncation the name must not end with an empty element, so a trailing dot left by the
    // cut becomes "_".
    if (name.size() > 255) {
        name.resize(255);
        if (name.back() == '.') {
            name.back() = '_';
        }
    }
    return name;
}

namespace protocol {

// Linear search that returns the first method whose name matches.
const Method* FindMethod(const Interface& iface, std::string_view name) {
    for (const Method* method : iface.Methods) {
        if (method->Name == name) {
            return method;
        }
    }
    return nullptr;
}

namespace {

// The length of the complete type at the start of `signature` (0 when there is none).
std::size_t completeTypeLength(std::string_view signature) {
    if (signature.empty()) {
        return 0;
    }
    // An array's length is one plus its element's length. "a(uquay)ai" gives 1 + 7 = 8.
    if (signature[0] == 'a') {
        const std::size_t element = completeTypeLength(signature.substr(1));
        return element ? 1 + element : 0;
    }
    if (signature[0] == '(' || signature[0] == '{') {
        const char open = signature[0];
        const char close = open == '(' ? ')' : '}';
        // Depth counts both bracket kinds together, so the type ends where depth first returns to
        // zero; if the bracket there does not match the opening one, the result is 0.
        int depth = 0;
        for (std::size_t k = 0; k < signature.size(); ++k) {
            if (signature[k] == '(' || signature[k] == '{') {
                ++depth;
            } else if (signature[k] == ')' || signature[k] == '}') {
                if (--depth == 0) {
                    return signature[k] == close ? k + 1 : 0;
                }
            }
        }
        return 0;
    }
    return 1;
}

void appendArgs(std::string& xml, std::string_view signature, std::string_view names,
                const char* direction) {
    while (!signature.empty()) {
        const std::size_t length = completeTypeLength(signature);
        if (length == 0) {
            return;  // not a signature: the tables are checked by the tests
        }
        // The names run out independently of the types: when no space is left, every later
        // argument gets an empty name.
        const std::size_t space = names.find(' ');
        const std::string_view name = names.substr(0, space);
        names = space == std::string_view::npos ? std::string_view{} : names.substr(space + 1);
        xml.append("      <arg type=\"")
            .append(signature.substr(0, length))
            .append("\" name=\"")
            .append(name)
            .append("\" direction=\"")
            .append(direction)
            .append("\"/>\n");
        signature.remove_prefix(length);
    }
}

constexpr const char* kStandardInterfaces =
    "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "    <method name=\"Introspect\">\n"
    "      <arg type=\"s\" name=\"xml_data\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n"
    "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
    "    <method name=\"Ping\"/>\n"
    "    <method name=\"GetMachineId\">\n"
    "      <arg type=\"s\" name=\"machine_uuid\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n";

}  // namespace

std::string IntrospectionXml(std::span<const Interface* const> interfaces,
                             std::span<const std::string> children) {
    std::string xml =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
        "<node>\n";
    // Introspectable and Peer are listed ahead of the given interfaces, so every object's
    // introspection data includes them.
    xml += kStandardInterfaces;
    for (const Interface* iface : interfaces) {
        xml.append("  <interface name=\"").append(iface->Name).append("\">\n");
        for (const Method* method : iface->Methods) {
            xml.append("    <method name=\"").append(method->Name).append("\">\n");
            appendArgs(xml, method->In, method->InNames, "in");
            appendArgs(xml, method->Out, method->OutNames, "out");
            xml += "    </method>\n";
        }
        xml += "  </interface>\n";
    }
    // Children are written as relative node names without any check.
    for (const std::string& child : children) {
        xml.append("  <node name=\"").append(child).append("\"/>\n");
    }
    xml += "</node>\n";
    return xml;
}

}  // namespace protocol
}  // namespace tav::dbus
