/*
 * Checks the simulator's fault injector: each fault kind's effect on a valid answer block, that a
 * seed fixes the whole sequence of faults, and that the rate and chosen kinds show up in the
 * counts. It also covers settings that throw and the mapping between fault kinds and their
 * lowercase names. Answers are built with the protocol's block length and check byte, so a spoiled
 * answer can be tested by recomputing the check.
 */
#include "tools/sim/FaultInjector.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "poll/Protocol.h"

namespace tav::sim {
namespace {

// Each byte is i × 7 truncated to 8 bits, so byte 40 holds 280 − 256 = 24. The block's check byte
// is appended as the last byte.
std::vector<std::uint8_t> validAnswer() {
    std::vector<std::uint8_t> block(kCurrentBlockLength);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<std::uint8_t>(i * 7);
    }
    block.push_back(checkByte(block));
    return block;
}

bool checkHolds(const std::vector<std::uint8_t>& answer) {
    // True when the last byte equals the check byte recomputed over all bytes before it.
    return answer.back() == checkByte({answer.data(), answer.size() - 1});
}

TEST(FaultInjector, EachKindSpoilsTheAnswerItsWay) {
    // spoil applies a kind directly, ignoring the rate. A rate of 0 with no kinds is accepted
    // here, while 0.5 with none throws below.
    FaultInjector faults(0.0, {}, 3);
    const auto original = validAnswer();
    // Spoiling is random, so each kind is checked over 200 draws.
    for (int i = 0; i < 200; ++i) {
        auto a = original;
        faults.spoil(FaultKind::Silence, a);
        EXPECT_TRUE(a.empty());

        a = original;
        faults.spoil(FaultKind::Short, a);
        ASSERT_GE(a.size(), 1u);
        ASSERT_LT(a.size(), original.size());
        EXPECT_TRUE(std::equal(a.begin(), a.end(), original.begin()));

        a = original;
        faults.spoil(FaultKind::BadCheck, a);
        ASSERT_EQ(a.size(), original.size());
        // Only the last byte, the check byte, may differ.
        EXPECT_TRUE(std::equal(a.begin(), a.end() - 1, original.begin()));
        EXPECT_FALSE(checkHolds(a));

        a = original;
        faults.spoil(FaultKind::Extra, a);
        ASSERT_GT(a.size(), original.size());
        ASSERT_LE(a.size(), original.size() + 16);
        EXPECT_TRUE(std::equal(original.begin(), original.end(), a.begin()));

        a = original;
        faults.spoil(FaultKind::Garbage, a);
        ASSERT_EQ(a.size(), original.size());
        EXPECT_NE(a, original);
        EXPECT_FALSE(checkHolds(a));
    }
}

std::vector<std::optional<FaultKind>> sequence(std::uint64_t seed, int answers) {
    FaultInjector faults(0.5, {FaultKind::Silence, FaultKind::Short, FaultKind::Garbage}, seed);
    std::vector<std::optional<FaultKind>> out;
    for (int i = 0; i < answers; ++i) {
        auto a = validAnswer();
        out.push_back(faults.apply(a));
    }
    return out;
}

TEST(FaultInjector, TheSeedFixesTheSequence) {
    // The same seed gives the same 100 outcomes, and a neighbouring seed gives a different
    // sequence.
    EXPECT_EQ(sequence(11, 100), sequence(11, 100));
    EXPECT_NE(sequence(11, 100), sequence(12, 100));
}

TEST(FaultInjector, RateAndKindsAreHonoured) {
    FaultInjector faults(0.2, {FaultKind::Short, FaultKind::BadCheck}, 5);
    int shorts = 0, badChecks = 0;
    for (int i = 0; i < 5000; ++i) {
        auto a = validAnswer();
        if (const auto kind = faults.apply(a)) {
            ASSERT_TRUE(*kind == FaultKind::Short || *kind == FaultKind::BadCheck);
            (*kind == FaultKind::Short ? shorts : badChecks)++;
        } else {
            // An answer left unfaulted must be untouched.
            EXPECT_EQ(a, validAnswer());
        }
    }
    // 5000 answers at rate 0.2 expect 1000 faults, with 100 either side allowed. The two kinds
    // should split them roughly evenly.
    EXPECT_NEAR(shorts + badChecks, 1000, 100);
    EXPECT_NEAR(shorts, badChecks, 150);
}

TEST(FaultInjector, RatesOfZeroAndOne) {
    // A default-constructed injector never faults.
    FaultInjector never;
    FaultInjector always(1.0, {FaultKind::Silence}, 1);
    for (int i = 0; i < 100; ++i) {
        auto a = validAnswer();
        EXPECT_FALSE(never.apply(a));
        EXPECT_EQ(always.apply(a), FaultKind::Silence);
    }
}

TEST(FaultInjector, RefusesImpossibleSettings) {
    EXPECT_THROW(FaultInjector(1.5, {FaultKind::Silence}, 1), std::invalid_argument);
    EXPECT_THROW(FaultInjector(-0.1, {FaultKind::Silence}, 1), std::invalid_argument);
    EXPECT_THROW(FaultInjector(0.5, {}, 1), std::invalid_argument);
}

TEST(FaultInjector, FaultListsByName) {
    struct Case {
        const char* text;
        std::optional<std::vector<FaultKind>> kinds;
    };
    const Case cases[] = {
        {"silence", std::vector{FaultKind::Silence}},
        {"short,badcheck,extra,garbage",
         std::vector{FaultKind::Short, FaultKind::BadCheck, FaultKind::Extra, FaultKind::Garbage}},
        {"", std::nullopt},
        {"silence,", std::nullopt},
        {"Silence", std::nullopt},
        {"noise", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseFaultList(c.text), c.kinds) << c.text;
    }
    for (FaultKind k : {FaultKind::Silence, FaultKind::Short, FaultKind::BadCheck, FaultKind::Extra,
                        FaultKind::Garbage}) {
        EXPECT_EQ(faultFromName(faultName(k)), k);
    }
}

}  // namespace
}  // namespace tav::sim
