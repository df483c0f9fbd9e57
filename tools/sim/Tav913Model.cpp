/*
 * Fills the two blocks of a ТАВ-913 family instrument from one of four fixed channel
 * configurations chosen at construction. The constructor derives every constant once from
 * variation(): flow limits, signal means and phases, densities, starting totals and heat factors.
 * fillSettings writes the limits and configuration bytes. fillCurrent evaluates the smooth signals
 * and their integrals at time t. Only channels that systemOf assigns to a present system are
 * written.
 */
#include "tools/sim/Tav913Model.h"

#include <bit>

#include "poll/FieldCodec.h"

namespace tav::sim {

namespace {

// Settings block.
constexpr std::size_t kFlowLimits[] = {4, 8, 214, 218};  // q1max, q2max, q3pred, q4pred
constexpr std::size_t kFlowPredictions[] = {12, 16};     // q1pred, q2pred
constexpr std::size_t kPipe = 140;                       // Diam1, Diam2, Angle1, Angle2, L1, L2
constexpr std::size_t kFlowMinimums[] = {222, 226};      // q3min, q4min
constexpr std::size_t kAq3 = 230;
constexpr std::size_t kAq4 = 320;
constexpr std::size_t kSchemes = 263;
constexpr std::size_t kFlowChannels = 267;
constexpr std::size_t kTemperatureChannels = 271;
constexpr std::size_t kPressureChannels = 274;

// Current-data block.
constexpr std::size_t kPower[] = {16, 20};               // W1, W2
constexpr std::size_t kFlow[] = {24, 28, 88, 92};        // q1..q4
constexpr std::size_t kMassFlow[] = {40, 44, 104, 108};  // m1..m4
constexpr std::size_t kTemperature[] = {56, 60, 64};     // t1..t3
constexpr std::size_t kPressure[] = {68, 72, 76};        // P1..P3
constexpr std::size_t kHeatCount[] = {256, 260};         // Q1, Q2
constexpr std::size_t kHeatFraction[] = {296, 300};
constexpr std::size_t kVolumeCount[] = {264, 268, 272, 276};  // V1..V4
constexpr std::size_t kVolumeFraction[] = {304, 308, 312, 316};
constexpr std::size_t kMassCount[] = {280, 284, 288, 292};  // M1..M4
constexpr std::size_t kMassFraction[] = {320, 324, 328, 332};

// A channel byte meaning the channel belongs to no system; systemOf maps it to 0.
constexpr std::uint8_t kUnused = 16;

// One row per configuration. It holds the schemes of systems 1..4 (0 means absent), then the
// system-coded bytes of the four flow, three temperature and three pressure channels.
const Tav913Model::Configuration kConfigurations[] = {
    {{1, 0, 0, 0}, {0, kUnused, kUnused, kUnused}, {0, 1, kUnused}, {2, kUnused, kUnused}},
    {{3, 10, 0, 0}, {0x80, 4, kUnused, kUnused}, {0, 4, kUnused}, {1, 5, kUnused}},
    {{7, 16, 17, 0}, {0, 1, 4, 8}, {0, 1, 5}, {2, 6, 9}},
    {{2, 5, 16, 17}, {0, 4, 8, 12}, {0, 4, 8}, {1, 5, 12}},
};

std::uint32_t highHalf(float value) {
    // The float's top 16 bits: the sign, the exponent and the top seven mantissa bits.
    return std::bit_cast<std::uint32_t>(value) >> 16;
}

}  // namespace

Tav913Model::Tav913Model(std::string modelText, int number, const Clock& clock)
    : InstrumentModel(std::move(modelText), number, clock),
      config_(kConfigurations[configuration(4)]) {
    for (int n = 0; n < 4; ++n) {
        // Round limits so that the settings constants read back as the instrument shows them.
        flowLimit_[n] = static_cast<float>(50 * (2 + static_cast<int>(variation(10 + n) * 8)));
        flow_[n].mean = flowLimit_[n] * (0.35 + 0.3 * variation(20 + n));
        flow_[n].phase = 6.283 * variation(30 + n);
        density_[n] = 0.97 + 0.02 * variation(40 + n);
        volume0_[n] = 1000.0 + 90000.0 * variation(50 + n);
        // The starting mass is the starting volume at the channel's density, so M stays equal to V
        // × density at every t.
        mass0_[n] = volume0_[n] * density_[n];
    }
    const double means[3] = {70.0 + 20.0 * variation(60), 42.0 + 10.0 * variation(61),
                             5.0 + 10.0 * variation(62)};
    const double pressures[3] = {0.55 + 0.2 * variation(70), 0.35 + 0.1 * variation(71),
                                 0.25 + 0.1 * variation(72)};
    for (int n = 0; n < 3; ++n) {
        temperature_[n] = {means[n], 0.01, 900.0, 0.002, 61.0, 6.283 * variation(63 + n)};
        pressure_[n] = {pressures[n], 0.02, 600.0, 0.005, 37.0, 6.283 * variation(73 + n)};
    }
    // Heat is metered only for systems 1 and 2 when they have an A scheme (1..15), each through
    // the first flow channel assigned to it. In configuration 2 (schemes 7, 16, 17) only system 1
    // qualifies, through flow channel 1.
    for (int j = 1; j <= 2; ++j) {
        if (!heatSystem(j)) {
            continue;
        }
        for (int n = 0; n < 4; ++n) {
            if (systemOf(config_.flowChannels[n]) == j) {
                heatFlow_[j - 1] = n;
                break;
            }
        }
        if (heatFlow_[j - 1] >= 0) {
            const int n = heatFlow_[j - 1];
            // Gcal per m³ is density (t/m³) × the difference of the t1 and t2 means (°C) × 1e-3.
            // Example: 0.98 × (80 − 47) × 1e-3 ≈ 0.0323. Both systems use the t1 and t2 means.
            heatPerFlow_[j - 1] = density_[n] * (means[0] - means[1]) * 1e-3;
            heat0_[j - 1] = volume0_[n] * heatPerFlow_[j - 1];
        }
    }
}

int Tav913Model::systemOf(std::uint8_t channelByte) const {
    // Bit 7 is ignored, and each run of four byte values is one system: 0..3 → 1, 4..7 → 2, 8..11
    // → 3, 12..15 → 4. Example: the flow bytes {0, 1, 4, 8} of configuration 2 give systems 1, 1,
    // 2, 3.
    const int value = channelByte & 0x7F;
    if (value == kUnused || value / 4 >= 4) {
        return 0;
    }
    const int system = value / 4 + 1;
    return config_.schemes[system - 1] != 0 ? system : 0;
}

bool Tav913Model::heatSystem(int system) const {
    const int scheme = config_.schemes[system - 1];
    return scheme >= 1 && scheme <= 15;  // the B schemes (16, 17) meter no heat
}

void Tav913Model::fillSettings(std::span<std::uint8_t> block) const {
    for (int n = 0; n < 4; ++n) {
        putFloat(block, kFlowLimits[n], flowLimit_[n]);
    }
    for (int n = 0; n < 2; ++n) {
        // q1pred and q2pred are 90% of q1max and q2max; q3min and q4min are 2% of q3pred and
        // q4pred.
        putFloat(block, kFlowPredictions[n], flowLimit_[n] * 0.9f);
        putFloat(block, kFlowMinimums[n], flowLimit_[n + 2] * 0.02f);
    }
    // A limit over 250 m³/h gets a 150 mm pipe; otherwise pipe 1 is 100 mm and pipe 2 is 80 mm.
    const float diameters[2] = {static_cast<float>(flowLimit_[0] > 250 ? 150 : 100),
                                static_cast<float>(flowLimit_[1] > 250 ? 150 : 80)};
    const float pipe[6] = {diameters[0], diameters[1], 45.0f, 30.0f, 300.0f, 250.0f};
    for (int i = 0; i < 6; ++i) {
        putFloat(block, kPipe + 4 * i, pipe[i]);
    }
    putFloat(block, kAq3, 1.0f);
    putFloat(block, kAq4, 0.5f);
    for (int k = 0; k < 4; ++k) {
        block[kSchemes + k] = config_.schemes[k];
        block[kFlowChannels + k] = config_.flowChannels[k];
    }
    for (int n = 0; n < 3; ++n) {
        block[kTemperatureChannels + n] = config_.temperatureChannels[n];
        block[kPressureChannels + n] = config_.pressureChannels[n];
    }
}

void Tav913Model::fillCurrent(std::span<std::uint8_t> block, double t) const {
    for (int n = 0; n < 4; ++n) {
        // Channels of no present system are left as the block already holds them.
        if (systemOf(config_.flowChannels[n]) == 0) {
            continue;
        }
        const double q = flow_[n].value(t);
        // The integral is in m³/h × s, so dividing by 3600 gives m³: a steady 36 m³/h over 100 s
        // adds 1 m³.
        const double volume = volume0_[n] + flow_[n].integral(t) / 3600.0;
        putFloat(block, kFlow[n], static_cast<float>(q));
        putFloat(block, kMassFlow[n], static_cast<float>(q * density_[n]));
        putTotal(block, kVolumeCount[n], kVolumeFraction[n], volume);
        putTotal(block, kMassCount[n], kMassFraction[n],
                 mass0_[n] + density_[n] * flow_[n].integral(t) / 3600.0);
    }
    for (int j = 0; j < 2; ++j) {
        const int n = heatFlow_[j];
        if (n < 0) {
            continue;
        }
        putFloat(block, kPower[j], static_cast<float>(heatPerFlow_[j] * flow_[n].value(t)));
        putTotal(block, kHeatCount[j], kHeatFraction[j],
                 heat0_[j] + heatPerFlow_[j] * flow_[n].integral(t) / 3600.0);
    }
    // Channels of no present system stay 0 here. difference treats a 0 reading as absent and gives
    // a dt of 0.
    float temperatures[3] = {};
    float pressures[3] = {};
    for (int n = 0; n < 3; ++n) {
        if (systemOf(config_.temperatureChannels[n]) != 0) {
            temperatures[n] = static_cast<float>(temperature_[n].value(t));
        }
        if (systemOf(config_.pressureChannels[n]) != 0) {
            pressures[n] = static_cast<float>(pressure_[n].value(t));
        }
        putFloat(block, kTemperature[n], temperatures[n]);
    }
    auto difference = [](float a, float b) { return a != 0.0f && b != 0.0f ? a - b : 0.0f; };
    const float dt1 = difference(temperatures[0], temperatures[1]);
    const float dt2 = difference(temperatures[1], temperatures[2]);
    putFloat(block, kPressure[0], pressures[0]);
    // P2 keeps its top 16 bits, and its low half takes the top half of dt1, where the block layout
    // overlaps them.
    putCount(block, kPressure[1],
             (std::bit_cast<std::uint32_t>(pressures[1]) & 0xFFFF0000u) | highHalf(dt1));
    putCount(block, kPressure[2],
             (std::bit_cast<std::uint32_t>(pressures[2]) & 0xFFFF0000u) | highHalf(dt2));
}

}  // namespace tav::sim
