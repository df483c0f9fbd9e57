/*
 * Checks the binary tree format: the text and integer value encodings, the exact bytes of a small
 * tree, file round trips, reading version 1, and the messages and partial trees left by broken or
 * hostile input. A file starts with a 12-byte signature whose byte 6 holds the version. Version 2
 * then adds a four-byte top-level count and one record per top-level node. A record is an anchor
 * chunk (id 1, size) holding a base chunk (id 2), whose fixed bytes are followed by the child
 * records, and a user chunk (id 4) with caption, index and model.
 */
#include "publish/TreeFile.h"

#include <gtest/gtest.h>

#include "TempDir.h"

namespace tav {
namespace {

// Formats bytes as upper-case two-digit hex joined by single spaces, dropping the final space, so
// expected values read like a dump.
std::string hex(std::string_view bytes) {
    std::string out;
    char buffer[4];
    for (unsigned char c : bytes) {
        // The four-byte buffer fits "XX " and the terminator.
        std::snprintf(buffer, sizeof buffer, "%02X ", c);
        out += buffer;
    }
    if (!out.empty()) {
        out.pop_back();
    }
    return out;
}

TEST(TreeFileValues, TextsAndIntegersTakeTheirShortestForm) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Type 06 is text with a one-byte length and 0C text with a four-byte length. 12 holds UTF-16
    // units after a four-byte unit count, and 14 holds UTF-8 bytes after a four-byte byte count.
    // The shorter form wins: Система №1 is 19 UTF-8 bytes against 20 UTF-16 bytes, so it takes 14,
    // while Порты ties at 10 bytes and takes 12.
    const Case texts[] = {
        {"12", "06 02 31 32"},
        {"", "12 00 00 00 00"},
        {"Порты", "12 05 00 00 00 1F 04 3E 04 40 04 42 04 4B 04"},
        {"ТАВ-913.M", "14 0C 00 00 00 D0 A2 D0 90 D0 92 2D 39 31 33 2E 4D"},
        {"Система №1", "14 13 00 00 00 D0 A1 D0 B8 D1 81 D1 82 D0 B5 D0 BC D0 B0 20 E2 84 96 31"},
        {"ttyS0", "06 05 74 74 79 53 30"},
    };
    for (const auto& c : texts) {
        std::string out;
        appendTreeText(out, c.text);
        EXPECT_EQ(hex(out), c.expected) << c.text;
    }
    std::string longAscii;
    // 300 ASCII characters overflow a one-byte length, so the text switches to type 0C with length
    // 2C 01 00 00, which is 300.
    appendTreeText(longAscii, std::string(300, 'a'));
    EXPECT_EQ(hex(longAscii.substr(0, 5)), "0C 2C 01 00 00");

