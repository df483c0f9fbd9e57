/*
 * Maps the variable names of the two decoded instrument models to numbered slots and back, and
 * holds the fixed name lists that the settings block uses. Each model has a constexpr slot table
 * in slot order. slotName scans that table, while slotOf applies per-model rules: ТАВ-913.M reads
 * digits out of names by position, and ТАВ-914.R matches table names exactly or by containment.
 * Names starting with e or E resolve only against exact error entries. A name that no rule places
 * gets slot 0, which no table entry uses.
 */
#include "poll/SlotCatalogue.h"

#include <array>

#include "poll/FieldCodec.h"

namespace tav {

namespace {

// The arithmetic in slotOf913M yields these same numbers, e.g. m1 is 10 + 1 = 11; slots such as 9,
// 10, 19 and 20 have no variable.
constexpr SlotEntry k913M[] = {
    {1, "q1"},          {2, "q2"},        {3, "q3"},        {4, "q4"},         {5, "V1"},
    {6, "V2"},          {7, "V3"},        {8, "V4"},        {11, "m1"},        {12, "m2"},
    {13, "m3"},         {14, "m4"},       {15, "M1"},       {16, "M2"},        {17, "M3"},
    {18, "M4"},         {21, "t1"},       {22, "t2"},       {23, "t3"},        {24, "dt1"},
    {25, "dt2"},        {26, "q3pred"},   {27, "q4pred"},   {28, "q3min"},     {29, "q4min"},
    {31, "P1"},         {32, "P2"},       {33, "P3"},       {41, "W1"},        {42, "W2"},
    {43, "Q1"},         {44, "Q2"},       {45, "q1max"},    {46, "q2max"},     {47, "q1pred"},
    {48, "q2pred"},     {49, "Aq3"},      {50, "Aq4"},      {51, "Date"},      {52, "Time"},
    {53, "Diam1"},      {54, "Diam2"},    {55, "L1"},       {56, "L2"},        {57, "Angle1"},
    {58, "Angle2"},     {61, "eq1<1"},    {62, "eq2<1"},    {63, "eq3<1"},     {64, "eq4<1"},
    {65, "eq1>110"},    {66, "eq2>110"},  {67, "eq3>110"},  {68, "eq4>110"},   {69, "eq1NoASign"},
    {70, "eq2NoASign"}, {71, "et1<dop"},  {72, "et2<dop"},  {73, "et3<dop"},   {74, "eq1rev"},
    {75, "eq2rev"},     {76, "et1>dop"},  {77, "et2>dop"},  {78, "et3>dop"},   {79, "etRaz"},
    {80, "et1KZ"},      {81, "et2KZ"},    {82, "et3KZ"},    {83, "eP1Av"},     {84, "eP2Av"},
    {85, "eP3Av"},      {86, "edt1<dop"}, {87, "edt2<dop"}, {88, "eq1neNorm"}, {89, "eq2neNorm"},
    {90, "eNoAnswer"},  {91, "Er11"},     {92, "Er21"},     {93, "Er31"},      {94, "Er41"},
};

// Entries flagged true match any name containing their text, so P1I3 and P1I1+Const1 both go to
// slot 21.
constexpr SlotEntry k914R[] = {
    {1, "G1"},         {2, "Q1"},         {3, "Qa1"},        {4, "G2"},          {5, "Q2"},
    {6, "Qa2"},        {7, "edP1<dPmin"}, {8, "edP2<dPmin"}, {9, "e1H2O"},       {10, "e2H2O"},
    {11, "q1"},        {12, "V1"},        {13, "Va1"},       {14, "Vн1"},        {15, "q2"},
    {16, "V2"},        {17, "Va2"},       {18, "Vн2"},       {19, "eKP<Pmin"},   {20, "eKAvar"},
    {21, "P1I", true}, {22, "P2I", true}, {23, "PkI", true}, {24, "t1I", true},  {25, "t2I", true},
    {26, "tkI", true}, {27, "eKq=0"},     {28, "eKH2O"},     {29, "eP1<Pmin"},   {30, "eP2<Pmin"},
    {31, "K1"},        {32, "K2"},        {33, "Kk"},        {34, "dP1I", true}, {35, "dP2I", true},
    {36, "VIm"},       {37, "qmin3"},     {38, "qpred3"},    {39, "eCh1"},       {40, "eCh2"},
    {41, "q3k"},       {42, "q3pk"},      {43, "V3k"},       {44, "V3нk"},       {45, "V3ak"},
    {46, "V3p"},       {47, "V3нp"},      {48, "V3ap"},      {49, "eCh3"},       {50, "eAll"},
    {51, "Date"},      {52, "Time"},      {53, "I1"},        {54, "I2"},         {55, "I3"},
    {56, "I4"},        {57, "I5"},        {58, "I6"},        {59, "I7"},         {60, "I8"},
    {61, "CO_s1"},     {62, "CO_s2"},     {63, "CO_s3"},     {64, "N2_s1"},      {65, "N2_s2"},
    {66, "N2_s3"},     {67, "p_s1"},      {68, "p_s2"},      {69, "p_s3"},       {70, "Patm"},
    {71, "dPmin11"},   {72, "dPmin12"},   {73, "dPmin13"},   {74, "dPmin21"},    {75, "dPmin22"},
    {76, "dPmin23"},   {77, "qpred1"},    {78, "qpred2"},    {79, "eNoAnswer"},  {80, "eKq>qmax"},
    {81, "eKq<qmin"},  {82, "ei1Obr"},    {83, "ei2Obr"},    {84, "ei3Obr"},     {85, "ei4Obr"},
    {86, "ei5Obr"},    {87, "ei6Obr"},    {88, "ei7Obr"},    {89, "ei8Obr"},     {90, "ei1Per"},
    {91, "ei2Per"},    {92, "ei3Per"},    {93, "ei4Per"},    {94, "ei5Per"},     {95, "ei6Per"},
    {96, "ei7Per"},    {97, "ei8Per"},    {98, "eq1>qmax"},  {99, "eq2>qmax"},
};

// Returned by listHead913 as separate names.
constexpr std::string_view kHead913[] = {
    "Date",  "Time",  "Diam1",  "L1",     "Angle1", "Diam2",  "L2",    "Angle2", "dt1", "dt2",
    "q1max", "q2max", "q1pred", "q2pred", "q3pred", "q4pred", "q3min", "q4min",  "Aq3", "Aq4",
};

// A single space-separated text, unlike the ТАВ-913 head.
constexpr std::string_view kHead914 =
    "Date Time I1 I2 I3 I4 I5 I6 I7 I8 eAll Patm eNoAnswer ei1Obr ei2Obr ei3Obr ei4Obr ei5Obr "
    "ei6Obr ei7Obr ei8Obr ei1Per ei2Per ei3Per ei4Per ei5Per ei6Per ei7Per ei8Per";

// Indexed by system number minus one through systemPart914.
constexpr std::string_view kSystem914[] = {
    "eCh1 eq1>qmax edP1<dPmin e1H2O eP1<Pmin CO_s1 N2_s1 p_s1 dPmin11 dPmin12 dPmin13 qpred1 G1 "
    "Q1 Qa1 q1 V1 Va1 Vн1",
    "eCh2 eq2>qmax edP2<dPmin e2H2O eP2<Pmin CO_s2 N2_s2 p_s2 dPmin21 dPmin22 dPmin23 qpred2 G2 "
    "Q2 Qa2 q2 V2 Va2 Vн2",
    "eCh3 eKq>qmax eKq<qmin eKP<Pmin eKAvar eKq=0 eKH2O CO_s3 N2_s3 p_s3 VIm qmin3 qpred3 q3k "
    "q3pk V3k V3нk V3ak V3p V3нp V3ap",
};

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The character at a 1-based position (characters, not bytes) read as a digit 0..9.
int digitAt(std::string_view name, std::size_t position) {
    // Walks the text as UTF-8 by lead byte: below 0x80 is one byte, below 0xE0 two, below 0xF0
    // three, otherwise four, cut to the bytes that are left. In Vн1 the character н takes two
    // bytes, so position 3 still finds 1.
    std::size_t index = 0;
    for (std::size_t i = 0; i < name.size();) {
        const auto lead = static_cast<unsigned char>(name[i]);
        std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        len = std::min(len, name.size() - i);
        if (++index == position) {
            const std::string_view ch = name.substr(i, len);
            if (ch.size() == 1 && ch[0] >= '0' && ch[0] <= '9') {
                return ch[0] - '0';
            }
            // Any character other than an ASCII digit, including a multi-byte one, throws with its
            // text quoted.
            throw DecodeError("'" + std::string(ch) + "' is not a valid integer value");
        }
        i += len;
    }
    // A position past the last character throws with an empty quoted text.
    throw DecodeError("'' is not a valid integer value");
}

int errorSlot(std::span<const SlotEntry> table, std::string_view name) {
    for (const auto& e : table) {
        // Only exact entries whose name opens with e or E qualify; the first equal one wins, and
        // otherwise the result is 0.
        if (!e.contains && (e.name[0] == 'e' || e.name[0] == 'E') && e.name == name) {
            return e.slot;
        }
    }
    return 0;
}

int slotOf913M(std::string_view name) {
    if (name == "Date") {
        return 51;
    }
    if (name == "Time") {
        return 52;
    }
    // Diam, L and Angle take the digit after their prefix: Diam1 is 52 + 1 = 53, L2 is 54 + 2 =
    // 56, and Angle1 is 56 + 1 = 57, matching k913M.
    if (contains(name, "Diam")) {
        return 52 + digitAt(name, 5);
    }
    // Any name containing a capital L reaches this rule, and a non-digit as its second character
    // throws DecodeError.
    if (contains(name, "L")) {
        return 54 + digitAt(name, 2);
    }
    if (contains(name, "Angle")) {
        return 56 + digitAt(name, 6);
    }
    // These exact names are checked before the letter rules; for example, q3pred is 26 here,
    // whereas the q rule would give 3.
    static constexpr std::pair<std::string_view, int> kExact[] = {
        {"dt1", 24},   {"dt2", 25},   {"q3pred", 26}, {"q4pred", 27}, {"q3min", 28}, {"q4min", 29},
        {"q1max", 45}, {"q2max", 46}, {"q1pred", 47}, {"q2pred", 48}, {"Aq3", 49},   {"Aq4", 50},
    };
    for (const auto& [exact, slot] : kExact) {
        if (name == exact) {
            return slot;
        }
    }
    // Error names bypass the letter rules and are looked up in k913M; an unknown one gets 0.
    if (!name.empty() && (name[0] == 'e' || name[0] == 'E')) {
        return errorSlot(k913M, name);
    }
    static constexpr std::pair<std::string_view, int> kLetters[] = {
        {"q", 0}, {"V", 4}, {"m", 10}, {"M", 14}, {"t", 20}, {"P", 30}, {"W", 40}, {"Q", 42},
    };
    // Every letter the name contains recomputes the slot from its second character, so the last
    // matching letter in the list wins: V3 is 4 + 3 = 7, and Q2 is 42 + 2 = 44.
    int slot = 0;
    for (const auto& [letter, base] : kLetters) {
        if (contains(name, letter)) {
            slot = base + digitAt(name, 2);
        }
    }
    return slot;
}

int slotOf914R(std::string_view name) {
    // Error names match only exact error entries.
    if (!name.empty() && (name[0] == 'e' || name[0] == 'E')) {
        return errorSlot(k914R, name);
    }
    int slot = 0;
    // Scans the whole table without stopping, so the last match wins: dP1I2 contains both P1I (21)
    // and dP1I (34) and ends at 34. Entries starting with a lower-case e are skipped here.
    for (const auto& e : k914R) {
        if (e.name[0] == 'e') {
            continue;
        }
        if (e.contains ? contains(name, e.name) : name == e.name) {
            slot = e.slot;
        }
    }
    return slot;
}

}  // namespace

DecodedModel decodedModelOf(std::string_view modelText) {
    // Exact text equality; any other text gives None.
    if (modelText == kModel913M) {
        return DecodedModel::Tav913M;
    }
    if (modelText == kModel914R) {
        return DecodedModel::Tav914R;
    }
    return DecodedModel::None;
}

std::span<const SlotEntry> slotTable(DecodedModel model) {
    switch (model) {
        case DecodedModel::Tav913M:
            return k913M;
        case DecodedModel::Tav914R:
            return k914R;
        case DecodedModel::None:
            break;
    }
    // None yields an empty table, so slotName finds nothing for it.
    return {};
}

// The first entry with the slot wins; an unused slot, such as 9 for ТАВ-913.M, gives an empty
// text.
std::string_view slotName(DecodedModel model, int slot) {
    for (const auto& e : slotTable(model)) {
        if (e.slot == slot) {
            return e.name;
        }
    }
    return {};
}

int slotOf(DecodedModel model, std::string_view name) {
    switch (model) {
        case DecodedModel::Tav913M:
            return slotOf913M(name);
        case DecodedModel::Tav914R:
            return slotOf914R(name);
        case DecodedModel::None:
            break;
    }
    return 0;
}

std::span<const std::string_view> listHead913() {
    return kHead913;
}

std::string_view listHead914() {
    return kHead914;
}

std::string_view systemPart914(int system) {
    // Systems outside 1 to 3 get an empty text.
    return system >= 1 && system <= 3 ? kSystem914[system - 1] : std::string_view();
}

}  // namespace tav
