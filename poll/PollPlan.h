#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/InstrumentRow.h"
#include "common/Reports.h"
#include "common/SettIni.h"
#include "platform/Clock.h"
#include "poll/Synchronizer.h"
#include "poll/TDataRead.h"

namespace tav {

// The in-memory settings a start copies into every poll thread.
struct PollSettings {
    sett::ModemSettings modem;
    bool useTime = false;
    int period = 0;  // seconds
};

// What a start of polling takes (the main window's choice "Опрашивать...").
enum class PollChoice { AllInstruments = 0, ShownGroup = 1, CurrentInstrument = 2 };

// The poll plan of the main window: builds one poll thread per serial port from the instrument
// rows, opens the ports, starts and stops the threads, and runs settings acceptance runs. Every
// message for the user comes back as Reports in the order they are to be shown; lines that the
// threads hand over go through their result handler as usual.
//
// Main thread only. The plan owns its threads; destroying it stops them.
class PollPlan {
public:
    PollPlan(Clock& clock, Synchronizer& synchronizer, PortFactory portFactory,
             std::function<void(TDataRead&)> showData, std::string variableListPath);
    ~PollPlan();
    PollPlan(const PollPlan&) = delete;
    PollPlan& operator=(const PollPlan&) = delete;

    Reports SBeginClick(const std::vector<InstrumentRow>& rows, PollChoice choice,
                        const std::string& groupText, int selPrNum, const PollSettings& settings);
    Reports SStopClick();
    Reports NSetPrClick(const std::vector<InstrumentRow>& rows, PollChoice choice,
                        const std::string& groupText, int selPrNum, const PollSettings& settings);

    // The buttons: running means "Начать" disabled and "Остановить" enabled.
    bool running() const { return running_; }
    const char* beginHint() const;
    const char* stopHint() const;

    const std::vector<std::unique_ptr<TDataRead>>& DataReads() const { return dataReads_; }
    // Where threads of later starts write the variable lists (the data folder may move).
    void setVariableListPath(std::string path) { variableListPath_ = std::move(path); }

    // Where the threads count exchanges and the instruments' states are kept (may be null).
    void setHealthBoard(HealthBoard* board) { health_ = board; }

    // How long threads wait before trying an unusable port again.
    void setPortRetryInterval(std::chrono::milliseconds interval) { portRetry_ = interval; }

    // Threads of settings acceptance runs that have not ended yet.
    std::size_t settingsRunsActive();
    // Threads of settings acceptance runs not yet waited for, ended or not: right after
    // NSetPrClick, those it started (a run may end before anyone asks).
    std::size_t settingsRunsHeld() const { return settingsRuns_.size(); }
    // Asks the threads of settings acceptance runs to stop and waits for them, serving their
    // handovers meanwhile (the shut-down, before the run log's end line).
    void stopSettingsRuns();

private:
    Reports start(const std::vector<InstrumentRow>& rows, PollChoice choice,
                  const std::string& groupText, int selPrNum, const PollSettings& settings,
                  bool settingsRun, std::vector<std::unique_ptr<TDataRead>>& threads);
    void reapSettingsRuns();
    std::string now(bool withDate) const;

    Clock& clock_;
    Synchronizer& synchronizer_;
    PortFactory portFactory_;
    std::function<void(TDataRead&)> showData_;
    std::string variableListPath_;
    bool running_ = false;
    bool stopped_ = false;  // stopped (or a start failed) at least once
    std::chrono::milliseconds portRetry_{3000};
    HealthBoard* health_ = nullptr;
    std::vector<std::unique_ptr<TDataRead>> dataReads_;
    std::vector<std::unique_ptr<TDataRead>> settingsRuns_;
};

}  // namespace tav
