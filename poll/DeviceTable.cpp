/*
 * Looks up instruments in an immutable device table and passes that table between threads.
 * DeviceRegistry swaps the whole shared table under a mutex, and each reader keeps the snapshot it
 * took.
 */
#include "poll/DeviceTable.h"

#include <algorithm>

#include "poll/SlotCatalogue.h"

namespace tav {

bool DeviceTable::isActive(std::int32_t prNum, const std::string& prTip) const {
    return std::any_of(ActiveDevs.begin(), ActiveDevs.end(),
                       [&](const TSmalliD& a) { return a.PrNum == prNum && a.PrTip == prTip; });
}

const TDevVar* DeviceTable::decodedEntry(std::int32_t prNum, const std::string& prTip) const {
    for (const auto& d : DevVars) {
        // The pointer points into DevVars, so it stays valid only while the caller holds the
        // snapshot that owns this table.
        if (d.PrNum == prNum && d.PrTip == prTip && decodedModelOf(d.PrTip) != DecodedModel::None) {
            return &d;
        }
    }
    return nullptr;
}

std::string branchName(const TDevVar& entry) {
    // This test runs before the "914.R" one, so a text containing both gets the 913 name.
    if (entry.PrTip.find("913.M") != std::string::npos) {
        return "TAV-913M_" + std::to_string(entry.PrNum);
    }
    if (entry.PrTip.find("914.R") != std::string::npos) {
        return "TAV-914_" + std::to_string(entry.PrNum);
    }
    return {};
}

std::shared_ptr<const DeviceTable> DeviceRegistry::snapshot() const {
    std::lock_guard lock(mutex_);
    return table_;
}

void DeviceRegistry::replace(std::shared_ptr<const DeviceTable> table) {
    std::lock_guard lock(mutex_);
    table_ = std::move(table);
}

}  // namespace tav
