#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/InstrumentLists.h"
#include "common/MessagePane.h"
#include "common/RunLog.h"
#include "common/SettIni.h"
#include "platform/Clock.h"
#include "platform/Prompts.h"
#include "poll/DeviceTable.h"
#include "poll/InstrumentHealth.h"
#include "poll/PollPlan.h"
#include "poll/ShowData.h"
#include "poll/Synchronizer.h"
#include "poll/VarValues.h"
#include "store/InstrumentTable.h"

namespace tav {

// What the server's shell needs from its surroundings: the clocks, the prompts, where pane
// lines are shown, how ports are made, and the places of the data folder, the program and the
// autostart entry.
struct ShellEnvironment {
    Clock& clock;
    Prompts& prompts;
    std::function<void(const std::string&)> showPaneLine;  // after the pane model took it
    PortFactory portFactory;
    std::string applicationDataFolder;
    std::string programPath;
    std::string autostartFolder;
    sett::DesktopOrigin desktop;
};

// The server program's main-window logic without widgets: start-up, the run log and message
// pane, the settings file, the instrument table with its group and instrument lists, polling,
// the settings dialog's rules, autostart, the exit password and shut-down. The window (TFMain)
// and the headless runner only show what this holds and forward the user's actions.
//
// Main thread only, except where a member says otherwise.
class ServerShell {
public:
    explicit ServerShell(ShellEnvironment env);
    ~ServerShell();
    ServerShell(const ServerShell&) = delete;
    ServerShell& operator=(const ServerShell&) = delete;

    // The start-up sequence after the single-instance check: folders, run log, instrument
    // table, lists, settings file, automatic start of polling. Returns false when it stopped
    // at a failure (the window stays usable, without settings and polling).
    bool FormCreate();

    // The window's state.
    const std::vector<std::string>& groups() const;
    const std::string& groupText() const;
    const std::vector<InstrumentLine>& lines() const;
    int selectedLine() const;
    int SelPrNum() const;
    int RG1 = 1;  // 0 all, 1 the shown group, 2 the current instrument
    int RGS = 1;  // 0 DDE, 1 OPC, 2 both
    bool MAvtoLoad = false;
    bool MAvtoAsk = false;
    sett::WindowPosition position;
    bool UsePass = false;
    bool sBeginEnabled() const { return !plan_.running(); }
    const char* sBeginHint() const { return plan_.beginHint(); }
    const char* sStopHint() const { return plan_.stopHint(); }
    MessagePaneModel& pane() { return pane_; }

    // In-memory settings.
    std::atomic<bool> OnlyActiveVar{false};
    // [OPC] LegacyQuality: every value good whatever the instrument's state.
    std::atomic<bool> LegacyQuality{false};
    bool UseTime = false;
    int period = 0;
    sett::ModemSettings modem;
    std::string dataLinkPath;
    const std::string& DataDir() const { return dataDir_; }
    void setDataDir(const std::string& folder);

    // The user's actions.
    void ChangGr(const std::string& groupText);
    void PribChecked(int line, bool marked);
    void CLPrBoxClick(int line);
    void BAllClick();
    void BOneClick();
    void SBeginClick();
    void SStopClick();
    void NSetPrClick();
    void MAvtoLoadClick();
    void MAvtoAskClick() { MAvtoAsk = !MAvtoAsk; }
    // Whether the program may end: the password (when armed) and the confirmation.
    bool FormCloseQuery();
    // Once a second (the program's timer): the end of a settings acceptance run is said in the
    // pane and the run log ("Приём настроек приборов завершён").
    void tick();
    // The health of the instrument on a line of the list (null when unknown or not polled
    // since the start).
    const InstrumentHealth* lineHealth(int line) const;

    // The shut-down sequence: stop polling and settings acceptance runs (waiting for their
    // threads), end line, save the settings.
    void ProgaExit();

    // The settings file.
    void LoadIni();
    void SaveIni();

    // Lines for the user: the pane (and its window), the run log.
    void paneLine(const std::string& text);
    void InLogFile(const std::string& text);  // throws RunLogError
    void play(const Reports& reports);

    // What the OPC side and the settings dialog work with.
    DeviceRegistry& devices() { return devices_; }
    VarValues& values() { return values_; }
    HealthBoard& health() { return health_; }
    Synchronizer& synchronizer() { return sync_; }
    PollPlan& plan() { return plan_; }
    Prompts& prompts() { return env_.prompts; }
    Clock& clock() { return env_.clock; }
    sett::DesktopOrigin desktop() const { return env_.desktop; }
    const std::vector<InstrumentRow>& rows() const;
    std::string settingsPath() const;
    // Told the branch of each instrument whose items result handling has just touched (a block
    // decoded, failure marks set, its state moved), on this thread; it must not block. Empty:
    // nobody is told.
    void setTouchedListener(std::function<void(std::int32_t branch)> listener);

private:
    class Output;
    void applyIni(const IniFile& ini);
    PollSettings pollSettings() const;

public:
    static constexpr const char* kSettingsRunDone = "Приём настроек приборов завершён";

private:
    ShellEnvironment env_;
    std::string dataDir_;
    MessagePaneModel pane_;
    RunLog runLog_;
    InstrumentTable table_;
    std::unique_ptr<InstrumentLists> lists_;
    DeviceRegistry devices_;
    VarValues values_;
    HealthBoard health_;
    Synchronizer sync_;
    std::unique_ptr<Output> output_;
    std::unique_ptr<ShowDataContext> showContext_;
    PollPlan plan_;
    bool exited_ = false;
    std::size_t settingsRunsSeen_ = 0;
};

}  // namespace tav
