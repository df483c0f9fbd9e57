#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "publish/VariableTree.h"

namespace tav {

// The variable tree file format (".dat"): a 12-byte signature with the format version, the
// number of top-level nodes, and one record per top-level node made of chunks (node anchor,
// base chunk with the node state and the children's records, user chunk with the node's
// TVSTRecord). All numbers little-endian.
//
// Writing produces version 2. Reading accepts versions 1 and 2 and is safe on any input: sizes
// and counts are checked against the bytes that remain, nothing is allocated from an unchecked
// count, and nesting is limited (kMaxTreeDepth). On an error the nodes read so far stay in the
// tree and the error's text is returned.
inline constexpr int kMaxTreeDepth = 64;

std::string saveTreeToBytes(const VariableTree& tree);
// Replaces `tree` with the file's nodes. Returns the error text, or nothing on success.
std::optional<std::string> loadTreeFromBytes(std::string_view bytes, VariableTree& tree);

// The same through files; file access errors are returned as their texts.
std::optional<std::string> saveTreeFile(const VariableTree& tree, const std::string& path);
std::optional<std::string> loadTreeFile(const std::string& path, VariableTree& tree);

// The user chunk's values: how one text or integer is written, and reading them back.
void appendTreeText(std::string& out, std::string_view utf8);
void appendTreeInteger(std::string& out, std::int32_t value);

}  // namespace tav
