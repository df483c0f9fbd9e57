/*
 * Drives InstrumentExchange through a scripted serial port and a manual clock. Each exchange sends
 * a request with WriteData, then ReadData sorts the answer into a result code. The fixture's
 * responder hands back whatever is in nextAnswer when the request arrives: 20 ms for the first
 * byte and 100 µs for each further byte, so a test picks the answer before each exchange. Further
 * tests cover how a request is written, how consecutive failures are counted per position and
 * reported every fourth time, when the port is reopened, and the ElapsedTimer helper.
 */
#include "poll/InstrumentExchange.h"

#include <gtest/gtest.h>

#include "platform/ManualClock.h"
#include "platform/ScriptedSerialPort.h"

namespace tav {
namespace {

using namespace std::chrono_literals;

// Builds blockLength(kind) bytes of `fill`, sets byte 3 to 0x42 and appends checkByte of the whole
// block, so the result is one byte longer than the block. A current-data answer comes out at 451
// bytes, the length the tests cut down and compare against.
std::string validAnswer(RequestKind kind, std::uint8_t fill = 0x11) {
    std::string block(blockLength(kind), static_cast<char>(fill));
    block[3] = 0x42;
    const auto* data = reinterpret_cast<const std::uint8_t*>(block.data());
    block.push_back(static_cast<char>(checkByte({data, block.size()})));
    return block;
}

class ExchangeTest : public ::testing::Test {
protected:
    // Runs one exchange with instrument 7 (position 0) answered by `answer`.
    std::uint8_t exchangeWith(const std::string& answer, RequestKind kind = RequestKind::Current) {
        // The answer is stored before WriteData because the responder reads nextAnswer when the
        // request arrives. Both texts are cleared so a test sees only what this one exchange
        // reported.
        nextAnswer = answer;
        ex.MsgText.clear();
        ex.ErrText.clear();
        EXPECT_EQ(ex.WriteData("ТАВ-913.M", 7, kind), exchange::kSent);
        return ex.ReadData(0, 7, kind);
    }

