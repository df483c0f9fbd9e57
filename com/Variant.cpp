/*
 * Implements the VARIANT helpers and the owning Variant wrapper. VariantInit, VariantClear and
 * VariantCopy keep the rule that a VT_BSTR value owns its BSTR: clearing frees it, copying
 * allocates a new one, and every other supported kind is copied bit for bit. VariantToDouble
 * converts each supported kind and sends texts through parseDecimal, which rewrites the text into
 * a form std::from_chars accepts. Variant's constructors, assignments and destructor all call
 * these helpers, so its lifetime rules are theirs.
 */
#include "com/Variant.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

namespace tav {

// These are the kinds that VariantClear and VariantCopy can free and duplicate; a new kind that
// owns memory needs matching handling in both.
bool IsSupportedVarType(VARTYPE vt) noexcept {
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
        case VT_I1:
        case VT_UI1:
        case VT_I2:
        case VT_UI2:
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_I8:
        case VT_UI8:
        case VT_R4:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
        case VT_BSTR:
        case VT_BOOL:
        case VT_ERROR:
            return true;
        default:
            return false;
    }
}

void VariantInit(VARIANT* v) noexcept {
    std::memset(v, 0, sizeof *v);
}

HRESULT VariantClear(VARIANT* v) noexcept {
    if (!v) {
        return E_INVALIDARG;
    }
    // The kind is checked before the value is wiped, because after VariantInit it reads VT_EMPTY.
    const HRESULT hr = IsSupportedVarType(v->vt) ? S_OK : DISP_E_BADVARTYPE;
    if (v->vt == VT_BSTR) {
        SysFreeString(v->bstrVal);
    }
    VariantInit(v);
    return hr;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) noexcept {
    if (!dest || !src) {
        return E_INVALIDARG;
    }
    if (dest == src) {
        return S_OK;
    }
    // Clearing first frees any BSTR dest held, and leaves dest empty if a check below fails.
    VariantClear(dest);
    if (!IsSupportedVarType(src->vt)) {
        return DISP_E_BADVARTYPE;
    }
    if (src->vt == VT_BSTR) {
        if (src->bstrVal) {
            // The length comes from the prefix rather than a terminator, so a text with embedded
            // zero units is copied whole.
            BSTR copy = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
            if (!copy) {
                return E_OUTOFMEMORY;
            }
            dest->vt = VT_BSTR;
            dest->bstrVal = copy;
        } else {
            // A null BSTR stands for the empty text; dest->bstrVal is already null after the
            // clear.
            dest->vt = VT_BSTR;
        }
        return S_OK;
    }
    // Every other supported kind owns nothing, so a byte copy of the whole struct is a complete
    // copy.
    std::memcpy(dest, src, sizeof *dest);
    return S_OK;
}

