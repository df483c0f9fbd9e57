#pragma once

#include <QVariant>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/InstrumentColumns.h"

namespace tav::settool {

// The grid's caption of a column (COD has none: it is hidden).
const char* columnCaption(Column column);

// The choices of the list controls.
const std::vector<std::string>& instrumentModels();  // CBTipPrib
const std::vector<std::string>& connectionKinds();   // CBTipConn
const std::vector<std::string>& baudRates();         // CBSkor
const std::vector<std::string>& stopBitChoices();    // CBStopB
const std::vector<std::string>& dataBitChoices();    // CBDataB
const std::vector<std::string>& flowControls();      // CBKontrol
const std::vector<std::string>& parityChoices();     // CBParity
const std::vector<std::string>& lineTypes();         // RGTipP

// The limits of the spin edits.
struct SpinRange {
    int minimum;
    int maximum;
    int step;
};
inline constexpr SpinRange kPrNumRange{1, 9999, 1};          // SENumPrib
inline constexpr SpinRange kBranchRange{100, 1000000, 100};  // SEUNum
inline constexpr SpinRange kKolPRange{1, 99, 1};             // SEKolOpr
inline constexpr SpinRange kTimeKmRange{1, 999, 1};          // SEKZad
inline constexpr SpinRange kZWriteBRange{1, 100000, 1};      // SEZWriteB
inline constexpr SpinRange kZReadBRange{1, 100, 1};          // SEZReadB
inline constexpr SpinRange kCarrierRange{0, 300, 1};         // SECD
inline constexpr SpinRange kModemAttemptsRange{0, 99, 1};    // SEKPop
inline constexpr int kNameMaxLength = 35;                    // EPribName, CBGroup

// One instrument as the field controls show it: positions 1 to 20 of the table.
struct InstrumentFields {
    std::string grName;
    std::string prName;
    int prNum = 1;
    std::string prTip;
    std::string spConn = "Прямой";
    int branch = 100;
    bool uModem = false;
    std::string telef;
    int kolP = 3;
    std::string pNum;
    std::string pSkor = "38400";
    std::string pStB = "1";
    std::string pBiD = "8";
    std::string pKontr = "Hardware";
    std::string pEvents = "None";
    std::string rsTip = "RS-232C";
    int timeKm = 16;
    int toUse = 0;
    int zWriteB = 1;
    int zReadB = 4;

    // The value stored in a column: integers for the integer columns (UModem 0 or 1), texts
    // for the others.
    QVariant value(Column column) const;
    // Takes a column's stored value; NULL gives an empty text or 0.
    void set(Column column, const QVariant& value);

    friend bool operator==(const InstrumentFields&, const InstrumentFields&) = default;
};

// The values offered for a new instrument. The port, stop bits, data bits, flow control,
// parity and line type keep what the controls show (`shown`); `largestBranch` is the largest
// Branch of the table (nothing for an empty table or when every Branch is NULL).
InstrumentFields newInstrumentFields(const InstrumentFields& shown,
                                     std::optional<long long> largestBranch);

// SEZWriteB after a model was chosen: 10 for the models whose text contains "913", else 1.
int byteDelayForModel(std::string_view model);

// The fields the add checks can point at, and the page that holds each.
enum class Field {
    EPribName,
    ETnum,
    SENumPrib,
    SEUNum,
    SEKolOpr,
    SEKZad,
    CBTipPrib,
    CBTipConn,
    CBGroup,
    CBPort,
};
enum class Page { TabS1 = 0, TabS2 = 1, TabS3 = 2, TabS4 = 3 };
Page pageOf(Field field);

inline constexpr const char* kFillAllFields =
    "При добавлении прибора все поля должны быть заполнены!";
inline constexpr const char* kNotPositive = "Поле не заполнено либо введено отрицательное число!";
inline constexpr const char* kCheckFailed =
    "Отсутствует один из необходимых параметров!\n      Все поля должны быть заполнены!";
inline constexpr const char* kNameNotUnique = "Имя каждого прибора должно быть УНИКАЛЬНО!";
inline constexpr const char* kReservedCharacter =
    "Данный символ зарезервирован системой. Выберите другой символ.";

// The first failing check of a new instrument, in the order: name; phone number of a modem
// instrument; number, branch, attempts and command time not positive; model, connection kind,
// group; port blank after trimming.
struct CheckFailure {
    Field field;
    std::string message;
    friend bool operator==(const CheckFailure&, const CheckFailure&) = default;
};
std::optional<CheckFailure> checkNewInstrument(const InstrumentFields& fields);

// The name as the uniqueness rule compares it: trimmed, Latin a-z turned into capitals, every
// other character (Cyrillic letters included) unchanged.
std::string uniquenessKey(std::string_view name);
bool isNameTaken(std::string_view name, const std::vector<std::string>& existingNames);

// Whether typed text holds the character reserved for variable names ("_").
bool holdsReservedCharacter(std::string_view typed);

}  // namespace tav::settool
