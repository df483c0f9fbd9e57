/*
 * Implements UTF-8/UTF-16 conversion over the platform Unicode routines, plus task-memory wide
 * copies and BSTRs. A BSTR is a malloc block holding a 32-bit byte count, then the UTF-16 units,
 * then a zero terminator. Callers receive a pointer to the first unit, so the text reads as a
 * plain zero-terminated wide string. SysStringLen and SysFreeString step back from that pointer to
 * the prefix. A counter of live BSTRs serves leak checks.
 */
#include "com/WideText.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "com/TaskMem.h"
#include "platform/Unicode.h"

namespace tav {

namespace {

std::atomic<long> liveBstrs{0};

}  // namespace

std::u16string Utf8ToWide(std::string_view text) {
    return utf8ToUtf16(text);
}

std::string WideToUtf8(std::u16string_view text) {
    return utf16ToUtf8(text);
}

std::string WideToUtf8(LPCWSTR text) {
    return text ? WideToUtf8(std::u16string_view(text, WideLength(text))) : std::string();
}

std::size_t WideLength(LPCWSTR text) noexcept {
    std::size_t n = 0;
    if (text) {
        while (text[n] != 0) {
            ++n;
        }
    }
    return n;
}

LPWSTR TaskMemWideString(std::u16string_view text) {
    // One extra unit holds the terminator: a 3-unit text takes 8 bytes.
    auto* block = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
    if (block) {
        std::memcpy(block, text.data(), text.size() * sizeof(char16_t));
        block[text.size()] = 0;
    }
    return block;
}

LPWSTR TaskMemWideString(std::string_view text) {
    return TaskMemWideString(std::u16string_view(Utf8ToWide(text)));
}

BSTR SysAllocStringLen(const char16_t* text, std::uint32_t length) {
    const std::size_t bytes = std::size_t{length} * sizeof(char16_t);
    // Example: length 3 gives a 4-byte prefix, 6 bytes of text and 2 for the terminator, 12 bytes
    // in all. The prefix stores 6, the byte count, not the unit count.
    auto* block = static_cast<unsigned char*>(std::malloc(sizeof(std::uint32_t) + bytes + 2));
    if (!block) {
        return nullptr;
    }
    const auto prefix = static_cast<std::uint32_t>(bytes);
    std::memcpy(block, &prefix, sizeof prefix);
    auto* chars = reinterpret_cast<char16_t*>(block + sizeof(std::uint32_t));
    if (text) {
        std::memcpy(chars, text, bytes);
    } else {
        // With no source, the text is that many zero units.
        std::memset(chars, 0, bytes);
    }
    chars[length] = 0;
    liveBstrs.fetch_add(1, std::memory_order_relaxed);
    return chars;
}

BSTR SysAllocString(LPCWSTR text) {
    return text ? SysAllocStringLen(text, static_cast<std::uint32_t>(WideLength(text))) : nullptr;
}

void SysFreeString(BSTR text) noexcept {
    if (text) {
        liveBstrs.fetch_sub(1, std::memory_order_relaxed);
        // Freeing starts at the prefix, so only pointers returned by SysAllocStringLen or
        // SysAllocString may be passed here.
        std::free(reinterpret_cast<unsigned char*>(text) - sizeof(std::uint32_t));
    }
}

std::uint32_t SysStringLen(BSTR text) noexcept {
    if (!text) {
        return 0;
    }
    std::uint32_t bytes = 0;
    std::memcpy(&bytes, reinterpret_cast<unsigned char*>(text) - sizeof(std::uint32_t),
                sizeof bytes);
    return bytes / sizeof(char16_t);
}

long SysStringOutstanding() noexcept {
    return liveBstrs.load(std::memory_order_relaxed);
}

}  // namespace tav