    ManualClock clock{LocalDateTime{2026, 12, 12, 14, 5, 30, 0}};
    std::string nextAnswer;
    // Every request gets the same scripted answer, so an empty nextAnswer is silence and a short
    // string is a partial answer.
    ScriptedSerialPort port{clock, [this](const std::string&) {
                                return ScriptedSerialPort::Answer{nextAnswer, 20ms, 100us};
                            }};
    // The 2 gives the exchange counter sets for positions 0 and 1, which the tests reach as
    // counters(0) and counters(1).
    InstrumentExchange ex{port, clock, 2};
};

TEST_F(ExchangeTest, AnswersAreClassified) {
    struct Case {
        const char* name;
        std::string answer;
        RequestKind kind;
        std::uint8_t code;
    };
    const std::string current = validAnswer(RequestKind::Current);
    std::string badCheck = current;
    // Flipping the lowest bit of the last byte keeps the length right but makes the check byte
    // disagree with the block.
    badCheck.back() ^= 0x01;
    // A settings block is longer than 451 bytes, so a current request cuts it after a fill byte
    // rather than its check byte, giving kCheckError. Nine bytes beyond a whole current answer
    // still give kOk.
    const Case cases[] = {
        {"complete current-data answer", current, RequestKind::Current, exchange::kOk},
        {"complete settings answer", validAnswer(RequestKind::Settings), RequestKind::Settings,
         exchange::kOk},
        {"silence", "", RequestKind::Current, exchange::kNoAnswer},
        {"one byte short", current.substr(0, 450), RequestKind::Current, exchange::kLostPart},
        {"wrong check byte", badCheck, RequestKind::Current, exchange::kCheckError},
        {"nine bytes too many", current + std::string(9, 'x'), RequestKind::Current, exchange::kOk},
        {"settings answer to a current request is judged on its first 451 bytes",
         validAnswer(RequestKind::Settings), RequestKind::Current, exchange::kCheckError},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exchangeWith(c.answer, c.kind), c.code) << c.name;
    }
    // The request that follows the nine extra bytes discards them.
    EXPECT_EQ(exchangeWith(current, RequestKind::Current), exchange::kOk);
    // 451 is the 450-byte current block plus its check byte, so the buffer holds exactly this
    // answer and none of the nine leftover bytes.
    EXPECT_EQ(ex.RxLen, 451u);
    EXPECT_EQ(std::string(ex.RxBuf.begin(), ex.RxBuf.end()), current);
}

TEST_F(ExchangeTest, RequestGoesOutInOneWrite) {
    exchangeWith(validAnswer(RequestKind::Current));
    ASSERT_EQ(port.requests().size(), 1u);
    // The request is 14 bytes, counting the closing carriage return, and the instrument number is
    // written as four digits (7 as 0007).
    EXPECT_EQ(port.requests()[0], "KVC !913m0007\r");
    EXPECT_EQ(port.writeCalls(), 1);
}

TEST_F(ExchangeTest, WaitEndsAsSoonAsTheAnswerIsCompleteOrAfterOneSecond) {
    auto start = clock.monotonicNow();
    exchangeWith(validAnswer(RequestKind::Current));
    // 20 ms until the first byte and 450 × 100 µs for the rest.
    EXPECT_LT(clock.monotonicNow() - start, 70ms);

    start = clock.monotonicNow();
    exchangeWith("");
    const auto waited = clock.monotonicNow() - start;
    EXPECT_GT(waited, 1000ms);
    EXPECT_LT(waited, 1100ms);  // including the 50 ms pause of the failure
}

TEST_F(ExchangeTest, RequestGoesInOneWriteAndAShortWriteIsFollowedByTheRest) {
    EXPECT_EQ(ex.WriteData("ТАВ-913.M", 7, RequestKind::Current), exchange::kSent);
    EXPECT_EQ(port.writeCalls(), 1);
    // The first request used bytes 1 to 14, so failing at byte 19 lets 5 of the second request's
    // 14 bytes through. The other 9 go in one more call, which makes three write calls in all.
    port.failWriteAtByte = 14 + 5;  // the output queue is full after five bytes of the next
    EXPECT_EQ(ex.WriteData("ТАВ-913.M", 7, RequestKind::Current), exchange::kSent);
    EXPECT_EQ(port.writeCalls(), 3);
    ASSERT_EQ(port.requests().size(), 2u);
    EXPECT_EQ(port.requests()[1], port.requests()[0]) << "the whole request, once";
}

TEST_F(ExchangeTest, PortThatTakesNothingForASecondRefusesTheRequest) {
    port.refuseWrites = true;
    const auto start = clock.monotonicNow();
    EXPECT_EQ(ex.WriteData("ТАВ-913.M", 7, RequestKind::Current), exchange::kWriteFailed);
    // WriteData keeps trying for at least kWriteWait before it gives up with kWriteFailed, and a
    // refused port records no request.
    EXPECT_GE(clock.monotonicNow() - start, InstrumentExchange::kWriteWait);
    EXPECT_TRUE(port.requests().empty());
}

TEST_F(ExchangeTest, EmptyReadIsAReadError) {
    port.readReturnsNothing = true;
    // A read that returns nothing is counted as readErr for position 0, apart from the no-answer
    // count.
    EXPECT_EQ(exchangeWith(validAnswer(RequestKind::Current)), exchange::kReadError);
    EXPECT_EQ(ex.counters(0).readErr, 1);
}

TEST_F(ExchangeTest, EveryFourthConsecutiveFailureOfAKindIsReported) {
    std::vector<int> reportedAt;
    for (int i = 1; i <= 8; ++i) {
        EXPECT_EQ(exchangeWith(""), exchange::kNoAnswer);
        if (!ex.MsgText.empty()) {
            reportedAt.push_back(i);
        }
    }
    // Reports come on the 4th and 8th silence because the no-answer count is cleared once it
    // reports, which leaves it at 0 after the eighth.
    EXPECT_EQ(reportedAt, (std::vector<int>{4, 8}));
    EXPECT_EQ(ex.counters(0).noAnswer, 0);
}

TEST_F(ExchangeTest, ReportTextsCarryTimeAndNumber) {
    struct Case {
        std::string answer;
        std::string text;
    };
    std::string badCheck = validAnswer(RequestKind::Current);
    badCheck.back() ^= 0x01;
    const Case cases[] = {
        {"", " №7: Нет ответа от прибора"},
        {"short", " №7: Потеряна часть ответа"},
        {badCheck, " №7:Ошибка CRC - Port close"},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < 3; ++i) {
            exchangeWith(c.answer);
        }
        // The local time is set 100 ms before the next whole second, so the stamp reads :31 only
        // if it is taken after the wait that follows the request.
        clock.setLocal({2026, 12, 12, 14, 5, 30, 900});  // the report comes after the wait
        exchangeWith(c.answer);
        EXPECT_EQ(ex.MsgText, "14:05:31" + c.text);
    }
}

TEST_F(ExchangeTest, FailureOfOneKindDoesNotResetAnother) {
    std::string badCheck = validAnswer(RequestKind::Current);
    badCheck.back() ^= 0x01;
    exchangeWith("");
    exchangeWith("");
    // A check error between silences neither counts as a no-answer nor clears that count. The
    // fourth silence, two steps later, is therefore the one reported.
    exchangeWith(badCheck);
    exchangeWith("");
    EXPECT_TRUE(ex.MsgText.empty());
    exchangeWith("");
    EXPECT_NE(ex.MsgText.find("Нет ответа от прибора"), std::string::npos);
    EXPECT_EQ(ex.counters(0).crcErr, 1);
}

