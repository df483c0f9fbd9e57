/*
 * Converts between libdbus message arguments and the program's values. Reader walks a message with
 * a stack of iterators, one per open container, and Writer appends with the same kind of stack.
 * Both keep a sticky ok_ flag: after the first type mismatch or library failure, every later step
 * does nothing, so a caller can chain a whole sequence and check once at the end. COM VARIANTs
 * travel as D-Bus variants: kinds with a direct D-Bus type use it, and the rest go as a struct of
 * the VARTYPE followed by the value. VariantSignature and Writer::v write that mapping, and
 * readVariant reads it back.
 */
#include "opc/bus/DBusCodec.h"

#include <algorithm>
#include <cstring>

#include "com/WideText.h"

namespace tav::dbus {

Reader::Reader(DBusMessage* message) {
    stack_.emplace_back();
    if (!dbus_message_iter_init(message, &stack_.back())) {
        // No arguments: every read fails, atEnd is true.
        started_ = false;
        stack_.back() = DBusMessageIter{};
        ok_ = true;
        stack_.clear();
    }
}

bool Reader::atEnd() const {
    if (stack_.empty()) {
        return true;
    }
    // dbus_message_iter_get_arg_type takes a non-const iterator, hence the copy; inside an open
    // container this is false even at the container's end.
    DBusMessageIter copy = stack_.back();
    return stack_.size() == 1 && dbus_message_iter_get_arg_type(&copy) == DBUS_TYPE_INVALID;
}

bool Reader::basic(int type, void* out) {
    // A wrong type leaves the out value untouched and the iterator where it was, and every later
    // read fails too.
    if (!ok_ || stack_.empty() || dbus_message_iter_get_arg_type(&stack_.back()) != type) {
        ok_ = false;
        return false;
    }
    dbus_message_iter_get_basic(&stack_.back(), out);
    dbus_message_iter_next(&stack_.back());
    return true;
}

Reader& Reader::u(std::uint32_t& value) {
    dbus_uint32_t x = 0;
    if (basic(DBUS_TYPE_UINT32, &x))
        value = x;
    return *this;
}
Reader& Reader::i(std::int32_t& value) {
    dbus_int32_t x = 0;
    if (basic(DBUS_TYPE_INT32, &x))
        value = x;
    return *this;
}
Reader& Reader::q(std::uint16_t& value) {
    dbus_uint16_t x = 0;
    if (basic(DBUS_TYPE_UINT16, &x))
        value = x;
    return *this;
}
Reader& Reader::t(std::uint64_t& value) {
    dbus_uint64_t x = 0;
    if (basic(DBUS_TYPE_UINT64, &x))
        value = x;
    return *this;
}
Reader& Reader::d(double& value) {
    double x = 0;
    if (basic(DBUS_TYPE_DOUBLE, &x))
        value = x;
    return *this;
}
Reader& Reader::b(bool& value) {
    dbus_bool_t x = 0;
    if (basic(DBUS_TYPE_BOOLEAN, &x))
        value = x != 0;
    return *this;
}
Reader& Reader::s(std::string& value) {
    const char* x = nullptr;
    // The pointer refers into the message's buffer; value receives a copy of the text.
    if (basic(DBUS_TYPE_STRING, &x))
        value = x;
    return *this;
}
Reader& Reader::o(std::string& value) {
    const char* x = nullptr;
    if (basic(DBUS_TYPE_OBJECT_PATH, &x))
        value = x;
    return *this;
}

void Reader::readVariant(DBusMessageIter& it, Variant& value) {
    VARIANT& raw = value.raw();
    // Clearing first means a failed read leaves value empty rather than holding its old content.
    value.Clear();
    const int type = dbus_message_iter_get_arg_type(&it);
    // One union receives every basic type, since dbus_message_iter_get_basic writes a value of
    // whatever type the iterator is on.
    union {
        dbus_int16_t n;
        dbus_int32_t i;
        dbus_uint32_t u;
        dbus_uint16_t q;
        dbus_int64_t x;
        dbus_uint64_t t;
        double d;
        dbus_bool_t b;
        unsigned char y;
        const char* s;
    } x{};
    switch (type) {
        case DBUS_TYPE_INT16:
            dbus_message_iter_get_basic(&it, &x);
            raw.vt = VT_I2;
            raw.iVal = x.n;
            return;
        case DBUS_TYPE_INT32:
            dbus_message_iter_get_basic(&it, &x);
            raw.vt = VT_I4;
            raw.lVal = x.i;
            return;
        case DBUS_TYPE_DOUBLE:
            dbus_message_iter_get_basic(&it, &x);
            raw.vt = VT_R8;
            raw.dblVal = x.d;
            return;
        case DBUS_TYPE_BOOLEAN:
            dbus_message_iter_get_basic(&it, &x);
            raw.vt = VT_BOOL;
            raw.boolVal = x.b ? VARIANT_TRUE : VARIANT_FALSE;
            return;
        case DBUS_TYPE_BYTE:
            dbus_message_iter_get_basic(&it, &x);
            raw.vt = VT_UI1;
            raw.bVal = x.y;
            return;
        case DBUS_TYPE_UINT16:
            dbus_message_iter_get_basic(&it, &x);
            raw.vt = VT_UI2;
            raw.uiVal = x.q;
            return;
        case DBUS_TYPE_UINT32:
            dbus_message_iter_get_basic(&it, &x);
            raw.vt = VT_UI4;
            raw.ulVal = x.u;
            return;
        case DBUS_TYPE_INT64:
            dbus_message_iter_get_basic(&it, &x);
            raw.vt = VT_I8;
            raw.llVal = x.x;
            return;
        case DBUS_TYPE_UINT64:
            dbus_message_iter_get_basic(&it, &x);
            raw.vt = VT_UI8;
            raw.ullVal = x.t;
            return;
        case DBUS_TYPE_STRING:
            dbus_message_iter_get_basic(&it, &x);
            value = Variant(std::string_view(x.s));
            return;
        case DBUS_TYPE_STRUCT:
            break;
        // Other D-Bus types, such as arrays or object paths, are never written by Writer::v and
        // fail the read.
        default:
            ok_ = false;
            return;
    }
    DBusMessageIter fields;
    dbus_message_iter_recurse(&it, &fields);
    if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_UINT16) {
        ok_ = false;
        return;
    }
    dbus_uint16_t vt = 0;
    dbus_message_iter_get_basic(&fields, &vt);
    dbus_message_iter_next(&fields);
    const int field = dbus_message_iter_get_arg_type(&fields);
    // expect reads the struct's second field only when it has the wanted type: for example, a
    // struct (VT_R4, double 1.5) gives fltVal 1.5f, while (VT_R4, int32) fails.
    auto expect = [&](int wanted) {
        if (field != wanted) {
            ok_ = false;
            return false;
        }
        dbus_message_iter_get_basic(&fields, &x);
        return true;
    };
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
            // VT_EMPTY and VT_NULL travel as a struct holding the VARTYPE alone, so a second field
            // is an error.
            if (field != DBUS_TYPE_INVALID)
                ok_ = false;
            else
                raw.vt = vt;
            return;
        case VT_R4:
            if (expect(DBUS_TYPE_DOUBLE)) {
                raw.vt = VT_R4;
                raw.fltVal = static_cast<float>(x.d);
            }
            return;
        case VT_DATE:
            if (expect(DBUS_TYPE_DOUBLE)) {
                raw.vt = VT_DATE;
                raw.date = x.d;
            }
            return;
        case VT_I1:
            if (expect(DBUS_TYPE_INT16)) {
                raw.vt = VT_I1;
                // VT_I1 is sent widened to int16, because D-Bus has no signed byte; the cast
                // narrows it back, so -5 stays -5.
                raw.cVal = static_cast<std::int8_t>(x.n);
            }
            return;
        case VT_CY:
            if (expect(DBUS_TYPE_INT64)) {
                raw.vt = VT_CY;
                raw.cyVal.int64 = x.x;
            }
            return;
        case VT_ERROR:
            if (expect(DBUS_TYPE_INT32)) {
                raw.vt = VT_ERROR;
                raw.scode = x.i;
            }
            return;
        case VT_INT:
            if (expect(DBUS_TYPE_INT32)) {
                raw.vt = VT_INT;
                raw.intVal = x.i;
            }
            return;
        case VT_UINT:
            if (expect(DBUS_TYPE_UINT32)) {
                raw.vt = VT_UINT;
                raw.uintVal = x.u;
            }
            return;
        default:
            ok_ = false;
            return;
    }
}

