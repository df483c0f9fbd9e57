#pragma once

#include <QSqlQuery>
#include <QVariant>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/DataDir.h"
#include "common/InstrumentRow.h"
#include "common/Reports.h"
#include "store/InstrumentColumns.h"

namespace tav {

// The settings database "TAV847Set.mdb": an SQLite file opened shared and read-write (WAL
// journal, busy timeout), so that the server and the configuration tool may have it open at the
// same time. Every failure returns the database layer's error text; nothing throws.
//
// One object is one connection and is used on one thread only (the main thread of either
// program). Opening never creates a missing file and never writes to a file that is not a
// usable settings database.
class InstrumentTable {
public:
    static constexpr const char* kTableName = "SettS";
    static constexpr const char* kQueryText = "SELECT * FROM SettS ORDER BY PrNum";
    static constexpr const char* kDatabaseFileName = kSettingsDatabaseFileName;

    explicit InstrumentTable(std::chrono::milliseconds busyTimeout = std::chrono::seconds(5));
    ~InstrumentTable();
    InstrumentTable(const InstrumentTable&) = delete;
    InstrumentTable& operator=(const InstrumentTable&) = delete;

    // Connects to an existing database file for reading and writing. Fails for a missing file,
    // a file that is not an SQLite database, a file this process may not write, and a database
    // the other program keeps locked for longer than the busy timeout.
    [[nodiscard]] std::optional<std::string> connect(const std::string& path);
    // Connects for reading only, for a database this process may not write (a read-only data
    // folder): without any journal file and without locks (SQLite's "immutable"), so it opens
    // even where the files of the shared journal cannot be made. Writes then fail.
    [[nodiscard]] std::optional<std::string> connectReadOnly(const std::string& path);
    void disconnect();
    bool isConnected() const;
    bool isReadOnly() const { return readOnly_; }
    const std::string& path() const { return path_; }

    // The names of the database's own tables (SQLite's internal tables excluded).
    [[nodiscard]] std::optional<std::string> tableNames(std::vector<std::string>& names) const;
    // Whether a table named exactly "SettS" exists (letter case counts).
    [[nodiscard]] std::optional<std::string> hasInstrumentTable(bool& present) const;

    // Creates SettS with the statement of createStatementLines() (and the trigger that numbers
    // COD). Returns the failure's text.
    [[nodiscard]] std::optional<std::string> createInstrumentTable();
    static std::vector<std::string> createStatementLines();
    static std::string createStatementText();

    // Runs kQueryText and returns every row in PrNum order.
    [[nodiscard]] std::optional<std::string> readInstruments(std::vector<InstrumentRow>& rows);

    // Appends instruments in one transaction (COD is numbered by the database). For setting up
    // data folders (demonstrations, tests); the configuration tool edits rows one by one.
    [[nodiscard]] std::optional<std::string> insertInstruments(
        const std::vector<InstrumentRow>& rows);

    // Stores ToUse of the instrument (PrNum, PrTip) at once. Fails when the row is gone.
    [[nodiscard]] std::optional<std::string> setToUse(const InstrumentRow& row, int toUse);

    // What the configuration tool edits, row by row (rows are named by COD).
    // "SELECT * FROM SettS ORDER BY <column>", executed; the error's text when it failed.
    static std::string selectText(Column order);
    QSqlQuery select(Column order, std::string& error) const;
    // Writes the given columns of the row COD. Fails when the row is gone.
    [[nodiscard]] std::optional<std::string> updateRow(
        long long cod, const std::vector<std::pair<Column, QVariant>>& changes);
    // Appends a row of the values of the columns after COD, in column order; `cod` receives
    // the number the database gave it.
    [[nodiscard]] std::optional<std::string> insertRow(const std::vector<QVariant>& values,
                                                       long long& cod);
    [[nodiscard]] std::optional<std::string> deleteRow(long long cod);
    // The largest Branch (nothing for an empty table or when every Branch is NULL).
    [[nodiscard]] std::optional<std::string> largestBranch(std::optional<long long>& largest);
    // Every PrName (NULL as an empty text).
    [[nodiscard]] std::optional<std::string> instrumentNames(std::vector<std::string>& names);

    // The name of this connection in QSqlDatabase, for models that show the table.
    const std::string& connectionName() const { return connectionName_; }

private:
    std::optional<std::string> checkWritable() const;
    std::optional<std::string> insertValues(const std::vector<QVariant>& values, long long* cod);
    std::optional<std::string> open(const std::string& path, bool readOnly);
    std::optional<std::string> useWriteAheadLog();

    std::chrono::milliseconds busyTimeout_;
    std::string connectionName_;
    std::string path_;
    bool connected_ = false;
    bool walChecked_ = false;
    bool readOnly_ = false;
};

// The built-in empty database, written byte for byte as a new settings database.
std::string_view emptyDatabaseTemplate();
[[nodiscard]] std::optional<std::string> writeEmptyDatabase(const std::string& path);

// The server's start-up opening of the table: the checks in their order with the messages for
// the user. `rows` receives the instruments when the result is true; false means start-up ends.
bool openInstrumentTableAtStartup(InstrumentTable& table, const std::string& dataDir,
                                  std::vector<InstrumentRow>& rows, Reports& reports);

}  // namespace tav
