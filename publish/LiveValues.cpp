/*
 * Builds what the live view shows for tree nodes: value text, quality, time of the last good
 * answer, state and labels. A variable maps to its item identifier as the instrument's Branch,
 * found in the current registry table, plus the slot of the variable's caption. The health board
 * is optional; without it no time, state or bad quality can be shown.
 */
#include "publish/LiveValues.h"

#include <cmath>
#include <cstdio>

#include "common/IniFile.h"
#include "common/RunLog.h"
#include "platform/Calendar.h"
#include "poll/SlotCatalogue.h"

namespace tav {

namespace {

// Ten significant digits, with NaN given its own text.
std::string numberText(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.10g", value);
    return buffer;
}

const TreeNode* instrumentOf(const TreeNode& variable) {
    return variable.parent ? variable.parent->parent : nullptr;
}

}  // namespace

std::string qualityText(std::uint16_t quality) {
    switch (quality) {
        case kQualityGoodValue:
            return "GOOD";
        case kQualityLastKnown:
            return "BAD last known";
        case kQualityCommFailure:
            return "BAD comm failure";
        case kQualityNotConnected:
            return "BAD not connected";
        case kQualityOutOfService:
            return "BAD out of service";
        default:
            // Unknown codes show as "0x" and at least two upper-case hex digits, for example 12
            // gives "0x0C".
            return "0x" + [&] {
                char b[8];
                std::snprintf(b, sizeof b, "%02X", quality);
                return std::string(b);
            }();
    }
}

std::string healthText(const InstrumentHealth& h) {
    std::string text = std::string("Состояние: ") + stateText(h.currentState());
    const double when = h.lastGoodTime.load(std::memory_order_relaxed);
    // A last good time of 0.0 means no good answer yet, so the line is left out.
    if (when != 0.0) {
        const LocalDateTime t = localDateTimeOfOleDate(when);
        text += "\nПоследний ответ: " + formatDate(t) + " " + formatTime(t);
    }
    text += "\nОшибок подряд: " + std::to_string(h.consecutiveFailures.load());
    text += "\n" + exchangeSummary(h);
    return text;
}

LiveValues::LiveValues(const DeviceRegistry& registry, const VarValues& values,
                       const HealthBoard* health, const std::atomic<bool>* legacyQuality,
                       std::function<std::vector<InstrumentRow>()> rows)
    : registry_(registry),
      values_(values),
      health_(health),
      legacyQuality_(legacyQuality),
      rows_(std::move(rows)) {}

std::optional<int> LiveValues::branchOf(const TreeNode& instrument) const {
    // Only level-2 nodes are instruments.
    if (instrument.level() != 2) {
        return std::nullopt;
    }
    const auto number = IniFile::parseInteger(instrument.data.Caption);
    if (!number) {
        return std::nullopt;
    }
    auto table = registry_.snapshot();
    // The index is rebuilt only when the registry hands out a different table. Entries without a
    // positive Branch are skipped, and on a duplicate number and type the first entry wins.
    if (table != index_.table) {
        index_.branches.clear();
        for (const TDevVar& entry : table->DevVars) {
            if (entry.Branch > 0) {
                index_.branches.emplace(std::make_pair(entry.PrNum, entry.PrTip), entry.Branch);
            }
        }
        index_.table = std::move(table);
    }
    const auto at = index_.branches.find({*number, instrument.data.PrTip});
    return at == index_.branches.end() ? std::nullopt : std::optional<int>(at->second);
}

std::optional<int> LiveValues::itemIdOf(const TreeNode& variable) const {
    // Only level-4 nodes are variables; their instrument is two levels up.
    const TreeNode* instrument = variable.level() == 4 ? instrumentOf(variable) : nullptr;
    const auto branch = instrument ? branchOf(*instrument) : std::nullopt;
    if (!branch) {
        return std::nullopt;
    }
    const int slot = slotOf(decodedModelOf(instrument->data.PrTip), variable.data.Caption);
    if (slot <= 0) {
        return std::nullopt;
    }
    return *branch + slot;
}

const InstrumentHealth* LiveValues::healthOf(const TreeNode& instrument) const {
    const auto branch = health_ ? branchOf(instrument) : std::nullopt;
    return branch ? health_->find(*branch) : nullptr;
}

std::optional<InstrumentState> LiveValues::stateOf(const TreeNode& instrument) const {
    if (instrument.level() != 2) {
        return std::nullopt;
    }
    const InstrumentHealth* h = healthOf(instrument);
    // An instrument without a health entry counts as not polled.
    return h ? h->currentState() : InstrumentState::NotPolled;
}

std::optional<LiveValues::Cells> LiveValues::cellsOf(const TreeNode& variable) const {
    const auto id = itemIdOf(variable);
    if (!id) {
        return std::nullopt;
    }
    Cells cells;
    // The value cell stays empty when the identifier lies outside the block.
    if (const auto value = values_.read(*id)) {
        cells.value = numberText(*value);
    }
    // Not null: itemIdOf succeeded only because an instrument was found.
    const TreeNode& instrument = *instrumentOf(variable);
    const InstrumentHealth* h = healthOf(instrument);
    // Quality is forced to GOOD when there is no board, the legacy flag is set, or the variable
    // keeps good quality. Otherwise it comes from health, and an instrument missing from the board
    // is out of service.
    if (!health_ || (legacyQuality_ && legacyQuality_->load()) ||
        keepsGoodQuality(variable.data.Caption)) {
        cells.qualityCode = kQualityGoodValue;
    } else {
        cells.qualityCode = h ? h->quality() : kQualityOutOfService;
    }
    cells.quality = qualityText(cells.qualityCode);
    if (h) {
        const double when = h->lastGoodTime.load(std::memory_order_relaxed);
        if (when != 0.0) {
            const LocalDateTime t = localDateTimeOfOleDate(when);
            cells.time = formatDate(t) + " " + formatTime(t);
        }
    }
    return cells;
}

// Caption "12" with row name "Boiler" and type "X" gives "12 — Boiler, X", and with an empty name
// "12 — X". Without a matching row the caption alone is shown. rows_ is called anew on every call.
std::string LiveValues::labelOf(const TreeNode& instrument) const {
    const auto number = IniFile::parseInteger(instrument.data.Caption);
    if (number && rows_) {
        for (const InstrumentRow& row : rows_()) {
            if (row.prNum == *number && row.prTip == instrument.data.PrTip) {
                return instrument.data.Caption + " — " +
                       (row.prName.empty() ? row.prTip : row.prName + ", " + row.prTip);
            }
        }
    }
    return instrument.data.Caption;
}

}  // namespace tav
