#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tav {

// The two exchanges with an instrument: a settings request answered by a 512-byte settings
// block, and a current-data request answered by a 450-byte current-data block. Each answer is
// the block followed by one check byte.
enum class RequestKind { Settings, Current };

inline constexpr std::size_t kSettingsBlockLength = 512;
inline constexpr std::size_t kCurrentBlockLength = 450;
inline constexpr std::size_t kRequestLength = 14;

constexpr std::size_t blockLength(RequestKind kind) {
    return kind == RequestKind::Settings ? kSettingsBlockLength : kCurrentBlockLength;
}
// The number of bytes of a complete answer: the block and its check byte.
constexpr std::size_t answerLength(RequestKind kind) {
    return blockLength(kind) + 1;
}

using Request = std::array<std::uint8_t, kRequestLength>;

// The 14 request bytes: "KVS !" or "KVC !", "91", the model's family ('3','m' when the model
// text contains "913", else '4','_' when it contains "914", else two zero bytes), the first
// four characters of the number printed with at least four zero-padded digits, and CR.
Request buildRequest(RequestKind kind, std::string_view modelText, int instrumentNumber);

// The request's kind, model family and number as an instrument reads them; nothing when the
// bytes are not a request.
struct ParsedRequest {
    RequestKind kind;
    char familyDigit;   // '3', '4' or 0
    char familyLetter;  // 'm', '_' or 0
    std::array<char, 4> number;
};
bool parseRequest(std::span<const std::uint8_t> bytes, ParsedRequest& out);

// 0xA5 XOR every byte of the block.
std::uint8_t checkByte(std::span<const std::uint8_t> block);

}  // namespace tav