    struct IntCase {
        std::int32_t value;
        std::string expected;
    };
    // Type 02 carries one byte, 03 two and 04 four, all signed and little-endian, so -32768 still
    // fits in two bytes but 32768 needs four.
    const IntCase ints[] = {
        {0, "02 00"},
        {127, "02 7F"},
        {-128, "02 80"},
        {300, "03 2C 01"},
        {-32768, "03 00 80"},
        {32768, "04 00 80 00 00"},
        {-40000, "04 C0 63 FF FF"},
    };
    for (const auto& c : ints) {
        std::string out;
        appendTreeInteger(out, c.value);
        EXPECT_EQ(hex(out), c.expected) << c.value;
    }
}

// Builds eight nodes: root, port, two instruments, one system and three check-box variables with
// only q2 checked. The error test counts kept nodes against this shape.
VariableTree sampleTree() {
    VariableTree tree;
    TreeNode& root = tree.addTopLevel({"Порты", 0, ""});
    TreeNode& port = root.addChild({"ttyS0", 0, ""});
    TreeNode& instrument = port.addChild({"12", 300, "ТАВ-913.M"});
    TreeNode& system = instrument.addChild({"Система №1", 0, ""});
    for (int i = 0; i < 3; ++i) {
        TreeNode& v = system.addChild({"q" + std::to_string(i + 1), i, ""});
        v.checkType = CheckType::CheckBox;
        v.checkState = i == 1 ? CheckState::Checked : CheckState::Unchecked;
    }
    port.addChild({"7", 1, "ТАВ-914.R"});
    return tree;
}

TEST(TreeFile, ExactBytesOfASmallTree) {
    VariableTree tree;
    TreeNode& root = tree.addTopLevel({"Порты", 0, ""});
    TreeNode& v = root.addChild({"12", 300, ""});
    v.checkType = CheckType::CheckBox;
    v.checkState = CheckState::Checked;
    // Each base chunk has 17 fixed bytes: child count, the value 12 00 00 00, flags 81 00, a zero
    // byte, check state, check type and four zero bytes. The child's 02 02 is a checked check box.
    // The root's base size 46 (70) is its 17 bytes plus the child's 53-byte record.
    const std::string bytes = saveTreeToBytes(tree);
    const std::string child =
        // anchor: base (8 + 17) + user (8 + 4 + 3 + 5)
        "01 00 00 00 2D 00 00 00 "
        "02 00 00 00 11 00 00 00 00 00 00 00 12 00 00 00 81 00 00 02 02 00 00 00 00 "
        "04 00 00 00 0C 00 00 00 06 02 31 32 03 2C 01 12 00 00 00 00";
    const std::string rootRecord =
        "01 00 00 00 6C 00 00 00 "
        "02 00 00 00 46 00 00 00 01 00 00 00 12 00 00 00 81 00 00 00 00 00 00 00 00 " +
        child +
        " 04 00 00 00 16 00 00 00 12 05 00 00 00 1F 04 3E 04 40 04 42 04 4B 04 02 00 12 00 00 00 "
        "00";
    // The 16-byte head is the signature, with version 2 at byte 6, followed by a top-level count
    // of one.
    EXPECT_EQ(hex(bytes), "45 20 56 00 54 00 02 00 20 00 46 20 01 00 00 00 " + rootRecord);
}

// Compares both trees node by node in depth-first order, so shape, order, data and check marks
// must all match. Every loaded node must also carry kInitialised.
void expectSameTree(const VariableTree& a, const VariableTree& b) {
    std::vector<const TreeNode*> x, y;
    a.forEach([&](const TreeNode& n) { x.push_back(&n); });
    b.forEach([&](const TreeNode& n) { y.push_back(&n); });
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(x[i]->data, y[i]->data) << i;
        EXPECT_EQ(x[i]->level(), y[i]->level()) << i;
        EXPECT_EQ(x[i]->children.size(), y[i]->children.size()) << i;
        EXPECT_EQ(x[i]->checkState, y[i]->checkState) << i;
        EXPECT_EQ(x[i]->checkType, y[i]->checkType) << i;
        EXPECT_TRUE(y[i]->flags & node_flags::kInitialised) << i;
    }
}

TEST(TreeFile, SaveAndLoadKeepShapeDataAndCheckMarks) {
    const VariableTree tree = sampleTree();
    test::TempDir dir;
    const std::string path = dir.file("VarLastActive.dat");
    ASSERT_FALSE(saveTreeFile(tree, path));
    VariableTree loaded;
    // The stale node shows that loading replaces what the tree held instead of appending to it.
    loaded.addTopLevel({"old", 0, ""});
    ASSERT_FALSE(loadTreeFile(path, loaded));
    expectSameTree(tree, loaded);
    // Saving the loaded tree again must reproduce the same bytes.
    EXPECT_EQ(saveTreeToBytes(loaded), saveTreeToBytes(tree));
}

TEST(TreeFile, EmptyTree) {
    const std::string bytes = saveTreeToBytes(VariableTree());
    EXPECT_EQ(hex(bytes), "45 20 56 00 54 00 02 00 20 00 46 20 00 00 00 00");
    // A count of zero loads as an empty tree and discards the sample nodes.
    VariableTree loaded = sampleTree();
    ASSERT_FALSE(loadTreeFromBytes(bytes, loaded));
    EXPECT_TRUE(loaded.empty());
}

