/*
 * Runs one poll thread over a serial port. Execute opens the port through ensurePort and then
 * repeats pass, which walks the instruments in the parallel per-instrument vectors: it dials a
 * modem where needed, writes a request, reads and saves the answer, and hands each outcome to the
 * main thread through handOver. The outcome travels in public fields such as ShowMsg, MsgText and
 * CurIdx, which ShowData reads during a handover while this thread is blocked in
 * Synchronizer::synchronize. Health counters are updated with relaxed atomics from the poll
 * thread. Stopping is cooperative: Terminate sets a flag that is checked between instruments and
 * during pauses.
 */
#include "poll/TDataRead.h"

#include <algorithm>
#include <exception>

#include "platform/Calendar.h"

#include "common/TextCodec.h"
#include "poll/SettingsBlock.h"

namespace tav {

using namespace std::chrono_literals;

TDataRead::TDataRead(Clock& clock, Synchronizer& synchronizer, PortFactory portFactory,
                     std::function<void(TDataRead&)> showData, std::string variableListPath)
    : SettingsTimer(clock),
      DialTimer(clock),
      clock_(clock),
      synchronizer_(synchronizer),
      portFactory_(std::move(portFactory)),
      showData_(std::move(showData)),
      variableListPath_(std::move(variableListPath)),
      exchange_(clock, 0) {}

// Terminate comes before the wait; WaitFor keeps serving handovers, so a thread blocked in one can
// still reach its end.
TDataRead::~TDataRead() {
    Terminate();
    if (thread_.joinable()) {
        WaitFor();
    }
}

// All per-instrument vectors grow together, so one index addresses the same instrument in each;
// the exchange is told the new count.
void TDataRead::addInstrument(const InstrumentRow& row) {
    PrName.push_back(row.prName);
    PrNum.push_back(row.prNum);
    Branch.push_back(row.branch);
    PrTip.push_back(row.prTip);
    GrName.push_back(row.grName);
    Telef.push_back(row.telef);
    UModem.push_back(row.uModem != 0);
    exchange_.setInstrumentCount(PrNum.size());
}

// Rebuilds healths_ in instrument order, with entries keyed by Branch and tagged with this port,
// covering only the instruments added so far.
void TDataRead::attachHealth(HealthBoard& board) {
    board_ = &board;
    healths_.clear();
    for (std::size_t i = 0; i < Branch.size(); ++i) {
        InstrumentHealth& h = board.entry(Branch[i]);
        board.setPort(h, PNum);
        healths_.push_back(&h);
    }
}

// The exchange's outcome in the instrument's counters (poll thread).
void TDataRead::countExchange(std::size_t i, std::uint8_t readResult) {
    InstrumentHealth* h = health(i);
    if (!h) {
        return;
    }
    switch (readResult) {
        // A good answer resets the failure run and records the response time and the last good
        // time.
        case exchange::kOk: {
            h->goodAnswers.fetch_add(1, std::memory_order_relaxed);
            h->consecutiveFailures.store(0, std::memory_order_relaxed);
            // From the request's last byte on the line to the answer's last byte.
            const int baud = std::max(
                serialSettingsFromTexts(PSkor, PStB, PBiD, PKontr, PEvents).baudRate.value_or(9600),
                1);
            // Counts ten bit times per request byte: at 9600 baud each byte takes 10 * 1000 /
            // 9600, about 1.04 ms, and the request's total is taken off the measured time.
            const double requestLineMs = kRequestLength * 10 * 1000.0 / baud;
            const double ms =
                std::chrono::duration<double, std::milli>(clock_.monotonicNow() - requestSent_)
                    .count();
            // Clamped at zero when the answer arrived sooner than the computed line time.
            h->responseMs.store(std::max(ms - requestLineMs, 0.0), std::memory_order_relaxed);
            h->lastGoodTime.store(oleDateOf(clock_.localNow()), std::memory_order_relaxed);
            return;
        }
        case exchange::kLostPart:
            h->shortAnswers.fetch_add(1, std::memory_order_relaxed);
            break;
        case exchange::kCheckError:
            h->badCheck.fetch_add(1, std::memory_order_relaxed);
            break;
        default:  // no answer, or it could not be read
            h->noAnswer.fetch_add(1, std::memory_order_relaxed);
            break;
    }
    // Every failing outcome lengthens the run of consecutive failures.
    h->consecutiveFailures.fetch_add(1, std::memory_order_relaxed);
}

// Returns 0 when the port could not be made or configured, 2 when it could not be opened, and 1
// when it is ready; in the first two cases portError_ holds the exception text.
int TDataRead::SetupPort() {
    portError_.clear();
    try {
        if (Port && Port->isOpen()) {
            try {
                Port->close();
            } catch (const std::exception&) {
                // A close that throws drops the port object, so the factory builds a fresh one.
                Port.reset();
            }
        }
        if (!Port) {
            Port = portFactory_(PNum);
        }
        Port->setCarrierHandler({});
        Port->configure(serialSettingsFromTexts(PSkor, PStB, PBiD, PKontr, PEvents));
    } catch (const std::exception& e) {
        portError_ = e.what();
        return 0;
    }
    // The exchange gets the port only after the port has been configured.
    exchange_.setPort(Port.get());
    if (!Port->isOpen()) {
        try {
            Port->open();
            Port->setDtr(true);
        } catch (const std::exception& e) {
            portError_ = e.what();
            return 2;
        }
    }
    return 1;
}

void TDataRead::Start() {
    thread_ = std::thread([this] { run(); });
}

void TDataRead::Terminate() {
    terminated_ = true;
}

void TDataRead::WaitFor() {
    // A one-year timeout leaves the wait effectively unbounded.
    synchronizer_.serveUntil([this] { return Finished(); }, std::chrono::hours(24 * 365));
    if (thread_.joinable()) {
        thread_.join();
    }
}

void TDataRead::run() {
    try {
        Execute();
    } catch (...) {
        // Nothing may escape a poll thread; its pass errors are handled in Execute.
    }
    try {
        closePort();
    } catch (...) {
    }
    // finished_ is set only after the port is closed, and notify wakes serveUntil so it sees the
    // change.
    finished_ = true;
    synchronizer_.notify();
}

void TDataRead::handOver() {
    // Blocks the poll thread until the main thread has run the result handler on this record.
    synchronizer_.synchronize([this] { showData_(*this); });
}

// The steps of an instrument's turn only let other threads run between them: a fixed
// millisecond here would cost each exchange several milliseconds of line time at high rates.
void TDataRead::betweenSteps() {
    std::this_thread::yield();
}

void TDataRead::pause(std::chrono::milliseconds duration) {
    // In short steps, so that a stop is noticed soon.
    while (duration.count() > 0 && !Terminated()) {
        // For example, 250 ms sleeps 100, 100 and 50, checking Terminated before each step.
        const auto step = std::min(duration, std::chrono::milliseconds(100));
        clock_.sleepFor(step);
        duration -= step;
    }
}

void TDataRead::closePort() {
    if (Port && Port->isOpen()) {
        Port->close();
    }
}

// A port that could not be opened, or that failed during a pass, is opened again before the
// next pass; while it stays unusable the thread waits between attempts instead of spinning,
// and reports the loss once and the return once.
bool TDataRead::ensurePort() {
    if (Port && Port->isOpen()) {
        return true;
    }
    const int result = SetupPort();
    if (result == 1) {
        // The return is announced only if a loss was reported.
        if (portReported_) {
            portReported_ = false;
            lossUnmarked_ = false;
            portEvent(PortEventKind::Back, PNum + " - ОТКРЫТ");
        }
        return true;
    }
    // The loss line is sent once; after that, while lossUnmarked_ is set, a Lost event without
    // text raises the failure marks again without adding a line.
    if (!portReported_) {
        portReported_ = true;
        portEvent(PortEventKind::Lost,
                  PNum + " - Не удается открыть СОМ-порт. Возможно он занят другой программой." +
                      (portError_.empty() ? "" : " (" + portError_ + ")"));
    } else if (lossUnmarked_) {
        lossUnmarked_ = false;
        portEvent(PortEventKind::Lost, {});
    }
    // A settings acceptance run does not wait, because Execute stops after this attempt.
    if (!SetRun) {
        pause(portRetryInterval);
    }
    return false;
}

void TDataRead::portEvent(PortEventKind kind, std::string line) {
    PortEvent = kind;
    PortMsg = std::move(line);
    handOver();
    // Reset after the handover, so later handovers take ShowData's other paths.
    PortEvent = PortEventKind::None;
    PortMsg.clear();
}

void TDataRead::Execute() {
    CarrierUp = false;
    lastPhone_.clear();
    // A nonzero settings period makes the settings due on the first pass.
    if (SetPeriod != 0) {
        SettingsTimer.disarm();
        SetDue = true;
    }
    while (!Terminated()) {
        if (!ensurePort()) {
            if (SetRun) {
                break;  // a settings acceptance run makes one attempt only
            }
            continue;
        }
        try {
            pass();
        } catch (const SerialPortError&) {
            // The line failed (a device that vanished): drop the port; the next round opens it
            // again or reports it.
            try {
                closePort();
            } catch (...) {
            }
        } catch (const std::exception&) {
            // An error inside a pass ends the pass; the next one begins at once.
        }
        // After a settings cycle the timer and the due flag are reset, so the next cycle waits for
        // the period or for a request.
        if (SetCycle) {
            SettingsTimer.disarm();
            SetCycle = false;
            SetDue = false;
        }
        if (SetRun) {
            break;
        }
    }
}

void TDataRead::pass() {
    // A settings cycle runs when the period has elapsed, when it is already due, or when one was
    // requested; exchange(false) consumes the request atomically.
    if (SetPeriod != 0 && SettingsTimer(SetPeriod)) {
        SetDue = true;
    }
    if (SetPeriod != 0 && SetDue) {
        SetCycle = true;
    }
    if (settingsRequested_.exchange(false)) {
        SetCycle = true;
    }
    // The last dialled phone survives between passes, so a connection that is up is reused by the
    // next instrument with the same number.
    std::string& lastPhone = lastPhone_;
    const RequestKind kind = requestKind();
    for (std::size_t i = 0; i < PrNum.size(); ++i) {
        if (Terminated()) {
            return;
        }
        CurIdx = static_cast<std::int32_t>(i);
        ShowMsg = false;
        CurPrNum = PrNum[i];
        CurPrTip = PrTip[i];
        ErrText().clear();
        MsgText().clear();
        // A carrier that is up to a different number is hung up first; if the modem does not hang
        // up, the port is closed and reopened.
        if (CarrierUp && Telef[i] != lastPhone) {
            if (!ModemHangUp()) {
                Port->close();
                clock_.sleepFor(100ms);
                Port->open();
            }
            Port->setCarrierHandler({});
            CarrierUp = false;
            clock_.sleepFor(100ms);
            ShowMsg = true;
            MsgText() = lastPhone + " - disconnect";
            handOver();
        }
        if (UModem[i] && (Telef[i] != lastPhone || !CarrierUp)) {
            // On a failed dial, the MsgText passed to ModemDial is shown as it stands and the
            // instrument is skipped.
            if (!ModemDial(MsgText(), DialCmd + Telef[i])) {
                ShowMsg = true;
                handOver();
                continue;
            }
            ShowMsg = true;
            MsgText() = Telef[i] + " - connect";
            handOver();
        }
        lastPhone = Telef[i];
        MsgText().clear();
        ErrText().clear();
        const std::uint8_t written = exchange_.WriteData(PrTip[i], PrNum[i], kind);
        requestSent_ = clock_.monotonicNow();
        // Requests are counted only when the write succeeded; requestSent_ marks the start that
        // countExchange measures the response time from.
        if (InstrumentHealth* h = health(i); h && written == exchange::kSent) {
            h->requests.fetch_add(1, std::memory_order_relaxed);
        }
        if (written != exchange::kSent) {
            ShowMsg = true;
            MsgText() = "WriteData error - " + std::to_string(written);
            handOver();
            continue;
        }
        betweenSteps();
        // When the modem's carrier has dropped, the instrument is skipped without a message.
        if (UModem[i] && !CarrierUp) {
            continue;
        }
        ErrText().clear();
        MsgText().clear();
        const std::uint8_t read = exchange_.ReadData(i, PrNum[i], kind);
        countExchange(i, read);
        if (read != exchange::kOk) {
            ShowMsg = true;
            // A failed read is handed over only when it left some text to show.
            if (!MsgText().empty() || !ErrText().empty()) {
                handOver();
            }
            continue;
        }
        betweenSteps();
        if (UModem[i] && !CarrierUp) {
            ShowMsg = false;
            handOver();
            continue;
        }
        ShowSetMsg = false;
        MsgText().clear();
        SaveDataState state;
        state.SetRun = SetRun;
        state.SetCycle = SetCycle;
        IniFileStore lists(variableListPath_);
        // SaveData gets the raw answer, an ini store at variableListPath_ and the run flags, and
        // returns its messages through state; any result other than 1 is shown as an error.
        const std::uint8_t saved = SaveData(exchange_.RxBuf, PrTip[i], PrNum[i], lists, state);
        MsgText() = state.MsgText;
        ShowMsg = state.ShowMsg;
        ShowSetMsg = state.ShowSetMsg;
        if (saved != 1) {
            ShowMsg = true;
            MsgText() = "SaveData error -  " + std::to_string(saved);
            handOver();
            continue;
        }
        if (ShowMsg && SetRun) {
            handOver();
        }
        betweenSteps();
        ErrText().clear();
        ShowMsg = false;
        // A handover with ShowMsg false makes ShowData treat the buffer as a verified answer and
        // decode it.
        handOver();
        betweenSteps();
    }
    // A pass cut short by Terminate or by an exception is not counted.
    if (board_) {
        board_->pollPasses.fetch_add(1, std::memory_order_relaxed);
    }
}

namespace {

// Lowers ASCII letters only; the bytes of any other character are left as they are.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

}  // namespace

SerialSettings serialSettingsFromTexts(const std::string& baud, const std::string& stopBits,
                                       const std::string& dataBits, const std::string& flow,
                                       const std::string& parity) {
    SerialSettings s;
    static const int kRates[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                 19200, 38400, 56000, 57600, 115200, 128000, 256000};
    // A baud text that matches no listed rate gives 9600, and custom gives no rate.
    s.baudRate = 9600;
    if (lower(baud) == "custom") {
        s.baudRate.reset();
    }
    for (int rate : kRates) {
        if (baud == std::to_string(rate)) {
            s.baudRate = rate;
        }
    }
    // Data bits other than 5 to 8 default to 8.
    s.dataBits = 8;
    for (int bits = 5; bits <= 8; ++bits) {
        if (dataBits == std::to_string(bits)) {
            s.dataBits = bits;
        }
    }
    // Any stop-bit text other than 1.5 and 2 means one stop bit.
    s.stopBits = stopBits == "1.5" ? SerialSettings::StopBits::OneAndHalf
                 : stopBits == "2" ? SerialSettings::StopBits::Two
                                   : SerialSettings::StopBits::One;
    const std::string p = lower(parity);
    // Parity is matched case-insensitively, and unknown text means none.
    s.parity = p == "odd"     ? SerialSettings::Parity::Odd
               : p == "even"  ? SerialSettings::Parity::Even
               : p == "mark"  ? SerialSettings::Parity::Mark
               : p == "space" ? SerialSettings::Parity::Space
                              : SerialSettings::Parity::None;
    const std::string f = lower(flow);
    if (f == "hardware") {
        s.flowControl = SerialSettings::FlowControl::Hardware;
    } else if (f == "software") {
        s.flowControl = SerialSettings::FlowControl::Software;
    } else if (f == "none") {
        s.flowControl = SerialSettings::FlowControl::None;
    } else {
        // Unknown flow text leaves flow control unset, unlike the other fields, which fall back to
        // a default.
        s.flowControl.reset();
    }
    return s;
}

}  // namespace tav
