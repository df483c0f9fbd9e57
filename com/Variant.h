#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "com/HResult.h"
#include "com/WideText.h"

namespace tav {

using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
// A date-time: days since 1899-12-30 00:00 as a double, the fraction being the time of day
// (OLE Automation date). Before that day the integer part counts back and the fraction still
// runs forward.
using DATE = double;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// Currency: a fixed-point number scaled by 10,000.
struct CY {
    std::int64_t int64;
};

enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
};

// A tagged value of one of the types above. Plain data: all-zero memory is a valid empty value,
// so arrays of VARIANT can live in zero-filled task memory. A VT_BSTR value owns its BSTR;
// VariantClear frees it. Kinds not listed above (arrays, references, objects) are not supported
// by this layer and are refused by VariantCopy.
struct VARIANT {
    VARTYPE vt;
    std::uint16_t wReserved1;
    std::uint16_t wReserved2;
    std::uint16_t wReserved3;
    union {
        std::int8_t cVal;
        std::uint8_t bVal;
        std::int16_t iVal;
        std::uint16_t uiVal;
        std::int32_t lVal;
        std::uint32_t ulVal;
        std::int64_t llVal;
        std::uint64_t ullVal;
        std::int32_t intVal;
        std::uint32_t uintVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        HRESULT scode;
        CY cyVal;
        DATE date;
        BSTR bstrVal;
    };
};

bool IsSupportedVarType(VARTYPE vt) noexcept;

// Makes `v` empty without freeing anything (for uninitialised memory).
void VariantInit(VARIANT* v) noexcept;
// Frees what `v` owns and makes it empty. S_OK; DISP_E_BADVARTYPE for an unsupported kind (the
// value is then only made empty).
HRESULT VariantClear(VARIANT* v) noexcept;
// Clears `dest`, then makes it a deep copy of `src`. DISP_E_BADVARTYPE for an unsupported kind,
// E_OUTOFMEMORY when a text cannot be copied; `dest` is empty after a failure.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) noexcept;

// The value as a double: numbers, currency, dates and Booleans (true is -1) convert; empty is 0;
// a text converts when it holds one decimal number (surrounding blanks allowed, '.' or ',' as the
// decimal separator, optional exponent). A text that is not a number and VT_NULL give
// DISP_E_TYPEMISMATCH, a number too large for a double DISP_E_OVERFLOW, an unsupported kind
// DISP_E_BADVARTYPE. `out` is written only on success.
HRESULT VariantToDouble(const VARIANT& v, double& out) noexcept;

// A VARIANT that frees what it holds: the value type of the framework's own fields.
class Variant {
public:
    Variant() noexcept { VariantInit(&v_); }
    explicit Variant(double value) noexcept;
    explicit Variant(std::int32_t value) noexcept;
    explicit Variant(bool value) noexcept;
    explicit Variant(std::string_view utf8Text);
    // A deep copy of a VARIANT (empty when it cannot be copied).
    explicit Variant(const VARIANT& value);
    Variant(const Variant& other);
    Variant(Variant&& other) noexcept;
    Variant& operator=(const Variant& other);
    Variant& operator=(Variant&& other) noexcept;
    ~Variant() { VariantClear(&v_); }

    static Variant Date(DATE value) noexcept;
    static Variant Currency(std::int64_t scaled) noexcept;

    VARTYPE vt() const noexcept { return v_.vt; }
    bool IsEmpty() const noexcept { return v_.vt == VT_EMPTY; }
    const VARIANT& raw() const noexcept { return v_; }
    VARIANT& raw() noexcept { return v_; }
    void Clear() noexcept { VariantClear(&v_); }
    // Deep copy into `dest` (cleared first).
    HRESULT CopyTo(VARIANT* dest) const noexcept { return VariantCopy(dest, &v_); }
    // The text of a VT_BSTR value as UTF-8 (empty for other kinds).
    std::string Text() const;

    // Same kind and same value (texts compared by content).
    friend bool operator==(const Variant& a, const Variant& b) noexcept;

private:
    VARIANT v_;
};

}  // namespace tav
