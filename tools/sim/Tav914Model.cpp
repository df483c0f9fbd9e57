/*
 * Simulates the settings block and the current-data block of a flow computer with up to three
 * metering systems. The constructor picks a sensor wiring from `kWirings` by `configuration(4)`
 * and draws each system's flow limit, density, signal shapes, starting volume and fault total from
 * `variation` keys. `present` decides from that wiring which systems exist. `fillSettings` writes
 * the fixed settings, and `fillCurrent` evaluates the signals at time `t` and also turns them into
 * 4..20 mA input currents through the same wiring codes.
 */
#include "tools/sim/Tav914Model.h"

#include <algorithm>
#include <cmath>

#include "poll/FieldCodec.h"

namespace tav::sim {

namespace {

// Settings block.
constexpr std::size_t kCO2[] = {47, 51, 55};
constexpr std::size_t kN2[] = {59, 63, 67};
constexpr std::size_t kDensity[] = {71, 75, 79};
constexpr std::size_t kPrediction[] = {83, 87, 284};  // qpred1, qpred2, qpred3
constexpr std::size_t kVIm = 99;
constexpr std::size_t kInputCodes = 103;  // 12 bytes, P1 .. dPd23
constexpr std::size_t kPatm = 187;
constexpr std::size_t kDPmin[2][3] = {{256, 264, 272}, {260, 268, 276}};
constexpr std::size_t kQmin3 = 280;

// Current-data block, per system 1, 2, 3 (0 where the system has no such field).
constexpr std::size_t kMassFlow[] = {16, 88};
constexpr std::size_t kFlow[] = {20, 92, 212};
constexpr std::size_t kPressure[] = {24, 96, 168};
constexpr std::size_t kTemperature[] = {28, 100, 172};
constexpr std::size_t kCompressibility[] = {32, 104, 176};
constexpr std::size_t kDifferential[] = {40, 112};
constexpr std::size_t kCurrents = 180;  // I1..I8
constexpr std::size_t kWorkingFlow3 = 220;
constexpr std::size_t kMassTotal[2][2] = {{256, 304}, {260, 308}};                // Q1, Q2
constexpr std::size_t kVolumeTotal[3][2] = {{268, 316}, {272, 320}, {276, 324}};  // V1, V2, V3k
// Totals that only grow during faults or abnormal conditions: Qa, Va, Vн per system 1, 2.
constexpr std::size_t kFaultTotals[2][3][2] = {
    {{296, 344}, {280, 328}, {414, 422}},
    {{300, 348}, {284, 332}, {418, 426}},
};
constexpr std::size_t kFaultTotals3[2][2] = {{292, 340}, {288, 336}};  // V3нk, V3ak
constexpr std::size_t kWorkingVolume3 = 352;                           // V3p (count alone)
constexpr std::size_t kFaultCounts3[] = {364, 356};                    // V3нp, V3ap

// Sensor ranges for the input currents.
constexpr double kPressureRange = 1.6;  // MPa
constexpr double kTemperatureLow = -50.0, kTemperatureRange = 150.0;
constexpr double kDifferentialRange = 40.0;  // kPa
// Standard to working volume of the pulse meter (pressure and temperature ratio).
constexpr double kWorkingRatio = 0.2;

enum Input { P1, P2, Pk, T1, T2, Tk, DP1, DPd12, DPd13, DP2, DPd22, DPd23 };

struct Wiring {
    std::array<std::uint8_t, 12> codes;
    float vim;
};
// Codes in the order of `Input`.
const Wiring kWirings[] = {
    {{1, 0, 0, 2, 0, 0, 3, 4, 0, 0, 0, 0}, 0.0f},
    {{1, 4, 0, 2, 5, 0, 3, 0, 0, 6, 15, 0}, 0.0f},
    {{1, 4, 7, 2, 5, 8, 3, 0, 0, 6, 0, 0}, 1.0f},
    {{0, 9, 4, 0, 2, 5, 0, 0, 0, 3, 0, 0}, 0.1f},
};

}  // namespace

// Each quantity uses its own range of `variation` keys (110+s, 120+s, ... 200+s), so the three
// systems and the different fields get independent values.
Tav914Model::Tav914Model(std::string modelText, int number, const Clock& clock)
    : InstrumentModel(std::move(modelText), number, clock) {
    // `configuration(4)` picks the row, so it must stay within the four entries of `kWirings`.
    const Wiring& wiring = kWirings[configuration(4)];
    inputs_ = wiring.codes;
    vim_ = wiring.vim;
    for (int s = 0; s < 3; ++s) {
        // With a variation of 0.5 the limit is 500 × (2 + 4) = 3000, so limits are always whole
        // multiples of 500.
        flowLimit_[s] = static_cast<float>(500 * (2 + static_cast<int>(variation(110 + s) * 8)));
        density_[s] =
            static_cast<float>(std::round((0.68 + 0.04 * variation(120 + s)) * 1e4) / 1e4);
        flow_[s].mean = flowLimit_[s] * (0.4 + 0.3 * variation(130 + s));
        flow_[s].phase = 6.283 * variation(140 + s);
        pressure_[s] = {0.3 + 0.9 * variation(150 + s), 0.01, 500.0, 0.003, 41.0,
                        6.283 * variation(160 + s)};
        temperature_[s] = {5.0 + 15.0 * variation(170 + s), 0.02, 1200.0, 0.005, 53.0,
                           6.283 * variation(180 + s)};
        volume0_[s] = 10000.0 + 900000.0 * variation(190 + s);
        // Rounds to three decimals, e.g. a variation of 0.25 gives 12.5.
        faultTotal_[s] = std::round(50.0 * variation(200 + s) * 1000.0) / 1000.0;
    }
}

// Any system number other than 1 and 2 is treated as system 3 and depends only on `vim_`.
bool Tav914Model::present(int system) const {
    switch (system) {
        case 1:
            return inputs_[DP1] != 0;
        case 2:
            return inputs_[DP2] != 0;
        default:
            return vim_ != 0.0f;
    }
}

void Tav914Model::fillSettings(std::span<std::uint8_t> block) const {
    for (int s = 0; s < 3; ++s) {
        putFloat(block, kCO2[s], static_cast<float>(0.5 + 0.1 * s));
        putFloat(block, kN2[s], static_cast<float>(1.2 + 0.1 * s));
        putFloat(block, kDensity[s], density_[s]);
        putFloat(block, kPrediction[s], flowLimit_[s]);
    }
    // qmin3 is 2% of qpred3, e.g. 60 for a limit of 3000.
    putFloat(block, kQmin3, flowLimit_[2] * 0.02f);
    putFloat(block, kVIm, vim_);
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
        // The input codes are stored as raw bytes, one per `Input`, in enum order.
        block[kInputCodes + i] = inputs_[i];
    }
    putFloat(block, kPatm, 101.325f);
    for (int s = 0; s < 2; ++s) {
        for (int k = 0; k < 3; ++k) {
            // Both systems get the same three minimums: 0.1, 0.2 and 0.3.
            putFloat(block, kDPmin[s][k], 0.1f * static_cast<float>(k + 1));
        }
    }
}

