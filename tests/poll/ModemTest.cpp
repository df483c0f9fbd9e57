/*
 * Tests the modem steps of TDataRead on their own. The fixture puts a ScriptedSerialPort in
 * thread.Port, in front of either a simulated modem or a line that never answers. dial calls
 * ModemDial with DialCmd followed by the number, and on failure ModemDial leaves the last reason
 * in `message`. The cases cover the order of the initialisation strings, the failure texts, the
 * time spent on silent and busy attempts, and ModemHangUp.
 */
#include <gtest/gtest.h>

#include "PollFixture.h"
#include "TempDir.h"
#include "platform/ManualClock.h"
#include "platform/ScriptedSerialPort.h"
#include "poll/TDataRead.h"
#include "tools/sim/InstrumentBus.h"
#include "tools/sim/ModemSimulator.h"

namespace tav {
namespace {

using namespace std::chrono_literals;
using sim::DialResult;

// A device that never answers anything (a modem switched off).
class DeadLine final : public LineDevice {
public:
    // Gives no reply to any byte, so every wait on this line runs out.
    std::vector<Reply> receive(std::uint8_t) override { return {}; }
};

class ModemTest : public ::testing::Test {
protected:
    ModemTest() {
        bus.add(sim::InstrumentModel::create("ТАВ-913.M", 7, clock));
        thread.Init1 = "ATZ";
        thread.Init2 = "ATE0";
        thread.DialCmd = "ATDP";
        thread.ModemTries = 3;
        thread.CDWait = 60;
        useDevice(modem);
    }
    // The thread takes ownership of the new port. `port` keeps a raw pointer for tests that write
    // to the line directly.
    void useDevice(LineDevice& device) {
        auto p = std::make_unique<ScriptedSerialPort>(clock, device);
        port = p.get();
        thread.Port = std::move(p);
    }
    bool dial(const std::string& number = "5551234") {
        return thread.ModemDial(message, thread.DialCmd + number);
    }

    ManualClock clock;
    Synchronizer sync;
    // Built with no port factory, no output callback and an ini path that does not exist, since
    // only the modem methods are called here.
    TDataRead thread{clock, sync, {}, {}, "/nonexistent"};
    sim::InstrumentBus bus;
    sim::ModemSimulator modem;
    ScriptedSerialPort* port = nullptr;
    std::string message;
};

TEST_F(ModemTest, InitialisesAndDials) {
    modem.addNumber("5551234", {DialResult::Connect}, bus);
    EXPECT_TRUE(dial());
    // ATE0 is not sent: the second string is used only when the first is refused or UseI2 is set.
    EXPECT_EQ(modem.commands(), (std::vector<std::string>{"ATZ", "ATDP5551234"}));
    EXPECT_TRUE(thread.CarrierUp) << "the carrier handler follows the line";
    EXPECT_TRUE(modem.online());
}

TEST_F(ModemTest, SecondStringIsTheFallBackOrSentAlwaysWithUseI2) {
    struct Case {
        const char* name;
        std::string init1;
        bool useI2;
        std::vector<std::string> commands;
    };
    const Case cases[] = {
        {"refused first string",
         "ATXYZ",
         false,
         {"ATXYZ", "ATXYZ", "ATXYZ", "ATE0", "ATDP5551234"}},
        {"both strings with UseI2", "ATZ", true, {"ATZ", "ATE0", "ATDP5551234"}},
    };
    for (const auto& c : cases) {
        // A fresh simulator per case keeps commands() from carrying over between cases; the bus is
        // shared.
        sim::ModemSimulator fresh;
        fresh.addNumber("5551234", {DialResult::Connect}, bus);
        useDevice(fresh);
        thread.Init1 = c.init1;
        thread.UseI2 = c.useI2;
        EXPECT_TRUE(dial()) << c.name << ": " << message;
        EXPECT_EQ(fresh.commands(), c.commands) << c.name;
    }
}

TEST_F(ModemTest, FailuresGiveTheLastReason) {
    std::string number;
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string expected;
    };
    const Case cases[] = {
        {"no first string", [&] { thread.Init1 = "  "; },
         "Отсутствует \"строка инициализации 1\" модема!"},
        {"no attempts", [&] { thread.ModemTries = 0; },
         "Инициализировать модем не удалось! - Нет ответа от модема"},
        {"busy every time", [&] { modem.addNumber("5551234", {DialResult::Busy}, bus); },
         "Инициализировать модем не удалось! - BUSY"},
        {"no carrier", [&] { number = "5550000"; },
         "Инициализировать модем не удалось! - NO CARRIER"},
        {"both strings refused",
         [&] {
             thread.Init1 = "AT!!";
             thread.Init2 = "AT??";
         },
         "Инициализировать модем не удалось! - ERROR"},
    };
    // Each case starts from the standard number, and the settings the cases change are restored
    // afterwards.
    for (const auto& c : cases) {
        number = "5551234";
        c.prepare();
        EXPECT_FALSE(dial(number)) << c.name;
        EXPECT_EQ(message, c.expected) << c.name;
        thread.Init1 = "ATZ";
        thread.Init2 = "ATE0";
        thread.ModemTries = 3;
    }
}

TEST_F(ModemTest, SilentModemTakesOneSecondPerAttempt) {
    DeadLine dead;
    useDevice(dead);
    thread.Init2 = "";
    const auto start = clock.monotonicNow();
    EXPECT_FALSE(dial());
    EXPECT_EQ(message, "Инициализировать модем не удалось! - Нет ответа от модема");
    const auto took = clock.monotonicNow() - start;
    // With three attempts, the time must fall strictly between 4000 and 4300 ms.
    EXPECT_GT(took, 1000ms + 3 * 1000ms);
    EXPECT_LT(took, 1000ms + 3 * 1100ms);
}

TEST_F(ModemTest, BusyAttemptsWaitOutTheCarrierTime) {
    // The first dial meets a busy line and the second connects, within the three attempts.
    modem.addNumber("5551234", {DialResult::Busy, DialResult::Connect}, bus);
    const auto start = clock.monotonicNow();
    EXPECT_TRUE(dial()) << message;
    EXPECT_GT(clock.monotonicNow() - start, 60s) << "the busy attempt waited CDWait seconds";
    EXPECT_EQ(modem.dialCount("5551234"), 2);
}

TEST_F(ModemTest, HangUp) {
    modem.addNumber("5551234", {DialResult::Connect}, bus);
    ASSERT_TRUE(dial());
    EXPECT_TRUE(thread.ModemHangUp());
    EXPECT_FALSE(modem.carrier());

    // A modem switched to digit results while connected answers "0" to ATH.
    ASSERT_TRUE(dial()) << message;
    // Each command is followed by 2500 ms and a discard, so its reply is gone before ModemHangUp
    // reads.
    auto send = [&](const std::string& text) {
        port->write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        clock.advance(2500ms);
        port->discardInputOutput();
    };
    // +++ returns the modem to commands, ATV0 switches results to digits and ATO goes back online,
    // leaving a connected modem that answers digits.
    send("+++");
    send("ATV0\r");
    send("ATO\r");
    EXPECT_TRUE(thread.ModemHangUp()) << "a digit result \"0\" confirms too";

    DeadLine dead;
    useDevice(dead);
    const auto start = clock.monotonicNow();
    EXPECT_FALSE(thread.ModemHangUp()) << "no answer to +++";
    // With no answer to +++, ModemHangUp gives up only after at least 6 s.
    EXPECT_GE(clock.monotonicNow() - start, 6000ms);
}

}  // namespace
}  // namespace tav
