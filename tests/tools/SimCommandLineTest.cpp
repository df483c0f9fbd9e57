/*
 * Tests parseSimCommandLine, which turns the simulator's argument list into SimOptions or an error
 * text, and simUsage, the help text. One test passes every option, in both the separate-value and
 * --name=value forms and with Latin and Cyrillic model spellings, and checks each parsed field.
 * Others check the defaults and that --help alone succeeds. They also check that the usage text
 * names each option, fault kind and some models. A table of bad command lines must each yield no
 * options and an error holding the given text.
 */
#include "tools/sim/SimCommandLine.h"

#include <gtest/gtest.h>

namespace tav::sim {
namespace {

// Lets each test pass a braced list of strings directly.
SimCommandLine parse(std::vector<std::string> args) {
    return parseSimCommandLine(args);
}

TEST(SimCommandLine, AFullCommandLine) {
    // TAV-914.R is given in Latin letters yet comes back as the Cyrillic model text. "7:8=0x11"
    // gives instrument 7, offset 8 and the hexadecimal value 0x11 (17).
    const auto r =
        parse({"--link", "/tmp/line", "--instrument", "ТАВ-913.M:7", "--instrument=TAV-914.R:12",
               "--baud", "9600", "--delay-ms=25", "--fault-rate", "0.1", "--faults",
               "silence,badcheck", "--seed", "99", "--status", "7:8=0x11", "-v"});
    ASSERT_TRUE(r.options) << r.error;
    const SimOptions& o = *r.options;
    EXPECT_EQ(o.link, "/tmp/line");
    ASSERT_EQ(o.instruments.size(), 2u);
    EXPECT_EQ(o.instruments[0].model, "ТАВ-913.M");
    EXPECT_EQ(o.instruments[0].number, 7);
    EXPECT_EQ(o.instruments[1].model, "ТАВ-914.R");
    EXPECT_EQ(o.instruments[1].number, 12);
    EXPECT_EQ(o.baud, 9600);
    EXPECT_EQ(o.delayMs, 25);
    EXPECT_DOUBLE_EQ(o.faultRate, 0.1);
    // The fault kinds keep the order of the comma list: silence, then badcheck.
    EXPECT_EQ(o.faults, (std::vector{FaultKind::Silence, FaultKind::BadCheck}));
    EXPECT_EQ(o.seed, 99u);
    ASSERT_EQ(o.status.size(), 1u);
    EXPECT_EQ(o.status[0].number, 7);
    EXPECT_EQ(o.status[0].offset, 8u);
    EXPECT_EQ(o.status[0].value, 0x11);
    EXPECT_TRUE(o.verbose);
}

TEST(SimCommandLine, DefaultsAnswerPromptlyWithoutFaults) {
    const auto r = parse({"--link", "l", "--instrument", "ТАВ-951:1"});
    ASSERT_TRUE(r.options) << r.error;
    EXPECT_EQ(r.options->baud, 0);
    EXPECT_EQ(r.options->delayMs, 0);
    EXPECT_EQ(r.options->faultRate, 0.0);
    // Without --faults the list holds five kinds, while the fault rate stays 0.
    EXPECT_EQ(r.options->faults.size(), 5u);
    EXPECT_FALSE(r.options->verbose);
}

TEST(SimCommandLine, HelpNeedsNothingElse) {
    const auto r = parse({"--help"});
    ASSERT_TRUE(r.options);
    EXPECT_TRUE(r.options->help);
    for (const char* documented :
         {"--link", "--instrument", "--baud", "--delay-ms", "--fault-rate", "--faults", "--seed",
          "--status", "--verbose", "silence", "short", "badcheck", "extra", "garbage", "SIGTERM",
          "Уровнемер-936", "ТАВ-914.R"}) {
        // The word is streamed on failure so the message names the one missing from the usage
        // text.
        EXPECT_NE(simUsage().find(documented), std::string::npos) << documented;
    }
}

TEST(SimCommandLine, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    // Each case pairs a bad command line with text its error must contain. For example, an offset
    // of 15 and a value of 256 are both rejected in --status while offset 8 passes. --faults
    // without --fault-rate is reported against --fault-rate, and an empty --link value counts as
    // missing.
    const Case cases[] = {
        {{}, "--link"},
        {{"--link", "l"}, "--instrument"},
        {{"--instrument", "ТАВ-913.M:7"}, "--link"},
        {{"--link"}, "value is missing"},
        {{"--link", "l", "--instrument", "ТАВ-999:1"}, "unknown model"},
        {{"--link", "l", "--instrument", "ТАВ-913.M"}, "MODEL:NUMBER"},
        {{"--link", "l", "--instrument", "ТАВ-913.M:x"}, "MODEL:NUMBER"},
        {{"--link", "l", "--instrument", "ТАВ-913.M:7", "--baud", "fast"}, "--baud"},
        {{"--link", "l", "--instrument", "ТАВ-913.M:7", "--baud", "-1"}, "--baud"},
        {{"--link", "l", "--instrument", "ТАВ-913.M:7", "--delay-ms", "-5"}, "--delay-ms"},
        {{"--link", "l", "--instrument", "ТАВ-913.M:7", "--fault-rate", "1.5"}, "--fault-rate"},
        {{"--link", "l", "--instrument", "ТАВ-913.M:7", "--fault-rate", "0.1", "--faults", "loud"},
         "--faults"},
        {{"--link", "l", "--instrument", "ТАВ-913.M:7", "--faults", "short"}, "--fault-rate"},
        {{"--link", "l", "--instrument", "ТАВ-913.M:7", "--seed", "-3"}, "--seed"},
        {{"--link", "l", "--instrument", "ТАВ-913.M:7", "--status", "7:15=1"}, "--status"},
        {{"--link", "l", "--instrument", "ТАВ-913.M:7", "--status", "7:8=256"}, "--status"},
        {{"--link", "l", "--instrument", "ТАВ-913.M:7", "--status", "7=1"}, "--status"},
        {{"--link", "l", "--instrument", "ТАВ-913.M:7", "--bogus"}, "unknown option --bogus"},
        {{"--link", "", "--instrument", "ТАВ-913.M:7"}, "--link"},
    };
    for (const Case& c : cases) {
        const auto r = parseSimCommandLine(c.args);
        std::string joined;
        for (const auto& a : c.args) {
            joined += a + " ";
        }
        EXPECT_FALSE(r.options) << joined;
        // The joined arguments and the actual error are printed so a failure shows which case
        // broke.
        EXPECT_NE(r.error.find(c.error), std::string::npos) << joined << "→ " << r.error;
    }
}

}  // namespace
}  // namespace tav::sim
