#pragma once

#include <cmath>
#include <numbers>

namespace tav::sim {

// A quantity that drifts smoothly around a mean: mean × (1 + a1 sin(2πt/T1 + φ) + a2 sin(2πt/T2
// + φ)), t in seconds. Its integral is known in closed form, so a running total built on it
// grows exactly with the flow, whatever the times at which it is read, and is the same for
// every run that reads it at the same times. With a1 + a2 < 1 the value stays positive and the
// integral grows strictly.
struct SmoothSignal {
    double mean = 0.0;
    double a1 = 0.08;
    double period1 = 300.0;
    double a2 = 0.03;
    double period2 = 47.0;
    double phase = 0.0;

    double value(double t) const {
        return mean * (1.0 + a1 * std::sin(w(period1) * t + phase) +
                       a2 * std::sin(w(period2) * t + phase));
    }

    // ∫₀ᵗ value, in value-units × seconds.
    double integral(double t) const {
        return mean * (t + a1 * (std::cos(phase) - std::cos(w(period1) * t + phase)) / w(period1) +
                       a2 * (std::cos(phase) - std::cos(w(period2) * t + phase)) / w(period2));
    }

private:
    static double w(double period) { return 2.0 * std::numbers::pi / period; }
};

}  // namespace tav::sim
