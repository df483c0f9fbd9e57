/*
 * Checks request building and parsing, answer lengths and the check byte against fixed byte
 * strings.
 */
#include "poll/Protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace tav {
namespace {

std::string text(const Request& r) {
    return std::string(r.begin(), r.end());
}

TEST(Protocol, RequestBytes) {
    struct Case {
        RequestKind kind;
        const char* model;
        int number;
        std::string expected;
    };
    const std::string z(1, '\0');
    // 913-family models get 913m, 914-family models 914_, and other models two zero bytes. The
    // four-character number field gives 0007 for 7, cuts 12345 to 1234 and writes -5 as -000.
    const Case cases[] = {
        {RequestKind::Current, "ТАВ-913.M", 7, "KVC !913m0007\r"},
        {RequestKind::Settings, "ТАВ-914.R", 12, "KVS !914_0012\r"},
        {RequestKind::Current, "ТАВ-913", 12345, "KVC !913m1234\r"},
        {RequestKind::Settings, "ТАВ-913.AP", -5, "KVS !913m-000\r"},
        {RequestKind::Current, "ТАВ-951", 1, "KVC !91" + z + z + "0001\r"},
        {RequestKind::Settings, "Уровнемер-936", 9999, "KVS !91" + z + z + "9999\r"},
        // A text with both family numbers counts as the ТАВ-913 family.
        {RequestKind::Current, "913/914", 3, "KVC !913m0003\r"},
    };
    for (const auto& c : cases) {
        const Request r = buildRequest(c.kind, c.model, c.number);
        EXPECT_EQ(text(r), c.expected) << c.model << " " << c.number;
        ParsedRequest parsed{};
        // Each built request must parse back to the kind it was built from.
        ASSERT_TRUE(parseRequest(r, parsed));
        EXPECT_EQ(parsed.kind, c.kind);
    }
}

TEST(Protocol, AnswerLengths) {
    // Each length is one more than the block size the other tests build for that kind: 512 for
    // settings and 450 for current data.
    EXPECT_EQ(answerLength(RequestKind::Settings), 513u);
    EXPECT_EQ(answerLength(RequestKind::Current), 451u);
}

TEST(Protocol, CheckByte) {
    std::vector<std::uint8_t> block(450, 0);
    // The expectations trace an exclusive-or onto 0xA5: a 0x01 byte gives 0xA4, a further 0xA4
    // cancels to 0x00, and an empty block gives 0xA5.
    EXPECT_EQ(checkByte(block), 0xA5);
    block[200] = 0x01;
    EXPECT_EQ(checkByte(block), 0xA4);
    block[0] = 0xA4;
    EXPECT_EQ(checkByte(block), 0x00);
    EXPECT_EQ(checkByte({}), 0xA5);
}

TEST(Protocol, ParseRejectsOtherBytes) {
    const Request good = buildRequest(RequestKind::Current, "ТАВ-913.M", 7);
    ParsedRequest parsed{};
    // Positions 0, 2, 4, 5 and 13 are the first byte, the kind letter, the '!' marker, the first
    // family digit and the closing carriage return.
    for (std::size_t i : {0u, 2u, 4u, 5u, 13u}) {
        Request bad = good;
        bad[i] = 'x';
        EXPECT_FALSE(parseRequest(bad, parsed)) << i;
    }
    // Dropping the final byte must fail too.
    EXPECT_FALSE(parseRequest(std::span(good).first(13), parsed));
}

}  // namespace
}  // namespace tav
