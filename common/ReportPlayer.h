#pragma once

#include <functional>
#include <string>

#include "common/Reports.h"
#include "platform/Prompts.h"

namespace tav {

// Shows reports in their order: beeps and boxes through the prompts, pane lines and run-log
// lines through the given functions. A failing run-log line does not stop the rest.
void playReports(const Reports& reports, Prompts& prompts,
                 const std::function<void(const std::string&)>& paneLine,
                 const std::function<void(const std::string&)>& logLine);

}  // namespace tav
