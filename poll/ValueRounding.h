#pragma once

#include <string>
#include <string_view>

namespace tav {

// Every value stored from a block is rounded by formatting it as decimal text and parsing the
// text back. Only the number of decimal places a pattern keeps matters:
//   "#0.0#", "#0.00" 2; "#0.00#", "#0.000" 3; "#0.0000", "0.0000", "#.0000", "#0.####" 4;
//   "#0.0000#", "0.00000" 5; "#0.000000" 6.
// Ties (a value exactly halfway between two candidates, judged on its exact binary value) are
// rounded away from zero. A value that is not finite throws DecodeError with the text of the
// failed conversion ("'NAN' is not a valid floating point value"). Negative zero becomes 0.
int decimalPlacesOf(std::string_view pattern);  // throws std::invalid_argument for others
double roundToPattern(double value, std::string_view pattern);
double roundToPlaces(double value, int places);

// The general decimal text of a value with up to 15 significant digits: fixed notation when
// 1e-5 <= |v| and the integer part has at most 15 digits, else "d.dddE±x" without '+' or
// leading exponent zeros (1E20, 1.5E-7). Throws DecodeError for values that are not finite.
std::string generalText(double value);

// Short-text rounding: the general text cut to its first 7 characters, trimmed and parsed
// back. Throws DecodeError when the cut text does not parse.
double shortTextRound(double value);

// Maps the large negative values an instrument reports as error codes to small codes.
// Kind 1 (ТАВ-913.M): -1e(15-k) <= v < -1e(14-k), k = 1..8 gives -500-k; -1e6 <= v < -1e5
// gives -509. Kind 2 (ТАВ-914.R): -1e(33-k) <= v < -1e(32-k), k = 1..22 gives -600-k;
// -1e10 <= v < -1e5 gives -623. Values not below -100000, and values below the lowest band,
// are returned unchanged.
double SmenaNika(double value, int kind);

}  // namespace tav
