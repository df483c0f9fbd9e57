#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/IniFile.h"
#include "common/InstrumentRow.h"
#include "common/SettIni.h"
#include "platform/Clock.h"
#include "platform/SerialPort.h"
#include "poll/InstrumentExchange.h"
#include "poll/InstrumentHealth.h"
#include "poll/Synchronizer.h"

namespace tav {

// Creates the port object for a port name (a device under /dev, an absolute path, or COMn).
using PortFactory = std::function<std::unique_ptr<SerialPort>(const std::string& name)>;

// The poll thread: the instruments on one serial port, polled one after another, pass after
// pass, until the thread is told to stop (or after one pass in a settings acceptance run).
// Every outcome is handed to the main thread, which runs the result handler there while this
// thread waits (Synchronizer).
//
// The record is filled by the poll plan on the main thread before Start(); afterwards only the
// thread touches it, except during a handover, when the main thread may read and write it.
// CarrierUp is written by the port's carrier watcher. Terminate() may be called from any thread.
class TDataRead {
public:
    TDataRead(Clock& clock, Synchronizer& synchronizer, PortFactory portFactory,
              std::function<void(TDataRead&)> showData, std::string variableListPath);
    ~TDataRead();
    TDataRead(const TDataRead&) = delete;
    TDataRead& operator=(const TDataRead&) = delete;

    // Appends an instrument of the plan.
    void addInstrument(const InstrumentRow& row);
    std::size_t instrumentCount() const { return PrNum.size(); }
    // Where the thread counts each instrument's exchanges (after the instruments are added;
    // main thread, before Start()). Without a board nothing is counted.
    void attachHealth(HealthBoard& board);
    // The health entry of instrument i, or null.
    InstrumentHealth* health(std::size_t i) const {
        return i < healths_.size() ? healths_[i] : nullptr;
    }
    // Whether the thread belongs to the running plan (not a settings acceptance run): only such
    // threads move their instruments' states.
    bool movesStates() const { return !SetRun; }

    // Configures and opens the port: 0 configuration failed, 1 open, 2 opening failed (with the
    // reason in portError()). Main thread, before Start().
    int SetupPort();
    const std::string& portError() const { return portError_; }
    // The plan has already reported that the port could not be opened: the thread reports only
    // its return (and marks its instruments failed without a line of its own).
    void setPortReported() {
        portReported_ = true;
        lossUnmarked_ = true;
    }

    void Start();
    void Terminate();
    bool Terminated() const { return terminated_.load(); }
    bool Finished() const { return finished_.load(); }
    // Waits for the end of the thread, serving handovers meanwhile (main thread).
    void WaitFor();
    // Asks for a settings pass at the next pass (a settings acceptance run while polling runs).
    void requestSettingsPass() { settingsRequested_ = true; }

    // Modem dialogue (poll thread).
    bool ModemDial(std::string& msgText, const std::string& dialString);
    bool ModemHangUp();
    void OnCarrierChange(bool on) { CarrierUp = on; }

    InstrumentExchange& exchange() { return exchange_; }
    RequestKind requestKind() const {
        return SetRun || SetCycle ? RequestKind::Settings : RequestKind::Current;
    }

    // The record.
    std::unique_ptr<SerialPort> Port;
    std::vector<std::int32_t> PrNum;
    std::vector<std::string> PrTip;
    std::vector<std::string> PrName;
    std::vector<std::string> GrName;
    std::vector<bool> UModem;
    std::vector<std::string> Telef;
    std::vector<std::int32_t> Branch;
    bool SetRun = false;
    bool SetDue = false;
    std::int32_t SetPeriod = 0;
    bool SetCycle = false;
    std::string PNum, PSkor, PStB, PBiD, PKontr, PEvents;
    std::int32_t CurIdx = -1;
    ElapsedTimer SettingsTimer;
    // The carrier wait of a dial. A timer of its own: sharing SettingsTimer would restart the
    // periodic settings read at every dial, so a thread that dials on every pass would never
    // read settings again.
    ElapsedTimer DialTimer;
    std::string Init1, Init2;
    bool UseI2 = false;
    std::int32_t ModemTries = 0;
    std::int32_t CDWait = 0;
    std::string DialCmd;
    std::atomic<bool> CarrierUp{false};
    std::int32_t CurPrNum = 0;
    std::string CurPrTip;
    bool ShowMsg = false;
    bool ShowSetMsg = false;
    // A handover about the port itself: it was lost (or could not be opened), or it is back;
    // PortMsg is the line to show (empty: none, the plan has shown it already).
    enum class PortEventKind { None, Lost, Back };
    PortEventKind PortEvent = PortEventKind::None;
    std::string PortMsg;

    std::string& MsgText() { return exchange_.MsgText; }
    std::string& ErrText() { return exchange_.ErrText; }

    // How long a thread whose port is unusable waits before trying to open it again.
    std::chrono::milliseconds portRetryInterval{3000};

private:
    void run();
    void Execute();
    void pass();
    void handOver();
    bool ensurePort();
    void closePort();
    void pause(std::chrono::milliseconds duration);
    void betweenSteps();
    bool answerWait(ElapsedTimer& timer, std::int32_t seconds, bool dialPhase,
                    std::string& lastError);
    bool initialise(const std::string& command, std::string& lastError);

    Clock& clock_;
    Synchronizer& synchronizer_;
    PortFactory portFactory_;
    std::function<void(TDataRead&)> showData_;
    std::string variableListPath_;
    InstrumentExchange exchange_;
    std::thread thread_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> settingsRequested_{false};
    void countExchange(std::size_t i, std::uint8_t readResult);

    std::string portError_;
    HealthBoard* board_ = nullptr;
    std::vector<InstrumentHealth*> healths_;
    std::chrono::steady_clock::time_point requestSent_{};
    bool portReported_ = false;  // the port's loss has been reported and not yet its return
    bool lossUnmarked_ = false;  // ... by the plan, and the instruments not yet marked failed
    void portEvent(PortEventKind kind, std::string line);
    // The phone number of the connection the modem holds (the last instrument dialled). Lives
    // across passes, so that a connection stays up while the numbers are equal.
    std::string lastPhone_;
};

// The line settings of a port from the texts of the instrument table: names matched without
// regard to letter case; a text that matches no name gives the default (9600 bits per second,
// 8 data bits, 1 stop bit, no parity; flow control "Custom", which keeps the port's own).
SerialSettings serialSettingsFromTexts(const std::string& baud, const std::string& stopBits,
                                       const std::string& dataBits, const std::string& flow,
                                       const std::string& parity);

}  // namespace tav
