#pragma once

#include <string>
#include <string_view>

#include "platform/Unicode.h"  // utf8ToUtf16, utf16ToUtf8

namespace tav {

// Text conversions for files that may come from the original Windows installation, whose text
// files are in the Windows Cyrillic code page (Windows-1251). Everything the program writes is
// UTF-8; std::string holds UTF-8 throughout the program.

bool isValidUtf8(std::string_view bytes);

// Windows-1251 bytes to UTF-8. Every byte maps to a character (the one unassigned code, 0x98,
// becomes U+FFFD), so this never fails.
std::string windows1251ToUtf8(std::string_view bytes);

// UTF-8 text to Windows-1251; characters the code page lacks become '?'.
std::string utf8ToWindows1251(std::string_view text);

// The text of a file as UTF-8: UTF-16 (little or big endian) after its byte-order mark; UTF-8
// as it stands (a leading byte-order mark dropped); otherwise the bytes read as Windows-1251.
// What cannot be decoded becomes U+FFFD, and `problem` (when given) receives what was wrong: a
// UTF-16 file cut in the middle of a character, bytes that are not UTF-8 after a UTF-8 mark.
std::string decodeTextFile(std::string_view bytes, std::string* problem = nullptr);

// Case folding for names that Windows compares without regard to case: ASCII letters and the
// Cyrillic letters (including Ё/ё) are folded to lower case; everything else is kept.
std::string foldCase(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Blanks and control characters (code points up to U+0020) removed from both ends, as the
// original platform's Trim does.
std::string_view trimmed(std::string_view text);
std::string trim(std::string_view text);
bool isBlank(std::string_view text);

}  // namespace tav
