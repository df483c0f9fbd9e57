#pragma once

#include <array>

#include "tools/sim/InstrumentModel.h"
#include "tools/sim/SmoothSignal.h"

namespace tav::sim {

// A "ТАВ-914.R" gas flow computer: metering systems 1 and 2 (orifice: pressure, temperature,
// differential pressure) and system 3 (a pulse meter with pressure and temperature), whose
// sensors are wired to the current inputs I1..I8 (input codes 1..8, or 9..16 for "+Const").
//
// The configuration is number mod 4 (input codes of the sensors; 0 where not wired):
//   0  system 1:        P1 I1, t1 I2, dP1 I3, dPd12 I4.
//   1  systems 1, 2:    P1 I1, t1 I2, dP1 I3; P2 I4, t2 I5, dP2 I6, dPd22 I7+Const7.
//   2  systems 1, 2, 3: as 1 without dPd22; Pk I7, tk I8; VIm 1.
//   3  systems 2, 3:    P2 I1+Const1, t2 I2, dP2 I3; Pk I4, tk I5; VIm 0.1.
// System 1 is present when dP1's code (byte 109) is not 0, system 2 when dP2's (byte 112) is
// not 0, system 3 when VIm (float at 99) is not 0.
//
// Current data: flows at standard conditions q (m³/h) below qpred, mass flows G = q × density
// (t/h), pressures (MPa), temperatures (°C), compressibility K, differential pressures dP (kPa)
// growing with the square of the flow, and the input currents (mA, 4..20 over the sensor's
// range; 0 for inputs with no sensor). The totals Q, V, V3k and V3p grow as the integrals of G,
// q, q3k and q3pk; the totals kept during faults and abnormal conditions (Qa, Va, Vн, V3нk,
// V3ak, V3нp, V3ap) stay as they are. Values of absent systems read 0.
class Tav914Model final : public InstrumentModel {
public:
    Tav914Model(std::string modelText, int number, const Clock& clock);

    // Input codes of P1, P2, Pk, t1, t2, tk, dP1, dPd12, dPd13, dP2, dPd22, dPd23 (bytes 103
    // to 114 of the settings block, in that order).
    const std::array<std::uint8_t, 12>& inputCodes() const { return inputs_; }
    float vim() const { return vim_; }

protected:
    void fillSettings(std::span<std::uint8_t> block) const override;
    void fillCurrent(std::span<std::uint8_t> block, double t) const override;

private:
    bool present(int system) const;

    std::array<std::uint8_t, 12> inputs_{};
    float vim_ = 0.0f;
    std::array<float, 3> flowLimit_{};  // qpred1, qpred2, qpred3
    std::array<float, 3> density_{};    // p_s1..p_s3, kg/m³
    std::array<SmoothSignal, 3> flow_;
    std::array<SmoothSignal, 3> pressure_;
    std::array<SmoothSignal, 3> temperature_;
    std::array<double, 3> volume0_{};
    std::array<double, 3> faultTotal_{};
};

}  // namespace tav::sim