void Tav914Model::fillCurrent(std::span<std::uint8_t> block, double t) const {
    // Starts at zero so that inputs with no wired sensor read 0 mA.
    std::array<double, 8> currents{};
    auto wire = [&](Input input, double fraction) {
        const int code = inputs_[input];
        // Codes 9..16 fold onto the same eight currents as 1..8, e.g. 15 → (15−1) % 8 = 6, which
        // is I7. Code 0 and out-of-range codes write nothing. If two inputs share a current, the
        // later call wins.
        if (code >= 1 && code <= 16) {
            currents[(code - 1) % 8] = 4.0 + 16.0 * std::clamp(fraction, 0.0, 1.0);
        }
    };
    const Input pressureInput[] = {P1, P2, Pk};
    const Input temperatureInput[] = {T1, T2, Tk};
    const Input differentialInput[] = {DP1, DP2};
    const Input extraDifferential[2][2] = {{DPd12, DPd13}, {DPd22, DPd23}};
    for (int s = 0; s < 3; ++s) {
        // Nothing is written for an absent system, and its sensors add no current.
        if (!present(s + 1)) {
            continue;
        }
        const double q = flow_[s].value(t);
        // q is per hour, so the integral is divided by 3600 and added to the starting reading
        // `volume0_`.
        const double volume = volume0_[s] + flow_[s].integral(t) / 3600.0;
        const double p = pressure_[s].value(t);
        const double temperature = temperature_[s].value(t);
        putFloat(block, kFlow[s], static_cast<float>(q));
        putFloat(block, kPressure[s], static_cast<float>(p));
        putFloat(block, kTemperature[s], static_cast<float>(temperature));
        // K falls linearly with pressure: 0.5 MPa gives 0.998.
        putFloat(block, kCompressibility[s], static_cast<float>(1.0 - 0.004 * p));
        putTotal(block, kVolumeTotal[s][0], kVolumeTotal[s][1], volume);
        // 0.8 MPa over the 1.6 MPa range is 0.5, which gives 4 + 16 × 0.5 = 12 mA.
        wire(pressureInput[s], p / kPressureRange);
        // The range starts at −50 °C: 25 °C gives (25 + 50) / 150 = 0.5, i.e. 12 mA.
        wire(temperatureInput[s], (temperature - kTemperatureLow) / kTemperatureRange);
        if (s < 2) {
            // Turns kg/m³ into t/m³, so q = 1000 m³/h at 0.7 kg/m³ gives G = 0.7 t/h.
            const double tonnes = density_[s] / 1000.0;
            const double ratio = q / flowLimit_[s];
            // The differential grows with the square of the flow: half the limit gives 40 × 0.25 =
            // 10 kPa.
            const double dp = kDifferentialRange * ratio * ratio;
            putFloat(block, kMassFlow[s], static_cast<float>(q * tonnes));
            putFloat(block, kDifferential[s], static_cast<float>(dp));
            putTotal(block, kMassTotal[s][0], kMassTotal[s][1], volume * tonnes);
            // The fault totals are written from the constant `faultTotal_`, so they never grow
            // over time.
            for (const auto& total : kFaultTotals[s]) {
                putTotal(block, total[0], total[1], faultTotal_[s]);
            }
            wire(differentialInput[s], dp / kDifferentialRange);
            for (Input extra : extraDifferential[s]) {
                // The extra differential sensors read half the main one: 10 kPa gives 0.125 of the
                // range, i.e. 6 mA.
                wire(extra, dp / kDifferentialRange * 0.5);
            }
        } else {
            putFloat(block, kWorkingFlow3, static_cast<float>(q * kWorkingRatio));
            for (const auto& total : kFaultTotals3) {
                putTotal(block, total[0], total[1], faultTotal_[s]);
            }
            // The working volume is truncated to a whole count.
            putCount(block, kWorkingVolume3, static_cast<std::uint32_t>(volume * kWorkingRatio));
            for (std::size_t offset : kFaultCounts3) {
                putCount(block, offset, static_cast<std::uint32_t>(faultTotal_[s]));
            }
        }
    }
    // The floats lie 4 bytes apart, so I1 is at 180 and I8 at 208.
    for (int i = 0; i < 8; ++i) {
        putFloat(block, kCurrents + 4 * i, static_cast<float>(currents[i]));
    }
}

}  // namespace tav::sim
