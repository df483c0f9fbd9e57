/*
 * Converts a VariableTree to and from a chunked little-endian byte stream. Saving writes the
 * signature, the top-level count and one record per top-level node through writeRecord, which
 * places each node's children inside its base chunk and fills in chunk sizes once their contents
 * are known. Loading checks the signature and version, then reads records with a Reader that
 * throws when too few bytes remain. readRecord attaches each node to its parent, readState reads
 * the state and recurses into children, and loadNodeData decodes the user chunk. Every failure is
 * thrown as LoadError and becomes the returned text at the one catch in loadTreeFromBytes.
 */
#include "publish/TreeFile.h"

#include <cstring>

#include "common/TextCodec.h"
#include "platform/Files.h"

namespace tav {

namespace {

// Each chunk begins with an 8-byte header, type then size, and the size counts only the bytes
// after the header.
constexpr std::uint32_t kAnchorChunk = 1;
constexpr std::uint32_t kBaseChunk = 2;
constexpr std::uint32_t kUserChunk = 4;
constexpr std::size_t kChunkHeader = 8;

const char kSignature[12] = {0x45, 0x20, 0x56, 0x00, 0x54, 0x00,
                             0x02, 0x00, 0x20, 0x00, 0x46, 0x20};

const char* kNotEnoughData = "Unable to load tree structure, not enough data available.";
const char* kWrongFormat = "Unable to load tree structure, the format is wrong.";
const char* kUnknownVersion = "Unable to load tree structure, the version is unknown.";
const char* kAnchorMissing = "Stream data corrupt. A node's anchor chunk is missing.";
const char* kDataAfterEnd = "Stream data corrupt. Unexpected data after node's end position.";
const char* kInvalidValue = "Invalid property value";
const char* kReadError = "Stream read error";
const char* kTooDeep = "Stream data corrupt. The tree is nested too deeply.";

// The low byte comes first, so 0x01020304 is written as 04 03 02 01. set32 overwrites four bytes
// that were already reserved, which is how a chunk size is filled in later.
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>(v >> (8 * i)));
    }
}

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v));
    out.push_back(static_cast<char>(v >> 8));
}

void set32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out[at + i] = static_cast<char>(v >> (8 * i));
    }
}

// Reading: a cursor over the bytes that throws the format's errors.
struct LoadError {
    const char* text;
};

// Every read calls need first, so a short buffer throws the read error instead of reading past the
// end, and a failed read never moves pos_. seek does no checks of its own.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    std::size_t pos() const { return pos_; }
    std::size_t size() const { return bytes_.size(); }
    std::size_t remaining() const { return bytes_.size() - pos_; }
    void need(std::size_t n) const {
        if (remaining() < n) {
            throw LoadError{kReadError};
        }
    }
    std::uint8_t u8() {
        need(1);
        return static_cast<std::uint8_t>(bytes_[pos_++]);
    }
    std::uint16_t u16() {
        need(2);
        std::uint16_t v = static_cast<std::uint8_t>(bytes_[pos_]) |
                          static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes_[pos_ + 1]))
                              << 8;
        pos_ += 2;
        return v;
    }
    std::uint32_t u32() {
        need(4);
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes_[pos_ + i])) << (8 * i);
        }
        pos_ += 4;
        return v;
    }
    std::string_view take(std::size_t n) {
        need(n);
        std::string_view v = bytes_.substr(pos_, n);
        pos_ += n;
        return v;
    }
    void seek(std::size_t pos) { pos_ = pos; }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

// One value of a user chunk.
struct Value {
    bool isText = false;
    std::string text;
    std::int32_t integer = 0;
};