Reader& Reader::v(Variant& value) {
    if (!ok_ || stack_.empty() ||
        dbus_message_iter_get_arg_type(&stack_.back()) != DBUS_TYPE_VARIANT) {
        ok_ = false;
        return *this;
    }
    DBusMessageIter inner;
    dbus_message_iter_recurse(&stack_.back(), &inner);
    readVariant(inner, value);
    // The outer iterator moves past the variant even when its content failed, with ok_ recording
    // the failure.
    dbus_message_iter_next(&stack_.back());
    return *this;
}

template <class T>
Reader& Reader::fixedArray(int type, std::vector<T>& values) {
    values.clear();
    if (!ok_ || stack_.empty() ||
        dbus_message_iter_get_arg_type(&stack_.back()) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&stack_.back()) != type) {
        ok_ = false;
        return *this;
    }
    DBusMessageIter inner;
    dbus_message_iter_recurse(&stack_.back(), &inner);
    const T* data = nullptr;
    int count = 0;
    // The element type was checked above, so T must match its layout; an empty array gives count 0
    // and an empty vector.
    dbus_message_iter_get_fixed_array(&inner, &data, &count);
    values.assign(data, data + count);
    dbus_message_iter_next(&stack_.back());
    return *this;
}

Reader& Reader::au(std::vector<std::uint32_t>& values) {
    return fixedArray(DBUS_TYPE_UINT32, values);
}
Reader& Reader::ai(std::vector<std::int32_t>& values) {
    return fixedArray(DBUS_TYPE_INT32, values);
}
Reader& Reader::aq(std::vector<std::uint16_t>& values) {
    return fixedArray(DBUS_TYPE_UINT16, values);
}
Reader& Reader::at(std::vector<std::uint64_t>& values) {
    return fixedArray(DBUS_TYPE_UINT64, values);
}
Reader& Reader::ay(std::vector<std::uint8_t>& values) {
    return fixedArray(DBUS_TYPE_BYTE, values);
}

