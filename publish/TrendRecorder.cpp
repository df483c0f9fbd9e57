/*
 * Keeps one sample queue per watched item id. watch adds an empty queue while fewer than maxItems_
 * are held, sample appends to the queue of each item that has a value and trims it to span_, and
 * samples and toCsv copy or format one queue.
 */
#include "publish/TrendRecorder.h"

#include <cstdio>

#include "common/RunLog.h"
#include "platform/Calendar.h"

namespace tav {

bool TrendRecorder::watch(int itemId) {
    if (watching(itemId)) {
        return true;
    }
    if (items_.size() >= maxItems_) {
        return false;
    }
    items_[itemId];
    return true;
}

void TrendRecorder::unwatch(int itemId) {
    items_.erase(itemId);
}

void TrendRecorder::sample(double time,
                           const std::function<std::optional<double>(int itemId)>& read) {
    for (auto& [id, samples] : items_) {
        if (const auto value = read(id)) {
            samples.push_back({time, *value});
            // With span 3600, the 3601st sample pushes out the oldest.
            while (samples.size() > span_) {
                samples.pop_front();
            }
        }
    }
}

std::vector<TrendRecorder::Sample> TrendRecorder::samples(int itemId) const {
    const auto it = items_.find(itemId);
    if (it == items_.end()) {
        return {};
    }
    return {it->second.begin(), it->second.end()};
}

std::string TrendRecorder::toCsv(const std::vector<Sample>& samples, const std::string& itemName) {
    std::string csv = "Время;" + itemName + "\n";
    for (const Sample& s : samples) {
        const LocalDateTime t = localDateTimeOfOleDate(s.time);
        char value[32];
        // "%.10g" gives up to ten significant digits with no trailing zeros, so 12.5 prints as
        // "12.5".
        std::snprintf(value, sizeof value, "%.10g", s.value);
        csv += formatDate(t) + " " + formatTime(t) + ";" + value + "\n";
    }
    return csv;
}

}  // namespace tav
