#pragma once

#include <string>
#include <vector>

namespace tav {

// What an operation tells the user, in order, without showing anything itself: the window or
// the headless runner replays the list through its prompts, its message pane and the run log.
enum class ReportKind {
    Beep,
    WarningBox,  // message box with the warning icon
    ErrorBox,    // message box with the error icon
    MessageBox,  // plain message box
    PaneLine,    // line appended to the message pane
    LogLine,     // ordinary run-log line (the text follows the time directly)
};

struct Report {
    ReportKind kind;
    std::string text;
    friend bool operator==(const Report&, const Report&) = default;
};

using Reports = std::vector<Report>;

}  // namespace tav
