#pragma once

#include <array>

#include "tools/sim/InstrumentModel.h"
#include "tools/sim/SmoothSignal.h"

namespace tav::sim {

// An instrument of the ТАВ-913 family ("ТАВ-913", "ТАВ-913.M", "ТАВ-913.AP"): up to four
// metering systems over four flow, three temperature and three pressure channels.
//
// The configuration is number mod 4:
//   0  one system:    1 = A.1; flow 1, temperatures 1 and 2, pressure 1 in system 1.
//   1  two systems:   1 = A.3, 2 = A.4a; flow 1 → 1, flow 2 → 2, t1 → 1, t2 → 2, P1 → 1,
//                     P2 → 2 (flow channel 1's byte carries bit 7, which readers ignore).
//   2  three systems: 1 = A.7, 2 = B.10, 3 = B.11; flows 1, 2 → 1, flow 3 → 2, flow 4 → 3,
//                     t1, t2 → 1, t3 → 2, P1 → 1, P2 → 2, P3 → 3.
//   3  four systems:  1 = A.2, 2 = A.5, 3 = B.10, 4 = B.11; flow n → system n, t1 → 1, t2 → 2,
//                     t3 → 3, P1 → 1, P2 → 2, P3 → 4.
// Every family member uses the ТАВ-913.M layouts for both blocks.
//
// Current data: flows (m³/h) below their channel's q1max/q2max/q3pred/q4pred, masses = flow ×
// density (t/h), temperatures (°C) and pressures (MPa) near fixed points, heat power W1/W2
// (Gcal/h) of A-scheme systems 1 and 2 proportional to their first flow channel; totals V, M, Q
// are exact integrals of q, m, W. Channels assigned to no present system read 0.
//
// The block layout puts dt1 and dt2 (floats at 70 and 74) across the pressures at 68, 72 and
// 76. The low half of P2 and of P3 therefore carries the high half of dt1 and dt2: both
// temperature differences read back to about three significant digits and the pressures
// change by less than one part in a hundred.
class Tav913Model final : public InstrumentModel {
public:
    Tav913Model(std::string modelText, int number, const Clock& clock);

    struct Configuration {
        std::array<std::uint8_t, 4> schemes;
        std::array<std::uint8_t, 4> flowChannels;
        std::array<std::uint8_t, 3> temperatureChannels;
        std::array<std::uint8_t, 3> pressureChannels;
    };
    const Configuration& configurationBytes() const { return config_; }

protected:
    void fillSettings(std::span<std::uint8_t> block) const override;
    void fillCurrent(std::span<std::uint8_t> block, double t) const override;

private:
    // The system (1..4) a channel byte assigns its channel to, 0 when the channel is unused or
    // its system is absent.
    int systemOf(std::uint8_t channelByte) const;
    bool heatSystem(int system) const;

    Configuration config_;
    std::array<float, 4> flowLimit_{};  // q1max, q2max, q3pred, q4pred
    std::array<SmoothSignal, 4> flow_;
    std::array<double, 4> density_{};
    std::array<SmoothSignal, 3> temperature_;
    std::array<SmoothSignal, 3> pressure_;
    std::array<double, 4> volume0_{};
    std::array<double, 4> mass0_{};
    std::array<double, 2> heat0_{};
    std::array<double, 2> heatPerFlow_{};  // Gcal per m³ of the system's first flow channel
    std::array<int, 2> heatFlow_{-1, -1};  // that channel, -1 without one
};

}  // namespace tav::sim