Reader& Reader::as(std::vector<std::string>& values) {
    values.clear();
    // If enterArray fails on a non-array, more() is false and leave keeps ok_ false, so values
    // stays empty.
    enterArray();
    while (ok_ && more()) {
        values.emplace_back();
        s(values.back());
    }
    return leave();
}

Reader& Reader::av(std::vector<Variant>& values) {
    values.clear();
    enterArray();
    while (ok_ && more()) {
        values.emplace_back();
        v(values.back());
    }
    return leave();
}

Reader& Reader::enter(int type) {
    if (!ok_ || stack_.empty() || dbus_message_iter_get_arg_type(&stack_.back()) != type) {
        ok_ = false;
        return *this;
    }
    DBusMessageIter inner;
    dbus_message_iter_recurse(&stack_.back(), &inner);
    // The child iterator goes on the stack, so reads continue inside the container until leave.
    stack_.push_back(inner);
    return *this;
}

Reader& Reader::enterArray() {
    return enter(DBUS_TYPE_ARRAY);
}

Reader& Reader::enterStruct() {
    return enter(DBUS_TYPE_STRUCT);
}

Reader& Reader::enterDictEntry() {
    return enter(DBUS_TYPE_DICT_ENTRY);
}

Reader& Reader::leave() {
    // The top-level iterator cannot be left, so a leave without a matching enter fails the read.
    if (!ok_ || stack_.size() < 2) {
        ok_ = false;
        return *this;
    }
    stack_.pop_back();
    // Popping alone would leave the parent still on the container; next moves it to the following
    // argument.
    dbus_message_iter_next(&stack_.back());
    return *this;
}

bool Reader::more() {
    // more is false at the end of the current container and after any failure, which ends the as
    // and av loops.
    return ok_ && !stack_.empty() &&
           dbus_message_iter_get_arg_type(&stack_.back()) != DBUS_TYPE_INVALID;
}

// --- Writer

Writer::Writer(DBusMessage* message) {
    // The bottom iterator appends to the message body itself and is never popped.
    stack_.emplace_back();
    dbus_message_iter_init_append(message, &stack_.back());
}

Writer::~Writer() {
    // Containers still open, for example after an early return, are abandoned from the innermost
    // outward, since libdbus requires each opened container to be closed or abandoned.
    while (stack_.size() > 1) {
        DBusMessageIter child = stack_.back();
        stack_.pop_back();
        dbus_message_iter_abandon_container_if_open(&stack_.back(), &child);
    }
}

void Writer::basic(int type, const void* value) {
    // Once ok_ is false, nothing more is appended.
    if (ok_ && !dbus_message_iter_append_basic(&stack_.back(), type, value)) {
        ok_ = false;
    }
}

