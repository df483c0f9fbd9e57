/*
 * Drives ModemSimulator through a ScriptedSerialPort on a ManualClock, talking to it as the server
 * does: each AT command is written with a carriage return, and the answer is collected after a
 * pause. The fixture scripts four numbers on two InstrumentBus sites, each with a list of dial
 * results. The tests cover plain commands, echo and digit results, dialling and its delay,
 * requests reaching the dialled site's instruments, the +++ escape, and hanging up by ATH or by
 * closing the port. Time moves only when the tests advance the clock, so every wait is exact.
 */
#include "tools/sim/ModemSimulator.h"

#include <gtest/gtest.h>

#include "platform/ManualClock.h"
#include "platform/ScriptedSerialPort.h"
#include "poll/InstrumentExchange.h"
#include "tools/sim/InstrumentBus.h"

namespace tav::sim {
namespace {

using namespace std::chrono_literals;

class ModemSimulatorTest : public ::testing::Test {
protected:
    // 5551234 gives Busy first and Connect afterwards. 666 and 555 share the first site but never
    // connect, and 777 reaches the ТАВ-914.R on otherSite.
    ModemSimulatorTest() {
        site.add(InstrumentModel::create("ТАВ-913.M", 7, clock));
        otherSite.add(InstrumentModel::create("ТАВ-914.R", 12, clock));
        modem.addNumber("5551234", {DialResult::Busy, DialResult::Connect}, site);
        modem.addNumber("777", {DialResult::Connect}, otherSite);
        modem.addNumber("666", {DialResult::NoDialtone}, site);
        modem.addNumber("555", {DialResult::Silent}, site);
    }

    void send(std::string_view text) {
        port.write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }

