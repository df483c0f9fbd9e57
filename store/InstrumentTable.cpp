/*
 * Opens the settings database through a Qt SQLite connection with its own name per
 * InstrumentTable, and reads, creates and changes the instrument table SettS on it. connect() or
 * connectReadOnly() must succeed first: the table operations check connected_ and otherwise return
 * an error text, and each gives nothing on success or the database's message on failure. The first
 * write, or the first successful read, tries once to switch a writable database to the write-ahead
 * log; walChecked_ stops further tries until disconnect(). openInstrumentTableAtStartup() chains
 * the open, the table check and the read, and turns each failure into reports for the operator.
 */
#include "store/InstrumentTable.h"

#include <sqlite3.h>

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>
#include <atomic>

#include "platform/Files.h"

extern const unsigned char kEmptySettingsDatabase[];
extern const std::size_t kEmptySettingsDatabase_size;

namespace tav {

namespace {

// Takes the first non-empty text among the database's text, the combined text and the driver's
// text, so the result is empty only when all three are empty.
std::string errorText(const QSqlError& error) {
    QString text = error.databaseText();
    if (text.isEmpty()) {
        text = error.text();
    }
    if (text.isEmpty()) {
        text = error.driverText();
    }
    return text.toStdString();
}

// SQLite URI for an existing file opened read-write without being created, or read-only as an
// immutable file.
QString uriFor(const std::string& path, bool readOnly) {
    // Percent-encodes the characters that would end or split the path part of a URI; for example
    // a#b becomes a%23b.
    std::string escaped;
    for (char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02X", static_cast<unsigned char>(c));
            escaped += buffer;
        } else {
            escaped += c;
        }
    }
    // mode=rw opens only an existing file and never creates one; immutable=1 tells SQLite the file
    // will not change, so it reads without locks.
    return QString::fromStdString("file:" + escaped +
                                  (readOnly ? "?mode=ro&immutable=1" : "?mode=rw"));
}

// A NULL field reads as an empty string, so a caller that must tell NULL apart reads the value
// itself, as readInstruments() does for PrTip.
std::string text(const QSqlRecord& record, const char* column) {
    const QVariant v = record.value(column);
    return v.isNull() ? std::string() : v.toString().toStdString();
}

int integer(const QSqlRecord& record, const char* column) {
    const QVariant v = record.value(column);
    return v.isNull() ? 0 : v.toInt();
}

std::string nextConnectionName() {
    // The atomic counter gives each table its own connection name, tav-settings-1 for the first,
    // so two tables never share a Qt connection.
    static std::atomic<int> counter{0};
    return "tav-settings-" + std::to_string(++counter);
}

}  // namespace

InstrumentTable::InstrumentTable(std::chrono::milliseconds busyTimeout)
    : busyTimeout_(busyTimeout), connectionName_(nextConnectionName()) {}

InstrumentTable::~InstrumentTable() {
    disconnect();
}

