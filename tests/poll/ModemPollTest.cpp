// Poll threads whose instruments are reached through a dial-up modem: connecting, hanging up
// between phone numbers, and a carrier lost during an exchange.
#include <gtest/gtest.h>

#include "PollFixture.h"
#include "TempDir.h"
#include "platform/ManualClock.h"
#include "platform/ScriptedSerialPort.h"
#include "poll/TDataRead.h"
#include "tools/sim/InstrumentBus.h"

namespace tav {
namespace {

using namespace std::chrono_literals;

// A port in front of a scripted modem that can drop the carrier when an answer has been read.
class CarrierPort final : public SerialPort {
public:
    // Wraps a ScriptedSerialPort and forwards every call to it. Only read and the carrier handler
    // add behaviour, which lets a test raise or drop the carrier the way a modem would.
    CarrierPort(Clock& clock, ScriptedSerialPort::Responder responder)
        : inner_(clock, std::move(responder)) {}
    void open() override { inner_.open(); }
    void close() override { inner_.close(); }
    bool isOpen() const override { return inner_.isOpen(); }
    void discardInputOutput() override { inner_.discardInputOutput(); }
    std::size_t inputCount() override { return inner_.inputCount(); }
    // With dropAfterRead set, the first read returning more than 400 bytes drops the carrier right
    // after handing the bytes back. The modem's OK and CONNECT replies are far shorter, so only an
    // instrument answer triggers this, and only once.
    std::size_t read(std::uint8_t* b, std::size_t n) override {
        const std::size_t got = inner_.read(b, n);
        if (dropAfterRead && got > 400) {
            dropAfterRead = false;
            setCarrier(false);
        }
        return got;
    }
    std::size_t write(const std::uint8_t* d, std::size_t n) override { return inner_.write(d, n); }
    bool waitForInput(std::size_t c, std::chrono::milliseconds t) override {
        return inner_.waitForInput(c, t);
    }
    // The poll thread installs the handler; setCarrier does nothing until one is set.
    void setCarrierHandler(std::function<void(bool)> h) override { handler_ = std::move(h); }
    void setCarrier(bool on) {
        if (handler_) {
            handler_(on);
        }
    }
    // Set by the test through configure and cleared inside read on the poll thread.
    std::atomic<bool> dropAfterRead{false};

private:
    ScriptedSerialPort inner_;
    std::function<void(bool)> handler_;
};

// A row for an instrument reached by telephone: uModem is 1, the number is in telef, and the row
// is ticked for use. The tests add every row to one thread on ttyS0.
InstrumentRow modemRow(int number, const std::string& phone) {
    InstrumentRow r;
    r.prNum = number;
    r.prTip = "ТАВ-913.M";
    r.pNum = "ttyS0";
    r.uModem = 1;
    r.telef = phone;
    r.toUse = 1;
    return r;
}

class ModemPollTest : public ::testing::Test {
protected:
    // Three simulated instruments answer on the bus, and the device table gives them branches 100,
    // 200 and 300. A value block of 400 covers slot 153, which a later test reads.
    ModemPollTest() {
        for (int n : {1, 2, 3}) {
            bus.add(sim::InstrumentModel::create("ТАВ-913.M", n, clock));
        }
        devices.replace(test::deviceTable({{1, "ТАВ-913.M"}, {2, "ТАВ-913.M"}, {3, "ТАВ-913.M"}}));
        values.resize(400);
    }