namespace {

// One decimal number with optional sign, one decimal separator ('.' or ','), optional exponent,
// surrounded by optional blanks. No hexadecimal, no "inf"/"nan".
HRESULT parseDecimal(std::string_view text, double& out) {
    // The cast keeps bytes above 127 from reaching isspace as negative values.
    auto isBlank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    // normal collects what from_chars can read: no leading '+', '.' as the only separator, and
    // only characters checked below.
    std::string normal;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        if (text[i] == '-') {
            normal.push_back('-');
        }
        ++i;
    }
    int digits = 0;
    int integerDigits = 0;
    int firstNonZero = -1;  // index among all digits of the first digit that is not 0
    bool separator = false;
    // Example: "-0,05e3" gives normal "-0.05e3", with 3 digits, 1 integer digit and firstNonZero
    // 2.
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            normal.push_back(c);
            if (c != '0' && firstNonZero < 0) {
                firstNonZero = digits;
            }
            ++digits;
            if (!separator) {
                ++integerDigits;
            }
        } else if ((c == '.' || c == ',') && !separator) {
            separator = true;
            normal.push_back('.');
        } else {
            // Any other character ends the mantissa; what follows must be an exponent or the end
            // of the text.
            break;
        }
    }
    if (digits == 0) {
        return DISP_E_TYPEMISMATCH;
    }
    long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        normal.push_back('e');
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            negative = text[i] == '-';
            normal.push_back(text[i]);
            ++i;
        }
        int expDigits = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            normal.push_back(text[i]);
            // The cap stops exponent from overflowing on long digit runs while staying far beyond
            // any double's range; normal still keeps every digit.
            if (exponent < 100000) {
                exponent = exponent * 10 + (text[i] - '0');
            }
            ++expDigits;
        }
        if (expDigits == 0) {
            return DISP_E_TYPEMISMATCH;
        }
        if (negative) {
            exponent = -exponent;
        }
    }
    // Leftovers such as a second separator or a suffix make the whole text a mismatch.
    if (i != text.size()) {
        return DISP_E_TYPEMISMATCH;
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Decimal magnitude of the first significant digit decides: too large does not fit,
        // too small rounds to zero.
        const long magnitude = (integerDigits - firstNonZero) + exponent;
        // Example: "123e400" gives magnitude 3 - 0 + 400 = 403, an overflow; "0.001e-400" gives 1
        // - 3 - 400 = -402 and reads as 0. When every digit is 0, firstNonZero stays -1.
        if (firstNonZero >= 0 && magnitude > 0) {
            return DISP_E_OVERFLOW;
        }
        value = 0.0;
    } else if (ec != std::errc() || end != normal.data() + normal.size()) {
        return DISP_E_TYPEMISMATCH;
    }
    out = value;
    return S_OK;
}

}  // namespace

HRESULT VariantToDouble(const VARIANT& v, double& out) noexcept {
    switch (v.vt) {
        case VT_EMPTY:
            out = 0.0;
            return S_OK;
        case VT_NULL:
            return DISP_E_TYPEMISMATCH;
        case VT_I1:
            out = v.cVal;
            return S_OK;
        case VT_UI1:
            out = v.bVal;
            return S_OK;
        case VT_I2:
            out = v.iVal;
            return S_OK;
        case VT_UI2:
            out = v.uiVal;
            return S_OK;
        case VT_I4:
        case VT_INT:
            out = v.lVal;
            return S_OK;
        case VT_UI4:
        case VT_UINT:
            out = v.ulVal;
            return S_OK;
        case VT_I8:
            out = static_cast<double>(v.llVal);
            return S_OK;
        case VT_UI8:
            out = static_cast<double>(v.ullVal);
            return S_OK;
        case VT_R4:
            out = v.fltVal;
            return S_OK;
        case VT_R8:
            out = v.dblVal;
            return S_OK;
        case VT_DATE:
            out = v.date;
            return S_OK;
        case VT_CY:
            // Currency holds the value times 10,000: an int64 of 123450 reads as 12.345.
            out = static_cast<double>(v.cyVal.int64) / 10000.0;
            return S_OK;
        case VT_BOOL:
            // Any non-zero VARIANT_BOOL counts as true and converts to -1, the value of
            // VARIANT_TRUE.
            out = v.boolVal ? -1.0 : 0.0;
            return S_OK;
        case VT_ERROR:
            return DISP_E_TYPEMISMATCH;
        case VT_BSTR:
            // The conversion to UTF-8 allocates and may throw; the catch keeps the exception out
            // of this noexcept function, where it would terminate the program.
            try {
                // A null BSTR is read as the empty text, which parseDecimal refuses as a mismatch
                // because it has no digits.
                return parseDecimal(WideToUtf8(std::u16string_view(v.bstrVal ? v.bstrVal : u"",
                                                                   SysStringLen(v.bstrVal))),
                                    out);
            } catch (...) {
                return E_OUTOFMEMORY;
            }
        default:
            return DISP_E_BADVARTYPE;
    }
}

