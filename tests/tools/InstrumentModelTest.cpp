/*
 * Checks the simulated instruments that InstrumentModel::create builds on a shared ManualClock. It
 * covers the block length and check byte of every known model, model-name spelling, and settings
 * blocks that do not change over time. It also checks the variable lists and values that
 * SimDecoding draws from these blocks. List tests compose lists from a Settings block alone. Value
 * tests decode a Settings block and then Current blocks, advancing the clock between reads to see
 * totals grow, flows vary and the date roll over.
 */
#include "tools/sim/InstrumentModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "SimDecoding.h"
#include "platform/ManualClock.h"
#include "poll/FieldCodec.h"

namespace tav::sim {
namespace {

using namespace std::chrono_literals;
using test::SimDecoding;

// The names a system's list adds after the list head: the instrument's own measurements.
std::vector<std::string> measuredNames(const SimDecoding& d, int system) {
    // Names come in list order, so everything up to and including the head's last name is dropped.
    // The head ends with "ei8Per" on ТАВ-914.R and with "Er41" on every other decoded model.
    std::vector<std::string> names = d.names(system);
    const std::string lastHeadName = d.decoded() == DecodedModel::Tav914R ? "ei8Per" : "Er41";
    const auto head = std::find(names.begin(), names.end(), lastHeadName);
    // When the head name is not in the list, the whole list is returned unchanged.
    if (head != names.end()) {
        names.erase(names.begin(), head + 1);
    }
    return names;
}

bool isFlag(const std::string& name) {
    // A leading 'e' marks a flag, as in eq1<1 or eP1Av further down.
    return name[0] == 'e';
}

// Totals kept only while faults or abnormal conditions last; a healthy instrument holds them.
bool isStandingTotal(const std::string& name) {
    // Matching is by prefix, so names such as Qa1 or V3a2 both count. The н in Vн and V3н is part
    // of the prefix as written.
    return name.starts_with("Qa") || name.starts_with("Va") || name.starts_with("Vн") ||
           name.starts_with("V3н") || name.starts_with("V3a");
}

// For ТАВ-913.M, any name starting with V, M or Q counts as a total (V1, M1, Q1 and so on). For
// the other model, only the six names listed count.
bool isTotal(DecodedModel model, const std::string& name) {
    if (model == DecodedModel::Tav913M) {
        return name[0] == 'V' || name[0] == 'M' || name[0] == 'Q';
    }
    return name == "Q1" || name == "Q2" || name == "V1" || name == "V2" || name == "V3k" ||
           name == "V3p";
}

class InstrumentModelTest : public ::testing::Test {
protected:
    // Wraps create so that a model the simulator lacks fails the test with its name. The pointer
    // is still returned to the caller, null or not.
    std::unique_ptr<InstrumentModel> make(std::string_view model, int number) {
        auto instrument = InstrumentModel::create(model, number, clock);
        EXPECT_NE(instrument, nullptr) << model;
        return instrument;
    }

