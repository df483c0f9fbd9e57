#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tav {

// The two instrument models whose blocks are decoded and published, by their exact model text.
enum class DecodedModel { None, Tav913M, Tav914R };

inline constexpr std::string_view kModel913M = "ТАВ-913.M";
inline constexpr std::string_view kModel914R = "ТАВ-914.R";

DecodedModel decodedModelOf(std::string_view modelText);

// One variable of a model's slot table. A `contains` entry matches every name that contains
// its text (ТАВ-914.R sensors carry the name of their current input: P1I3, P1I1+Const1).
struct SlotEntry {
    int slot;
    std::string_view name;
    bool contains = false;
};

// The slot table of a model in slot order (empty for models without one). The item identifier
// of a variable is the instrument's Branch + slot; slots run from 1 to 99.
std::span<const SlotEntry> slotTable(DecodedModel model);

// The name of a slot in the model's table, or an empty text.
std::string_view slotName(DecodedModel model, int slot);

// The slot of a listed variable name by the model's slot rules, 0 when no rule gives one.
// ТАВ-913.M rules read digits out of names; a non-digit where one is expected throws
// DecodeError with the conversion error's text.
int slotOf(DecodedModel model, std::string_view name);

// Fixed texts of the variable lists that the settings block produces.
// ТАВ-913 family: the names that open the first present system, in order.
std::span<const std::string_view> listHead913();
// ТАВ-914.R: the head placed in the first present system, and the fixed part of systems 1 to 3.
std::string_view listHead914();
std::string_view systemPart914(int system);  // system 1..3

}  // namespace tav
