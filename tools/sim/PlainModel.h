#pragma once

#include "tools/sim/InstrumentModel.h"
#include "tools/sim/SmoothSignal.h"

namespace tav::sim {

// A model whose blocks the server polls but does not decode ("ТАВ-951", "Уровнемер-936"). It
// answers with blocks of the right length and check byte. Settings block: the instrument number
// as a count at offset 0, the rest zero. Current-data block: the clock in bytes 0..5, one
// smoothly varying reading (a level in m for the level meter, a flow in m³/h otherwise) as a
// float at 16 and its integral as a total (count at 256, fraction at 304).
class PlainModel final : public InstrumentModel {
public:
    PlainModel(std::string modelText, int number, const Clock& clock);

protected:
    void fillSettings(std::span<std::uint8_t> block) const override;
    void fillCurrent(std::span<std::uint8_t> block, double t) const override;

private:
    SmoothSignal reading_;
    double total0_ = 0.0;
};

}  // namespace tav::sim
