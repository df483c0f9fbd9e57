/*
 * Simulates the models without a dedicated class: one reading at byte 16 and its running total at
 * 256 and 304, with constants fixed per instrument number. The settings block carries only the
 * instrument number.
 */
#include "tools/sim/PlainModel.h"

#include "poll/FieldCodec.h"

namespace tav::sim {

PlainModel::PlainModel(std::string modelText, int number, const Clock& clock)
    : InstrumentModel(std::move(modelText), number, clock) {
    const bool level = this->modelText().find("936") != std::string::npos;
    // Models whose text contains "936" get a mean in [2, 8), the others in [20, 100).
    reading_.mean = level ? 2.0 + 6.0 * variation(300) : 20.0 + 80.0 * variation(300);
    reading_.phase = 6.283 * variation(301);
    total0_ = 1000.0 * variation(302);
}

void PlainModel::fillSettings(std::span<std::uint8_t> block) const {
    putCount(block, 0, static_cast<std::uint32_t>(number()));
}

void PlainModel::fillCurrent(std::span<std::uint8_t> block, double t) const {
    putFloat(block, 16, static_cast<float>(reading_.value(t)));
    // The integral over seconds is divided by 3600 and added to a starting total in [0, 1000).
    putTotal(block, 256, 304, total0_ + reading_.integral(t) / 3600.0);
}

}  // namespace tav::sim