    // What arrives within `wait`, read the way the server reads a modem's answer: once bytes
    // are waiting, 300 ms more, then everything at once.
    std::string answer(std::chrono::milliseconds wait = 1000ms) {
        // The clock moves only here, in 1 ms steps, so the result depends on the simulated clock
        // alone. If no byte arrives before until, the answer is empty.
        const auto until = clock.monotonicNow() + wait;
        while (clock.monotonicNow() < until) {
            clock.advance(1ms);
            if (port.inputCount() > 0) {
                clock.advance(300ms);
                std::string text(port.inputCount(), '\0');
                port.read(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
                return text;
            }
        }
        return {};
    }

    std::string command(std::string_view text, std::chrono::milliseconds wait = 1000ms) {
        // Stale input from an earlier answer is dropped first so it cannot pass for this command's
        // reply.
        port.discardInputOutput();
        send(text);
        send("\r");
        return answer(wait);
    }

    ManualClock clock;
    InstrumentBus site;
    InstrumentBus otherSite;
    // The port is built on the modem: what the test writes reaches the modem, and the modem's
    // answers come back as port input.
    ModemSimulator modem{9600, false};
    ScriptedSerialPort port{clock, modem};
};

TEST_F(ModemSimulatorTest, CommandsAreAnsweredOkOrError) {
    struct Case {
        const char* command;
        const char* answer;
    };
    // Commands match regardless of case, and text before "AT" is ignored. A line without AT gets
    // no answer, ATD without a number is an error, and ATO without a connection gives NO CARRIER.
    const Case cases[] = {
        {"AT", "\r\nOK\r\n"},
        {"ATZ", "\r\nOK\r\n"},
        {"at&f", "\r\nOK\r\n"},
        {"ATE0V1Q0", "\r\nOK\r\n"},
        {"AT&FE0V1&C1&D2S0=0", "\r\nOK\r\n"},
        {"AT X4 M1 L2", "\r\nOK\r\n"},
        {"AT+CBST=7,0,1", "\r\nOK\r\n"},
        {"ATI", "\r\nTAV847 simulated modem\r\n\r\nOK\r\n"},
        {"ATS7?", "\r\n000\r\n\r\nOK\r\n"},
        {"ATY", "\r\nERROR\r\n"},
        {"AT&", "\r\nERROR\r\n"},
        {"ATE0!", "\r\nERROR\r\n"},
        {"ATD", "\r\nERROR\r\n"},
        {"ATO", "\r\nNO CARRIER\r\n"},
        {"garbage before AT", "\r\nOK\r\n"},
        {"no command here", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(command(c.command), c.answer) << c.command;
    }
    // None of these commands connects, so the carrier stays down.
    EXPECT_FALSE(modem.carrier());
}

TEST_F(ModemSimulatorTest, EchoAndDigitResultsFollowTheirCommands) {
    // Echo begins with the next line, so ATE1 itself comes back unechoed.
    EXPECT_EQ(command("ATE1"), "\r\nOK\r\n");  // echo starts after this line
    // ATV0 switches to digit results: the echoed command and its CR, then 0 for OK. ATW then gives
    // 4, the digit for ERROR.
    EXPECT_EQ(command("ATV0"), "ATV0\r0\r");
    EXPECT_EQ(command("ATW"), "ATW\r4\r");
    // The line that turns echo off is still echoed, and its OK already comes in verbose form.
    EXPECT_EQ(command("ATE0V1"), "ATE0V1\r\r\nOK\r\n");
    EXPECT_EQ(command("AT"), "\r\nOK\r\n");
    // Dropping the line resets the modem to its first settings.
    EXPECT_EQ(command("ATV0"), "0\r");
    // Closing and reopening the port drops the line. Afterwards AT answers in verbose form, not as
    // the digit ATV0 gave just before.
    port.close();
    port.open();
    EXPECT_EQ(command("AT"), "\r\nOK\r\n");
}

TEST_F(ModemSimulatorTest, DialResultsFollowTheScript) {
    struct Case {
        const char* dial;
        const char* answer;
        bool carrier;
    };
    // Cases run in order and share the dial count. The first dial of 5551234 is BUSY and later
    // ones CONNECT, and 555-12-34 dials the same number once punctuation is dropped. An unscripted
    // number gives NO CARRIER, and a Silent number gives no answer at all.
    const Case cases[] = {
        {"ATDP5551234", "\r\nBUSY\r\n", false},
        {"ATDT555-12-34", "\r\nCONNECT 9600\r\n", true},
        {"ATDP5551234", "\r\nCONNECT 9600\r\n", true},  // the script's last result repeats
        {"ATDP8", "\r\nNO CARRIER\r\n", false},         // a number not in the script
        {"ATDP666", "\r\nNO DIALTONE\r\n", false},
        {"ATDP555", "", false},
    };
    for (const Case& c : cases) {
        port.close();  // hangs up a connection of the previous case
        port.open();
        // 5000 ms covers the dial time, which TheDialResultTakesTheDialTime places between 1.9 s
        // and 2.1 s.
        EXPECT_EQ(command(c.dial, 5000ms), c.answer) << c.dial;
        EXPECT_EQ(modem.carrier(), c.carrier) << c.dial;
    }
    // 5551234 was dialled three times, counting the one written 555-12-34, and commands() starts
    // with the first dial.
    EXPECT_EQ(modem.dialCount("5551234"), 3);
    EXPECT_EQ(modem.commands().front(), "ATDP5551234");
}

TEST_F(ModemSimulatorTest, TheDialResultTakesTheDialTime) {
    // Sent without the reset that command() does, so the two answer() calls time the delay from
    // this write.
    send("ATDP777\r");
    EXPECT_EQ(answer(1900ms), "");
    EXPECT_EQ(answer(200ms), "\r\nCONNECT 9600\r\n");
}

TEST_F(ModemSimulatorTest, AfterConnectRequestsReachTheInstrumentsOfTheDialledNumber) {
    ASSERT_EQ(command("ATDP777", 3000ms), "\r\nCONNECT 9600\r\n");
    EXPECT_EQ(modem.connectedNumber(), "777");
    // Requests and answers now travel over the connection to otherSite.
    InstrumentExchange xchg(port, clock, 1);
    EXPECT_EQ(xchg.WriteData("ТАВ-913.M", 7, RequestKind::Current), exchange::kSent);
    // Instrument 7 sits on the first site, so a request over 777 goes unanswered.
    EXPECT_EQ(xchg.ReadData(0, 7, RequestKind::Current), exchange::kNoAnswer);  // not there
    EXPECT_EQ(xchg.WriteData("ТАВ-914.R", 12, RequestKind::Current), exchange::kSent);
    // At 10 bits a byte, 451 bytes take 4510 / 9600 ≈ 470 ms, which is where the 469 ms floor
    // comes from.
    const auto start = clock.monotonicNow();
    EXPECT_EQ(xchg.ReadData(0, 12, RequestKind::Current), exchange::kOk);
    // The answer cannot pass faster than the connection: 451 bytes at 9600 baud.
    EXPECT_GE(clock.monotonicNow() - start, 469ms);
}

TEST_F(ModemSimulatorTest, EscapeKeepsTheConnectionUntilHangUp) {
    ASSERT_EQ(command("ATDP777", 3000ms), "\r\nCONNECT 9600\r\n");
    // Clears the CONNECT line so only the escape's answer is read.
    port.discardInputOutput();
    send("+++");
    // The OK comes only after a silent guard time that follows +++, so the first 900 ms bring
    // nothing.
    EXPECT_EQ(answer(900ms), "");  // the guard time passes first
    EXPECT_EQ(answer(3000ms), "\r\nOK\r\n");
    EXPECT_TRUE(modem.carrier());
    // After the escape the carrier stays up while the modem takes commands, and ATO returns it
    // online with a fresh CONNECT.
    EXPECT_FALSE(modem.online());
    EXPECT_EQ(command("ATO"), "\r\nCONNECT 9600\r\n");
    EXPECT_TRUE(modem.online());

    send("+++");
    EXPECT_EQ(answer(3000ms), "\r\nOK\r\n");
    // ATH given in command mode drops the carrier.
    EXPECT_EQ(command("ATH"), "\r\nOK\r\n");
    EXPECT_FALSE(modem.carrier());
    // Without a connection a request is just text the modem ignores.
    InstrumentExchange xchg(port, clock, 1);
    xchg.WriteData("ТАВ-914.R", 12, RequestKind::Current);
    EXPECT_EQ(xchg.ReadData(0, 12, RequestKind::Current), exchange::kNoAnswer);
}

TEST_F(ModemSimulatorTest, EscapeWithoutConnectionIsNotAnsweredButHangUpIs) {
    send("+++");
    // Without a carrier, +++ draws no OK, either the first time or the second.
    EXPECT_EQ(answer(3000ms), "");
    send("+++");
    EXPECT_EQ(answer(3000ms), "");
    // The pluses stay in the command line, before the "AT".
    EXPECT_EQ(command("ATH"), "\r\nOK\r\n");
}

// Closing the port alone drops the carrier, and the reopened port finds the modem taking commands
// again.
TEST_F(ModemSimulatorTest, ClosingThePortHangsUp) {
    ASSERT_EQ(command("ATDP777", 3000ms), "\r\nCONNECT 9600\r\n");
    port.close();
    EXPECT_FALSE(modem.carrier());
    port.open();
    EXPECT_EQ(command("AT"), "\r\nOK\r\n");
}

TEST(DialResultNames, RoundTrip) {
    for (DialResult r : {DialResult::Connect, DialResult::Busy, DialResult::NoCarrier,
                         DialResult::NoDialtone, DialResult::Silent}) {
        // Every result's name parses back to that result. Parsing ignores case, and a name that is
        // no dial result, such as RING, gives a value that tests false.
        EXPECT_EQ(dialResultFromName(dialResultName(r)), r);
    }
    EXPECT_EQ(dialResultFromName("no carrier"), DialResult::NoCarrier);
    EXPECT_FALSE(dialResultFromName("RING"));
    // Only the digits of the dial string are kept, in order.
    EXPECT_EQ(ModemSimulator::dialledNumber("P 8,(495)123-45-67"), "84951234567");
}

}  // namespace
}  // namespace tav::sim