// The tag byte picks the encoding. 0x02, 0x03 and 0x04 are 1-, 2- and 4-byte integers,
// sign-extended by the signed casts, so byte 0xFF reads as -1. 0x06 and 0x0C are Windows-1251 text
// with a 1- or 4-byte length. 0x12 is UTF-16LE with a unit count. 0x14 is UTF-8, which falls back
// to Windows-1251 when the bytes are not valid UTF-8.
Value readValue(Reader& r) {
    Value v;
    switch (r.u8()) {
        case 0x02:
            v.integer = static_cast<std::int8_t>(r.u8());
            return v;
        case 0x03:
            v.integer = static_cast<std::int16_t>(r.u16());
            return v;
        case 0x04:
            v.integer = static_cast<std::int32_t>(r.u32());
            return v;
        case 0x06:
            v.isText = true;
            v.text = windows1251ToUtf8(r.take(r.u8()));
            return v;
        case 0x0C: {
            v.isText = true;
            const std::uint32_t n = r.u32();
            v.text = windows1251ToUtf8(r.take(n));
            return v;
        }
        case 0x12: {
            v.isText = true;
            const std::uint32_t units = r.u32();
            // The count is checked against the bytes left before the u16string is allocated, so a
            // huge count fails with the read error and reserves no memory.
            if (units > r.remaining() / 2) {
                throw LoadError{kReadError};
            }
            const std::string_view raw = r.take(units * 2);
            std::u16string text(units, u'\0');
            for (std::size_t i = 0; i < units; ++i) {
                text[i] = static_cast<char16_t>(static_cast<std::uint8_t>(raw[2 * i]) |
                                                static_cast<std::uint8_t>(raw[2 * i + 1]) << 8);
            }
            v.text = utf16ToUtf8(text);
            return v;
        }
        case 0x14: {
            v.isText = true;
            const std::uint32_t n = r.u32();
            const std::string_view raw = r.take(n);
            v.text = isValidUtf8(raw) ? std::string(raw) : windows1251ToUtf8(raw);
            return v;
        }
        default:
            throw LoadError{kInvalidValue};
    }
}

// Reads the node's three values from a user chunk's bytes into its record.
void loadNodeData(std::string_view chunk, TreeNode& node) {
    Reader r(chunk);
    const Value caption = readValue(r);
    const Value index = readValue(r);
    const Value prTip = readValue(r);
    // The values must be text, integer, text in that order, or the node gets no data. Any bytes
    // after the third value are ignored.
    if (!caption.isText || index.isText || !prTip.isText) {
        throw LoadError{kInvalidValue};
    }
    node.data = TVSTRecord{caption.text, index.integer, prTip.text};
    node.hasData = true;
}

void readRecord(Reader& r, std::uint64_t limit, TreeNode& parent, int version, int depth);

// The fixed state takes 12 bytes in version 1 (one-byte flags, no reserved word) and 17 in version
// 2 (4+4+2+1+1+1+4). The children's records follow it inside the same base chunk.
void readState(Reader& r, std::uint64_t end, TreeNode& node, int version, int depth) {
    const std::size_t stateSize = version == 1 ? 12 : 17;
    if (end - r.pos() < stateSize) {
        throw LoadError{kDataAfterEnd};
    }
    const std::uint32_t childCount = r.u32();
    node.height = r.u32();
    node.flags = version == 1 ? r.u8() : r.u16();
    node.alignment = r.u8();
    const std::uint8_t state = r.u8();
    const std::uint8_t type = r.u8();
    // A stored value out of range falls back to Unchecked or None instead of producing an invalid
    // enum; for example, state byte 9 loads as Unchecked.
    node.checkState = state <= 5 ? static_cast<CheckState>(state) : CheckState::Unchecked;
    node.checkType = type <= 4 ? static_cast<CheckType>(type) : CheckType::None;
    if (version != 1) {
        r.u32();  // reserved
    }
    // Children are read one by one within the node's record; the count alone never decides
    // how much is read or allocated.
    for (std::uint32_t i = 0; i < childCount; ++i) {
        // Each child needs room for its 8-byte anchor header before the record ends.
        if (end - r.pos() < kChunkHeader) {
            throw LoadError{kAnchorMissing};
        }
        readRecord(r, end, node, version, depth + 1);
    }
}

