#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "poll/DeviceTable.h"
#include "poll/ShowData.h"

namespace tav::test {

// Records what result handling writes, as "№7: text", "pane: text" and "log: text" lines.
// Main thread only, like the real output.
class RecordingOutput final : public PollOutput {
public:
    void resultLine(std::int32_t number, const std::string& text) override {
        if (failResultLines) {
            throw std::runtime_error("disk full");
        }
        lines.push_back("№" + std::to_string(number) + ": " + text);
    }
    void paneLine(const std::string& text) override { lines.push_back("pane: " + text); }
    void logLine(const std::string& text) override { lines.push_back("log: " + text); }

    bool contains(const std::string& line) const {
        for (const auto& l : lines) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }
    int count(const std::string& part) const {
        int n = 0;
        for (const auto& l : lines) {
            n += l.find(part) != std::string::npos;
        }
        return n;
    }

    std::vector<std::string> lines;
    bool failResultLines = false;
};

// A device table with one entry per instrument (branch = 100 × (position + 1)), listing the
// given system texts, and a value block to match.
inline std::shared_ptr<DeviceTable> deviceTable(
    const std::vector<std::pair<int, std::string>>& instruments,
    std::array<std::string, 4> systemTexts = {"q1 t1 P1", "", "", ""}) {
    auto table = std::make_shared<DeviceTable>();
    int branch = 100;
    for (const auto& [number, model] : instruments) {
        TDevVar d;
        d.PrNum = number;
        d.PrTip = model;
        d.Branch = branch;
        d.SysVars = systemTexts;
        table->DevVars.push_back(d);
        table->ActiveDevs.push_back({number, model});
        branch += 100;
    }
    return table;
}

}  // namespace tav::test
