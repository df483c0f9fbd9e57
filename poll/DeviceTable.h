#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tav {

// One instrument's published variables.
struct TDevVar {
    std::int32_t PrNum = 0;
    std::string PrTip;
    std::int32_t Branch = 0;
    std::vector<std::string> VarNames;
    std::vector<std::int32_t> VarIds;    // Branch + slot, or 0 for names without a slot
    std::array<std::string, 4> SysVars;  // SysVars1..SysVars4
    friend bool operator==(const TDevVar&, const TDevVar&) = default;
};

// An active instrument: one with at least one checked variable in the tree.
struct TSmalliD {
    std::int32_t PrNum = 0;
    std::string PrTip;
    friend bool operator==(const TSmalliD&, const TSmalliD&) = default;
};

// The device variable table as of the last VarInit. An immutable value: a rebuild makes a new
// one, so readers holding a snapshot are never disturbed.
struct DeviceTable {
    std::vector<TDevVar> DevVars;
    std::vector<TSmalliD> ActiveDevs;

    bool isActive(std::int32_t prNum, const std::string& prTip) const;
    // The first entry of the instrument whose model text has a slot table (ТАВ-913.M,
    // ТАВ-914.R), or nothing.
    const TDevVar* decodedEntry(std::int32_t prNum, const std::string& prTip) const;
};

// The OPC branch name of an entry: "TAV-913M_" + PrNum when the model text contains "913.M",
// "TAV-914_" + PrNum when it contains "914.R", else empty.
std::string branchName(const TDevVar& entry);

// The process-wide table, shared between the main thread (VarInit, result handling) and OPC
// threads. snapshot() and replace() may be called from any thread.
class DeviceRegistry {
public:
    std::shared_ptr<const DeviceTable> snapshot() const;
    void replace(std::shared_ptr<const DeviceTable> table);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const DeviceTable> table_ = std::make_shared<const DeviceTable>();
};

}  // namespace tav
