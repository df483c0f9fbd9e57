#pragma once

#include <cstdint>

namespace tav {

// The integer types named in interface signatures, with their COM widths.
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using BOOL = std::int32_t;
using LCID = std::uint32_t;
using FLOAT = float;

inline constexpr BOOL TRUE_BOOL_ALL_BITS = -1;  // a BOOL with all bits set

}  // namespace tav