TEST(TreeFile, TransientFlagsAreNotSaved) {
    VariableTree tree;
    tree.addTopLevel({"Порты", 0, ""}).flags = 0xFFFF & ~node_flags::kInitialised;
    const std::string bytes = saveTreeToBytes(tree);
    // Offset 40 skips the 16-byte head, the 8-byte anchor and base chunk headers, and the child
    // count and four-byte value that precede the flags word.
    const std::uint16_t flags = static_cast<std::uint8_t>(bytes[16 + 16 + 8]) |
                                static_cast<std::uint8_t>(bytes[16 + 16 + 9]) << 8;
    // The node has every bit except kInitialised, yet the saved word is exactly the bits outside
    // kTransient.
    EXPECT_EQ(flags, 0xFFFF & ~node_flags::kTransient);
}

TEST(TreeFile, BadFilesGiveTheirMessagesAndKeepWhatWasRead) {
    const std::string good = saveTreeToBytes(sampleTree());
    std::string badType = good;
    // The first user chunk value of the first variable "q1": its type byte.
    const auto q1 = badType.find(std::string("\x06\x02q1", 4));
    ASSERT_NE(q1, std::string::npos);
    // 07 is no value type, so reading stops inside q1's user chunk after five nodes were added:
    // root, port, instrument, system and q1.
    badType[q1] = 0x07;
    std::string noAnchor = good;
    // Byte 16 is the id of the root's anchor chunk.
    noAnchor[16] = 0x05;
    std::string overrun = good;
    overrun[20] = static_cast<char>(overrun[20] + 1);  // the root anchor claims one byte more
    // The extra byte keeps the file long enough, so the failure comes from the end-position check
    // after all eight nodes were read.
    overrun.push_back('\0');
    std::string version3 = good;
    // Byte 6 is the version.
    version3[6] = 3;
    std::string wrongSignature = good;
    wrongSignature[2] = 'W';

    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
        std::size_t nodesKept;
    };
    // Eleven bytes are one short of the signature.
    const Case cases[] = {
        {"eleven bytes", good.substr(0, 11),
         "Unable to load tree structure, not enough data available.", 0},
        {"wrong signature", wrongSignature, "Unable to load tree structure, the format is wrong.",
         0},
        {"version 3", version3, "Unable to load tree structure, the version is unknown.", 0},
        {"no anchor", noAnchor, "Stream data corrupt. A node's anchor chunk is missing.", 0},
        {"record overruns its anchor", overrun,
         "Stream data corrupt. Unexpected data after node's end position.", 8},
        {"unknown value type", badType, "Invalid property value", 5},
        {"truncated inside a record", good.substr(0, good.size() / 2), "Stream read error", 0},
    };
    for (const auto& c : cases) {
        VariableTree tree;
        auto error = loadTreeFromBytes(c.bytes, tree);
        ASSERT_TRUE(error.has_value()) << c.name;
        EXPECT_EQ(*error, c.message) << c.name;
        // A zero count skips the node check, and only the message is tested.
        if (c.nodesKept) {
            EXPECT_EQ(tree.nodeCount(), c.nodesKept) << c.name;
        }
    }
    VariableTree truncated;
    loadTreeFromBytes(good.substr(0, good.size() / 2), truncated);
    EXPECT_GT(truncated.nodeCount(), 3u) << "the nodes read before the error stay";

    VariableTree missing;
    test::TempDir dir;
    // A missing file gives an error message, not an empty tree.
    EXPECT_TRUE(loadTreeFile(dir.file("none.dat"), missing).has_value());
}