// Reads one node record into `parent`. `limit` is where the enclosing record ends (beyond the
// file for a truncated file, whose reads then fail with the read error).
void readRecord(Reader& r, std::uint64_t limit, TreeNode& parent, int version, int depth) {
    // Top-level records are depth 0, and each child level adds one. This check runs before
    // anything of the record is read, so it bounds the recursion.
    if (depth > kMaxTreeDepth) {
        throw LoadError{kTooDeep};
    }
    const std::uint32_t type = r.u32();
    const std::uint32_t size = r.u32();
    if (type != kAnchorChunk) {
        throw LoadError{kAnchorMissing};
    }
    // The sum is done in 64 bits. For example, a header ending at offset 20 with size 50 gives end
    // 70, which is refused when the enclosing record ends at 60.
    const std::uint64_t end = static_cast<std::uint64_t>(r.pos()) + size;
    if (end > limit) {
        throw LoadError{kDataAfterEnd};
    }
    // The node joins the tree at once, so that it stays when a later part fails.
    auto owned = std::make_unique<TreeNode>();
    owned->parent = &parent;
    owned->hasData = false;
    TreeNode& node = *owned;
    parent.children.push_back(std::move(owned));
    // Chunks may come in any order. The base chunk moves the cursor itself through readState, a
    // non-empty user chunk is decoded from a sub-view, and other types and empty user chunks are
    // skipped by their size, leaving hasData false.
    while (r.pos() < end) {
        if (end - r.pos() < kChunkHeader) {
            throw LoadError{kDataAfterEnd};
        }
        const std::uint32_t chunkType = r.u32();
        const std::uint32_t chunkSize = r.u32();
        if (chunkSize > end - r.pos()) {
            throw LoadError{kDataAfterEnd};
        }
        const std::size_t chunkEnd = r.pos() + chunkSize;
        if (chunkType == kBaseChunk) {
            readState(r, end, node, version, depth);
        } else if (chunkType == kUserChunk && chunkSize > 0) {
            loadNodeData(r.take(chunkSize), node);
        } else {
            r.take(chunkSize);
        }
        // The base chunk is left out because readState leaves the cursor after the last child it
        // read.
        if (chunkType != kBaseChunk) {
            r.seek(chunkEnd);
        }
    }
    if (r.pos() != end) {
        throw LoadError{kDataAfterEnd};
    }
}

// Each header is first written with size zero and filled in with set32 once its contents are
// appended. For the base chunk those contents include every descendant, so no size has to be
// computed in advance.
void writeRecord(std::string& out, const TreeNode& node) {
    const std::size_t anchor = out.size();
    put32(out, kAnchorChunk);
    put32(out, 0);
    const std::size_t base = out.size();
    put32(out, kBaseChunk);
    put32(out, 0);
    put32(out, static_cast<std::uint32_t>(node.children.size()));
    put32(out, node.height);
    // Saved flags always include kInitialised and never the kTransient bits; for example, flags
    // 0x0000 are written as 0x0001.
    put16(out, static_cast<std::uint16_t>((node.flags | node_flags::kInitialised) &
                                          ~node_flags::kTransient));
    out.push_back(static_cast<char>(node.alignment));
    out.push_back(static_cast<char>(node.checkState));
    out.push_back(static_cast<char>(node.checkType));
    put32(out, 0);
    for (const auto& child : node.children) {
        writeRecord(out, *child);
    }
    set32(out, base + 4, static_cast<std::uint32_t>(out.size() - base - kChunkHeader));
    if (node.hasData) {
        const std::size_t user = out.size();
        put32(out, kUserChunk);
        put32(out, 0);
        appendTreeText(out, node.data.Caption);
        appendTreeInteger(out, node.data.Index);
        appendTreeText(out, node.data.PrTip);
        set32(out, user + 4, static_cast<std::uint32_t>(out.size() - user - kChunkHeader));
    }
    set32(out, anchor + 4, static_cast<std::uint32_t>(out.size() - anchor - kChunkHeader));
}

}  // namespace

// Uses the shortest tag that holds the value: 100 becomes 02 64, 1000 becomes 03 E8 03, and 70000
// becomes 04 70 11 01 00. readValue sign-extends each width, so -1 (02 FF) reads back correctly.
void appendTreeInteger(std::string& out, std::int32_t value) {
    if (value >= -128 && value <= 127) {
        out.push_back(0x02);
        out.push_back(static_cast<char>(value));
    } else if (value >= -32768 && value <= 32767) {
        out.push_back(0x03);
        put16(out, static_cast<std::uint16_t>(value));
    } else {
        out.push_back(0x04);
        put32(out, static_cast<std::uint32_t>(value));
    }
}

