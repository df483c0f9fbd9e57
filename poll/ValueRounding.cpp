/*
 * Rounding and formatting of decoded values. roundToPattern turns a pattern into a count of places
 * and calls roundToPlaces, which rounds the exact decimal expansion by hand. generalText builds
 * the 15-digit general text, and shortTextRound cuts that text to seven characters and parses it
 * back. Every path that meets a value that is not finite throws DecodeError through notAFloat.
 * SmenaNika is separate: it maps bands of large negative values to small codes.
 */
#include "poll/ValueRounding.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "poll/FieldCodec.h"

namespace tav {

namespace {

[[noreturn]] void notAFloat(const std::string& text) {
    throw DecodeError("'" + text + "' is not a valid floating point value");
}

// Called only for values that are not finite, so anything that is not NaN is one of the
// infinities.
std::string nonFiniteText(double value) {
    if (std::isnan(value)) {
        return "NAN";
    }
    return value < 0 ? "-INF" : "INF";
}

// Parses a whole text as a decimal number (no hex, no "inf"/"nan").
bool parseDecimal(const std::string& text, double& out) {
    if (text.empty()) {
        return false;
    }
    // The character filter stops strtod from accepting "inf", "nan" or hex. The end test catches
    // partial parses: "1.5E" stops after "1.5", so it is refused.
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'E' || c == 'e')) {
            return false;
        }
    }
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(out);
}

}  // namespace

// Exact text match only, for example "#0.00#" gives 3.
int decimalPlacesOf(std::string_view pattern) {
    struct Entry {
        std::string_view pattern;
        int places;
    };
    static constexpr Entry kPatterns[] = {
        {"#0.0#", 2},    {"#0.00", 2},   {"#0.00#", 3},    {"#0.000", 3},
        {"#0.0000", 4},  {"0.0000", 4},  {"#.0000", 4},    {"#0.####", 4},
        {"#0.0000#", 5}, {"0.00000", 5}, {"#0.000000", 6},
    };
    for (const auto& e : kPatterns) {
        if (e.pattern == pattern) {
            return e.places;
        }
    }
    throw std::invalid_argument("unknown rounding pattern " + std::string(pattern));
}

double roundToPlaces(double value, int places) {
    if (!std::isfinite(value)) {
        notAFloat(nonFiniteText(value));
    }
    // The exact decimal expansion (far more digits than a double carries), then rounding by
    // hand, so that only a dropped part of at least one half rounds the magnitude up.
    const int extra = 60;
    // The largest doubles have 309 integer digits, plus places + 60 fraction digits, which exceeds
    // 512. snprintf then reports the needed length and the text is formatted again in a buffer
    // that fits.
    std::string digits(512, '\0');
    int n = std::snprintf(digits.data(), digits.size(), "%.*f", places + extra, std::fabs(value));
    if (n < 0 || n >= static_cast<int>(digits.size())) {
        digits.resize(n > 0 ? n + 1 : 4096);
        n = std::snprintf(digits.data(), digits.size(), "%.*f", places + extra, std::fabs(value));
    }
    digits.resize(n);
    const std::size_t dot = digits.find('.');
    // The digit just after the kept places decides. For places 2 and 2.675, whose exact binary
    // value is 2.67499999…, that digit is '4', giving 2.67. For 0.125 it is '5', giving 0.13.
    const bool roundUp = digits[dot + places + 1] >= '5';
    // With zero places the point is dropped too.
    std::string kept = digits.substr(0, places == 0 ? dot : dot + 1 + places);
    if (roundUp) {
        // The carry runs leftwards over the point, turning each 9 into 0. "9.99" becomes "0.00",
        // and the leading '1' makes it "10.00".
        int i = static_cast<int>(kept.size()) - 1;
        for (; i >= 0; --i) {
            if (kept[i] == '.') {
                continue;
            }
            if (kept[i] == '9') {
                kept[i] = '0';
            } else {
                ++kept[i];
                break;
            }
        }
        if (i < 0) {
            kept.insert(kept.begin(), '1');
        }
    }
    double result = std::strtod(kept.c_str(), nullptr);
    if (value < 0) {
        result = -result;
    }
    // Also true for -0.0, so negative zero comes back as +0.
    return result == 0.0 ? 0.0 : result;
}

