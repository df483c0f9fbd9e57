#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tav {

// Wide texts are UTF-16, as clients of the object layer expect. Texts inside the program are
// UTF-8 std::string.
using OLECHAR = char16_t;
using LPWSTR = char16_t*;
using LPCWSTR = const char16_t*;
using LPOLESTR = char16_t*;
using LPCOLESTR = const char16_t*;

// UTF-8 to UTF-16. Bytes that are not valid UTF-8 become U+FFFD each.
std::u16string Utf8ToWide(std::string_view text);
// UTF-16 to UTF-8. A surrogate without its partner becomes U+FFFD.
std::string WideToUtf8(std::u16string_view text);
// A zero-terminated wide text to UTF-8; null gives the empty text.
std::string WideToUtf8(LPCWSTR text);
// Length in UTF-16 units of a zero-terminated wide text; 0 for null.
std::size_t WideLength(LPCWSTR text) noexcept;

// A zero-terminated wide copy of a UTF-8 text in task memory (2 x length + 2 bytes), owned by
// the receiver (CoTaskMemFree). Null when there is no memory.
LPWSTR TaskMemWideString(std::string_view text);
LPWSTR TaskMemWideString(std::u16string_view text);

// Length-prefixed wide texts (BSTR) as carried in VARIANTs. A null BSTR is the empty text.
using BSTR = char16_t*;
BSTR SysAllocStringLen(const char16_t* text, std::uint32_t length);
BSTR SysAllocString(LPCWSTR text);
void SysFreeString(BSTR text) noexcept;
std::uint32_t SysStringLen(BSTR text) noexcept;
// Live BSTRs in the process (for leak checks in tests).
long SysStringOutstanding() noexcept;

}  // namespace tav