    // The modem: OK to commands, CONNECT to dialling (carrier up), instruments behind it.
    ScriptedSerialPort::Answer respond(const std::string& text) {
        // Any AT command other than a dial gets OK after 10 ms, which covers the initialisation
        // strings.
        if (text.rfind("AT", 0) == 0 && text.find("ATD") == std::string::npos) {
            return {"\r\nOK\r\n", 10ms, 0us};
        }
        // A dial is recorded and raises the carrier through the handler before the CONNECT reply
        // is returned.
        if (text.find("ATD") != std::string::npos) {
            dialled.push_back(text);
            if (port) {
                port->setCarrier(true);
            }
            return {"\r\nCONNECT 9600\r\n", 50ms, 0us};
        }
        // Anything else is an instrument request. Its third character separates settings requests
        // ('S') from current ones, such as KVC for current data.
        if (text.size() > 2) {
            (text[2] == 'S' ? settingsRequests : currentRequests)++;
        }
        // exchange(false) consumes the flag, so only the first request after it is set loses the
        // carrier, and that request gets no answer.
        if (dropOnRequest.exchange(false) && port) {
            port->setCarrier(false);
            return {};
        }
        // The bus answers after 5 ms if one of its instruments takes the request; otherwise the
        // line stays silent.
        const auto answer =
            bus.answer(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        return answer ? ScriptedSerialPort::Answer{std::string(answer->bytes.begin(),
                                                               answer->bytes.end()),
                                                   5ms, 0us}
                      : ScriptedSerialPort::Answer{};
    }

    // One settings pass over the instruments (the thread ends by itself).
    void runOnePass(const std::vector<InstrumentRow>& rows) {
        TDataRead thread(
            clock, sync,
            [this](const std::string&) {
                // The factory keeps a raw pointer to the port it creates so respond and configure
                // can reach it, while the thread owns the port.
                auto p = std::make_unique<CarrierPort>(
                    clock, [this](const std::string& t) { return respond(t); });
                port = p.get();
                return p;
            },
            [this](TDataRead& t) { ShowData(t, context); }, dir.file("OPCVar.Ini"));
        thread.PNum = "ttyS0";
        thread.SetRun = true;
        thread.Init1 = init1;
        thread.DialCmd = "ATDP";
        thread.ModemTries = 2;
        thread.CDWait = 30;
        for (const auto& r : rows) {
            thread.addInstrument(r);
        }
        // SetupPort must succeed, because that creates the port configure acts on. configure runs
        // before Start so its setting is in place for the first read.
        ASSERT_EQ(thread.SetupPort(), 1);
        configure(*port);
        thread.Start();
        // The thread ends by itself after one pass. serveUntil handles what it posts through sync
        // until Finished holds.
        ASSERT_TRUE(sync.serveUntil([&] { return thread.Finished(); }, 30s));
        thread.WaitFor();
    }

    // Continuous polling with a periodic settings read every `setPeriod` seconds, until `done`
    // holds; then the thread is stopped.
    void runUntil(const std::vector<InstrumentRow>& rows, int setPeriod,
                  const std::function<bool()>& done) {
        // SetRun stays unset, so the thread polls until it is terminated and reads settings every
        // setPeriod seconds.
        TDataRead thread(
            clock, sync,
            [this](const std::string&) {
                auto p = std::make_unique<CarrierPort>(
                    clock, [this](const std::string& t) { return respond(t); });
                port = p.get();
                return p;
            },
            [this](TDataRead& t) { ShowData(t, context); }, dir.file("OPCVar.Ini"));
        thread.PNum = "ttyS0";
        thread.SetPeriod = setPeriod;
        thread.Init1 = init1;
        thread.DialCmd = "ATDP";
        thread.ModemTries = 2;
        thread.CDWait = 30;
        for (const auto& r : rows) {
            thread.addInstrument(r);
        }
        ASSERT_EQ(thread.SetupPort(), 1);
        thread.Start();
        const bool reached = sync.serveUntil(done, 30s);
        // The thread is terminated and joined before the assertion, so it is stopped even if the
        // condition was never reached.
        thread.Terminate();
        thread.WaitFor();
        ASSERT_TRUE(reached) << "condition not reached; dials: " << dialled.size()
                             << ", settings requests: " << settingsRequests
                             << ", current requests: " << currentRequests;
    }
    int linesContaining(const std::string& part) const {
        int n = 0;
        for (const auto& line : output.lines) {
            n += line.find(part) != std::string::npos;
        }
        return n;
    }

    // A no-op by default; a test replaces it to adjust the port before the thread starts.
    std::function<void(CarrierPort&)> configure = [](CarrierPort&) {};
    std::string init1 = "ATZ";
    ManualClock clock;
    Synchronizer sync;
    sim::InstrumentBus bus;
    // Points to the port the thread owns; it stays null until the factory runs inside SetupPort.
    CarrierPort* port = nullptr;
    std::vector<std::string> dialled;
    std::atomic<bool> dropOnRequest{false};
    std::atomic<int> settingsRequests{0};
    std::atomic<int> currentRequests{0};
    test::TempDir dir;
    test::RecordingOutput output;
    DeviceRegistry devices;
    VarValues values;
    std::atomic<bool> onlyActive{false};
    // Declared last because it refers to output, devices, values and onlyActive, and members are
    // initialised in declaration order.
    ShowDataContext context{output, devices, values, onlyActive};
};

TEST_F(ModemPollTest, InstrumentsSharingANumberShareOneConnection) {
    // Instruments 1 and 2 share 5551 and are polled on one call. Only the move to 5552 hangs up
    // and dials again.
    runOnePass({modemRow(1, "5551"), modemRow(2, "5551"), modemRow(3, "5552")});
    EXPECT_EQ(dialled, (std::vector<std::string>{"ATDP5551\r", "ATDP5552\r"}));
    const std::vector<std::string> expected = {
        "№1: 5551 - connect",
        "№1: Настройки прибора №1 считаны успешно!",
        "№2: Настройки прибора №2 считаны успешно!",
        "№3: 5551 - disconnect",  // carries the number of the instrument about to be polled
        "№3: 5552 - connect",
        "№3: Настройки прибора №3 считаны успешно!",
    };
    EXPECT_EQ(output.lines, expected);
}

TEST_F(ModemPollTest, OneNumberKeepsOneConnectionAcrossPassesAndSettingsReadsComeRound) {
    // Two settings passes 60 s apart need thousands of current passes in between.
    runUntil({modemRow(1, "5551"), modemRow(2, "5551")}, 60, [&] { return settingsRequests >= 4; });
    // The whole run stays on the first call, with no hang-up line at all.
    EXPECT_EQ(dialled, (std::vector<std::string>{"ATDP5551\r"}));
    EXPECT_GT(currentRequests, 100);
    EXPECT_EQ(linesContaining("disconnect"), 0);
}

TEST_F(ModemPollTest, TwoNumbersRedialAtEveryChangeAndSettingsReadsStillComeRound) {
    runUntil({modemRow(1, "5551"), modemRow(2, "5552")}, 60, [&] { return settingsRequests >= 4; });
    // The dials alternate, starting with 5551, because every change of number dials again.
    ASSERT_GE(dialled.size(), 4u);
    for (std::size_t i = 0; i < dialled.size(); ++i) {
        EXPECT_EQ(dialled[i], i % 2 == 0 ? "ATDP5551\r" : "ATDP5552\r") << "dial " << i;
    }
    // Every dial but the first follows a hang-up of the other number (the stop may come
    // between a hang-up and its dial).
    const int hangUps = linesContaining("5551 - disconnect") + linesContaining("5552 - disconnect");
    EXPECT_GE(hangUps, static_cast<int>(dialled.size()) - 1);
    EXPECT_LE(hangUps, static_cast<int>(dialled.size()));
}

TEST_F(ModemPollTest, CarrierLostAfterTheRequestSkipsTheInstrumentSilently) {
    // The first request drops the carrier and gets no answer, so only the connect line appears and
    // nothing is stored.
    dropOnRequest = true;
    runOnePass({modemRow(1, "5551")});
    EXPECT_EQ(output.lines, (std::vector<std::string>{"№1: 5551 - connect"}));
    EXPECT_FALSE(IniFileStore(dir.file("OPCVar.Ini")).exists()) << "nothing was read";
}

TEST_F(ModemPollTest, CarrierLostAfterTheAnswerTakesItInWithoutSavingTheLists) {
    // Drops the carrier right after the settings answer, which is more than 400 bytes, has been
    // read.
    configure = [](CarrierPort& p) { p.dropAfterRead = true; };
    runOnePass({modemRow(1, "5551")});
    EXPECT_EQ(output.lines, (std::vector<std::string>{"№1: 5551 - connect"}));
    EXPECT_FALSE(IniFileStore(dir.file("OPCVar.Ini")).exists()) << "the lists were not saved";
    // Slot 153 is instrument 1's branch 100 plus 53; the answer was stored there even though the
    // carrier went down.
    EXPECT_NE(*values.read(100 + 53), 0.0) << "the answer was taken in";
}

TEST_F(ModemPollTest, FailedDialIsReportedAndTheInstrumentSkipped) {
    // A blank first initialisation string fails before any command is sent. Each instrument
    // reports it on its own line and nothing is dialled.
    init1 = " ";
    runOnePass({modemRow(1, "5551"), modemRow(2, "5551")});
    const std::string missing = "Отсутствует \"строка инициализации 1\" модема!";
    EXPECT_EQ(output.lines, (std::vector<std::string>{"№1: " + missing, "№2: " + missing}))
        << "the next instrument with the same number dials again";
    EXPECT_TRUE(dialled.empty());
}

}  // namespace
}  // namespace tav
