#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/Reports.h"
#include "poll/SlotCatalogue.h"
#include "poll/ValueTarget.h"

namespace tav {

// The full year of a block's two-digit year: 00..69 are 2000..2069, 70..99 are 1970..1999.
int expandTwoDigitYear(int twoDigits);

// Seconds from 1 January 1971 to the start of the given day; nothing for an invalid date.
std::optional<long long> secondsSince1971(int year, int month, int day);

// Decodes a current-data block of a ТАВ-913.M or ТАВ-914.R into the target at Branch + slot:
// the clock, the ТАВ-913.M system codes (for the systems whose list text in `systemTexts` is
// not empty), the status flags and the values, each group under its own guard. Failures are
// reported as pane and run-log lines in `reports`; decoding goes on with the next group where
// the rules say so. Blocks of other models are ignored.
void decodeCurrentData(DecodedModel model, std::span<const std::uint8_t> block, int branch,
                       int number, const std::array<std::string, 4>& systemTexts,
                       ValueTarget& values, Reports& reports);

}  // namespace tav
