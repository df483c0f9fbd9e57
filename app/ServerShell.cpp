/*
 * Holds the server's window-independent state: data folder, run log, instrument lists, poll plan
 * and settings, with poll results reaching the pane through Output. FormCreate() runs start-up in
 * order (data folder, run log, instrument table, lists, settings, optional automatic poll) and
 * stops at the first failure. lists_ may then stay null, and the list accessors fall back to empty
 * statics. Button handlers delegate to plan_ or lists_ and play the returned reports to pane, log
 * and prompts. tick() reports finished settings runs, and ProgaExit() runs once.
 */
#include "app/ServerShell.h"

#include <exception>

#include "app/Autostart.h"
#include "app/ExitPassword.h"
#include "common/DataDir.h"
#include "common/ReportPlayer.h"
#include "common/TextCodec.h"
#include "platform/Calendar.h"
#include "platform/Files.h"

namespace tav {

namespace {

// These statics outlive every caller, so references returned while lists_ is null never dangle.
const std::vector<std::string> kNoGroups;
const std::string kNoText;
const std::vector<InstrumentLine> kNoLines;
const std::vector<InstrumentRow> kNoRows;

}  // namespace

// Result lines of the poll threads go to the pane and the run log.
class ServerShell::Output final : public PollOutput {
public:
    explicit Output(ServerShell& shell) : shell_(shell) {}
    void resultLine(std::int32_t number, const std::string& text) override {
        // E.g. number 5 and text "OK" give "<time> №5: OK" on the pane, while the run log receives
        // number and text separately.
        shell_.paneLine(formatTime(shell_.env_.clock.localNow()) + " №" + std::to_string(number) +
                        ": " + text);
        shell_.runLog_.writeResultLine(number, text);
    }
    void paneLine(const std::string& text) override { shell_.paneLine(text); }
    void logLine(const std::string& text) override { shell_.InLogFile(text); }

private:
    ServerShell& shell_;
};

// runLog_ and plan_ read env_.clock, and showContext_ dereferences output_, so they rely on being
// initialised after env_ and output_. plan_ starts with an empty variable list path, which
// setDataDir() fills in later.
ServerShell::ServerShell(ShellEnvironment env)
    : env_(std::move(env)),
      runLog_(env_.clock),
      output_(std::make_unique<Output>(*this)),
      showContext_(std::make_unique<ShowDataContext>(
          ShowDataContext{*output_, devices_, values_, OnlyActiveVar, &health_})),
      plan_(
          env_.clock, sync_, env_.portFactory, [this](TDataRead& t) { ShowData(t, *showContext_); },
          std::string()) {
    plan_.setHealthBoard(&health_);
    // The start time is stored as an OLE date taken from the local clock.
    health_.startTime = oleDateOf(env_.clock.localNow());
}

ServerShell::~ServerShell() = default;

void ServerShell::paneLine(const std::string& text) {
    // pane_ keeps every line even when no display callback was given.
    pane_.append(text);
    if (env_.showPaneLine) {
        env_.showPaneLine(text);
    }
}

void ServerShell::InLogFile(const std::string& text) {
    runLog_.writeLine(text);
}

void ServerShell::play(const Reports& reports) {
    playReports(
        reports, env_.prompts, [this](const std::string& t) { paneLine(t); },
        [this](const std::string& t) { InLogFile(t); });
}

std::string ServerShell::settingsPath() const {
    return settingsFilePath(dataDir_);
}

void ServerShell::setTouchedListener(std::function<void(std::int32_t)> listener) {
    showContext_->touched = std::move(listener);
}

void ServerShell::setDataDir(const std::string& folder) {
    dataDir_ = folder;
    // The trailing slash lets paths be appended directly; e.g. "/var/tav" becomes "/var/tav/" and
    // the list path "/var/tav/Setting/OPCVar.Ini". An empty folder stays empty, giving a relative
    // list path.
    if (!dataDir_.empty() && dataDir_.back() != '/') {
        dataDir_ += '/';
    }
    runLog_.setDataDir(dataDir_);
    plan_.setVariableListPath(dataDir_ + "Setting/OPCVar.Ini");
}

const std::vector<InstrumentRow>& ServerShell::rows() const {
    return lists_ ? lists_->rows() : kNoRows;
}
const std::vector<std::string>& ServerShell::groups() const {
    return lists_ ? lists_->groups() : kNoGroups;
}
const std::string& ServerShell::groupText() const {
    return lists_ ? lists_->groupText() : kNoText;
}
const std::vector<InstrumentLine>& ServerShell::lines() const {
    return lists_ ? lists_->lines() : kNoLines;
}
int ServerShell::selectedLine() const {
    return lists_ ? lists_->selectedLine() : -1;
}
int ServerShell::SelPrNum() const {
    return lists_ ? lists_->selPrNum() : 0;
}

bool ServerShell::FormCreate() {
    // Reset so that only the settings read during this start can turn the password on.
    UsePass = false;
    const DataDirSetup setup = prepareDataDir(env_.applicationDataFolder);
    play(setup.reports);
    // The reports were played already. Returning here leaves dataDir_ unset and lists_ null.
    if (!setup.ok) {
        return false;
    }
    setDataDir(setup.dataDir);
    try {
        runLog_.start(dataDir_);
    } catch (const RunLogError& e) {
        const std::string text = std::string("Ошибка при создании Log-файла: ") + e.what();
        paneLine(text);
        env_.prompts.message(text, PromptIcon::Error);
        return false;
    }
    std::vector<InstrumentRow> rows;
    Reports reports;
    const bool opened = openInstrumentTableAtStartup(table_, dataDir_, rows, reports);
    play(reports);
    if (!opened) {
        return false;
    }
    lists_ = std::make_unique<InstrumentLists>(
        std::move(rows),
        [this](const InstrumentRow& row, int toUse) { return table_.setToUse(row, toUse); });
    // The first group is chosen before LoadIni so saved settings can override it, and it is chosen
    // again below when the saved group is blank.
    lists_->fillGroups();
    if (!lists_->groups().empty()) {
        lists_->setGroupText(lists_->groups().front());
        lists_->changeGroup();
    }
    LoadIni();
    if (isBlank(lists_->groupText()) && !lists_->groups().empty()) {
        lists_->setGroupText(lists_->groups().front());
        lists_->changeGroup();
    }
    // MAvtoAsk reflects the settings just loaded.
    if (MAvtoAsk) {
        try {
            SBeginClick();
        } catch (const std::exception&) {
            // An error of the automatic start is not shown; polling can be started by hand.
        }
    }
    return true;
}

void ServerShell::applyIni(const IniFile& ini) {
    const sett::MainWindowSettings s = sett::readMainWindowSettings(ini, env_.desktop);
    if (s.armPassword) {
        UsePass = true;
    }
    MAvtoLoad = s.loadAtLogon.value_or(MAvtoLoad);
    MAvtoAsk = s.pollAtStart.value_or(MAvtoAsk);
    if (s.onlyActiveVar) {
        OnlyActiveVar = *s.onlyActiveVar;
    }
    UseTime = s.useTime.value_or(UseTime);
    // Choices outside 0..2 (e.g. 3 or -1) are ignored, keeping the current value.
    if (s.pollChoice && *s.pollChoice >= 0 && *s.pollChoice <= 2) {
        RG1 = *s.pollChoice;
    }
    if (s.serverChoice && *s.serverChoice >= 0 && *s.serverChoice <= 2) {
        RGS = *s.serverChoice;
    }
    period = s.period.value_or(period);
    if (lists_ && s.group) {
        lists_->setGroupText(*s.group);
        if (!isBlank(*s.group)) {
            lists_->changeGroup();
            if (s.selectedLine) {
                // An out-of-range saved line only beeps; e.g. 7 with 5 lines leaves the selection
                // as changeGroup set it.
                if (*s.selectedLine >= 0 &&
                    *s.selectedLine < static_cast<int>(lists_->lines().size())) {
                    lists_->selectLine(*s.selectedLine);
                } else {
                    env_.prompts.beep();
                }
            }
        }
    }
    // Re-points the run log and variable list after the run log has already started in the
    // prepared folder.
    if (s.dataDir) {
        setDataDir(*s.dataDir);
    }
    if (s.dataLinkPath) {
        dataLinkPath = *s.dataLinkPath;
    }
    // position and modem are taken as read, without falling back to earlier values.
    position = s.position;
    modem = s.modem;
    if (s.legacyQuality) {
        LegacyQuality = *s.legacyQuality;
    }
}

void ServerShell::LoadIni() {
    IniFileStore store(settingsPath());
    if (!store.exists()) {
        return;
    }
    // A damaged file is said once, kept aside and replaced by what could be read of it.
    if (auto repair = store.repairIfDamaged()) {
        const std::string text = IniFileStore::repairText(store.path(), *repair);
        // The pane gets the text first, since the run log may not be open yet.
        paneLine(text);
        try {
            InLogFile(" " + text);
        } catch (const std::exception&) {
            // The run log is not open (a start that stopped early): the pane has the line.
        }
    }
    std::string error;
    const IniFile ini = store.load(&error);
    // A load error skips applyIni entirely, so every setting keeps its current value.
    if (!error.empty()) {
        paneLine("LoadIni: " + error);
        return;
    }
    applyIni(ini);
}

void ServerShell::SaveIni() {
    sett::MainWindowState state;
    state.loadAtLogon = MAvtoLoad;
    state.pollAtStart = MAvtoAsk;
    state.pollChoice = RG1;
    state.serverChoice = RGS;
    state.groupText = groupText();
    state.selectedLine = selectedLine();
    state.position = position;
    IniFileStore store(settingsPath());
    if (auto error =
            store.update([&](IniFile& ini) { sett::writeMainWindowSettings(ini, state); })) {
        // A failed save is reported on the pane only.
        paneLine("SaveIni: " + *error);
    }
}

void ServerShell::ChangGr(const std::string& text) {
    if (!lists_) {
        return;
    }
    lists_->setGroupText(text);
    lists_->changeGroup();
}

void ServerShell::PribChecked(int line, bool marked) {
    if (!lists_) {
        return;
    }
    if (auto message = lists_->setMark(line, marked)) {
        env_.prompts.message(*message, PromptIcon::Information);
    }
}

void ServerShell::CLPrBoxClick(int line) {
    if (lists_) {
        lists_->selectLine(line);
    }
}

void ServerShell::BAllClick() {
    if (lists_) {
        lists_->markAll();
    }
}

void ServerShell::BOneClick() {
    if (lists_) {
        lists_->markGroup();
    }
}

PollSettings ServerShell::pollSettings() const {
    PollSettings s;
    s.modem = modem;
    s.useTime = UseTime;
    s.period = period;
    return s;
}

void ServerShell::SBeginClick() {
    // applyIni only stores RG1 values in 0..2, keeping this cast within the enum's range.
    play(plan_.SBeginClick(rows(), static_cast<PollChoice>(RG1), groupText(), SelPrNum(),
                           pollSettings()));
}

void ServerShell::SStopClick() {
    play(plan_.SStopClick());
}

void ServerShell::NSetPrClick() {
    play(plan_.NSetPrClick(rows(), static_cast<PollChoice>(RG1), groupText(), SelPrNum(),
                           pollSettings()));
    // Counted before any is reaped, so that a run that ends at once is still said to end.
    settingsRunsSeen_ = plan_.settingsRunsHeld();
}

void ServerShell::tick() {
    const std::size_t active = plan_.settingsRunsActive();
    // E.g. after NSetPrClick records 2 runs, the first tick with none active prints the done line.
    // seen then becomes 0, so the line is not repeated.
    if (settingsRunsSeen_ > 0 && active == 0) {
        paneLine(kSettingsRunDone);
        try {
            InLogFile(std::string(" ") + kSettingsRunDone);
        } catch (const std::exception&) {
        }
    }
    settingsRunsSeen_ = active;
}

const InstrumentHealth* ServerShell::lineHealth(int line) const {
    const int branch = lists_ ? lists_->lineBranch(line) : 0;
    // A branch of zero or below has no health entry.
    return branch > 0 ? health_.find(branch) : nullptr;
}

void ServerShell::MAvtoLoadClick() {
    // The flag is toggled before saving and stays toggled even if either write fails. Each failure
    // is reported separately.
    MAvtoLoad = !MAvtoLoad;
    IniFileStore store(settingsPath());
    if (auto error = store.update([&](IniFile& ini) { sett::writeLoadAtLogon(ini, MAvtoLoad); })) {
        paneLine("MAvtoLoadClick: " + *error);
    }
    if (auto error = autostart::set(MAvtoLoad, env_.programPath, env_.autostartFolder)) {
        paneLine("MAvtoLoadClick: " + *error);
    }
}

bool ServerShell::FormCloseQuery() {
    if (UsePass) {
        const auto entry = env_.prompts.input("Окно ввода", "Введите пароль...", true);
        // A cancelled input returns false and keeps the program running. The stored hash is
        // re-read on each attempt.
        if (!entry) {
            return false;
        }
        if (!exit_password::matches(IniFileStore(settingsPath()).load(), *entry)) {
            env_.prompts.message("Неверный пароль!", PromptIcon::Information);
            return false;
        }
    }
    return env_.prompts.message("Вы действительно хотите закрыть программу?", PromptIcon::Warning,
                                PromptButtons::OkNo) == PromptAnswer::Ok;
}

void ServerShell::ProgaExit() {
    // A second call does nothing, so a destructor-driven shutdown after an explicit one is
    // harmless.
    if (exited_) {
        return;
    }
    exited_ = true;
    if (plan_.running()) {
        try {
            SStopClick();
        } catch (const std::exception& e) {
            // A stop error is shown, but the sequence goes on to close the log and save the
            // settings.
            env_.prompts.message(std::string("SStop.Click: ") + e.what(), PromptIcon::Information);
        }
    }
    // Settings acceptance runs still under way end here too: their lines belong before the
    // end line, and nothing of theirs may reach a window after it is gone.
    plan_.stopSettingsRuns();
    try {
        runLog_.finish();
    } catch (const std::exception& e) {
        paneLine(e.what());
    }
    // Saved last, so the group and selected line are the ones in force at exit.
    SaveIni();
}

}  // namespace tav