void InstrumentTable::disconnect() {
    const QString name = QString::fromStdString(connectionName_);
    if (QSqlDatabase::contains(name)) {
        {
            // The handle is scoped so that it is gone before removeDatabase(), which otherwise
            // warns that the connection is still in use.
            QSqlDatabase db = QSqlDatabase::database(name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }
    // The flags and path are reset even when no connection existed, so the object always ends up
    // unconnected.
    connected_ = false;
    walChecked_ = false;
    readOnly_ = false;
    path_.clear();
}

bool InstrumentTable::isConnected() const {
    return connected_;
}

std::optional<std::string> InstrumentTable::connect(const std::string& path) {
    return open(path, false);
}

std::optional<std::string> InstrumentTable::connectReadOnly(const std::string& path) {
    return open(path, true);
}

std::optional<std::string> InstrumentTable::open(const std::string& path, bool readOnly) {
    // Any earlier connection is dropped first, so a failed open leaves the table unconnected
    // rather than still on the old file.
    disconnect();
    if (!fileExists(path)) {
        return errnoText(ENOENT);
    }
    const QString name = QString::fromStdString(connectionName_);
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
    if (!db.isValid()) {
        std::string error = errorText(db.lastError());
        // The handle is released before removeDatabase(), for the same reason as in disconnect().
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        return error.empty() ? std::string("the SQLite driver is not available") : error;
    }
    db.setDatabaseName(uriFor(path, readOnly));
    // For a timeout of 5000 ms the options read QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=5000, so the
    // name set above is taken as a URI and a locked database is retried for that long.
    db.setConnectOptions(QString("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1")
                             .arg(static_cast<long long>(busyTimeout_.count())));
    path_ = path;
    auto fail = [&](std::string error) {
        // Releasing this function's handle first lets disconnect() remove the connection.
        db = QSqlDatabase();
        disconnect();
        return std::optional<std::string>(std::move(error));
    };
    if (!db.open()) {
        return fail(errorText(db.lastError()));
    }
    // Opening is lazy: reading the schema proves the file is a database and not held locked.
    QSqlQuery probe(db);
    if (!probe.exec("SELECT count(*) FROM sqlite_master")) {
        return fail(errorText(probe.lastError()));
    }
    probe.finish();
    connected_ = true;
    readOnly_ = readOnly;
    if (readOnly) {
        walChecked_ = true;  // no journal is touched
        return std::nullopt;
    }
    // A file that SQLite opened read-only despite mode=rw, for example one without write
    // permission, counts as a failure here, so the caller can retry with connectReadOnly().
    if (auto error = checkWritable()) {
        return fail(*error);
    }
    return std::nullopt;
}

std::optional<std::string> InstrumentTable::checkWritable() const {
    QSqlDatabase db = QSqlDatabase::database(QString::fromStdString(connectionName_), false);
    QVariant handle = db.driver()->handle();
    // The native handle is read only when the driver gives a sqlite3 pointer; any other handle, or
    // none, counts as writable.
    if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0) {
        auto* sqlite = *static_cast<sqlite3* const*>(handle.data());
        // sqlite3_db_readonly gives 1 for read-only, 0 for read-write and -1 when main is not a
        // database name; only 1 is an error.
        if (sqlite && sqlite3_db_readonly(sqlite, "main") == 1) {
            return std::string(sqlite3_errstr(SQLITE_READONLY));
        }
    }
    return std::nullopt;
}

std::optional<std::string> InstrumentTable::useWriteAheadLog() {
    if (walChecked_) {
        return std::nullopt;
    }
    // Set before the attempt, so a failed switch is not retried before every write.
    walChecked_ = true;
    QSqlDatabase db = QSqlDatabase::database(QString::fromStdString(connectionName_), false);
    QSqlQuery q(db);
    // WAL lets the other program read while this one writes; a database that cannot switch
    // (held by a program in exclusive mode) keeps its journal and still works.
    if (!q.exec("PRAGMA journal_mode=WAL")) {
        return errorText(q.lastError());
    }
    return std::nullopt;
}

std::optional<std::string> InstrumentTable::tableNames(std::vector<std::string>& names) const {
    names.clear();
    if (!connected_) {
        return std::string("not connected");
    }
    QSqlDatabase db = QSqlDatabase::database(QString::fromStdString(connectionName_), false);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // The escaped underscore excludes SQLite's own tables such as sqlite_sequence; the names come
    // back sorted.
    if (!q.exec("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                "'sqlite\\_%' ESCAPE '\\' ORDER BY name")) {
        return errorText(q.lastError());
    }
    while (q.next()) {
        names.push_back(q.value(0).toString().toStdString());
    }
    return std::nullopt;
}

std::optional<std::string> InstrumentTable::hasInstrumentTable(bool& present) const {
    present = false;
    std::vector<std::string> names;
    if (auto error = tableNames(names)) {
        return error;
    }
    for (const auto& n : names) {
        if (n == kTableName) {
            present = true;
        }
    }
    return std::nullopt;
}

std::vector<std::string> InstrumentTable::createStatementLines() {
    // COD is numbered by the trigger of createInstrumentTable(): SQLite numbers only a
    // single-column integer primary key by itself, and the key here is (PrNum, PrTip).
    std::vector<std::string> lines{"CREATE TABLE SettS ("};
    // Each line ends in a comma, the last column's too, because the PRIMARY KEY line closes the
    // list; for GrName the line is GrName VARCHAR(40) DEFAULT NULL, .
    for (int i = 0; i < kColumnCount; ++i) {
        const auto column = static_cast<Column>(i);
        lines.push_back(std::string(columnName(column)) + " " + columnSqlType(column) +
                        (column == Column::COD ? "" : " DEFAULT NULL") + ", ");
    }
    lines.push_back("PRIMARY KEY (PrNum,PrTip))");
    return lines;
}

std::string InstrumentTable::createStatementText() {
    std::string text;
    for (const auto& line : createStatementLines()) {
        text += line;
        text += '\n';
    }
    return text;
}

std::optional<std::string> InstrumentTable::createInstrumentTable() {
    if (!connected_) {
        return std::string("not connected");
    }
    // Called before the transaction begins, as SQLite does not switch to WAL inside an open
    // transaction.
    useWriteAheadLog();
    QSqlDatabase db = QSqlDatabase::database(QString::fromStdString(connectionName_), false);
    // The table and the trigger are created in one transaction, so a failure leaves neither of
    // them.
    if (!db.transaction()) {
        return errorText(db.lastError());
    }
    QSqlQuery q(db);
    // MAX ignores the new row's NULL COD, so with CODs 1 and 3 present the new row gets 4, and in
    // an empty table it gets 1.
    const char* trigger =
        "CREATE TRIGGER SettS_COD AFTER INSERT ON SettS FOR EACH ROW WHEN NEW.COD IS NULL "
        "BEGIN UPDATE SettS SET COD = (SELECT IFNULL(MAX(COD), 0) + 1 FROM SettS) "
        "WHERE rowid = NEW.rowid; END";
    if (!q.exec(QString::fromStdString(createStatementText())) || !q.exec(trigger)) {
        std::string error = errorText(q.lastError());
        db.rollback();
        return error;
    }
    if (!db.commit()) {
        std::string error = errorText(db.lastError());
        db.rollback();
        return error;
    }
    return std::nullopt;
}

std::optional<std::string> InstrumentTable::readInstruments(std::vector<InstrumentRow>& rows) {
    rows.clear();
    if (!connected_) {
        return std::string("not connected");
    }
    QSqlDatabase db = QSqlDatabase::database(QString::fromStdString(connectionName_), false);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.exec(kQueryText)) {
        return errorText(q.lastError());
    }
    while (q.next()) {
        const QSqlRecord r = q.record();
        InstrumentRow row;
        // COD has no field in the column table, so it is read here as a 64-bit number and the loop
        // starts at 1.
        row.cod = r.value("COD").toLongLong();
        for (int i = 1; i < kColumnCount; ++i) {
            const auto column = static_cast<Column>(i);
            if (std::string* field = textField(row, column)) {
                *field = text(r, columnName(column));
            } else if (int* number = integerField(row, column)) {
                *number = integer(r, columnName(column));
            }
        }
        // Kept because a NULL PrTip reads as an empty string, and setToUse() must match a NULL
        // with IS.
        row.prTipIsNull = r.value("PrTip").isNull();
        rows.push_back(std::move(row));
    }
    // An error while stepping drops every row read so far, so callers get either all rows or none.
    if (q.lastError().isValid()) {
        std::string error = errorText(q.lastError());
        rows.clear();
        return error;
    }
    q.finish();
    // Only a database that holds a usable SettS is switched to the shared journal.
    useWriteAheadLog();
    return std::nullopt;
}

// values must hold one value per column after COD, in Column order; COD is left out so that the
// SettS_COD trigger numbers the row.
std::optional<std::string> InstrumentTable::insertValues(const std::vector<QVariant>& values,
                                                         long long* cod) {
    QSqlDatabase db = QSqlDatabase::database(QString::fromStdString(connectionName_), false);
    QString columns;
    QString marks;
    for (int i = 1; i < kColumnCount; ++i) {
        columns += QString(i > 1 ? ", " : "") + columnName(static_cast<Column>(i));
        marks += i > 1 ? ", ?" : "?";
    }
    QSqlQuery q(db);
    q.prepare("INSERT INTO SettS (" + columns + ") VALUES (" + marks + ")");
    for (const QVariant& v : values) {
        q.addBindValue(v);
    }
    if (!q.exec()) {
        return errorText(q.lastError());
    }
    // The trigger sets COD after the insert, so it is looked up by rowid; if that lookup fails,
    // *cod is left as it was.
    if (cod) {
        const QVariant rowid = q.lastInsertId();
        q.finish();
        QSqlQuery codQuery(db);
        codQuery.prepare("SELECT COD FROM SettS WHERE rowid = ?");
        codQuery.addBindValue(rowid);
        if (codQuery.exec() && codQuery.next()) {
            *cod = codQuery.value(0).toLongLong();
        }
    }
    return std::nullopt;
}

std::optional<std::string> InstrumentTable::insertInstruments(
    const std::vector<InstrumentRow>& rows) {
    if (!connected_) {
        return std::string("not connected");
    }
    useWriteAheadLog();
    QSqlDatabase db = QSqlDatabase::database(QString::fromStdString(connectionName_), false);
    if (!db.transaction()) {
        return errorText(db.lastError());
    }
    // Each row is copied because textField() and integerField() take a non-const row.
    for (InstrumentRow r : rows) {
        std::vector<QVariant> values;
        for (int i = 1; i < kColumnCount; ++i) {
            const auto column = static_cast<Column>(i);
            if (const std::string* field = textField(r, column)) {
                values.emplace_back(QString::fromStdString(*field));
            } else {
                // A column without a text field has an integer field here, because the loop skips
                // COD.
                values.emplace_back(*integerField(r, column));
            }
        }
        // One failed row rolls back every insert made by this call.
        if (auto error = insertValues(values, nullptr)) {
            db.rollback();
            return error;
        }
    }
    if (!db.commit()) {
        std::string error = errorText(db.lastError());
        db.rollback();
        return error;
    }
    return std::nullopt;
}

// The order column's name comes from the fixed column table; for PrNum the text is SELECT * FROM
// SettS ORDER BY PrNum.
std::string InstrumentTable::selectText(Column order) {
    return std::string("SELECT * FROM SettS ORDER BY ") + columnName(order);
}

// The query is returned whether or not it ran; callers must check error before reading from it.
QSqlQuery InstrumentTable::select(Column order, std::string& error) const {
    error.clear();
    QSqlQuery q(QSqlDatabase::database(QString::fromStdString(connectionName_), false));
    if (!connected_) {
        error = "not connected";
    } else if (!q.exec(QString::fromStdString(selectText(order)))) {
        error = errorText(q.lastError());
    }
    return q;
}

std::optional<std::string> InstrumentTable::updateRow(
    long long cod, const std::vector<std::pair<Column, QVariant>>& changes) {
    if (!connected_) {
        return std::string("not connected");
    }
    useWriteAheadLog();
    QString sql = "UPDATE SettS SET ";
    bool first = true;
    for (const auto& [column, value] : changes) {
        // Changes {PrName, ToUse} give UPDATE SettS SET PrName = ?, ToUse = ? WHERE COD = ?, and
        // the values are bound in the same order.
        sql += QString(first ? "" : ", ") + columnName(column) + " = ?";
        first = false;
    }
    sql += " WHERE COD = ?";
    QSqlQuery q(QSqlDatabase::database(QString::fromStdString(connectionName_), false));
    q.prepare(sql);
    for (const auto& [column, value] : changes) {
        q.addBindValue(value);
    }
    q.addBindValue(cod);
    if (!q.exec()) {
        return errorText(q.lastError());
    }
    // A COD that matches no row is reported as an error, unlike in deleteRow().
    if (q.numRowsAffected() == 0) {
        return std::string("прибор отсутствует в таблице SettS");
    }
    return std::nullopt;
}

std::optional<std::string> InstrumentTable::insertRow(const std::vector<QVariant>& values,
                                                      long long& cod) {
    if (!connected_) {
        return std::string("not connected");
    }
    useWriteAheadLog();
    return insertValues(values, &cod);
}

std::optional<std::string> InstrumentTable::deleteRow(long long cod) {
    if (!connected_) {
        return std::string("not connected");
    }
    useWriteAheadLog();
    QSqlQuery q(QSqlDatabase::database(QString::fromStdString(connectionName_), false));
    q.prepare("DELETE FROM SettS WHERE COD = ?");
    q.addBindValue(cod);
    if (!q.exec()) {
        return errorText(q.lastError());
    }
    // Deleting an absent COD succeeds without error.
    return std::nullopt;
}

std::optional<std::string> InstrumentTable::largestBranch(std::optional<long long>& largest) {
    largest.reset();
    if (!connected_) {
        return std::string("not connected");
    }
    QSqlQuery q(QSqlDatabase::database(QString::fromStdString(connectionName_), false));
    if (!q.exec("SELECT MAX(Branch) FROM SettS")) {
        return errorText(q.lastError());
    }
    // MAX over an empty table yields one NULL row, which leaves largest empty.
    if (q.next() && !q.value(0).isNull()) {
        largest = q.value(0).toLongLong();
    }
    return std::nullopt;
}

std::optional<std::string> InstrumentTable::instrumentNames(std::vector<std::string>& names) {
    names.clear();
    if (!connected_) {
        return std::string("not connected");
    }
    QSqlQuery q(QSqlDatabase::database(QString::fromStdString(connectionName_), false));
    q.setForwardOnly(true);
    if (!q.exec("SELECT PrName FROM SettS")) {
        return errorText(q.lastError());
    }
    while (q.next()) {
        // One entry per row, with NULL names as empty strings, in no set order.
        names.push_back(q.value(0).isNull() ? std::string() : q.value(0).toString().toStdString());
    }
    return std::nullopt;
}

std::optional<std::string> InstrumentTable::setToUse(const InstrumentRow& row, int toUse) {
    if (!connected_) {
        return std::string("not connected");
    }
    useWriteAheadLog();
    QSqlDatabase db = QSqlDatabase::database(QString::fromStdString(connectionName_), false);
    QSqlQuery q(db);
    // Rows are found by PrNum and PrTip, the primary key; IS rather than = lets a NULL PrTip match
    // the stored NULL.
    q.prepare("UPDATE SettS SET ToUse = ? WHERE PrNum = ? AND PrTip IS ?");
    q.addBindValue(toUse);
    q.addBindValue(row.prNum);
    // A null QVariant typed as string binds SQL NULL.
    q.addBindValue(row.prTipIsNull ? QVariant(QMetaType::fromType<QString>())
                                   : QVariant(QString::fromStdString(row.prTip)));
    if (!q.exec()) {
        return errorText(q.lastError());
    }
    if (q.numRowsAffected() == 0) {
        return "прибор №" + std::to_string(row.prNum) + " (" + row.prTip +
               ") отсутствует в таблице SettS";
    }
    return std::nullopt;
}

std::string_view emptyDatabaseTemplate() {
    // A view over the linked-in bytes, valid for as long as the program runs.
    return {reinterpret_cast<const char*>(kEmptySettingsDatabase), kEmptySettingsDatabase_size};
}

std::optional<std::string> writeEmptyDatabase(const std::string& path) {
    return writeFileAtomically(path, emptyDatabaseTemplate());
}

bool openInstrumentTableAtStartup(InstrumentTable& table, const std::string& dataDir,
                                  std::vector<InstrumentRow>& rows, Reports& reports) {
    rows.clear();
    // dataDir must end with a path separator, since Setting/ is appended directly.
    const std::string path = dataDir + "Setting/" + InstrumentTable::kDatabaseFileName;
    if (!fileExists(path)) {
        const std::string text = "Отсутствует база данных настроек приборов TAV847Set.mdb!";
        reports.push_back({ReportKind::WarningBox, text});
        reports.push_back({ReportKind::PaneLine, "Отсутствует таблица настроек!"});
        reports.push_back({ReportKind::LogLine, text});
        return false;
    }
    // A failed read-write open is retried read-only; startup stops, reporting the read-write
    // error's text, only when that retry fails too.
    if (auto error = table.connect(path)) {
        // A database this process may not change (a read-only data folder or file) still serves
        // for polling: it is read as it stands, and the operator is told why.
        if (!table.connectReadOnly(path)) {
            // This branch runs when the read-only open succeeded; startup goes on to check and
            // read SettS.
            const std::string text =
                "База данных настроек открыта только для чтения (" + *error + ")";
            reports.push_back({ReportKind::PaneLine, text});
            reports.push_back({ReportKind::LogLine, " " + text});
        } else {
            const std::string text = "Ошибка при подключении к провайдеру базы данных!";
            reports.push_back({ReportKind::Beep, {}});
            reports.push_back({ReportKind::ErrorBox, text + "\n" + *error});
            reports.push_back({ReportKind::PaneLine, text});
            reports.push_back({ReportKind::LogLine, text});
            // The database's own reason follows, so that the operator can tell what went wrong.
            reports.push_back({ReportKind::PaneLine, *error});
            reports.push_back({ReportKind::LogLine, " " + *error});
            return false;
        }
    }
    // Shared by failures other than a missing table or a failed read; it reports the error and
    // gives false for the caller to return.
    auto otherError = [&](const std::string& error) {
        reports.push_back({ReportKind::Beep, {}});
        reports.push_back({ReportKind::PaneLine, error});
        reports.push_back({ReportKind::LogLine, " " + error});
        reports.push_back({ReportKind::MessageBox, error});
        return false;
    };
    bool present = false;
    if (auto error = table.hasInstrumentTable(present)) {
        return otherError(*error);
    }
    if (!present) {
        const std::string text = "Отсутствует таблица настроек SettS!";
        reports.push_back({ReportKind::WarningBox, text});
        reports.push_back({ReportKind::PaneLine, text});
        reports.push_back({ReportKind::LogLine, text});
        return false;
    }
    if (auto error = table.readInstruments(rows)) {
        reports.push_back({ReportKind::Beep, {}});
        reports.push_back({ReportKind::LogLine, " OpenDB Exec: " + *error});
        reports.push_back({ReportKind::LogLine, " AdoQ.ExecSQL: " + *error});
        reports.push_back({ReportKind::MessageBox, InstrumentTable::kQueryText});
        reports.push_back({ReportKind::MessageBox, "OpenDB: " + *error});
        reports.push_back({ReportKind::PaneLine, "AdoQ.ExecSQL: " + *error});
        return false;
    }
    // An empty table also fails startup, so true means that SettS was found and read with at least
    // one row.
    if (rows.empty()) {
        reports.push_back({ReportKind::WarningBox, "Таблица настроек ПУСТА!"});
        reports.push_back({ReportKind::PaneLine, "Таблица настроек ПУСТА!"});
        reports.push_back({ReportKind::LogLine, " Таблица настроек ПУСТА!"});
        return false;
    }
    return true;
}

}  // namespace tav
