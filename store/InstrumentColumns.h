#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/InstrumentRow.h"

namespace tav {

// The columns of the instrument table SettS, in the order of "SELECT * FROM SettS" (the position
// of a column in the query, 0 being COD). One description used by the table's statements, its
// readers and writers, the configuration tool's grid and printout, and the tests.
enum class Column : int {
    COD = 0,
    GrName,
    PrName,
    PrNum,
    PrTip,
    SpConn,
    Branch,
    UModem,
    Telef,
    KolP,
    PNum,
    PSkor,
    PStB,
    PBiD,
    PKontr,
    PEvents,
    RSTip,
    TimeKm,
    ToUse,
    ZWriteB,
    ZReadB,
};
inline constexpr int kColumnCount = 21;

const char* columnName(Column column);
// The column's type in CREATE TABLE ("INTEGER", "VARCHAR(40)").
const char* columnSqlType(Column column);
bool isIntegerColumn(Column column);
// The column of a name, exactly as SQLite returns it; nothing for an unknown name.
std::optional<Column> columnByName(std::string_view name);

// A row's field of a column: the text of a text column, or the number of an integer column as
// text ("" for a text column read as a number is never asked).
std::string* textField(InstrumentRow& row, Column column);  // null for integer columns
int* integerField(InstrumentRow& row, Column column);       // null for text columns (COD too)

}  // namespace tav
