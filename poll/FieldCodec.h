#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>

namespace tav {

// An error while decoding a block: a field outside it, a value that cannot be stored.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Fields of the instrument blocks: unsigned bytes, little-endian IEEE single floats and
// little-endian unsigned 32-bit counts, at any offset (no alignment). Correct on any host byte
// order. A field that does not fit in the block throws DecodeError.
inline void requireField(std::span<const std::uint8_t> block, std::size_t offset,
                         std::size_t size) {
    if (offset > block.size() || block.size() - offset < size) {
        throw DecodeError("field at offset " + std::to_string(offset) + " lies outside the " +
                          std::to_string(block.size()) + "-byte block");
    }
}

inline std::uint8_t fieldByte(std::span<const std::uint8_t> block, std::size_t offset) {
    requireField(block, offset, 1);
    return block[offset];
}

inline std::uint32_t fieldCount(std::span<const std::uint8_t> block, std::size_t offset) {
    requireField(block, offset, 4);
    return static_cast<std::uint32_t>(block[offset]) |
           static_cast<std::uint32_t>(block[offset + 1]) << 8 |
           static_cast<std::uint32_t>(block[offset + 2]) << 16 |
           static_cast<std::uint32_t>(block[offset + 3]) << 24;
}

inline float fieldFloat(std::span<const std::uint8_t> block, std::size_t offset) {
    return std::bit_cast<float>(fieldCount(block, offset));
}

// A running total: the unsigned count plus the float, in double precision.
inline double fieldTotal(std::span<const std::uint8_t> block, std::size_t countOffset,
                         std::size_t floatOffset) {
    return static_cast<double>(fieldCount(block, countOffset)) +
           static_cast<double>(fieldFloat(block, floatOffset));
}

// Writers, for building blocks (simulator, tests).
inline void putCount(std::span<std::uint8_t> block, std::size_t offset, std::uint32_t value) {
    requireField(block, offset, 4);
    for (int i = 0; i < 4; ++i) {
        block[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

inline void putFloat(std::span<std::uint8_t> block, std::size_t offset, float value) {
    putCount(block, offset, std::bit_cast<std::uint32_t>(value));
}

}  // namespace tav
