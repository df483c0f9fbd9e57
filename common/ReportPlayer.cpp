/*
 * Replays reports in order: beeps and the three box kinds go to prompts with the matching icon,
 * and text lines go to the two callbacks.
 */
#include "common/ReportPlayer.h"

#include <exception>

namespace tav {

void playReports(const Reports& reports, Prompts& prompts,
                 const std::function<void(const std::string&)>& paneLine,
                 const std::function<void(const std::string&)>& logLine) {
    for (const auto& r : reports) {
        switch (r.kind) {
            case ReportKind::Beep:
                prompts.beep();
                break;
            case ReportKind::WarningBox:
                prompts.message(r.text, PromptIcon::Warning);
                break;
            case ReportKind::ErrorBox:
                prompts.message(r.text, PromptIcon::Error);
                break;
            case ReportKind::MessageBox:
                prompts.message(r.text, PromptIcon::Information);
                break;
            case ReportKind::PaneLine:
                paneLine(r.text);
                break;
            case ReportKind::LogLine:
                // Only a std::exception from logLine is caught, and its text goes to the pane so
                // that later reports still play. An exception from elsewhere stops the loop.
                try {
                    logLine(r.text);
                } catch (const std::exception& e) {
                    paneLine(e.what());
                }
                break;
        }
    }
}

}  // namespace tav
