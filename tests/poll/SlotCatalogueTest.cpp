/*
 * Checks the slot catalogue, which turns a variable name of a ТАВ-913.M or ТАВ-914.R instrument
 * into a slot number. Model names must match exactly. Each model's table runs in ascending slot
 * order and round-trips through slotOf and slotName. Per-model naming rules map sample names to
 * slots, with 0 for names the rules do not know. A ТАВ-913.M name whose rule expects a number
 * throws DecodeError quoting the text that failed to convert.
 */
#include "poll/SlotCatalogue.h"

#include <gtest/gtest.h>

#include "poll/FieldCodec.h"

namespace tav {
namespace {

TEST(SlotCatalogue, ModelsAreMatchedByExactText) {
    EXPECT_EQ(decodedModelOf("ТАВ-913.M"), DecodedModel::Tav913M);
    EXPECT_EQ(decodedModelOf("ТАВ-914.R"), DecodedModel::Tav914R);
    // Near misses, a lower-case letter and a leading space all give None, so the match is not by
    // prefix, is case-sensitive and is not trimmed.
    for (const char* other :
         {"ТАВ-913", "ТАВ-913.AP", "ТАВ-951", "Уровнемер-936", "ТАВ-913.m", " ТАВ-913.M"}) {
        EXPECT_EQ(decodedModelOf(other), DecodedModel::None) << other;
    }
}

TEST(SlotCatalogue, EveryCatalogueNameFindsItsOwnSlot) {
    for (auto model : {DecodedModel::Tav913M, DecodedModel::Tav914R}) {
        int previous = 0;
        for (const auto& e : slotTable(model)) {
            // Slots rise strictly through each table and stay within 1..99, so no slot appears
            // twice in a table.
            EXPECT_GT(e.slot, previous) << "slot order";
            EXPECT_LE(e.slot, 99);
            previous = e.slot;
            // Entries marked contains name only the start of a numbered family, so a digit is
            // appended before the lookup; slotName still gives back the bare catalogue name.
            const std::string name = e.contains ? std::string(e.name) + "3" : std::string(e.name);
            EXPECT_EQ(slotOf(model, name), e.slot) << name;
            EXPECT_EQ(slotName(model, e.slot), e.name);
        }
    }
    // With strictly rising slots capped at 99, 99 entries means the ТАВ-914.R table fills every
    // slot from 1 to 99.
    EXPECT_EQ(slotTable(DecodedModel::Tav913M).size(), 80u);
    EXPECT_EQ(slotTable(DecodedModel::Tav914R).size(), 99u);
}

TEST(SlotCatalogue, Tav913MRules) {
    struct Case {
        const char* name;
        int slot;
    };
    // Numbered families add their number to a base: V1 is 5, M1 is 15 and M4 is 18. Unknown names,
    // including a bare E, give 0.
    const Case cases[] = {
        {"q1", 1},       {"V1", 5},    {"m1", 11},      {"M1", 15},   {"t1", 21},
        {"P1", 31},      {"W1", 41},   {"Q1", 43},      {"q4", 4},    {"M4", 18},
        {"Diam2", 54},   {"L1", 55},   {"Angle2", 58},  {"dt2", 25},  {"q4min", 29},
        {"Aq4", 50},     {"Date", 51}, {"eq3>110", 67}, {"Er41", 94}, {"eNoAnswer", 90},
        {"eUnknown", 0}, {"xyz", 0},   {"E", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(slotOf(DecodedModel::Tav913M, c.name), c.slot) << c.name;
    }
}

TEST(SlotCatalogue, Tav913MNameWithoutItsDigitIsAConversionError) {
    struct Case {
        const char* name;
        const char* message;
    };
    // Each name starts like a numbered rule, but what follows fails integer conversion; the
    // message quotes the offending text, for Diamx1 just 'x'.
    const Case cases[] = {
        {"qX", "'X' is not a valid integer value"},
        {"q", "'' is not a valid integer value"},
        {"Diamx1", "'x' is not a valid integer value"},
        {"Vн1", "'н' is not a valid integer value"},
    };
    for (const auto& c : cases) {
        try {
            slotOf(DecodedModel::Tav913M, c.name);
            // Reached only if slotOf returned instead of throwing.
            ADD_FAILURE() << c.name;
        } catch (const DecodeError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
    }
}

TEST(SlotCatalogue, Tav914RRules) {
    struct Case {
        const char* name;
        int slot;
    };
    // The slot follows the number after P, not the one after I: P1I2 and P1I1+Const1 both give 21,
    // while dP1I2 gives 34 and dP2I8+Const8 gives 35. Vн1 is a known name here although it throws
    // for ТАВ-913.M.
    const Case cases[] = {
        {"dP1I2", 34},  {"P1I2", 21},     {"P1I1+Const1", 21}, {"dP2I8+Const8", 35}, {"tkI0", 26},
        {"PkI5", 23},   {"Vн1", 14},      {"V3нp", 47},        {"eCh3", 49},         {"eKq=0", 27},
        {"ei8Per", 97}, {"eq2>qmax", 99}, {"P1", 0},           {"dPd12I6", 0},       {"eP1I2", 0},
        {"Patm", 70},   {"I8", 60},       {"q3pk", 42},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(slotOf(DecodedModel::Tav914R, c.name), c.slot) << c.name;
    }
    // Without a decoded model every name gives 0 rather than throwing.
    EXPECT_EQ(slotOf(DecodedModel::None, "q1"), 0);
}

}  // namespace
}  // namespace tav
