/*
 * Builds and runs the main window's poll threads. start groups the selected instrument rows into
 * one TDataRead per port, copies the port, modem and period settings into each thread, opens the
 * ports and starts the threads. Every user message comes back as Reports in the order it is to be
 * shown. Polling threads are held in dataReads_ and are released only by SStopClick; settings
 * acceptance runs go to settingsRuns_ and are reaped once they have finished. A settings run made
 * while polling is running hands ports already owned by running threads to those threads as a
 * settings pass instead of opening them a second time.
 */
#include "poll/PollPlan.h"

#include <algorithm>
#include <exception>

#include "common/RunLog.h"
#include "common/TextCodec.h"

namespace tav {

namespace {

// start uses these messages: kNoRows when the row table is empty, kNotUsed when the chosen current
// instrument is switched off, kNoActive when no thread could be built, and kCannotOpen after a
// port name when an open fails.
const char* kNoRows = "Таблица настроек приборов ПУСТА!";
const char* kNotUsed = "Данный прибор не используется в работе!";
const char* kNoActive = "Отсутствуют активные приборы! Возможно они подключены через УПД!";
const char* kCannotOpen = " - Не удается открыть СОМ-порт. Возможно он занят другой программой.";

// Beep reports are added with empty text.
void add(Reports& reports, ReportKind kind, std::string text) {
    reports.push_back({kind, std::move(text)});
}

}  // namespace

// Clock and synchronizer are held by reference, so both must outlive the plan and every thread it
// builds.
PollPlan::PollPlan(Clock& clock, Synchronizer& synchronizer, PortFactory portFactory,
                   std::function<void(TDataRead&)> showData, std::string variableListPath)
    : clock_(clock),
      synchronizer_(synchronizer),
      portFactory_(std::move(portFactory)),
      showData_(std::move(showData)),
      variableListPath_(std::move(variableListPath)) {}

// Every thread of a list is terminated before any is waited for, so the threads of one list wind
// down together rather than one after another. Polling threads are handled before settings runs.
PollPlan::~PollPlan() {
    for (auto* list : {&dataReads_, &settingsRuns_}) {
        for (auto& t : *list) {
            t->Terminate();
        }
        for (auto& t : *list) {
            t->WaitFor();
        }
    }
}

// Uses the same two-pass stop as the destructor, then drops the threads. settingsRunsActive and
// settingsRunsHeld return 0 until NSetPrClick adds more.
void PollPlan::stopSettingsRuns() {
    for (auto& t : settingsRuns_) {
        t->Terminate();
    }
    for (auto& t : settingsRuns_) {
        t->WaitFor();
    }
    settingsRuns_.clear();
}

const char* PollPlan::beginHint() const {
    if (running_) {
        return "Идет опрос приборов...";
    }
    // The window's first hint has no full stop; a stop, or a start that started nothing, gives it.
    return stopped_ ? "Начать опрос приборов." : "Начать опрос приборов";
}

const char* PollPlan::stopHint() const {
    return running_ ? "Остановить опрос приборов" : "Опрос приборов остановлен...";
}

// withDate gives the date, a space and the time; otherwise the time alone, as on the start line.
std::string PollPlan::now(bool withDate) const {
    const LocalDateTime t = clock_.localNow();
    return withDate ? formatDate(t) + " " + formatTime(t) : formatTime(t);
}

// A finished thread is still waited for before its unique_ptr is destroyed, so no thread object is
// destroyed while its thread may still be returning. Unfinished threads are kept.
void PollPlan::reapSettingsRuns() {
    std::erase_if(settingsRuns_, [](const std::unique_ptr<TDataRead>& t) {
        if (!t->Finished()) {
            return false;
        }
        t->WaitFor();
        return true;
    });
}

// Reaps first, so the count holds only runs still going.
std::size_t PollPlan::settingsRunsActive() {
    reapSettingsRuns();
    return settingsRuns_.size();
}

Reports PollPlan::start(const std::vector<InstrumentRow>& rows, PollChoice choice,
                        const std::string& groupText, int selPrNum, const PollSettings& settings,
                        bool settingsRun, std::vector<std::unique_ptr<TDataRead>>& threads) {
    // threads is cleared first, so every early return hands the caller no threads. SBeginClick
    // relies on an empty dataReads_ to undo running_.
    Reports reports;
    threads.clear();
    if (rows.empty()) {
        add(reports, ReportKind::Beep, {});
        add(reports, ReportKind::MessageBox, kNoRows);
        add(reports, ReportKind::PaneLine, now(true) + " - Таблица настроек ПУСТА.");
        add(reports, ReportKind::LogLine, " Таблица настроек ПУСТА.");
        return reports;
    }
    // Ports that running threads own are not opened again: their threads take a settings pass.
    std::vector<std::string> busyPorts;
    // Only a settings run made while polling is running looks for busy ports. A polling start, or
    // a settings run with polling stopped, opens every selected port itself.
    if (settingsRun && running_) {
        for (auto& t : dataReads_) {
            if (!t->Finished()) {
                busyPorts.push_back(t->PNum);
            }
        }
    }
    std::vector<const InstrumentRow*> selected;
    const std::string_view group = trimmed(groupText);
    // AllInstruments takes each row in use. ShownGroup takes each row in use whose trimmed group
    // name matches. CurrentInstrument takes the first row matching both group and number, in use
    // or not, and then ends the loop.
    for (const auto& row : rows) {
        if (choice == PollChoice::AllInstruments && row.toUse == 1) {
            selected.push_back(&row);
        } else if (choice == PollChoice::ShownGroup && row.toUse == 1 &&
                   trimmed(row.grName) == group) {
            selected.push_back(&row);
        } else if (choice == PollChoice::CurrentInstrument && trimmed(row.grName) == group &&
                   row.prNum == selPrNum) {
            // A chosen current instrument that is switched off aborts the whole start before any
            // thread is built.
            if (row.toUse == 0) {
                add(reports, ReportKind::WarningBox, kNotUsed);
                add(reports, ReportKind::PaneLine, std::string("Опрос ПРЕРВАН! ") + kNotUsed);
                add(reports, ReportKind::LogLine, std::string(" Опрос ПРЕРВАН! ") + kNotUsed);
                return reports;
            }
            selected.push_back(&row);
            break;
        }
    }
    std::vector<std::string> ports;
    // Rows are grouped by port: the first row of a port creates its thread and sets the line
    // parameters, and later rows with the same pNum only add their instrument. Example: rows on
    // COM1, COM2, COM1 give two threads, the COM1 thread holding two instruments with line
    // parameters from the first row.
    for (const InstrumentRow* row : selected) {
        // A row on a port owned by an unfinished polling thread asks every thread on that port for
        // a settings pass and builds nothing.
        if (std::find(busyPorts.begin(), busyPorts.end(), row->pNum) != busyPorts.end()) {
            for (auto& t : dataReads_) {
                if (t->PNum == row->pNum) {
                    t->requestSettingsPass();
                }
            }
            continue;
        }
        auto it = std::find(ports.begin(), ports.end(), row->pNum);
        TDataRead* thread;
        if (it == ports.end()) {
            ports.push_back(row->pNum);
            threads.push_back(std::make_unique<TDataRead>(clock_, synchronizer_, portFactory_,
                                                          showData_, variableListPath_));
            thread = threads.back().get();
            thread->portRetryInterval = portRetry_;
            thread->PNum = row->pNum;
            thread->PSkor = row->pSkor;
            thread->PStB = row->pStB;
            thread->PBiD = row->pBiD;
            thread->PKontr = row->pKontr;
            thread->PEvents = row->pEvents;
        } else {
            // ports and threads grow together, so a port's index is its thread's index.
            thread = threads[static_cast<std::size_t>(it - ports.begin())].get();
        }
        thread->addInstrument(*row);
        // These values are the same for every row, so setting them again for each added instrument
        // leaves the thread's settings as they were.
        thread->SetRun = settingsRun;
        thread->Init1 = settings.modem.init1;
        thread->Init2 = settings.modem.init2;
        thread->UseI2 = settings.modem.useInit2;
        thread->DialCmd = settings.modem.dialCommand;
        thread->ModemTries = settings.modem.attempts;
        thread->CDWait = settings.modem.carrierSeconds;
        // The period is 0 when the time setting is off.
        thread->SetPeriod = settings.useTime ? settings.period : 0;
    }
    // When no thread was built, either every selected row went to a busy polling thread (a silent
    // success), or nothing was selected, which gives the warning.
    if (threads.empty()) {
        if (!busyPorts.empty() && !selected.empty()) {
            return reports;  // every instrument is on a running thread, which takes it over
        }
        add(reports, ReportKind::Beep, {});
        add(reports, ReportKind::WarningBox, kNoActive);
        add(reports, ReportKind::PaneLine, kNoActive);
        return reports;
    }
    for (auto& t : threads) {
        if (health_) {
            t->attachHealth(*health_);
            // Instruments are marked Waiting only for a polling start; a settings run leaves the
            // states that polling set.
            for (std::size_t i = 0; i < t->instrumentCount() && !settingsRun; ++i) {
                t->health(i)->state.store(static_cast<int>(InstrumentState::Waiting));
            }
        }
        bool open = false;
        std::string lastBox;
        // Each port gets up to three opens. SetupPort returning 1 means open; 2 also raises an
        // error box; any other value only writes pane and log lines.
        for (int attempt = 0; attempt < 3 && !open; ++attempt) {
            const int result = t->SetupPort();
            if (result == 1) {
                open = true;
                add(reports, ReportKind::PaneLine, t->PNum + " - ОТКРЫТ");
                add(reports, ReportKind::LogLine, " " + t->PNum + " - ОТКРЫТ");
            } else {
                // The box and the pane name the port and the system's reason; an attempt that
                // fails for the same reason as the one before shows no second box.
                const std::string reason =
                    t->portError().empty() ? std::string() : t->PNum + ": " + t->portError();
                if (result == 2) {
                    const std::string box =
                        std::string(
                            "Не удается открыть СОМ-порт.\nВозможно он занят другой "
                            "программой.") +
                        (reason.empty() ? "" : "\n" + reason);
                    if (box != lastBox) {
                        add(reports, ReportKind::ErrorBox, box);
                        lastBox = box;
                    }
                }
                add(reports, ReportKind::PaneLine, t->PNum + kCannotOpen);
                add(reports, ReportKind::LogLine, " " + t->PNum + kCannotOpen);
                if (!reason.empty()) {
                    add(reports, ReportKind::PaneLine, reason);
                    add(reports, ReportKind::LogLine, " " + reason);
                }
            }
        }
        // After three failed opens the thread is flagged with setPortReported and is still started
        // below.
        if (!open) {
            add(reports, ReportKind::LogLine, " ОШИБКА инициализации порта " + t->PNum + "!");
            add(reports, ReportKind::PaneLine, "ОШИБКА инициализации порта " + t->PNum + "!");
            t->setPortReported();
        }
    }
    // Threads start only after every port has had its open attempts. A thread whose Start throws
    // is reported as a pane line, and the rest still start.
    for (auto& t : threads) {
        try {
            t->Start();
        } catch (const std::exception& e) {
            add(reports, ReportKind::PaneLine, e.what());
        }
    }
    add(reports, ReportKind::PaneLine, now(false) + ": Начат опрос выбранных приборов");
    add(reports, ReportKind::LogLine, " Начат опрос выбранных приборов");
    return reports;
}

Reports PollPlan::SBeginClick(const std::vector<InstrumentRow>& rows, PollChoice choice,
                              const std::string& groupText, int selPrNum,
                              const PollSettings& settings) {
    reapSettingsRuns();
    if (running_) {
        return {};  // the button is disabled while polling runs
    }
    // running_ is set before start and cleared again if no thread was built. stopped_ is then set,
    // so beginHint shows its form with the full stop.
    running_ = true;
    Reports reports = start(rows, choice, groupText, selPrNum, settings, false, dataReads_);
    if (dataReads_.empty()) {
        running_ = false;
        stopped_ = true;
    }
    return reports;
}

Reports PollPlan::SStopClick() {
    Reports reports;
    // The flags change before any thread is touched, so the buttons show the stopped state even if
    // stopping a thread throws.
    running_ = false;
    stopped_ = true;
    try {
        // Threads are stopped one at a time, each terminated and waited for before the next, so
        // its health counts are read only after it has ended.
        for (auto& t : dataReads_) {
            t->Terminate();
            t->WaitFor();
            // Its instruments are out of service until polling starts again; the run log keeps
            // what their exchanges came to.
            for (std::size_t i = 0; i < t->instrumentCount(); ++i) {
                if (InstrumentHealth* h = t->health(i)) {
                    h->state.store(static_cast<int>(InstrumentState::NotPolled));
                    add(reports, ReportKind::LogLine,
                        " №" + std::to_string(t->PrNum[i]) + ": " + exchangeSummary(*h));
                }
            }
            // Each thread is reset in place and the nulls are erased after the loop. A throw
            // partway through removes the threads already stopped and leaves the rest in
            // dataReads_.
            t.reset();
        }
    } catch (const std::exception& e) {
        add(reports, ReportKind::PaneLine, e.what());
        add(reports, ReportKind::LogLine, std::string(" SStop: ") + e.what());
    }
    std::erase(dataReads_, nullptr);
    add(reports, ReportKind::LogLine, " Опрос приборов - ОСТАНОВЛЕН!");
    return reports;
}

Reports PollPlan::NSetPrClick(const std::vector<InstrumentRow>& rows, PollChoice choice,
                              const std::string& groupText, int selPrNum,
                              const PollSettings& settings) {
    // Neither reads nor changes running_. Its threads go to settingsRuns_ and are reaped by later
    // clicks or by settingsRunsActive. Its own pane line comes before start's reports.
    reapSettingsRuns();
    Reports reports;
    add(reports, ReportKind::PaneLine, "Начат прием настроек приборов.");
    std::vector<std::unique_ptr<TDataRead>> threads;
    Reports started = start(rows, choice, groupText, selPrNum, settings, true, threads);
    reports.insert(reports.end(), started.begin(), started.end());
    for (auto& t : threads) {
        settingsRuns_.push_back(std::move(t));
    }
    return reports;
}

}  // namespace tav