TEST_F(ExchangeTest, SuccessResetsEveryCounterOfThatInstrumentOnly) {
    // Position 1 gets a count directly so the test can show that a success at position 0 leaves it
    // untouched.
    ex.counters(1).noAnswer = 3;
    exchangeWith("");
    exchangeWith("short");
    // This exchange ends as a read error, so position 0 holds one no-answer, one lost part and one
    // read error before the success.
    port.readReturnsNothing = true;
    exchangeWith(validAnswer(RequestKind::Current));
    port.readReturnsNothing = false;
    EXPECT_EQ(exchangeWith(validAnswer(RequestKind::Current)), exchange::kOk);
    EXPECT_EQ(ex.counters(0).noAnswer, 0);
    EXPECT_EQ(ex.counters(0).lostPart, 0);
    EXPECT_EQ(ex.counters(0).readErr, 0);
    EXPECT_EQ(ex.counters(1).noAnswer, 3);
    // These three silences stay unreported. With the earlier no-answer they would have made four
    // if the success had not cleared it.
    for (int i = 0; i < 3; ++i) {
        exchangeWith("");
    }
    EXPECT_TRUE(ex.MsgText.empty());
}

TEST_F(ExchangeTest, FourthCheckErrorReopensThePort) {
    std::string badCheck = validAnswer(RequestKind::Current);
    badCheck.back() ^= 0x01;
    for (int i = 0; i < 3; ++i) {
        exchangeWith(badCheck);
    }
    EXPECT_EQ(port.closeCalls(), 0);
    exchangeWith(badCheck);
    // Only the fourth consecutive check error closes and reopens the port, after which the crc
    // count is cleared.
    EXPECT_EQ(port.closeCalls(), 1);
    EXPECT_EQ(port.openCalls(), 1);
    EXPECT_TRUE(port.isOpen());
    EXPECT_EQ(ex.counters(0).crcErr, 0);
}

TEST_F(ExchangeTest, ErrorWhileReportingGoesToErrTextAndTheCodeStands) {
    std::string badCheck = validAnswer(RequestKind::Current);
    badCheck.back() ^= 0x01;
    // Reopening throws, so the report step for the fourth check error fails. Its text lands in
    // ErrText, while the result code and MsgText stand.
    port.throwOnOpen = true;
    std::uint8_t code = 0;
    for (int i = 0; i < 4; ++i) {
        code = exchangeWith(badCheck);
    }
    EXPECT_EQ(code, exchange::kCheckError);
    EXPECT_EQ(ex.ErrText, "scripted open failure");
    EXPECT_FALSE(ex.MsgText.empty());
    EXPECT_EQ(ex.counters(0).crcErr, 4) << "the counter is reset only after the report";
}

TEST_F(ExchangeTest, PortErrorsOutsideTheReportStepsReachTheCaller) {
    ASSERT_EQ(ex.WriteData("ТАВ-913.M", 7, RequestKind::Current), exchange::kSent);
    port.throwOnInputCount = true;
    // Nothing catches port exceptions outside the report steps, so a throwing inputCount leaves
    // ReadData as SerialPortError.
    EXPECT_THROW(ex.ReadData(0, 7, RequestKind::Current), SerialPortError);
}

TEST(ElapsedTimer, ArmsOnANewValueAndFiresOnceAfterIt) {
    ManualClock clock;
    ElapsedTimer timer(clock);
    // The first call with a value arms the timer and returns false. The timer fires only when
    // strictly more than that many seconds have passed since it was armed.
    EXPECT_FALSE(timer(2));
    clock.advance(2000ms);
    EXPECT_FALSE(timer(2)) << "exactly two seconds is not more than two";
    clock.advance(1ms);
    EXPECT_TRUE(timer(2));
    // Firing disarms the timer (armed() is -1), so the next call arms it again instead of firing a
    // second time.
    EXPECT_EQ(timer.armed(), -1);
    EXPECT_FALSE(timer(2)) << "re-armed";
    clock.advance(1500ms);
    // Calling with 3 after arming on 2 restarts the count from now, so the earlier 1500 ms do not
    // count toward the 3 s. It fires 3001 ms later.
    EXPECT_FALSE(timer(3)) << "a different value re-arms";
    clock.advance(3001ms);
    EXPECT_TRUE(timer(3));
}

}  // namespace
}  // namespace tav