    // Shared by every instrument a test makes and moved only by the tests. It starts at 10:00:00,
    // which is why ModelsWithoutDecoderStillKeepTime reads 10:01:30 after 90 s.
    ManualClock clock{LocalDateTime{2026, 12, 12, 10, 0, 0, 0}};
};

TEST_F(InstrumentModelTest, EveryModelAnswersBlocksOfTheRightLengthWithTheirCheckByte) {
    // For each model and request kind, the answer is the data block plus its check byte. The last
    // byte must equal checkByte over the first blockLength(kind) bytes.
    for (std::string_view model : InstrumentModel::knownModels()) {
        for (RequestKind kind : {RequestKind::Settings, RequestKind::Current}) {
            const auto answer = make(model, 21)->answer(kind);
            ASSERT_EQ(answer.size(), answerLength(kind)) << model;
            EXPECT_EQ(answer.back(), checkByte({answer.data(), blockLength(kind)})) << model;
        }
    }
}

TEST_F(InstrumentModelTest, UnknownModelsAreRefusedAndLatinSpellingIsAccepted) {
    // An unknown model and an empty name both give no instrument.
    EXPECT_EQ(InstrumentModel::create("ТАВ-999", 1, clock), nullptr);
    EXPECT_EQ(InstrumentModel::create("", 1, clock), nullptr);
    // canonicalModel turns a Latin "TAV" spelling into the Cyrillic one and keeps a name that is
    // already canonical. It returns an empty string for a name it cannot place, such as one
    // without the prefix.
    EXPECT_EQ(InstrumentModel::canonicalModel("TAV-913.M"), "ТАВ-913.M");
    EXPECT_EQ(InstrumentModel::canonicalModel("TAV-914.R"), "ТАВ-914.R");
    EXPECT_EQ(InstrumentModel::canonicalModel("Уровнемер-936"), "Уровнемер-936");
    EXPECT_EQ(InstrumentModel::canonicalModel("913.M"), "");
}

TEST_F(InstrumentModelTest, SettingsDependOnlyOnModelAndNumber) {
    // The same model and number give the same settings an hour later, and two instances built at
    // once agree, while another number differs. Settings therefore depend on model and number
    // alone, as far as these cases check.
    const auto first = make("ТАВ-913.M", 7)->block(RequestKind::Settings);
    clock.advance(3600s);
    EXPECT_EQ(make("ТАВ-913.M", 7)->block(RequestKind::Settings), first);
    EXPECT_NE(make("ТАВ-913.M", 11)->block(RequestKind::Settings), first);
    EXPECT_EQ(make("ТАВ-914.R", 12)->block(RequestKind::Settings),
              make("ТАВ-914.R", 12)->block(RequestKind::Settings));
}

// Which systems each configuration has, and parts of their lists, as the server composes them
// from the settings block.
struct ListCase {
    std::string model;
    int number;
    // Map keys iterate in sorted order, and the test expects the decoded entries in that same
    // order. Each fragment must appear as a substring of its key's value.
    std::map<std::string, std::vector<std::string>> fragments;  // key → parts of its value
};

class SettingsListsTest : public InstrumentModelTest,
                          public ::testing::WithParamInterface<ListCase> {};

TEST_P(SettingsListsTest, ListsNameTheConfiguredSystems) {
    const ListCase& c = GetParam();
    // The decoding is built for the same model and number as the instrument, then fed its Settings
    // block. If lists.ok is false, composing failed and the reason is in lists.error.
    SimDecoding d(c.model, c.number);
    d.settings(make(c.model, c.number)->block(RequestKind::Settings));
    ASSERT_TRUE(d.lists.ok) << d.lists.error;
    std::vector<std::string> keys;
    for (const auto& e : d.lists.entries) {
        keys.push_back(e.key);
    }
    std::vector<std::string> expectedKeys;
    for (const auto& [key, fragments] : c.fragments) {
        expectedKeys.push_back(key);
    }
    // The keys must match exactly: the decoded lists name the same systems as the case, in the
    // same order, with none extra.
    EXPECT_EQ(keys, expectedKeys);
    for (const auto& e : d.lists.entries) {
        // at() would throw for a decoded key absent from the case, but the key comparison above
        // already reports such a mismatch.
        for (const std::string& fragment : c.fragments.at(e.key)) {
            EXPECT_NE(e.value.find(fragment), std::string::npos)
                << e.key << " lacks '" << fragment << "' in: " << e.value;
        }
    }
}

// Each case pins one configuration by its instrument number. ТАВ-913.M numbers 4 to 7 give one to
// four systems. ТАВ-914.R numbers 12 to 14 give one to three systems, and 15 gives systems 2 and 3
// only.
INSTANTIATE_TEST_SUITE_P(
    Configurations, SettingsListsTest,
    ::testing::Values(
        ListCase{
            "ТАВ-913.M", 4, {{"Система №1", {"A.1 * Date", "Er41  q1 V1 m1 M1 W1 Q1 t1 t2 P1"}}}},
        ListCase{"ТАВ-913.M",
                 5,
                 {{"Система №1", {"A.3 * Date", "Er41  q1 V1 m1 M1 W1 Q1 t1 P1"}},
                  {"Система №2", {"A.4a *  q2 V2 m2 M2 W2 Q2 t2 P2"}}}},
        ListCase{"ТАВ-913.M",
                 6,
                 {{"Система №1", {"A.7 * Date", "q1 V1 m1 M1 q2 V2 m2 M2 W1 Q1 t1 t2 P1"}},
                  {"Система №2", {"B.10 *  q3 V3 m3 M3 t3 P2"}},
                  {"Система №3", {"B.11 *  q4 V4 P3"}}}},
        ListCase{"ТАВ-913.M",
                 7,
                 {{"Система №1", {"A.2 * Date", "q1 V1 m1 M1 W1 Q1 t1 P1"}},
                  {"Система №2", {"A.5 *  q2 V2 m2 M2 W2 Q2 t2 P2"}},
                  {"Система №3", {"B.10 *  q3 V3 m3 M3 t3"}},
                  {"Система №4", {"B.11 *  q4 V4 P3"}}}},
        ListCase{"ТАВ-913", 8, {{"Система №1", {"A.1 * Date"}}}},
        ListCase{"ТАВ-913.AP", 9, {{"Система №1", {"A.3"}}, {"Система №2", {"A.4a"}}}},
        ListCase{"ТАВ-914.R",
                 12,
                 {{"Система №1", {" * Date Time", "P1I1 t1I2 K1 dP1I3 dPd12I4 dPd13I0"}}}},
        ListCase{"ТАВ-914.R",
                 13,
                 {{"Система №1", {" * Date Time", "P1I1 t1I2 K1 dP1I3"}},
                  {"Система №2", {" * eCh2", "P2I4 t2I5 K2 dP2I6 dPd22I7+Const7"}}}},
        ListCase{"ТАВ-914.R",
                 14,
                 {{"Система №1", {" * Date Time"}},
                  {"Система №2", {" * eCh2"}},
                  {"Система №3", {" * eCh3", "PkI7 tkI8 Kk"}}}},
        ListCase{"ТАВ-914.R",
                 15,
                 {{"Система №2", {" * Date Time", "P2I1+Const1 t2I2 K2 dP2I3"}},
                  {"Система №3", {" * eCh3", "PkI4 tkI5 Kk"}}}}));

TEST_F(InstrumentModelTest, ModelsWithoutDecoderGiveNoLists) {
    for (std::string_view model : {"ТАВ-951", "Уровнемер-936"}) {
        auto block = make(model, 3)->block(RequestKind::Settings);
        // composeVariableLists yields no family for these models, so their settings produce no
        // lists.
        EXPECT_FALSE(composeVariableLists(model, block).family) << model;
    }
}

// Every configuration of both decoded models, decoded as the server would.
class DecodedValuesTest : public InstrumentModelTest,
                          public ::testing::WithParamInterface<std::tuple<std::string, int>> {
protected:
    // Each parameter pair gets a fresh instrument and decoding, and settings are decoded before
    // any current block. A failed ASSERT in SetUp keeps the test body from running.
    void SetUp() override {
        const auto& [model, number] = GetParam();
        instrument = make(model, number);
        decoding = std::make_unique<SimDecoding>(model, number);
        decoding->settings(instrument->block(RequestKind::Settings));
        ASSERT_TRUE(decoding->lists.ok);
    }

    std::unique_ptr<InstrumentModel> instrument;
    std::unique_ptr<SimDecoding> decoding;
};

TEST_P(DecodedValuesTest, SettingsConstantsStoreWithoutComplaint) {
    // reports collects complaints raised while storing decoded values, and after the settings
    // block alone it must be empty.
    EXPECT_TRUE(decoding->reports.empty());
    if (decoding->decoded() == DecodedModel::Tav913M) {
        for (const char* name :
             {"q1max", "q2max", "q1pred", "q3pred", "Diam1", "L1", "Angle1", "Aq3", "Aq4"}) {
            EXPECT_GT(decoding->value(name), 0.0) << name;
        }
        // q1pred must lie strictly below q1max.
        EXPECT_LT(decoding->value("q1pred"), decoding->value("q1max"));
    } else {
        // EXPECT_DOUBLE_EQ allows a difference of a few units in the last place around 101.325.
        EXPECT_DOUBLE_EQ(decoding->value("Patm"), 101.325);
        for (const char* name : {"CO_s1", "N2_s1", "p_s1", "qpred1", "qpred2", "dPmin11"}) {
            EXPECT_GT(decoding->value(name), 0.0) << name;
        }
    }
}

TEST_P(DecodedValuesTest, CurrentDataCarriesTheClock) {
    // Two seconds before midnight on the last day of February, so three seconds later the date
    // rolls to the first of March and Time reads 1.
    clock.setLocal(LocalDateTime{2027, 2, 28, 23, 59, 58, 0});
    decoding->current(instrument->block(RequestKind::Current));
    EXPECT_TRUE(decoding->reports.empty());
    // Date is the seconds count of the day's midnight since 1971, and Time is seconds since
    // midnight: 23·3600 + 59·60 + 58 = 86398.
    EXPECT_EQ(decoding->value("Date"), *secondsSince1971(2027, 2, 28));
    EXPECT_EQ(decoding->value("Time"), 23 * 3600 + 59 * 60 + 58);
    clock.advance(3s);
    decoding->current(instrument->block(RequestKind::Current));
    EXPECT_EQ(decoding->value("Date"), *secondsSince1971(2027, 3, 1));
    EXPECT_EQ(decoding->value("Time"), 1);
}

TEST_P(DecodedValuesTest, ListedMeasurementsArePlausible) {
    decoding->current(instrument->block(RequestKind::Current));
    ASSERT_TRUE(decoding->reports.empty());
    int checked = 0;
    // Systems 1 to 4 cover every configuration in this suite.
    for (int system = 1; system <= 4; ++system) {
        for (const std::string& name : measuredNames(*decoding, system)) {
            // The "min" test already covers "dPmin", so any name containing min is skipped as
            // well.
            if (isFlag(name) || name.find("_s") != std::string::npos ||
                name.find("dPmin") != std::string::npos || name.find("pred") != std::string::npos ||
                name.find("min") != std::string::npos || name == "VIm") {
                continue;  // flags and constants of the settings block
            }
            const double v = decoding->value(name);
            // A standing total may be zero on a healthy instrument. It only has to be non-negative
            // and does not count towards checked.
            if (isStandingTotal(name)) {
                EXPECT_GE(v, 0.0) << name;
                continue;
            }
            EXPECT_GT(v, 0.0) << name;
            // These bounds are chosen by the first letter of the name: t below 150, P below 1.6,
            // and K in (0.99, 1.0].
            if (name[0] == 't') {
                EXPECT_LT(v, 150.0) << name;
            }
            if (name[0] == 'P') {
                EXPECT_LT(v, 1.6) << name;
            }
            if (name[0] == 'K') {
                EXPECT_GT(v, 0.99) << name;
                EXPECT_LE(v, 1.0) << name;
            }
            ++checked;
        }
    }
    // Guards against a decoding that finds almost no measurements and so passes the loop without
    // checking anything.
    EXPECT_GT(checked, 5);
}

TEST_P(DecodedValuesTest, FlowsStayBelowTheirLimitsAndMassesFollowFlows) {
    decoding->current(instrument->block(RequestKind::Current));
    if (decoding->decoded() == DecodedModel::Tav913M) {
        const double q1 = decoding->value("q1");
        EXPECT_GT(q1, 0.0);
        EXPECT_LT(q1, decoding->value("q1max"));
        // The ratio m1/q1 must lie between 0.969 and 0.991.
        EXPECT_NEAR(decoding->value("m1") / q1, 0.98, 0.011);  // water, t/m³
        const double dt1 = decoding->value("dt1");
        // With half a unit of slack, t1 = 70 and t2 = 50 accept any dt1 from 19.5 to 20.5.
        EXPECT_NEAR(dt1, decoding->value("t1") - decoding->value("t2"), 0.5);
    } else {
        for (int s : {1, 2}) {
            const std::string n = std::to_string(s);
            // A ТАВ-914.R configuration may lack system 1 or 2, and then its flow, limit and mass
            // are not checked.
            if (decoding->systems[s - 1].empty()) {
                continue;
            }
            const double q = decoding->value("q" + n);
            EXPECT_LT(q, decoding->value("qpred" + n));
            // G in t/h from q in m³/h at the standard density in kg/m³.
            EXPECT_NEAR(decoding->value("G" + n), q * decoding->value("p_s" + n) / 1000.0, 0.011);
        }
    }
}

TEST_P(DecodedValuesTest, TotalsGrowWithTheFlowsAsTimePasses) {
    decoding->current(instrument->block(RequestKind::Current));
    std::map<std::string, double> before;
    for (int system = 1; system <= 4; ++system) {
        for (const std::string& name : measuredNames(*decoding, system)) {
            // Totals are gathered by name across all systems, and a name seen twice keeps its last
            // value.
            if (isTotal(decoding->decoded(), name)) {
                before[name] = decoding->value(name);
            }
        }
    }
    ASSERT_FALSE(before.empty());
    // q1 is read before the clock moves, so the expected volume step uses the flow of the first
    // read.
    const double q1 = decoding->decoded() == DecodedModel::Tav913M ? decoding->value("q1") : 0.0;
    clock.advance(60s);
    decoding->current(instrument->block(RequestKind::Current));
    for (const auto& [name, value] : before) {
        // Every total must strictly grow, so a total stuck at its first value fails.
        EXPECT_GT(decoding->value(name), value) << name;
    }
    // For example, q1 = 12 m³/h should add 12/60 = 0.2 m³, accepted within ±0.03.
    if (decoding->decoded() == DecodedModel::Tav913M) {
        // A minute at about q1 m³/h (the flow drifts by a few per cent within a minute).
        EXPECT_NEAR(decoding->value("V1") - before["V1"], q1 / 60.0, q1 / 60.0 * 0.15);
    }
}

TEST_P(DecodedValuesTest, FlowsVaryFromReadToRead) {
    // Flow 1 of system 1, or of system 2 where a ТАВ-914.R has no system 1.
    const std::string name = decoding->systems[0].empty() ? "q2" : "q1";
    std::vector<double> seen;
    for (int i = 0; i < 5; ++i) {
        decoding->current(instrument->block(RequestKind::Current));
        seen.push_back(decoding->value(name));
        EXPECT_GT(seen.back(), 0.0);
        clock.advance(10s);
    }
    std::sort(seen.begin(), seen.end());
    // After sorting, std::unique returns end() only when no two reads were equal. Any repeated
    // value fails, not just one between adjacent reads.
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "a flow stood still";
}

// Eight parameter sets: both decoded models, each with instrument numbers 20 to 23.
INSTANTIATE_TEST_SUITE_P(AllConfigurations, DecodedValuesTest,
                         ::testing::Combine(::testing::Values("ТАВ-913.M", "ТАВ-914.R"),
                                            ::testing::Values(20, 21, 22, 23)));

TEST_F(InstrumentModelTest, StatusBytesAreClearUntilSet) {
    auto instrument = make("ТАВ-913.M", 4);
    auto block = instrument->block(RequestKind::Current);
    // Bytes 8 to 14 of a fresh current block are the status bytes and start at zero. setStatusByte
    // accepts only these indexes, as the out_of_range throws for 7 and 15 below show.
    EXPECT_TRUE(std::all_of(block.begin() + 8, block.begin() + 15, [](auto b) { return b == 0; }));

    instrument->setStatusByte(8, 0x01);   // eq1<1: flow 1 below its lower limit
    instrument->setStatusByte(12, 0x01);  // eP1Av: pressure sensor 1 failed
    SimDecoding d("ТАВ-913.M", 4);
    d.settings(instrument->block(RequestKind::Settings));
    d.current(instrument->block(RequestKind::Current));
    EXPECT_EQ(d.value("eq1<1"), 1.0);
    EXPECT_EQ(d.value("eP1Av"), 1.0);
    EXPECT_EQ(d.value("eq2<1"), 0.0);
    EXPECT_EQ(d.value("Er11"), 10.0);  // the last rule that holds: the pressure alarm of P1
    EXPECT_THROW(instrument->setStatusByte(7, 1), std::out_of_range);
    EXPECT_THROW(instrument->setStatusByte(15, 1), std::out_of_range);
}

TEST_F(InstrumentModelTest, ModelsWithoutDecoderStillKeepTime) {
    auto meter = make("Уровнемер-936", 5);
    const auto first = meter->block(RequestKind::Current);
    clock.advance(90s);
    const auto second = meter->block(RequestKind::Current);
    // Byte 0 holds the seconds (30) and byte 1 the minutes (1) of 10:01:30.
    EXPECT_EQ(second[0], 30);  // 10:01:30
    EXPECT_EQ(second[1], 1);
    EXPECT_EQ(second[5], 26);
    // The value fieldTotal reads with 256 and 304 must be larger after 90 s than before.
    EXPECT_GT(fieldTotal(second, 256, 304), fieldTotal(first, 256, 304));
}

}  // namespace
}  // namespace tav::sim