double roundToPattern(double value, std::string_view pattern) {
    return roundToPlaces(value, decimalPlacesOf(pattern));
}

std::string generalText(double value) {
    if (!std::isfinite(value)) {
        notAFloat(nonFiniteText(value));
    }
    if (value == 0.0) {
        return "0";
    }
    // 15 significant digits, then the notation by the decimal exponent.
    char buffer[64];
    // "%.14e" gives one digit before the point and 14 after, which is 15 significant digits,
    // rounded by snprintf.
    std::snprintf(buffer, sizeof buffer, "%.14e", value);
    std::string s(buffer);
    const std::size_t e = s.find('e');
    const int exponent = std::atoi(s.c_str() + e + 1);
    std::string mantissa = s.substr(0, e);
    const bool negative = mantissa[0] == '-';
    if (negative) {
        mantissa.erase(0, 1);
    }
    std::string sig;  // the significant digits without the point
    for (char c : mantissa) {
        if (c != '.') {
            sig += c;
        }
    }
    while (sig.size() > 1 && sig.back() == '0') {
        sig.pop_back();
    }
    std::string out;
    // Decimal exponents -5..14 use fixed notation. 0.00012 (exponent -4, digits "12") gives "0." +
    // "000" + "12". 1200 (exponent 3, digits "12") gives "1200".
    if (exponent >= -5 && exponent < 15) {
        if (exponent < 0) {
            out = "0." + std::string(-exponent - 1, '0') + sig;
        } else if (static_cast<int>(sig.size()) <= exponent + 1) {
            out = sig + std::string(exponent + 1 - sig.size(), '0');
        } else {
            out = sig.substr(0, exponent + 1) + "." + sig.substr(exponent + 1);
        }
    } else {
        // For example 1.5e-7 gives "1.5E-7"; std::to_string adds no '+' and no leading zeros.
        out = sig.substr(0, 1);
        if (sig.size() > 1) {
            out += "." + sig.substr(1);
        }
        out += "E" + std::to_string(exponent);
    }
    return negative ? "-" + out : out;
}

// 3.14159265 gives the text "3.14159265", cut to "3.14159". -0.000123456 is cut to "-0.0001".
double shortTextRound(double value) {
    std::string text = generalText(value).substr(0, 7);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') {
        text.pop_back();
    }
    double parsed = 0;
    if (!parseDecimal(text, parsed)) {
        notAFloat(text);
    }
    return parsed == 0.0 ? 0.0 : parsed;
}

// Any kind other than 1 uses the kind-2 bands; NaN fails the test below and is returned unchanged.
double SmenaNika(double value, int kind) {
    if (!(value < -100000.0)) {
        return value;
    }
    // Decimal literals, so that every band edge is the double nearest its power of ten.
    static constexpr double kPowers[] = {
        1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10,
        1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21,
        1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31, 1e32,
    };
    const int bands = kind == 1 ? 8 : 22;
    const int top = kind == 1 ? 15 : 33;  // band k: -10^(top-k) <= v < -10^(top-1-k)
    // Kind 1 with -2e7: at k = 7 the band runs from -1e8 to below -1e7, so the result is -507.
    for (int k = 1; k <= bands; ++k) {
        const double low = -kPowers[top - k];
        const double high = -kPowers[top - 1 - k];
        if (low <= value && value < high) {
            return (kind == 1 ? -500.0 : -600.0) - k;
        }
    }
    // The band next to -1e5, just above the last band of the loop, gets one code more than the
    // loop's last.
    const double lastLow = kind == 1 ? -1e6 : -1e10;
    if (lastLow <= value) {
        return kind == 1 ? -509.0 : -623.0;
    }
    return value;
}

}  // namespace tav
