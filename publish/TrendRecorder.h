#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tav {

// The recent history of the items someone watches in a trend window: one sample per item and
// call of sample(), kept for the last `span` samples (an hour at one sample a second), for at
// most `maxItems` items. Memory stays bounded by maxItems × span whatever runs. Widget-free;
// main thread.
class TrendRecorder {
public:
    struct Sample {
        double time = 0.0;  // OLE date, local time
        double value = 0.0;
    };

    explicit TrendRecorder(std::size_t span = 3600, std::size_t maxItems = 32)
        : span_(span), maxItems_(maxItems) {}

    // Starts keeping samples of an item. False when maxItems are watched already.
    bool watch(int itemId);
    void unwatch(int itemId);
    bool watching(int itemId) const { return items_.count(itemId) != 0; }
    std::size_t watchedCount() const { return items_.size(); }

    // Takes one sample of every watched item at `time`; `read` gives an item's value (nothing
    // when it has none: no sample then).
    void sample(double time, const std::function<std::optional<double>(int itemId)>& read);

    // The samples of an item, oldest first.
    std::vector<Sample> samples(int itemId) const;

    // The samples as CSV text: a header line, then "dd.MM.yyyy hh:mm:ss;value" per sample.
    static std::string toCsv(const std::vector<Sample>& samples, const std::string& itemName);

private:
    std::size_t span_;
    std::size_t maxItems_;
    std::map<int, std::deque<Sample>> items_;
};

}  // namespace tav
