#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/SerialPort.h"
#include "poll/Protocol.h"

namespace tav {

// Result codes of WriteData and ReadData.
namespace exchange {
inline constexpr std::uint8_t kSent = 1;
inline constexpr std::uint8_t kWriteFailed = 2;
inline constexpr std::uint8_t kOk = 1;
inline constexpr std::uint8_t kReadError = 2;
inline constexpr std::uint8_t kNoAnswer = 3;
inline constexpr std::uint8_t kLostPart = 4;
inline constexpr std::uint8_t kCheckError = 5;
}  // namespace exchange

// An elapsed-time check (the poll thread's AnswerTimer and SettingsTimer): called with a number
// of seconds, it arms itself when that number differs from the armed one and answers true once
// more than that time has passed since arming, disarming itself. It runs on the monotonic
// clock, so a change of the wall clock never stretches or cuts a wait.
class ElapsedTimer {
public:
    explicit ElapsedTimer(const Clock& clock) : clock_(clock) {}
    bool operator()(std::int32_t seconds);
    void disarm() { armed_ = -1; }
    std::int32_t armed() const { return armed_; }
    // How long until an armed check would answer true (zero when disarmed or already due).
    std::chrono::milliseconds remaining() const;

private:
    const Clock& clock_;
    std::int32_t armed_ = -1;
    std::chrono::steady_clock::time_point start_{};
};

// Consecutive failures of one instrument, per kind.
struct FailureCounters {
    std::uint8_t noAnswer = 0;
    std::uint8_t crcErr = 0;
    std::uint8_t lostPart = 0;
    std::uint8_t readErr = 0;
};

// The request-and-answer exchange of a poll thread with the instruments on its port: sending
// the request (WriteData), waiting for and verifying the answer (ReadData), counting repeated
// failures per instrument and turning every fourth consecutive failure of a kind into a report
// in MsgText. Owned and used by one poll thread; the main thread reads RxBuf, MsgText and
// ErrText only while that thread waits for it. Serial port errors outside the report steps are
// thrown to the caller (they end the poll thread's pass).
class InstrumentExchange {
public:
    InstrumentExchange(SerialPort& port, Clock& clock, std::size_t instrumentCount);
    // An exchange whose port is set later (the poll thread replaces its port object).
    InstrumentExchange(Clock& clock, std::size_t instrumentCount);
    void setPort(SerialPort* port) { port_ = port; }
    void setInstrumentCount(std::size_t count) { counters_.resize(count); }

    // Sends the request for the instrument (kSent; kWriteFailed when the port took no byte for
    // kWriteWait); RxBuf becomes a zero-filled buffer of RxLen bytes.
    std::uint8_t WriteData(const std::string& modelText, int number, RequestKind kind);
    // Waits (at most a little over one second) for the answer of instrument number `number`,
    // at position `instrument` of the thread's list, and verifies it.
    std::uint8_t ReadData(std::size_t instrument, int number, RequestKind kind);

    std::vector<std::uint8_t> RxBuf;
    std::size_t RxLen = 0;
    std::string MsgText;
    std::string ErrText;
    ElapsedTimer AnswerTimer;

    // The quiet time kept on the line between the end of an answer and the next request, so
    // that an RS-485 instrument has turned its driver off before the next request starts.
    static constexpr std::chrono::milliseconds kTurnaround{1};
    // How long a request may wait for room in the port's output before it counts as refused.
    static constexpr std::chrono::milliseconds kWriteWait{1000};

    FailureCounters& counters(std::size_t instrument) { return counters_.at(instrument); }

private:
    std::uint8_t fail(std::size_t instrument, int number, std::uint8_t code);

    SerialPort& port() {
        if (!port_) {
            throw SerialPortError("no port");
        }
        return *port_;
    }

    SerialPort* port_ = nullptr;
    Clock& clock_;
    std::vector<FailureCounters> counters_;
    std::chrono::steady_clock::time_point lastAnswerEnd_{};
};

}  // namespace tav
