/*
 * Maps each Column to its SQL name, its CREATE TABLE type and the InstrumentRow member it fills,
 * through one table indexed by the enum's value, so every lookup reads the entry at the column's
 * position.
 */
#include "store/InstrumentColumns.h"

#include <array>

namespace tav {

namespace {

// At most one of text and integer is set; COD has neither, so textField and integerField both give
// null for it, and readers handle it separately.
struct ColumnInfo {
    const char* name;
    const char* sqlType;
    std::string InstrumentRow::*text;
    int InstrumentRow::*integer;
};

// Entries must stay in Column order, since info() and columnByName() treat the array position as
// the enum value.
constexpr std::array<ColumnInfo, kColumnCount> kColumns{{
    {"COD", "INTEGER UNIQUE", nullptr, nullptr},
    {"GrName", "VARCHAR(40)", &InstrumentRow::grName, nullptr},
    {"PrName", "VARCHAR(40)", &InstrumentRow::prName, nullptr},
    {"PrNum", "INTEGER", nullptr, &InstrumentRow::prNum},
    {"PrTip", "VARCHAR(20)", &InstrumentRow::prTip, nullptr},
    {"SpConn", "VARCHAR(20)", &InstrumentRow::spConn, nullptr},
    {"Branch", "INTEGER", nullptr, &InstrumentRow::branch},
    {"UModem", "INTEGER", nullptr, &InstrumentRow::uModem},
    {"Telef", "VARCHAR(30)", &InstrumentRow::telef, nullptr},
    {"KolP", "INTEGER", nullptr, &InstrumentRow::kolP},
    {"PNum", "VARCHAR(7)", &InstrumentRow::pNum, nullptr},
    {"PSkor", "VARCHAR(8)", &InstrumentRow::pSkor, nullptr},
    {"PStB", "VARCHAR(4)", &InstrumentRow::pStB, nullptr},
    {"PBiD", "VARCHAR(4)", &InstrumentRow::pBiD, nullptr},
    {"PKontr", "VARCHAR(20)", &InstrumentRow::pKontr, nullptr},
    {"PEvents", "VARCHAR(20)", &InstrumentRow::pEvents, nullptr},
    {"RSTip", "VARCHAR(8)", &InstrumentRow::rsTip, nullptr},
    {"TimeKm", "INTEGER", nullptr, &InstrumentRow::timeKm},
    {"ToUse", "INTEGER", nullptr, &InstrumentRow::toUse},
    {"ZWriteB", "INTEGER", nullptr, &InstrumentRow::zWriteB},
    {"ZReadB", "INTEGER", nullptr, &InstrumentRow::zReadB},
}};

const ColumnInfo& info(Column column) {
    // at() throws std::out_of_range for a value outside 0..kColumnCount-1.
    return kColumns.at(static_cast<std::size_t>(column));
}

}  // namespace

const char* columnName(Column column) {
    return info(column).name;
}

const char* columnSqlType(Column column) {
    return info(column).sqlType;
}

bool isIntegerColumn(Column column) {
    // True whenever no text member is set, COD included.
    return info(column).text == nullptr;
}

std::optional<Column> columnByName(std::string_view name) {
    // A case-sensitive linear search; the first exact match wins.
    for (int i = 0; i < kColumnCount; ++i) {
        if (name == kColumns[i].name) {
            return static_cast<Column>(i);
        }
    }
    return std::nullopt;
}

std::string* textField(InstrumentRow& row, Column column) {
    const auto member = info(column).text;
    return member ? &(row.*member) : nullptr;
}

int* integerField(InstrumentRow& row, Column column) {
    const auto member = info(column).integer;
    return member ? &(row.*member) : nullptr;
}

}  // namespace tav
