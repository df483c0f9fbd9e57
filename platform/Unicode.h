#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tav {

// UTF-8 and UTF-16 primitives shared by the text codecs and the object layer's wide strings.

// Decodes one UTF-8 sequence at `pos` (< s.size()); returns its length, or 0 when it is not
// valid UTF-8 (overlong forms, surrogates, values beyond U+10FFFF, a sequence cut short).
std::size_t decodeUtf8(std::string_view s, std::size_t pos, char32_t& cp);
// Appends the code point `cp` (at most U+10FFFF) as UTF-8.
void appendUtf8(std::string& out, char32_t cp);

// UTF-8 and UTF-16 code units; each invalid input byte becomes U+FFFD, lone surrogates U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view units);

}  // namespace tav
