#pragma once

#include <cstdint>
#include <vector>

#include "poll/FieldCodec.h"

namespace tav::test {

// A zero-filled instrument block with fields set by offset, for fixtures.
struct BlockBuilder {
    explicit BlockBuilder(std::size_t size) : bytes(size, 0) {}
    BlockBuilder& byte(std::size_t offset, std::uint8_t value) {
        bytes.at(offset) = value;
        return *this;
    }
    BlockBuilder& real(std::size_t offset, float value) {
        putFloat(bytes, offset, value);
        return *this;
    }
    BlockBuilder& count(std::size_t offset, std::uint32_t value) {
        putCount(bytes, offset, value);
        return *this;
    }
    std::vector<std::uint8_t> bytes;
};

}  // namespace tav::test