Variant::Variant(double value) noexcept : Variant() {
    v_.vt = VT_R8;
    v_.dblVal = value;
}

Variant::Variant(std::int32_t value) noexcept : Variant() {
    v_.vt = VT_I4;
    v_.lVal = value;
}

Variant::Variant(bool value) noexcept : Variant() {
    v_.vt = VT_BOOL;
    v_.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

Variant::Variant(std::string_view utf8Text) : Variant() {
    const std::u16string wide = Utf8ToWide(utf8Text);
    v_.bstrVal = SysAllocStringLen(wide.data(), static_cast<std::uint32_t>(wide.size()));
    // When the BSTR cannot be allocated, the value stays VT_EMPTY rather than holding a null text.
    if (v_.bstrVal) {
        v_.vt = VT_BSTR;
    }
}

Variant::Variant(const VARIANT& value) : Variant() {
    // A failed copy leaves the new value empty, since VariantCopy empties dest on failure.
    VariantCopy(&v_, &value);
}

Variant::Variant(const Variant& other) : Variant() {
    VariantCopy(&v_, &other.v_);
}

// The raw struct is taken over and the source reset without clearing, so the BSTR changes owner
// instead of being freed or duplicated.
Variant::Variant(Variant&& other) noexcept : v_(other.v_) {
    VariantInit(&other.v_);
}

Variant& Variant::operator=(const Variant& other) {
    if (this != &other) {
        VariantCopy(&v_, &other.v_);
    }
    return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
    if (this != &other) {
        // The old value is freed before the other's is taken, and the other is reset so that only
        // one of them ever frees the BSTR.
        VariantClear(&v_);
        v_ = other.v_;
        VariantInit(&other.v_);
    }
    return *this;
}

Variant Variant::Date(DATE value) noexcept {
    Variant v;
    v.v_.vt = VT_DATE;
    v.v_.date = value;
    return v;
}

Variant Variant::Currency(std::int64_t scaled) noexcept {
    Variant v;
    v.v_.vt = VT_CY;
    v.v_.cyVal.int64 = scaled;
    return v;
}

std::string Variant::Text() const {
    // A null BSTR also yields the empty text.
    if (v_.vt != VT_BSTR || !v_.bstrVal) {
        return {};
    }
    return WideToUtf8(std::u16string_view(v_.bstrVal, SysStringLen(v_.bstrVal)));
}

bool operator==(const Variant& a, const Variant& b) noexcept {
    const VARIANT& x = a.v_;
    const VARIANT& y = b.v_;
    if (x.vt != y.vt) {
        return false;
    }
    switch (x.vt) {
        case VT_EMPTY:
        case VT_NULL:
            return true;
        case VT_BSTR:
            // Lengths are compared first; a null BSTR counts as empty, so it equals an allocated
            // zero-length text.
            return SysStringLen(x.bstrVal) == SysStringLen(y.bstrVal) &&
                   std::memcmp(x.bstrVal ? x.bstrVal : u"", y.bstrVal ? y.bstrVal : u"",
                               SysStringLen(x.bstrVal) * sizeof(char16_t)) == 0;
        case VT_R4:
            return x.fltVal == y.fltVal;
        // Floating values compare with ==, so NaN never equals itself and 0.0 equals -0.0.
        case VT_R8:
            return x.dblVal == y.dblVal;
        case VT_DATE:
            return x.date == y.date;
        // Kinds of equal width compare the same union member, so VT_I1 and VT_UI1 compare the same
        // byte and VT_BOOL compares as 16 bits.
        case VT_I1:
        case VT_UI1:
            return x.bVal == y.bVal;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return x.uiVal == y.uiVal;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_ERROR:
            return x.ulVal == y.ulVal;
        default:
            // Among the supported kinds, only VT_I8, VT_UI8 and VT_CY reach here, and each is
            // compared on all 64 bits.
            return x.ullVal == y.ullVal;
    }
}

}  // namespace tav
