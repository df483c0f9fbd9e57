/*
 * Tests the simulated instrument bus: which of several instruments answers a request fed byte by
 * byte, and how line noise and two instruments taking one request are handled. It then drives the
 * server's InstrumentExchange against the bus over a scripted serial port on a hand-driven clock.
 * Those tests check that baud rate and response delay become simulated line time and time-outs.
 * They also check that each injected fault kind ends in the result code the server reports for it.
 */
#include "tools/sim/InstrumentBus.h"

#include <gtest/gtest.h>

#include "platform/ManualClock.h"
#include "platform/ScriptedSerialPort.h"
#include "poll/InstrumentExchange.h"

namespace tav::sim {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> bytesOf(const Request& r) {
    return {r.begin(), r.end()};
}

class InstrumentBusTest : public ::testing::Test {
protected:
    InstrumentBusTest() {
        // Three instruments, numbered 7, 12 and 3, all share the fixture's clock.
        bus.add(InstrumentModel::create("ТАВ-913.M", 7, clock));
        bus.add(InstrumentModel::create("ТАВ-914.R", 12, clock));
        bus.add(InstrumentModel::create("ТАВ-951", 3, clock));
    }

    // Which instrument answers a request, by its number; -1 for none.
    int answeredBy(const std::vector<std::uint8_t>& request) {
        // Bytes go in one at a time, as from a serial line. A reply is traced by the number tag in
        // its note, and 0 means a reply came that names none of the instruments.
        std::vector<Reply> replies;
        for (std::uint8_t b : request) {
            for (Reply& r : bus.receive(b)) {
                replies.push_back(std::move(r));
            }
        }
        if (replies.empty()) {
            return -1;
        }
        // More than one reply to one request fails the test.
        EXPECT_EQ(replies.size(), 1u);
        for (const auto& instrument : bus.instruments()) {
            if (replies[0].note.find("№" + std::to_string(instrument->number()) + ":") !=
                std::string::npos) {
                return instrument->number();
            }
        }
        return 0;
    }

    ManualClock clock;
    InstrumentBus bus;
};

TEST_F(InstrumentBusTest, OnlyTheAddressedInstrumentAnswers) {
    struct Case {
        std::vector<std::uint8_t> request;
        int answeredBy;
    };
    // Only a request matching both an instrument's number and its model family draws a reply. A
    // right number with the wrong model, or a right model with the wrong number, gets none.
    const Case cases[] = {
        {bytesOf(buildRequest(RequestKind::Current, "ТАВ-913.M", 7)), 7},
        {bytesOf(buildRequest(RequestKind::Settings, "ТАВ-913.M", 7)), 7},
        {bytesOf(buildRequest(RequestKind::Current, "ТАВ-914.R", 12)), 12},
        {bytesOf(buildRequest(RequestKind::Settings, "ТАВ-951", 3)), 3},
        // Every model of the family sends the same request: the ТАВ-913.M takes it.
        {bytesOf(buildRequest(RequestKind::Current, "ТАВ-913.AP", 7)), 7},
        {bytesOf(buildRequest(RequestKind::Current, "ТАВ-913.M", 8)), -1},
        {bytesOf(buildRequest(RequestKind::Current, "ТАВ-914.R", 7)), -1},
        {bytesOf(buildRequest(RequestKind::Current, "ТАВ-913.M", 12)), -1},
        {bytesOf(buildRequest(RequestKind::Current, "Уровнемер-936", 7)), -1},
        {{'K', 'V', 'X', ' ', '!', '9', '1', '3', 'm', '0', '0', '0', '7', '\r'}, -1},
        {{'\r'}, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(answeredBy(c.request), c.answeredBy)
            << std::string(c.request.begin(), c.request.end());
    }
}

TEST_F(InstrumentBusTest, NoiseBeforeARequestDoesNotHideIt) {
    // Stray bytes before a request, letters among them, do not stop the bus from finding the
    // request that follows.
    std::vector<std::uint8_t> line = {0x00, 0xFF, 'K', 'V', 'C'};
    const auto request = bytesOf(buildRequest(RequestKind::Current, "ТАВ-913.M", 7));
    line.insert(line.end(), request.begin(), request.end());
    EXPECT_EQ(answeredBy(line), 7);
}

TEST_F(InstrumentBusTest, TheFirstInstrumentAddedAnswersARequestTwoWouldTake) {
    // A second instrument numbered 7 that would also take the request. The reply note shows that
    // the earlier-added one answered.
    bus.add(InstrumentModel::create("ТАВ-913", 7, clock));
    const auto reply = bus.answer(buildRequest(RequestKind::Current, "ТАВ-913", 7));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->note.starts_with("ТАВ-913.M №7:")) << reply->note;
}

// The server's exchange over a scripted line to the bus, with the clock driven by hand.
class BusExchangeTest : public InstrumentBusTest {
protected:
    std::uint8_t exchange(const std::string& model, int number, RequestKind kind) {
        // Every request must be sent before ReadData waits for its answer.
        EXPECT_EQ(xchg.WriteData(model, number, kind), exchange::kSent);
        return xchg.ReadData(0, number, kind);
    }