Writer& Writer::u(std::uint32_t value) {
    dbus_uint32_t x = value;
    basic(DBUS_TYPE_UINT32, &x);
    return *this;
}
Writer& Writer::i(std::int32_t value) {
    dbus_int32_t x = value;
    basic(DBUS_TYPE_INT32, &x);
    return *this;
}
Writer& Writer::q(std::uint16_t value) {
    dbus_uint16_t x = value;
    basic(DBUS_TYPE_UINT16, &x);
    return *this;
}
Writer& Writer::t(std::uint64_t value) {
    dbus_uint64_t x = value;
    basic(DBUS_TYPE_UINT64, &x);
    return *this;
}
Writer& Writer::d(double value) {
    basic(DBUS_TYPE_DOUBLE, &value);
    return *this;
}
Writer& Writer::b(bool value) {
    dbus_bool_t x = value;
    basic(DBUS_TYPE_BOOLEAN, &x);
    return *this;
}
Writer& Writer::s(const std::string& value) {
    // D-Bus texts must be valid UTF-8 without NUL: anything else goes through the wide
    // conversion, which replaces bad bytes.
    std::string text = value;
    // dbus_validate_utf8 sees the text only up to its first NUL, hence the separate search; for
    // example, "a\0b" goes through the conversion and is sent as "ab".
    if (!dbus_validate_utf8(text.c_str(), nullptr) || text.find('\0') != std::string::npos) {
        text = WideToUtf8(Utf8ToWide(text));
        text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    }
    const char* p = text.c_str();
    basic(DBUS_TYPE_STRING, &p);
    return *this;
}
Writer& Writer::o(const std::string& value) {
    const char* p = value.c_str();
    basic(DBUS_TYPE_OBJECT_PATH, &p);
    return *this;
}

// Basic VARTYPEs map to a one-letter D-Bus type; the others are wrapped as a struct whose first
// field "q" carries the VARTYPE, and an empty result marks a kind with no mapping. For example,
// VT_CY gives "(qx)".
std::string VariantSignature(const VARIANT& value) {
    switch (value.vt) {
        case VT_I2:
            return "n";
        case VT_I4:
            return "i";
        case VT_R8:
            return "d";
        case VT_BSTR:
            return "s";
        case VT_BOOL:
            return "b";
        case VT_UI1:
            return "y";
        case VT_UI2:
            return "q";
        case VT_UI4:
            return "u";
        case VT_I8:
            return "x";
        case VT_UI8:
            return "t";
        case VT_EMPTY:
        case VT_NULL:
            return "(q)";
        case VT_R4:
        case VT_DATE:
            return "(qd)";
        case VT_I1:
            return "(qn)";
        case VT_CY:
            return "(qx)";
        case VT_ERROR:
        case VT_INT:
            return "(qi)";
        case VT_UINT:
            return "(qu)";
        default:
            return {};
    }
}

Writer& Writer::v(const VARIANT& value) {
    std::string signature = VariantSignature(value);
    // Zero-initialised, so its vt is VT_EMPTY and it is written as the struct (VT_EMPTY) alone.
    VARIANT empty{};
    const VARIANT* x = &value;
    if (signature.empty()) {
        // Kinds the bus does not carry travel as empty values.
        signature = "(q)";
        x = &empty;
    }
    // The variant's signature is declared before its content and must match what the switch below
    // writes.
    openVariant(signature.c_str());
    switch (x->vt) {
        case VT_I2: {
            dbus_int16_t n = x->iVal;
            basic(DBUS_TYPE_INT16, &n);
            break;
        }
        case VT_I4:
            i(x->lVal);
            break;
        case VT_R8:
            d(x->dblVal);
            break;
        // The BSTR's length comes from SysStringLen, so embedded NULs reach s, which removes them.
        case VT_BSTR:
            s(WideToUtf8(
                std::u16string_view(x->bstrVal ? x->bstrVal : u"", SysStringLen(x->bstrVal))));
            break;
        case VT_BOOL:
            b(x->boolVal != 0);
            break;
        case VT_UI1: {
            unsigned char y = x->bVal;
            basic(DBUS_TYPE_BYTE, &y);
            break;
        }
        case VT_UI2:
            q(x->uiVal);
            break;
        case VT_UI4:
            u(x->ulVal);
            break;
        case VT_I8: {
            dbus_int64_t n = x->llVal;
            basic(DBUS_TYPE_INT64, &n);
            break;
        }
        case VT_UI8:
            t(x->ullVal);
            break;
        default: {
            openStruct();
            // The VARTYPE goes first so readVariant knows how to read the field that follows;
            // VT_EMPTY and VT_NULL stop after it.
            q(x->vt);
            switch (x->vt) {
                case VT_R4:
                    d(x->fltVal);
                    break;
                case VT_DATE:
                    d(x->date);
                    break;
                case VT_I1: {
                    dbus_int16_t n = x->cVal;
                    basic(DBUS_TYPE_INT16, &n);
                    break;
                }
                case VT_CY: {
                    dbus_int64_t n = x->cyVal.int64;
                    basic(DBUS_TYPE_INT64, &n);
                    break;
                }
                case VT_ERROR:
                    i(x->scode);
                    break;
                case VT_INT:
                    i(x->intVal);
                    break;
                case VT_UINT:
                    u(x->uintVal);
                    break;
                default:
                    break;
            }
            close();
        }
    }
    // This close ends the variant opened above; the inner close ended the struct.
    return close();
}