// Uses 8-bit storage when the UTF-8 length is below twice the UTF-16 unit count. "abc" (3 bytes, 3
// units) is stored as 8-bit, while a five-letter Cyrillic word (10 bytes, 5 units) is stored as
// 0x12 with 5 units. Empty text gives 0 < 0, which is false, so it becomes 0x12 with count 0.
void appendTreeText(std::string& out, std::string_view utf8) {
    const std::u16string utf16 = utf8ToUtf16(utf8);
    if (utf8.size() < 2 * utf16.size()) {
        // If converting to Windows-1251 leaves the bytes unchanged, as with plain ASCII, tag 0x06
        // is used when the length fits one byte and 0x0C otherwise. Other text is stored as 0x14
        // with its UTF-8 bytes.
        if (utf8ToWindows1251(utf8) == utf8) {
            if (utf8.size() < 256) {
                out.push_back(0x06);
                out.push_back(static_cast<char>(utf8.size()));
            } else {
                out.push_back(0x0C);
                put32(out, static_cast<std::uint32_t>(utf8.size()));
            }
        } else {
            out.push_back(0x14);
            put32(out, static_cast<std::uint32_t>(utf8.size()));
        }
        out.append(utf8);
        return;
    }
    out.push_back(0x12);
    put32(out, static_cast<std::uint32_t>(utf16.size()));
    for (char16_t unit : utf16) {
        put16(out, unit);
    }
}

// The signature is copied as is, so the version bytes the loader reads at offsets 6 and 7 come
// from it. The invisible root itself is never written.
std::string saveTreeToBytes(const VariableTree& tree) {
    std::string out(kSignature, sizeof kSignature);
    put32(out, static_cast<std::uint32_t>(tree.topLevel().size()));
    for (const auto& node : tree.topLevel()) {
        writeRecord(out, *node);
    }
    return out;
}

std::optional<std::string> loadTreeFromBytes(std::string_view bytes, VariableTree& tree) {
    tree.clear();
    if (bytes.size() < sizeof kSignature) {
        return std::string(kNotEnoughData);
    }
    // Characters 1, 2, 3 and 6 identify the format; character 4 is the version.
    for (int i : {0, 1, 2, 3, 4, 5, 10, 11}) {
        if (bytes[i] != kSignature[i]) {
            return std::string(kWrongFormat);
        }
    }
    const int version = static_cast<std::uint8_t>(bytes[6]) | static_cast<std::uint8_t>(bytes[7])
                                                                  << 8;
    if (version > 2) {
        return std::string(kUnknownVersion);
    }
    Reader r(bytes);
    r.seek(sizeof kSignature);
    try {
        TreeNode& root = tree.invisibleRoot();
        constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};
        // Version 1 has no top-level count, so records are read until the bytes run out. Other
        // versions read exactly the stored count and ignore anything after it. kNoLimit lets a
        // truncated record run into the Reader's read error.
        if (version == 1) {
            while (r.remaining() > 0) {
                readRecord(r, kNoLimit, root, version, 0);
            }
        } else {
            const std::uint32_t count = r.u32();
            for (std::uint32_t i = 0; i < count; ++i) {
                readRecord(r, kNoLimit, root, version, 0);
            }
        }
    } catch (const LoadError& e) {
        return std::string(e.text);
    }
    return std::nullopt;
}

std::optional<std::string> saveTreeFile(const VariableTree& tree, const std::string& path) {
    return writeFileAtomically(path, saveTreeToBytes(tree));
}

std::optional<std::string> loadTreeFile(const std::string& path, VariableTree& tree) {
    std::string bytes;
    // A file that cannot be read still leaves the tree empty, as loadTreeFromBytes does for a bad
    // stream.
    if (auto error = readWholeFile(path, bytes)) {
        tree.clear();
        return error;
    }
    return loadTreeFromBytes(bytes, tree);
}

}  // namespace tav
