/*
 * Runs one request-and-answer cycle on a serial line. WriteData keeps the turnaround gap, flushes
 * the port, sizes RxBuf and writes the request. ReadData waits for RxLen bytes against
 * AnswerTimer, then reads and checks them. A good answer clears the instrument's counters; a
 * failure goes to fail(), which counts it, pauses, flushes and reports each fourth failure in a
 * row. lastAnswerEnd_, set after a full read, times the next request.
 */
#include "poll/InstrumentExchange.h"

#include <exception>

#include "common/RunLog.h"

namespace tav {

using namespace std::chrono_literals;

bool ElapsedTimer::operator()(std::int32_t seconds) {
    const auto now = clock_.monotonicNow();
    // A different number re-arms the timer, and after firing armed_ is -1. Example: armed with 1
    // at t=0, a call at exactly 1 s returns false and one at 1.001 s returns true.
    if (seconds != armed_) {
        armed_ = seconds;
        start_ = now;
    }
    if (now - start_ > std::chrono::seconds(seconds)) {
        armed_ = -1;
        return true;
    }
    return false;
}

std::chrono::milliseconds ElapsedTimer::remaining() const {
    if (armed_ < 0) {
        return std::chrono::milliseconds(0);
    }
    const auto left = start_ + std::chrono::seconds(armed_) - clock_.monotonicNow();
    // Rounding up means a wait of this length never ends before the timer is due; a time already
    // past gives zero.
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(left),
                    std::chrono::milliseconds(0));
}

InstrumentExchange::InstrumentExchange(SerialPort& port, Clock& clock, std::size_t instrumentCount)
    : AnswerTimer(clock), port_(&port), clock_(clock), counters_(instrumentCount) {}

InstrumentExchange::InstrumentExchange(Clock& clock, std::size_t instrumentCount)
    : AnswerTimer(clock), clock_(clock), counters_(instrumentCount) {}

std::uint8_t InstrumentExchange::WriteData(const std::string& modelText, int number,
                                           RequestKind kind) {
    const Request request = buildRequest(kind, modelText, number);
    const auto quiet = clock_.monotonicNow() - lastAnswerEnd_;
    if (quiet < kTurnaround) {
        clock_.sleepFor(std::chrono::ceil<std::chrono::milliseconds>(kTurnaround - quiet));
    }
    // Drops stale bytes, so leftovers of an earlier answer do not count toward this one.
    port().discardInputOutput();
    RxLen = answerLength(kind);
    RxBuf.assign(RxLen, 0);
    // The request in one call; a short write means the output queue is full for the moment,
    // so the rest follows once it drains. A port that takes nothing for a second refuses.
    std::size_t sent = 0;
    // One deadline covers the whole request. The loop gives up only when a write takes nothing
    // after that deadline, so a slow write that keeps moving may run past it.
    const auto giveUp = clock_.monotonicNow() + kWriteWait;
    while (sent < request.size()) {
        const std::size_t n = port().write(request.data() + sent, request.size() - sent);
        sent += n;
        if (sent < request.size()) {
            if (n == 0 && clock_.monotonicNow() >= giveUp) {
                return exchange::kWriteFailed;
            }
            clock_.sleepFor(1ms);
        }
    }
    return exchange::kSent;
}

std::uint8_t InstrumentExchange::ReadData(std::size_t instrument, int number, RequestKind kind) {
    // Wait for the whole answer, at most a little over one second. The port wakes us as soon
    // as input arrives; a port that cannot wait is polled every millisecond.
    AnswerTimer.disarm();
    for (;;) {
        const std::size_t waiting = port().inputCount();
        const bool expired = AnswerTimer(1);
        if (waiting >= RxLen || expired) {
            break;
        }
        if (!port().waitForInput(RxLen, AnswerTimer.remaining() + 1ms)) {
            clock_.sleepFor(1ms);
        }
    }
    const std::size_t n = port().inputCount();
    if (n == 0) {
        return fail(instrument, number, exchange::kNoAnswer);
    }
    if (n < RxLen) {
        return fail(instrument, number, exchange::kLostPart);
    }
    if (port().read(RxBuf.data(), RxLen) == 0) {
        return fail(instrument, number, exchange::kReadError);
    }
    // This is set only after a complete read, so the turnaround in WriteData counts from the end
    // of a received answer.
    lastAnswerEnd_ = clock_.monotonicNow();
    const std::size_t block = blockLength(kind);
    // The check byte is the one right after the first blockLength(kind) bytes.
    if (checkByte({RxBuf.data(), block}) == RxBuf[block]) {
        // Clearing all four counters means each counter counts failures in a row.
        counters_.at(instrument) = FailureCounters{};
        return exchange::kOk;
    }
    return fail(instrument, number, exchange::kCheckError);
}

std::uint8_t InstrumentExchange::fail(std::size_t instrument, int number, std::uint8_t code) {
    FailureCounters& c = counters_.at(instrument);
    std::uint8_t* counter = nullptr;
    const char* report = "";
    switch (code) {
        case exchange::kNoAnswer:
            counter = &c.noAnswer;
            report = ": Нет ответа от прибора";
            break;
        case exchange::kLostPart:
            counter = &c.lostPart;
            report = ": Потеряна часть ответа";
            break;
        case exchange::kReadError:
            counter = &c.readErr;
            report = ": Ошибка чтения";
            break;
        default:
            counter = &c.crcErr;
            report = ":Ошибка CRC - Port close";
            break;
    }
    // In both branches the 50 ms pause comes before the flush below, so bytes that arrive during
    // it are dropped too.
    if (code == exchange::kReadError) {
        ++*counter;
        clock_.sleepFor(50ms);
    } else {
        clock_.sleepFor(50ms);
        ++*counter;
    }
    port().discardInputOutput();
    // A counter reaches 4 on the fourth failure in a row, reports, and restarts from 0. If a
    // report step throws, the counter stays above 3, so the next failure reports again.
    if (*counter > 3) {
        try {
            MsgText = formatTime(clock_.localNow()) + " №" + std::to_string(number) + report;
            if (code == exchange::kCheckError) {
                port().close();
                clock_.sleepFor(50ms);
                port().open();
            }
            port().discardInputOutput();
            *counter = 0;
        } catch (const std::exception& e) {
            ErrText = e.what();
        }
    }
    return code;
}

}  // namespace tav
