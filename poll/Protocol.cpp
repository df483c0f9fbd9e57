/*
 * Builds and checks the 14-byte instrument requests and computes the check byte that follows each
 * answer block. buildRequest and parseRequest share one layout: bytes 0..4 are the kind head, 5..6
 * are "91", 7..8 the family, 9..12 the number and 13 is CR.
 */
#include "poll/Protocol.h"

#include <cstdio>

namespace tav {

Request buildRequest(RequestKind kind, std::string_view modelText, int instrumentNumber) {
    Request r{};
    const char* head = kind == RequestKind::Settings ? "KVS !" : "KVC !";
    for (int i = 0; i < 5; ++i) {
        r[i] = static_cast<std::uint8_t>(head[i]);
    }
    r[5] = '9';
    r[6] = '1';
    // "913" is tested first, so a text holding both gets the 913 family. A text with neither
    // leaves bytes 7 and 8 at the zero of the value-initialised array.
    if (modelText.find("913") != std::string_view::npos) {
        r[7] = '3';
        r[8] = 'm';
    } else if (modelText.find("914") != std::string_view::npos) {
        r[7] = '4';
        r[8] = '_';
    }
    char digits[16];
    // Example: 7 prints "0007", giving bytes '0','0','0','7'. 12345 prints "12345", and only
    // "1234" is copied.
    std::snprintf(digits, sizeof digits, "%.4d", instrumentNumber);
    for (int i = 0; i < 4; ++i) {
        r[9 + i] = static_cast<std::uint8_t>(digits[i]);
    }
    r[13] = '\r';
    return r;
}

bool parseRequest(std::span<const std::uint8_t> bytes, ParsedRequest& out) {
    // Only the fixed bytes are checked; the family and number bytes are passed on as they are.
    if (bytes.size() != kRequestLength || bytes[0] != 'K' || bytes[1] != 'V' ||
        (bytes[2] != 'S' && bytes[2] != 'C') || bytes[3] != ' ' || bytes[4] != '!' ||
        bytes[5] != '9' || bytes[6] != '1' || bytes[13] != '\r') {
        return false;
    }
    out.kind = bytes[2] == 'S' ? RequestKind::Settings : RequestKind::Current;
    out.familyDigit = static_cast<char>(bytes[7]);
    out.familyLetter = static_cast<char>(bytes[8]);
    for (int i = 0; i < 4; ++i) {
        out.number[i] = static_cast<char>(bytes[9 + i]);
    }
    return true;
}

std::uint8_t checkByte(std::span<const std::uint8_t> block) {
    // Example: for the block 01 02, A5^01 = A4 and A4^02 = A6. An empty block gives A5.
    std::uint8_t c = 0xA5;
    for (std::uint8_t b : block) {
        c ^= b;
    }
    return c;
}

}  // namespace tav