    // The port is wired to the bus's responder and shares the fixture's clock, so line time
    // advances simulated time only.
    ScriptedSerialPort port{clock, bus.responder()};
    InstrumentExchange xchg{port, clock, 1};
};

TEST_F(BusExchangeTest, AddressedInstrumentsCompleteAndOthersAreSilent) {
    EXPECT_EQ(exchange("ТАВ-913.M", 7, RequestKind::Settings), exchange::kOk);
    EXPECT_EQ(exchange("ТАВ-914.R", 12, RequestKind::Current), exchange::kOk);
    // No instrument has number 13, so the read ends without an answer.
    EXPECT_EQ(exchange("ТАВ-914.R", 13, RequestKind::Current), exchange::kNoAnswer);
}

TEST_F(BusExchangeTest, DelayAndBaudRateSetTheLineTime) {
    struct Case {
        int baud;
        int delayMs;
        RequestKind kind;
        std::uint8_t code;
        int minMs;  // simulated time the exchange took
        int maxMs;
    };
    // 10 bits per byte: the 14-byte request and the 451-byte answer at 9600 baud take
    // 465 × 1.041 ms ≈ 484 ms.
    const Case cases[] = {
        {0, 0, RequestKind::Current, exchange::kOk, 0, 3},
        {9600, 0, RequestKind::Current, exchange::kOk, 483, 488},
        {9600, 300, RequestKind::Current, exchange::kOk, 783, 788},
        {19200, 0, RequestKind::Settings, exchange::kOk, 273, 277},
        // 513 bytes at 2400 baud need 2.1 s: the exchange gives up after its second.
        {2400, 0, RequestKind::Settings, exchange::kLostPart, 1000, 1100},
        {9600, 1200, RequestKind::Current, exchange::kNoAnswer, 1000, 1100},
    };
    // At 19200 baud a byte takes 0.52 ms, so the 14-byte request and the 513-byte settings answer
    // take 527 × 0.52 ≈ 275 ms. Baud 0 adds no line time, and a 300 ms delay adds its 300 ms to
    // the 484. A 1200 ms delay passes the one-second wait, so nothing arrives at all.
    for (const Case& c : cases) {
        bus.setBaud(c.baud);
        bus.setResponseDelay(std::chrono::milliseconds(c.delayMs));
        // Simulated time is measured around one write and its read.
        const auto start = clock.monotonicNow();
        EXPECT_EQ(xchg.WriteData("ТАВ-913.M", 7, c.kind), exchange::kSent);
        const std::uint8_t code = xchg.ReadData(0, 7, c.kind);
        // ReadData's own 50 ms pause after a failure is not line time.
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - start)
                .count() -
            (code == exchange::kOk ? 0 : 50);
        EXPECT_EQ(code, c.code) << c.baud << " baud, " << c.delayMs << " ms";
        EXPECT_GE(tookMs, c.minMs) << c.baud << " baud, " << c.delayMs << " ms";
        EXPECT_LE(tookMs, c.maxMs) << c.baud << " baud, " << c.delayMs << " ms";
        clock.advance(5s);  // let the rest of a cut answer pass before the next case
    }
}

// Each kind of fault, injected into every answer, gives the failure the server reports for it.
struct FaultCase {
    FaultKind kind;
    std::uint8_t code;
};

class FaultExchangeTest : public BusExchangeTest,
                          public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultExchangeTest, EveryAnswerIsClassifiedAsItsFault) {
    // At rate 1.0 every answer gets the one kind under test, with a fixed seed.
    bus.setFaults(FaultInjector(1.0, {GetParam().kind}, 42));
    for (int i = 0; i < 40; ++i) {
        // Alternating request kinds covers both answer lengths.
        const RequestKind kind = i % 2 == 0 ? RequestKind::Current : RequestKind::Settings;
        EXPECT_EQ(exchange("ТАВ-913.M", 7, kind), GetParam().code)
            << faultName(GetParam().kind) << ", exchange " << i;
    }
}

// Instance names come from faultName, so each test is labelled by its fault.
INSTANTIATE_TEST_SUITE_P(Kinds, FaultExchangeTest,
                         ::testing::Values(FaultCase{FaultKind::Silence, exchange::kNoAnswer},
                                           FaultCase{FaultKind::Short, exchange::kLostPart},
                                           FaultCase{FaultKind::BadCheck, exchange::kCheckError},
                                           FaultCase{FaultKind::Garbage, exchange::kCheckError},
                                           // the strays are dropped by the next request's discard
                                           FaultCase{FaultKind::Extra, exchange::kOk}),
                         [](const auto& info) { return std::string(faultName(info.param.kind)); });

TEST_F(BusExchangeTest, FaultsComeAtTheirRateAndOnlyOnAnswers) {
    // At rate 0.25, 400 answers expect 100 silences, and the bounds 70 and 130 allow 30 either
    // side.
    bus.setFaults(FaultInjector(0.25, {FaultKind::Silence}, 7));
    int silent = 0;
    for (int i = 0; i < 400; ++i) {
        // Requests for absent instruments draw nothing, so they do not change the sequence.
        exchange("ТАВ-913.M", 99, RequestKind::Current);
        silent += exchange("ТАВ-913.M", 7, RequestKind::Current) == exchange::kNoAnswer;
    }
    EXPECT_GT(silent, 70);
    EXPECT_LT(silent, 130);
}

}  // namespace
}  // namespace tav::sim