TEST(TreeFile, VersionOneFilesAreRead) {
    // Version 1: no top-level count, 12 state bytes, records to the end of the file.
    auto record = [](const std::string& caption, int childCount, const std::string& children,
                     std::uint8_t checkState, std::uint8_t checkType) {
        std::string user;
        appendTreeText(user, caption);
        appendTreeInteger(user, 0);
        appendTreeText(user, "");
        std::string base;
        auto put32 = [](std::string& s, std::uint32_t v) {
            for (int i = 0; i < 4; ++i) {
                s.push_back(static_cast<char>(v >> (8 * i)));
            }
        };
        // After the child count come the value 18 and four single bytes: the initialised flag, a
        // zero, the check state and the check type.
        put32(base, childCount);
        put32(base, 18);
        base.push_back(1);  // initialised
        base.push_back(0);
        base.push_back(static_cast<char>(checkState));
        base.push_back(static_cast<char>(checkType));
        // Child records sit inside the base chunk after its fixed bytes, as in version 2.
        base += children;
        std::string body;
        put32(body, 2);
        put32(body, static_cast<std::uint32_t>(base.size()));
        body += base;
        put32(body, 4);
        put32(body, static_cast<std::uint32_t>(user.size()));
        body += user;
        std::string out;
        put32(out, 1);
        put32(out, static_cast<std::uint32_t>(body.size()));
        return out + body;
    };
    // The version is 1 at byte 6, and the records follow directly with no count.
    std::string file("\x45\x20\x56\x00\x54\x00\x01\x00\x20\x00\x46\x20", 12);
    file += record("Порты", 1, record("q1", 0, "", 2, 2), 0, 0);
    file += record("second", 0, "", 0, 0);
    VariableTree tree;
    // The streamed message is only evaluated when the load fails.
    ASSERT_FALSE(loadTreeFromBytes(file, tree)) << *loadTreeFromBytes(file, tree);
    ASSERT_EQ(tree.topLevel().size(), 2u);
    const TreeNode& q1 = *tree.topLevel()[0]->children.at(0);
    EXPECT_EQ(q1.data.Caption, "q1");
    EXPECT_TRUE(q1.isChecked());
    EXPECT_EQ(q1.checkType, CheckType::CheckBox);
    EXPECT_EQ(tree.topLevel()[1]->data.Caption, "second");
}

TEST(TreeFile, HostileInputsAreRefusedWithoutHugeAllocationsOrDeepRecursion) {
    auto put32 = [](std::string& s, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            s.push_back(static_cast<char>(v >> (8 * i)));
        }
    };
    const std::string signature("\x45\x20\x56\x00\x54\x00\x02\x00\x20\x00\x46\x20", 12);
    // A top-level count of four billion with one byte after it.
    std::string hugeCount = signature;
    put32(hugeCount, 0xFFFFFFFF);
    hugeCount.push_back('\0');
    // A node claiming four billion children.
    std::string hugeChildren = signature;
    put32(hugeChildren, 1);
    put32(hugeChildren, 1);
    // Anchor size 25 covers the base chunk header plus its 17 bytes, which are the huge child
    // count and 13 zero bytes.
    put32(hugeChildren, 25);
    put32(hugeChildren, 2);
    put32(hugeChildren, 17);
    put32(hugeChildren, 0xFFFFFFFF);
    hugeChildren.append(13, '\0');
    // A text claiming four billion UTF-16 units.
    std::string hugeText = signature;
    put32(hugeText, 1);
    put32(hugeText, 1);
    // The anchor holds only a 5-byte user chunk: the UTF-16 type byte and a unit count of
    // 0xFFFFFFFF with no text after it.
    put32(hugeText, 13);
    put32(hugeText, 4);
    put32(hugeText, 5);
    hugeText.push_back(0x12);
    put32(hugeText, 0xFFFFFFFF);
    // Nesting far deeper than any tree: each anchor holds a base chunk with one child.
    std::string deep;
    for (int i = 0; i < 1000; ++i) {
        // Wraps the previous level as the single child of a new node, 1000 levels deep. The
        // innermost node claims one child that is not there.
        deep = [&] {
            std::string base;
            put32(base, 1);
            base.append(13, '\0');
            base += deep;
            std::string body;
            put32(body, 2);
            put32(body, static_cast<std::uint32_t>(base.size()));
            body += base;
            std::string out;
            put32(out, 1);
            put32(out, static_cast<std::uint32_t>(body.size()));
            return out + body;
        }();
    }
    std::string deepFile = signature;
    put32(deepFile, 1);
    deepFile += deep;

    // Only the presence of an error message is checked for each input.
    for (const std::string& bytes : {hugeCount, hugeChildren, hugeText, deepFile}) {
        VariableTree tree;
        EXPECT_TRUE(loadTreeFromBytes(bytes, tree).has_value());
    }
}

}  // namespace
}  // namespace tav
