/*
 * Turns an instrument's settings block into data for the rest of the program. composeVariableLists
 * builds per-system variable-name lists for the 913 or 914 family. SaveData writes those lists
 * into the OPCVar.Ini store under the instrument number and sets the message state.
 * storeSettingsValues copies fixed float constants into the value target. The 913 path edits the
 * block while composing, so after that call the channel bytes have bit 7 cleared.
 */
#include "poll/SettingsBlock.h"

#include <array>
#include <stdexcept>

#include "common/TextCodec.h"
#include "poll/FieldCodec.h"
#include "poll/ValueRounding.h"

namespace tav {

namespace {

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The system (1..4) a ТАВ-913 channel byte names, 0 for an unused channel or a byte naming no
// system of the instrument. Clears bit 7 in the block, as the instrument's own tools do.
int channelSystem(std::span<std::uint8_t> block, std::size_t offset) {
    // Example: byte 0x85 becomes 0x05, value 5, and system 5/4+1 = 2. Values 0..3 give system 1
    // and 12..15 give system 4; 16 and above give 0.
    requireField(block, offset, 1);
    block[offset] &= 0x7F;
    const int value = block[offset];
    if (value == 16) {
        return 0;
    }
    const int system = value / 4 + 1;
    return system <= 4 ? system : 0;
}

std::vector<VariableListEntry> lists913(std::span<std::uint8_t> block) {
    std::array<std::string, 4> s;
    // A code of 0 empties the string, marking the system absent. A code above 17 keeps the bare
    // prefix, so the system stays present with no scheme label.
    for (int k = 1; k <= 4; ++k) {
        s[k - 1] = "Система №" + std::to_string(k) + " ";
        const int code = fieldByte(block, 263 + k - 1);
        if (code == 0) {
            s[k - 1].clear();
        } else if (code <= 17) {
            s[k - 1] += schemeLabel(code);
        }
    }
    // Only the first present system gets the shared head names and the 913M slot names 61..94;
    // every present system gets the " * " separator.
    bool headPlaced = false;
    for (auto& text : s) {
        if (isBlank(text)) {
            continue;
        }
        text += " * ";
        if (!headPlaced) {
            for (std::string_view name : listHead913()) {
                text += name;
                text += ' ';
            }
            for (const auto& e : slotTable(DecodedModel::Tav913M)) {
                if (e.slot >= 61 && e.slot <= 94) {
                    text += e.name;
                    text += ' ';
                }
            }
            headPlaced = true;
        }
    }
    // present tests for emptiness, so a system cleared above gets no names from channel bytes that
    // point at it; j of 0 is never present.
    auto present = [&](int j) { return j >= 1 && j <= 4 && !s[j - 1].empty(); };
    // Flow channels at offsets 267..270 add q and V to their system, plus m and M unless its
    // scheme is B.11.
    for (int n = 1; n <= 4; ++n) {
        const int j = channelSystem(block, 267 + n - 1);
        if (present(j)) {
            const std::string digit = std::to_string(n);
            s[j - 1] += " q" + digit + " V" + digit;
            if (!contains(s[j - 1], "B.11")) {
                s[j - 1] += " m" + digit + " M" + digit;
            }
        }
    }
    // Only systems 1 and 2 get W and Q, and not under schemes B.10 or B.11.
    for (int j = 1; j <= 2; ++j) {
        if (present(j) && !contains(s[j - 1], "B.10") && !contains(s[j - 1], "B.11")) {
            s[j - 1] += j == 1 ? " W1 Q1" : " W2 Q2";
        }
    }
    // Temperature channels at 271..273 add t, and pressure channels at 274..276 add P, each to the
    // system their byte names.
    for (int n = 1; n <= 3; ++n) {
        const int j = channelSystem(block, 271 + n - 1);
        if (present(j)) {
            s[j - 1] += " t" + std::to_string(n);
        }
    }
    for (int n = 1; n <= 3; ++n) {
        const int j = channelSystem(block, 274 + n - 1);
        if (present(j)) {
            s[j - 1] += " P" + std::to_string(n);
        }
    }
    std::vector<VariableListEntry> entries;
    for (int k = 1; k <= 4; ++k) {
        if (s[k - 1].empty()) {
            continue;
        }
        const std::string key = "Система №" + std::to_string(k);
        // The value is the text after the key, trimmed: "Система №1 A.1 * ..." gives "A.1 * ...".
        entries.push_back({key, trim(std::string_view(s[k - 1]).substr(key.size()))});
    }
    return entries;
}

std::vector<VariableListEntry> lists914(std::span<const std::uint8_t> block) {
    // t names the input code stored at an offset. An unknown code gives an empty name, leaving the
    // variable name without a suffix.
    auto t = [&](std::size_t offset) { return inputName(fieldByte(block, offset)); };
    // Systems 1 and 2 are present when their dP input code bytes are nonzero, and system 3 when
    // the float at 99 is nonzero. The head goes only into the first present system's entry.
    const bool system1 = fieldByte(block, 109) != 0;
    const bool system2 = fieldByte(block, 112) != 0;
    const bool system3 = fieldFloat(block, 99) != 0.0f;
    const std::string head = std::string(listHead914()) + " ";
    std::vector<VariableListEntry> entries;
    if (system1) {
        entries.push_back({"Система №1", " * " + head + std::string(systemPart914(1)) + " P1" +
                                             t(103) + " t1" + t(106) + " K1" + " dP1" + t(109) +
                                             " dPd12" + t(110) + " dPd13" + t(111)});
    }
    if (system2) {
        entries.push_back({"Система №2", " * " + (system1 ? std::string() : head) +
                                             std::string(systemPart914(2)) + " P2" + t(104) +
                                             " t2" + t(107) + " K2" + " dP2" + t(112) + " dPd22" +
                                             t(113) + " dPd23" + t(114)});
    }
    if (system3) {
        entries.push_back({"Система №3", " * " + (system1 || system2 ? std::string() : head) +
                                             std::string(systemPart914(3)) + " Pk" + t(105) +
                                             " tk" + t(108) + " Kk"});
    }
    return entries;
}

}  // namespace

std::string_view schemeLabel(int code) {
    static constexpr std::string_view kLabels[] = {
        "A.1",  "A.2",  "A.3",  "A.4",  "A.5",  "A.6",  "A.7",  "A.8",  "A.9",
        "A.4a", "A.5a", "A.6a", "A.7a", "A.8a", "A.9a", "B.10", "B.11",
    };
    // Codes outside 1..17 give an empty view.
    return code >= 1 && code <= 17 ? kLabels[code - 1] : std::string_view();
}

std::string inputName(int code) {
    if (code == 0) {
        return "I0";
    }
    if (code >= 1 && code <= 8) {
        return "I" + std::to_string(code);
    }
    // Codes 9..16 name input code-8 together with its constant: 11 gives "I3+Const3".
    if (code >= 9 && code <= 16) {
        const std::string n = std::to_string(code - 8);
        return "I" + n + "+Const" + n;
    }
    return {};
}

VariableLists composeVariableLists(std::string_view modelText, std::span<std::uint8_t> block) {
    VariableLists lists;
    // Any std::exception thrown while reading the block turns into ok false, with its message and
    // no entries, so SaveData writes nothing.
    try {
        if (contains(modelText, "913")) {
            lists.family = true;
            lists.entries = lists913(block);
        } else if (contains(modelText, "914")) {
            lists.family = true;
            lists.entries = lists914(block);
        }
    } catch (const std::exception& e) {
        lists.ok = false;
        lists.error = e.what();
        lists.entries.clear();
    }
    return lists;
}

std::uint8_t SaveData(std::span<std::uint8_t> block, std::string_view modelText, int number,
                      IniFileStore& opcVar, SaveDataState& state) {
    // The message state is reset on every call, so an early return leaves no message from an
    // earlier call.
    state.MsgText.clear();
    state.ShowMsg = false;
    state.ShowSetMsg = false;
    // Lists are composed only during a settings run or a settings cycle; otherwise the call
    // returns as done.
    if (!state.SetRun && !state.SetCycle) {
        return 1;
    }
    const VariableLists lists = composeVariableLists(modelText, block);
    if (!lists.family) {
        return 1;
    }
    if (!lists.ok) {
        state.MsgText = lists.error;
        return 2;
    }
    const std::string section = std::to_string(number);
    // An empty list skips the store but still reports success. A failed update throws its text out
    // of this function.
    if (!lists.entries.empty()) {
        if (auto error = opcVar.update([&](IniFile& ini) {
                for (const auto& e : lists.entries) {
                    ini.writeString(section, e.key, e.value);
                }
            })) {
            throw std::runtime_error(*error);
        }
    }
    state.MsgText = "Настройки прибора №" + section + " считаны успешно!";
    // SetRun selects ShowMsg; otherwise the call came through SetCycle and selects ShowSetMsg.
    if (state.SetRun) {
        state.ShowMsg = true;
    } else {
        state.ShowSetMsg = true;
    }
    return 1;
}

namespace {

// Each entry gives a target slot, the byte offset of its float in the block, and its rounding
// pattern.
struct FloatValue {
    int slot;
    std::size_t offset;
    const char* pattern;
};

// Table order is the store order, not slot order.
constexpr FloatValue kSettings913M[] = {
    {53, 140, "#0.0#"},  {54, 144, "#0.0#"},  {55, 156, "#0.0#"},  {56, 160, "#0.0#"},
    {57, 148, "#0.0#"},  {58, 152, "#0.0#"},  {26, 214, "#0.00#"}, {27, 218, "#0.00#"},
    {28, 222, "#0.00#"}, {29, 226, "#0.00#"}, {49, 230, "#0.000"}, {50, 320, "#0.000"},
    {45, 4, "#0.00#"},   {46, 8, "#0.00#"},   {47, 12, "#0.00#"},  {48, 16, "#0.00#"},
};

constexpr FloatValue kSettings914R[] = {
    {61, 47, "0.0000"},  {62, 51, "0.0000"},  {63, 55, "0.0000"},  {64, 59, "0.0000"},
    {65, 63, "0.0000"},  {66, 67, "0.0000"},  {67, 71, "0.0000"},  {68, 75, "0.0000"},
    {69, 79, "0.0000"},  {70, 187, "0.0000"}, {71, 256, "0.0000"}, {72, 264, "0.0000"},
    {73, 272, "0.0000"}, {74, 260, "0.0000"}, {75, 268, "0.0000"}, {76, 276, "0.0000"},
    {77, 83, "0.0000"},  {78, 87, "0.0000"},  {36, 99, "0.00000"}, {37, 280, "0.0000"},
    {38, 284, "0.0000"},
};

}  // namespace

void storeSettingsValues(DecodedModel model, std::span<const std::uint8_t> block, int branch,
                         int number, ValueTarget& values, Reports& reports) {
    // Models other than 913M and 914R store nothing. Example: with branch 1000, the first 913M
    // entry writes the float at offset 140, rounded by "#0.0#", to 1053.
    std::span<const FloatValue> table;
    if (model == DecodedModel::Tav913M) {
        table = kSettings913M;
    } else if (model == DecodedModel::Tav914R) {
        table = kSettings914R;
    } else {
        return;
    }
    try {
        // A throw stops at that entry, and values already written stay in the target.
        for (const auto& v : table) {
            values.write(branch + v.slot, roundToPattern(fieldFloat(block, v.offset), v.pattern));
        }
    } catch (const std::exception& e) {
        const std::string text = "№" + std::to_string(number) + " - Настройки : " + e.what();
        reports.push_back({ReportKind::LogLine, " " + text});
        reports.push_back({ReportKind::PaneLine, text});
    }
}

}  // namespace tav
