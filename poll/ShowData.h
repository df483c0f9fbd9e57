#pragma once

#include <atomic>
#include <string>

#include "poll/DeviceTable.h"
#include "poll/InstrumentHealth.h"
#include "poll/TDataRead.h"
#include "poll/VarValues.h"

namespace tav {

// Where result handling writes its lines (the main window's pane and the run log).
class PollOutput {
public:
    virtual ~PollOutput() = default;
    // A result line: time + " №" + number + ": " + text, to the pane and the run log. May throw
    // the run log's error.
    virtual void resultLine(std::int32_t number, const std::string& text) = 0;
    // A line appended to the pane.
    virtual void paneLine(const std::string& text) = 0;
    // An ordinary run-log line (the text follows the time directly). May throw.
    virtual void logLine(const std::string& text) = 0;
};

// What result handling reads besides the poll thread's record.
struct ShowDataContext {
    PollOutput& output;
    DeviceRegistry& devices;
    VarValues& values;
    const std::atomic<bool>& onlyActiveVar;
    // Where the instruments' states are kept; null: none.
    HealthBoard* health = nullptr;
};

// The poll thread's result handler, run on the main thread during a handover: shows the
// thread's message and error texts as result lines and sets the failure marks of an instrument
// that did not answer, shows the settings-read report, and decodes a verified answer into the
// value block. After a failure to write the lines the answer is not decoded: the buffer then
// holds no verified answer.
//
// For threads of the running plan it also moves the instruments' states on the health board:
// failing when the failure marks go up, port unavailable (with the failure marks up) while the
// port is lost, good after a decoded block; a change between good and failing gets one result
// line ("Связь с прибором потеряна" / "Связь с прибором восстановлена").
void ShowData(TDataRead& thread, ShowDataContext& context);

}  // namespace tav
