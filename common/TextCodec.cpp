/*
 * Converts text between Windows-1251 bytes and UTF-8, chooses the encoding of a file's bytes,
 * folds the case of ASCII and Cyrillic letters, and trims blanks. One 128-entry table serves both
 * code-page directions. It is indexed by byte going to UTF-8 and searched linearly coming back.
 * decodeTextFile checks byte-order marks first, then tries plain UTF-8, and finally reads the
 * bytes as Windows-1251, so every input yields some text. Folding and trimming use fixed
 * code-point and byte ranges, not the system locale.
 */
#include "common/TextCodec.h"

#include <cstdint>

namespace tav {

namespace {

// Unicode code points of the Windows-1251 bytes 0x80..0xFF.
constexpr char32_t kWindows1251High[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039,
    0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408,
    0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB,
    0x0458, 0x0405, 0x0455, 0x0457, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423,
    0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B,
    0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// Lower case lies at a fixed distance from upper case in each range. 'A' + 32 is 'a', U+0410 + 32
// is U+0430, and U+0401 (Ё) + 80 is U+0451 (ё). Lower-case and other code points come back
// unchanged.
char32_t foldCodePoint(char32_t cp) {
    if (cp >= 'A' && cp <= 'Z') {
        return cp + 32;
    }
    if (cp >= 0x0410 && cp <= 0x042F) {  // А..Я
        return cp + 32;
    }
    if (cp >= 0x0400 && cp <= 0x040F) {  // Ѐ..Џ, Ё among them
        return cp + 80;
    }
    return cp;
}

}  // namespace

// An empty input is valid. The scan stops at the first position where decodeUtf8 reports a length
// of 0.
bool isValidUtf8(std::string_view bytes) {
    char32_t cp;
    for (std::size_t pos = 0; pos < bytes.size();) {
        std::size_t len = decodeUtf8(bytes, pos, cp);
        if (len == 0) {
            return false;
        }
        pos += len;
    }
    return true;
}

std::string windows1251ToUtf8(std::string_view bytes) {
    std::string out;
    // The reserve is only a size hint. Bytes below 0x80 take one UTF-8 byte, Cyrillic letters two,
    // and some punctuation three.
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        appendUtf8(out, b < 0x80 ? char32_t(b) : kWindows1251High[b - 0x80]);
    }
    return out;
}

std::string utf8ToWindows1251(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char32_t cp;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t len = decodeUtf8(text, pos, cp);
        // An undecodable byte becomes '?' and the scan resumes at the next byte, so broken input
        // never stops the conversion.
        if (len == 0) {
            out.push_back('?');
            ++pos;
            continue;
        }
        pos += len;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
            continue;
        }
        char mapped = '?';
        // A linear search of the table finds the byte whose code point matches. The U+FFFD test
        // makes a replacement character in the input come out as '?' instead of the table's
        // placeholder byte.
        for (int i = 0; i < 128; ++i) {
            if (kWindows1251High[i] == cp && cp != 0xFFFD) {
                mapped = static_cast<char>(0x80 + i);
                break;
            }
        }
        out.push_back(mapped);
    }
    return out;
}

std::string decodeTextFile(std::string_view bytes, std::string* problem) {
    // The UTF-16 marks are checked before the UTF-8 mark. little selects how each byte pair is
    // combined.
    const bool little = bytes.starts_with("\xFF\xFE");
    if (little || bytes.starts_with("\xFE\xFF")) {
        bytes.remove_prefix(2);
        if (bytes.size() % 2 != 0 && problem) {
            *problem = "обрезан посреди символа UTF-16";
        }
        // The unit count is rounded down, so an odd trailing byte is left out. For example, 5
        // bytes after the mark give 2 units.
        std::u16string units(bytes.size() / 2, u'\0');
        for (std::size_t i = 0; i < units.size(); ++i) {
            const auto a = static_cast<std::uint8_t>(bytes[2 * i]);
            const auto b = static_cast<std::uint8_t>(bytes[2 * i + 1]);
            // In little-endian order the first byte is the low one. The pair 0x10 0x04 gives
            // U+0410, and the same pair in big-endian order gives U+1004.
            units[i] = static_cast<char16_t>(little ? a | (b << 8) : (a << 8) | b);
        }
        return utf16ToUtf8(units);
    }
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
        if (!isValidUtf8(bytes) && problem) {
            *problem = "помечен как UTF-8, но содержит байты не UTF-8";
        }
        // Marked text that is not valid UTF-8 is passed through the UTF-16 helpers of
        // platform/Unicode.h, and whatever they produce is returned. A valid text is returned
        // without its mark.
        return isValidUtf8(bytes) ? std::string(bytes) : utf16ToUtf8(utf8ToUtf16(bytes));
    }
    // Unmarked text is taken as UTF-8 when it decodes completely, pure ASCII included. Only text
    // that fails this is read as Windows-1251.
    if (isValidUtf8(bytes)) {
        return std::string(bytes);
    }
    return windows1251ToUtf8(bytes);
}

std::string foldCase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char32_t cp;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t len = decodeUtf8(text, pos, cp);
        if (len == 0) {
            // An undecodable byte is copied unchanged, so the folded text keeps every byte of the
            // input that could not be decoded.
            out.push_back(text[pos]);
            ++pos;
            continue;
        }
        pos += len;
        appendUtf8(out, foldCodePoint(cp));
    }
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return foldCase(a) == foldCase(b);
}

std::string_view trimmed(std::string_view text) {
    // The unsigned cast keeps the bytes of multi-byte UTF-8 sequences (0x80 and above) from
    // counting as blanks. As a signed char they would be negative and fall under 0x20.
    auto isSpace = [](char c) { return static_cast<std::uint8_t>(c) <= 0x20; };
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string trim(std::string_view text) {
    return std::string(trimmed(text));
}

bool isBlank(std::string_view text) {
    return trimmed(text).empty();
}

}  // namespace tav