template <class T>
Writer& Writer::fixedArray(int type, const T* values, std::size_t count) {
    // A one-character signature naming the element type, such as "u" for DBUS_TYPE_UINT32,
    // followed by the terminating NUL.
    const char signature[2] = {static_cast<char>(type), 0};
    openArray(signature);
    // libdbus takes a pointer to the data pointer; for an empty array no append call is made, and
    // it is opened and closed as a valid zero-length array.
    if (ok_ && count > 0 &&
        !dbus_message_iter_append_fixed_array(&stack_.back(), type, &values,
                                              static_cast<int>(count))) {
        ok_ = false;
    }
    return close();
}

Writer& Writer::au(const std::uint32_t* values, std::size_t count) {
    // The reinterpret_cast relies on the fixed-width std types having the same layout as libdbus's
    // types.
    return fixedArray(DBUS_TYPE_UINT32, reinterpret_cast<const dbus_uint32_t*>(values), count);
}
Writer& Writer::ai(const std::int32_t* values, std::size_t count) {
    return fixedArray(DBUS_TYPE_INT32, reinterpret_cast<const dbus_int32_t*>(values), count);
}
Writer& Writer::aq(const std::uint16_t* values, std::size_t count) {
    return fixedArray(DBUS_TYPE_UINT16, reinterpret_cast<const dbus_uint16_t*>(values), count);
}
Writer& Writer::at(const std::uint64_t* values, std::size_t count) {
    return fixedArray(DBUS_TYPE_UINT64, reinterpret_cast<const dbus_uint64_t*>(values), count);
}
Writer& Writer::ay(const std::uint8_t* values, std::size_t count) {
    return fixedArray(DBUS_TYPE_BYTE, reinterpret_cast<const unsigned char*>(values), count);
}

Writer& Writer::as(const std::vector<std::string>& values) {
    // The array is opened with its element signature, so an empty vector still yields a valid
    // empty array.
    openArray("s");
    for (const auto& value : values) {
        s(value);
    }
    return close();
}

Writer& Writer::av(const VARIANT* values, std::size_t count) {
    openArray("v");
    for (std::size_t k = 0; k < count; ++k) {
        v(values[k]);
    }
    return close();
}

namespace {
Writer& openContainer(Writer& w, std::vector<DBusMessageIter>& stack, bool& ok, int type,
                      const char* signature) {
    DBusMessageIter child;
    // On failure a zeroed child is still pushed, so every open keeps its matching close and the
    // stack depth stays consistent.
    if (!ok || !dbus_message_iter_open_container(&stack.back(), type, signature, &child)) {
        ok = false;
        std::memset(&child, 0, sizeof child);
    }
    stack.push_back(child);
    return w;
}
}  // namespace

Writer& Writer::openArray(const char* elementSignature) {
    return openContainer(*this, stack_, ok_, DBUS_TYPE_ARRAY, elementSignature);
}
Writer& Writer::openStruct() {
    return openContainer(*this, stack_, ok_, DBUS_TYPE_STRUCT, nullptr);
}
Writer& Writer::openDictEntry() {
    return openContainer(*this, stack_, ok_, DBUS_TYPE_DICT_ENTRY, nullptr);
}
Writer& Writer::openVariant(const char* signature) {
    return openContainer(*this, stack_, ok_, DBUS_TYPE_VARIANT, signature);
}

Writer& Writer::close() {
    // Closing with only the root iterator left is a mismatched close and fails the writer.
    if (stack_.size() < 2) {
        ok_ = false;
        return *this;
    }
    DBusMessageIter child = stack_.back();
    stack_.pop_back();
    if (ok_) {
        if (!dbus_message_iter_close_container(&stack_.back(), &child)) {
            ok_ = false;
        }
    } else {
        // abandon_container_if_open also accepts the zeroed child that openContainer pushes on
        // failure.
        dbus_message_iter_abandon_container_if_open(&stack_.back(), &child);
    }
    return *this;
}

}  // namespace tav::dbus
