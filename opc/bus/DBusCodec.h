#pragma once

// Reading and writing the arguments of D-Bus messages (libdbus) in the forms the OPC interfaces
// use on the bus:
//   HRESULT i, OPCHANDLE u, DWORD u, WORD q, BOOL b, FLOAT/double d, FILETIME t (100 ns ticks
//   since 1601), texts s (UTF-8), identifiers (IID) s in registry form, arrays a..., and VARIANT
//   as a D-Bus variant "v": VT_I2 n, VT_I4 i, VT_R8 d, VT_BSTR s, VT_BOOL b, VT_UI1 y, VT_UI2 q,
//   VT_UI4 u, VT_I8 x, VT_UI8 t hold their value directly; every other kind is a struct whose
//   first field is the VARTYPE (q): VT_EMPTY and VT_NULL "(q)", VT_R4 and VT_DATE "(qd)", VT_I1
//   "(qn)", VT_CY "(qx)" (scaled by 10,000), VT_ERROR and VT_INT "(qi)", VT_UINT "(qu)".
// A reader never throws: a wrong type or a missing argument makes it fail (ok() false) and the
// caller answers with org.freedesktop.DBus.Error.InvalidArgs.

#include <dbus/dbus.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "com/Variant.h"

namespace tav::dbus {

struct MessageUnref {
    void operator()(DBusMessage* m) const noexcept { dbus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

class Reader {
public:
    explicit Reader(DBusMessage* message);
    bool ok() const { return ok_; }
    // True when every argument was read.
    bool atEnd() const;

    Reader& u(std::uint32_t& value);
    Reader& i(std::int32_t& value);
    Reader& q(std::uint16_t& value);
    Reader& t(std::uint64_t& value);
    Reader& d(double& value);
    Reader& b(bool& value);
    Reader& s(std::string& value);
    Reader& o(std::string& value);
    Reader& v(Variant& value);
    Reader& au(std::vector<std::uint32_t>& values);
    Reader& ai(std::vector<std::int32_t>& values);
    Reader& aq(std::vector<std::uint16_t>& values);
    Reader& at(std::vector<std::uint64_t>& values);
    Reader& ay(std::vector<std::uint8_t>& values);
    Reader& as(std::vector<std::string>& values);
    Reader& av(std::vector<Variant>& values);

    // Structs and arrays of structs: enter, read the fields, leave.
    Reader& enterArray();
    Reader& enterStruct();
    Reader& leave();
    // Inside an array: whether an element is left to read.
    bool more();
    // Dict entries inside an a{sv}: enter an entry, read key and value, leave.
    Reader& enterDictEntry();

private:
    // Steps into the container at the current position when it is of `type`.
    Reader& enter(int type);
    bool basic(int type, void* out);
    template <class T>
    Reader& fixedArray(int type, std::vector<T>& values);
    void readVariant(DBusMessageIter& it, Variant& value);

    std::vector<DBusMessageIter> stack_;
    bool ok_ = true;
    bool started_ = false;
};

class Writer {
public:
    explicit Writer(DBusMessage* message);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    Writer& u(std::uint32_t value);
    Writer& i(std::int32_t value);
    Writer& q(std::uint16_t value);
    Writer& t(std::uint64_t value);
    Writer& d(double value);
    Writer& b(bool value);
    Writer& s(const std::string& value);
    Writer& o(const std::string& value);
    Writer& v(const VARIANT& value);
    Writer& au(const std::uint32_t* values, std::size_t count);
    Writer& ai(const std::int32_t* values, std::size_t count);
    Writer& aq(const std::uint16_t* values, std::size_t count);
    Writer& at(const std::uint64_t* values, std::size_t count);
    Writer& ay(const std::uint8_t* values, std::size_t count);
    Writer& as(const std::vector<std::string>& values);
    Writer& av(const VARIANT* values, std::size_t count);

    Writer& openArray(const char* elementSignature);
    Writer& openStruct();
    Writer& openDictEntry();
    Writer& openVariant(const char* signature);
    Writer& close();

    // False when memory ran out while writing.
    bool ok() const { return ok_; }

private:
    template <class T>
    Writer& fixedArray(int type, const T* values, std::size_t count);
    void basic(int type, const void* value);

    std::vector<DBusMessageIter> stack_;
    bool ok_ = true;
};

// The D-Bus variant signature of a VARIANT (see above); empty for an unsupported kind.
std::string VariantSignature(const VARIANT& value);

}  // namespace tav::dbus
