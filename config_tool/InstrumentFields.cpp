/*
 * Converts between the instrument table's columns and the InstrumentFields record, keeps the fixed
 * choice lists and the grid captions, and checks a new instrument before it is inserted. value()
 * and set() map each Column to one member, and set() reads NULL database values as empty text or
 * zero. COD is never carried by the record. newInstrumentFields builds the values offered when
 * adding, and checkNewInstrument names the first field that fails. uniquenessKey and isNameTaken
 * compare names after trimming and upper-casing ASCII letters.
 */
#include "config_tool/InstrumentFields.h"

#include <algorithm>
#include <array>

#include "common/TextCodec.h"

namespace tav::settool {

namespace {

// The grid's captions, in column order.
constexpr std::array<const char*, kColumnCount> kCaptions{{
    "",                    // COD
    "Группа",              // GrName
    "Прибор",              // PrName
    "  №  ",               // PrNum
    "Тип прибора",         // PrTip
    "Способ подключения",  // SpConn
    "Ветка",               // Branch
    "Модем",               // UModem
    "Телефон",             // Telef
    "Кол-во попыток",      // KolP
    "Порт",                // PNum
    "Скорость",            // PSkor
    "Стоповые биты",       // PStB
    "Биты данных",         // PBiD
    "Контроль",            // PKontr
    "Четность",            // PEvents
    " RS ",                // RSTip
    "Задержка",            // TimeKm
    "Опрос",               // ToUse
    "Задержка передачи",   // ZWriteB
    "Задержка приема",     // ZReadB
}};

// A NULL column reads as empty text, so a missing value and an empty string load the same way.
std::string textOf(const QVariant& v) {
    return v.isNull() ? std::string() : v.toString().toStdString();
}

// A NULL column reads as 0; text that toInt cannot parse also gives 0.
int intOf(const QVariant& v) {
    return v.isNull() ? 0 : v.toInt();
}

}  // namespace

// at() throws std::out_of_range for a Column value outside the kColumnCount captions instead of
// reading past the array.
const char* columnCaption(Column column) {
    return kCaptions.at(static_cast<std::size_t>(column));
}

const std::vector<std::string>& instrumentModels() {
    static const std::vector<std::string> v{"ТАВ-913",   "ТАВ-913.M", "ТАВ-913.AP",
                                            "ТАВ-914.R", "ТАВ-951",   "Уровнемер-936"};
    return v;
}
const std::vector<std::string>& connectionKinds() {
    static const std::vector<std::string> v{"Прямой", "ТАВ-972"};
    return v;
}
const std::vector<std::string>& baudRates() {
    static const std::vector<std::string> v{"Custom", "110",    "300",    "600",   "1200",  "2400",
                                            "4800",   "9600",   "14400",  "19200", "38400", "56000",
                                            "57600",  "115200", "128000", "256000"};
    return v;
}
const std::vector<std::string>& stopBitChoices() {
    static const std::vector<std::string> v{"1", "1.5", "2"};
    return v;
}
const std::vector<std::string>& dataBitChoices() {
    static const std::vector<std::string> v{"5", "6", "7", "8"};
    return v;
}
const std::vector<std::string>& flowControls() {
    static const std::vector<std::string> v{"Hardware", "Software", "None", "Custom"};
    return v;
}
const std::vector<std::string>& parityChoices() {
    static const std::vector<std::string> v{"None", "Odd", "Even", "Mark", "Space"};
    return v;
}
const std::vector<std::string>& lineTypes() {
    static const std::vector<std::string> v{"RS-232C", "RS-485"};
    return v;
}

// COD yields an invalid QVariant, so the record never supplies the key. UModem goes out as the
// integer 1 or 0, not as a bool. The trailing return is reached only for a value outside the enum.
QVariant InstrumentFields::value(Column column) const {
    auto s = [](const std::string& t) { return QVariant(QString::fromStdString(t)); };
    switch (column) {
        case Column::COD:
            return {};
        case Column::GrName:
            return s(grName);
        case Column::PrName:
            return s(prName);
        case Column::PrNum:
            return prNum;
        case Column::PrTip:
            return s(prTip);
        case Column::SpConn:
            return s(spConn);
        case Column::Branch:
            return branch;
        case Column::UModem:
            return uModem ? 1 : 0;
        case Column::Telef:
            return s(telef);
        case Column::KolP:
            return kolP;
        case Column::PNum:
            return s(pNum);
        case Column::PSkor:
            return s(pSkor);
        case Column::PStB:
            return s(pStB);
        case Column::PBiD:
            return s(pBiD);
        case Column::PKontr:
            return s(pKontr);
        case Column::PEvents:
            return s(pEvents);
        case Column::RSTip:
            return s(rsTip);
        case Column::TimeKm:
            return timeKm;
        case Column::ToUse:
            return toUse;
        case Column::ZWriteB:
            return zWriteB;
        case Column::ZReadB:
            return zReadB;
    }
    return {};
}

// COD is ignored, so loading a row never changes the record's identity. For UModem any non-zero
// number counts as true, so a stored 2 loads as true and value() later gives 1.
void InstrumentFields::set(Column column, const QVariant& v) {
    switch (column) {
        case Column::COD:
            break;
        case Column::GrName:
            grName = textOf(v);
            break;
        case Column::PrName:
            prName = textOf(v);
            break;
        case Column::PrNum:
            prNum = intOf(v);
            break;
        case Column::PrTip:
            prTip = textOf(v);
            break;
        case Column::SpConn:
            spConn = textOf(v);
            break;
        case Column::Branch:
            branch = intOf(v);
            break;
        case Column::UModem:
            uModem = intOf(v) != 0;
            break;
        case Column::Telef:
            telef = textOf(v);
            break;
        case Column::KolP:
            kolP = intOf(v);
            break;
        case Column::PNum:
            pNum = textOf(v);
            break;
        case Column::PSkor:
            pSkor = textOf(v);
            break;
        case Column::PStB:
            pStB = textOf(v);
            break;
        case Column::PBiD:
            pBiD = textOf(v);
            break;
        case Column::PKontr:
            pKontr = textOf(v);
            break;
        case Column::PEvents:
            pEvents = textOf(v);
            break;
        case Column::RSTip:
            rsTip = textOf(v);
            break;
        case Column::TimeKm:
            timeKm = intOf(v);
            break;
        case Column::ToUse:
            toUse = intOf(v);
            break;
        case Column::ZWriteB:
            zWriteB = intOf(v);
            break;
        case Column::ZReadB:
            zReadB = intOf(v);
            break;
    }
}

// Only the port settings are copied from the row shown: port, stop bits, data bits, flow control,
// parity and RS type. Every other member keeps its default. The branch offered is the largest
// existing one plus 100, clamped to kBranchRange. For example, a largest of 250 gives 350, and no
// branches at all gives 100.
InstrumentFields newInstrumentFields(const InstrumentFields& shown,
                                     std::optional<long long> largestBranch) {
    InstrumentFields f;
    f.pNum = shown.pNum;
    f.pStB = shown.pStB;
    f.pBiD = shown.pBiD;
    f.pKontr = shown.pKontr;
    f.pEvents = shown.pEvents;
    f.rsTip = shown.rsTip;
    // The sum is taken in long long, so adding 100 to a large branch cannot overflow before the
    // clamp.
    const long long offered = (largestBranch ? *largestBranch : 0) + 100;
    f.branch = static_cast<int>(
        std::clamp<long long>(offered, kBranchRange.minimum, kBranchRange.maximum));
    return f;
}

// Any model name containing "913" gets 10. "ТАВ-913.AP" gives 10, while "ТАВ-951" and
// "Уровнемер-936" give 1.
int byteDelayForModel(std::string_view model) {
    return model.find("913") != std::string_view::npos ? 10 : 1;
}

// ETnum and CBPort are on TabS3, and every other field is on TabS2.
Page pageOf(Field field) {
    return field == Field::ETnum || field == Field::CBPort ? Page::TabS3 : Page::TabS2;
}

// Returns only the first failure in a fixed order, so the user is sent to one field at a time. The
// order is the name, then the phone (only when a modem is used), then the four numbers, which must
// be above zero, then model, connection kind and group, and last the port. With an empty name and
// prNum 0, EPribName is reported.
std::optional<CheckFailure> checkNewInstrument(const InstrumentFields& f) {
    if (f.prName.empty()) {
        return CheckFailure{Field::EPribName, kFillAllFields};
    }
    if (f.uModem && f.telef.empty()) {
        return CheckFailure{Field::ETnum, kFillAllFields};
    }
    const std::pair<Field, int> numbers[] = {{Field::SENumPrib, f.prNum},
                                             {Field::SEUNum, f.branch},
                                             {Field::SEKolOpr, f.kolP},
                                             {Field::SEKZad, f.timeKm}};
    for (const auto& [field, value] : numbers) {
        if (value <= 0) {
            return CheckFailure{field, kNotPositive};
        }
    }
    const std::pair<Field, const std::string*> lists[] = {
        {Field::CBTipPrib, &f.prTip}, {Field::CBTipConn, &f.spConn}, {Field::CBGroup, &f.grName}};
    for (const auto& [field, text] : lists) {
        if (text->empty()) {
            return CheckFailure{field, kFillAllFields};
        }
    }
    if (isBlank(f.pNum)) {
        return CheckFailure{Field::CBPort, kFillAllFields};
    }
    return std::nullopt;
}

// Only ASCII a–z are upper-cased; other bytes, such as Cyrillic letters, must match exactly. For
// example, "tav1" and "TAV1" share the key "TAV1".
std::string uniquenessKey(std::string_view name) {
    std::string key(trimmed(name));
    for (char& c : key) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return key;
}

// A linear scan that recomputes each existing name's key on every call. An empty list means no
// name is taken.
bool isNameTaken(std::string_view name, const std::vector<std::string>& existingNames) {
    const std::string key = uniquenessKey(name);
    for (const auto& existing : existingNames) {
        if (uniquenessKey(existing) == key) {
            return true;
        }
    }
    return false;
}

// Any underscore is enough to refuse the text, wherever it stands; "Котел_1" is refused.
bool holdsReservedCharacter(std::string_view typed) {
    return typed.find('_') != std::string_view::npos;
}

}  // namespace tav::settool
