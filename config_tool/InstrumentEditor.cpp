/*
 * Edits the instrument table of a SQLite settings database for the configuration tool, together
 * with the modem section of Sett.Ini. The selected row is held by its COD key in currentCod_, not
 * by index, so it survives reloads, re-sorting, adds and deletes. Field edits collect in pending_
 * and reach the table only through postPending, which runs before anything that changes the
 * current row, the order, the database or the printout. refresh reloads the whole query model and
 * fetches every row. Add mode ends only through applyAdd, cancelAdd or leaveAddMode. Messages and
 * questions go through Prompts, and saved_ decides whether leaving needs confirmation.
 */
#include "config_tool/InstrumentEditor.h"

#include <errno.h>
#include <unistd.h>

#include <QDateTime>
#include <QPrinter>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include "common/DataDir.h"
#include "common/IniFile.h"
#include "common/TextCodec.h"
#include "platform/Files.h"

namespace tav::settool {

namespace {

constexpr const char* kNoPath = "Путь к базе данных не указан!";
constexpr const char* kNotFound = "По указанному пути база данных не найдена!";
constexpr const char* kConnectFailed = "Ошибка при подключении к провайдеру базы данных!";
constexpr const char* kCreateTableFailed = "Ошибка про создании таблицы: ";
constexpr const char* kAddFailed = "Ошибка при добавлении прибора!";
constexpr const char* kNothingToPrint = "Таблица настроек данных не содержит!";
constexpr const char* kNoDatabaseToPrint =
    "База данных не открыта: откройте её кнопкой \"...\" рядом с \"Путь к базе данных\".";
// The tool's own section of Sett.Ini and the key of the database last opened.
constexpr const char* kToolSection = "TAV847Set";
constexpr const char* kDatabaseKey = "DbPath";
constexpr const char* kPostFailed = "Ошибка при сохранении изменений прибора: ";
constexpr const char* kDeleteFailed = "Ошибка при удалении прибора: ";
constexpr const char* kModemSaveFailed = "Ошибка при записи настроек модема: ";

// Prefers the driver's own text and falls back to Qt's combined text when the driver gave none.
std::string errorText(const QSqlError& error) {
    QString text = error.databaseText();
    if (text.isEmpty()) {
        text = error.text();
    }
    return text.toStdString();
}

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Only these three columns can order the grid, and sortBy refuses any other.
bool isSortColumn(Column c) {
    return c == Column::PrNum || c == Column::GrName || c == Column::PrName;
}

// A copy of a file, written atomically; a missing source is not an error when `optional`.
std::optional<std::string> copyFile(const std::string& from, const std::string& to, bool optional) {
    // The result is the first error as text. An empty result means the file was copied, or that it
    // was optional and absent.
    if (optional && !fileExists(from)) {
        return std::nullopt;
    }
    std::string content;
    if (auto error = readWholeFile(from, content)) {
        return error;
    }
    return writeFileAtomically(to, content);
}

std::optional<std::string> removeIfPresent(const std::string& path) {
    // ENOENT counts as success, so removing a -wal or -shm file that does not exist is not an
    // error.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return path + ": " + errnoText(errno);
    }
    return std::nullopt;
}

}  // namespace

std::string describeDatabaseError(const std::string& error) {
    // The match is on substrings of the driver text, for example "database is locked". Any other
    // text is returned unchanged.
    if (error.find("locked") != std::string::npos || error.find("busy") != std::string::npos) {
        return "база данных занята другой программой (" + error + ")";
    }
    return error;
}

// busyTimeout goes to the InstrumentTable.
InstrumentEditor::InstrumentEditor(Prompts& prompts, std::string dataDir,
                                   std::chrono::milliseconds busyTimeout)
    : prompts_(prompts), dataDir_(std::move(dataDir)), table_(busyTimeout) {}

InstrumentEditor::~InstrumentEditor() {
    // The model's query must end before the connection goes.
    closeTable();
}

Column InstrumentEditor::orderColumnId() const {
    // An orderColumn_ that names no known column falls back to PrNum.
    return columnByName(orderColumn_).value_or(Column::PrNum);
}

void InstrumentEditor::reportDatabaseError(const std::string& what, const std::string& error) {
    prompts_.beep();
    prompts_.message(what + describeDatabaseError(error), PromptIcon::Error);
}

// ---------------------------------------------------------------------------------------------
// Database file and connection

void InstrumentEditor::createDatabaseFile() {
    // The path comes from the data folder, not from the path field. lastBackupPath_ is cleared
    // first, so afterwards it names only a backup made by this call.
    const std::string path = settingsDatabasePath(dataDir_);
    lastBackupPath_.clear();
    if (fileExists(path)) {
        const std::string question = "Файл " + path +
                                     " уже существует.\nЗаменить его пустой базой данных "
                                     "настроек? Прежний файл будет сохранён в копии.";
        if (prompts_.message(question, PromptIcon::Warning, PromptButtons::OkCancel) !=
            PromptAnswer::Ok) {
            return;
        }
        // The table is closed only when it is open on this same file. Its pending edits are
        // dropped, not posted.
        if (table_.isConnected() && table_.path() == path) {
            // The file goes away under the open table: close it rather than edit a ghost.
            pending_.clear();
            closeTable();
            table_.disconnect();
            editingEnabled_ = false;
        }
        const std::string stamp =
            QDateTime::currentDateTime().toString("yyyyMMdd-hhmmss").toStdString();
        // Taken names get a counter: when path.bak-<stamp> exists, -2, -3 and so on are tried in
        // turn until a free name is found.
        std::string backup = path + ".bak-" + stamp;
        for (int n = 2; fileExists(backup); ++n) {
            backup = path + ".bak-" + stamp + "-" + std::to_string(n);
        }
        // The write-ahead log holds the latest changes until they reach the main file, so it is
        // kept with the copy under the name SQLite looks for.
        std::optional<std::string> error = copyFile(path, backup, false);
        // Each step runs only after the one before it succeeded. The first failure is reported,
        // and the original file stays without a new empty database being written.
        if (!error) {
            error = copyFile(path + "-wal", backup + "-wal", true);
        }
        if (!error) {
            error = removeIfPresent(path + "-wal");
        }
        if (!error) {
            error = removeIfPresent(path + "-shm");
        }
        if (error) {
            prompts_.message("CrtMDB: " + *error, PromptIcon::Information);
            return;
        }
        // Set only after the copy succeeded and the old -wal and -shm files were removed.
        lastBackupPath_ = backup;
    }
    if (auto error = writeEmptyDatabase(path)) {
        prompts_.message("CrtMDB: " + *error, PromptIcon::Information);
        return;
    }
    statusText_ = "Создана база данных " + path;
}

void InstrumentEditor::chooseDatabaseFile() {
    // The file dialog starts in the Setting/ folder of the data folder.
    auto chosen = prompts_.openFile(dataDir_ + "Setting/", kDatabaseFilter, "MDB");
    if (!chosen) {
        return;
    }
    std::string text = trim(*chosen);
    if (!text.empty() && (text.back() == '\\' || text.back() == '/')) {
        text.pop_back();
        text = trim(text);
    }
    databasePathText_ = text;
    openDatabase();
}

bool InstrumentEditor::openDatabase() {
    // An unfinished add is abandoned before another database is opened.
    if (addMode_) {
        leaveAddMode(std::nullopt);
    }
    const std::string path = trim(databasePathText_);
    if (path.empty()) {
        prompts_.beep();
        prompts_.message(kNoPath, PromptIcon::Warning);
        return false;
    }
    // A path naming a directory is reported like a missing file.
    if (!fileExists(path) || isDirectory(path)) {
        prompts_.beep();
        prompts_.message(kNotFound, PromptIcon::Error);
        return false;
    }
    // Edits to the table open now are posted before connectAndOpen closes it.
    postPending();
    return connectAndOpen(path);
}

bool InstrumentEditor::connectAndOpen(const std::string& path) {
    closeTable();
    currentCod_.reset();
    // The previous connection is gone from here on, so editing stays off until the table opens.
    editingEnabled_ = false;
    // A non-empty result from connect is its failure.
    if (table_.connect(path)) {
        prompts_.beep();
        prompts_.message(kConnectFailed, PromptIcon::Error);
        return false;
    }
    bool present = false;
    // present is filled only when the check succeeds. A failed check stops the opening before any
    // table is created.
    if (auto error = table_.hasInstrumentTable(present)) {
        prompts_.message("CreateDB: " + *error, PromptIcon::Error);
        return false;
    }
    // SQLite compares table names without regard to case: a table whose name differs from
    // SettS in case only cannot be joined by SettS, and the opening stops here.
    if (!present && !createTable()) {
        // createTable has already shown the statement and the error.
        return false;
    }
    if (!openTable()) {
        return false;
    }
    // Reading the rows once switches the database to the shared journal.
    std::vector<InstrumentRow> rows;
    (void)table_.readInstruments(rows);
    editingEnabled_ = true;
    statusText_ = "Открыта база данных " + path;
    // The next start opens it again.
    IniFileStore settings(settingsFilePath(dataDir_));
    (void)settings.update([&](IniFile& ini) { ini.writeString(kToolSection, kDatabaseKey, path); });
    return true;
}

bool InstrumentEditor::openRememberedDatabase() {
    const IniFileStore settings(settingsFilePath(dataDir_));
    // No settings file, a missing key or a blank value means nothing is opened, and false is
    // returned without a message.
    const auto remembered =
        settings.exists() ? settings.load().value(kToolSection, kDatabaseKey) : std::nullopt;
    if (!remembered || isBlank(*remembered)) {
        return false;
    }
    databasePathText_ = trim(*remembered);
    // A remembered file that no longer exists leaves its path in the field and a note in the
    // status text.
    if (!fileExists(databasePathText_)) {
        statusText_ = "База данных " + databasePathText_ + " не найдена";
        return false;
    }
    return connectAndOpen(databasePathText_);
}

bool InstrumentEditor::createTable() {
    if (auto error = table_.createInstrumentTable()) {
        prompts_.beep();
        // The CREATE statement is shown before the error so the user sees what was run.
        prompts_.message(InstrumentTable::createStatementText(), PromptIcon::Information);
        prompts_.message(kCreateTableFailed + *error, PromptIcon::Information);
        return false;
    }
    return true;
}

bool InstrumentEditor::openTable() {
    if (auto error = refresh()) {
        prompts_.beep();
        prompts_.message(InstrumentTable::selectText(orderColumnId()), PromptIcon::Information);
        prompts_.message("OpenDB: " + *error, PromptIcon::Information);
        return false;
    }
    tableOpen_ = true;
    // The first row becomes current. An empty table leaves currentCod_ empty.
    currentCod_ = codOfRow(0);
    // groups_ only grows here, so groups of a database opened earlier stay in the list.
    if (rowCount() > 0) {
        fillGroupList();
    }
    return true;
}

std::optional<std::string> InstrumentEditor::refresh() {
    std::string error;
    QSqlQuery query = table_.select(orderColumnId(), error);
    // A failed select clears the model, so the grid shows no rows of a stale query.
    if (!error.empty()) {
        model_.clear();
        return error;
    }
    model_.setQuery(std::move(query));
    // Reading every row ends the statement, so no read snapshot stays open between actions.
    while (model_.canFetchMore()) {
        model_.fetchMore();
    }
    if (model_.lastError().isValid()) {
        return errorText(model_.lastError());
    }
    setCaptions();
    return std::nullopt;
}

void InstrumentEditor::setCaptions() {
    const QSqlRecord record = model_.record();
    // Fields with a known column name get their caption, and any other keeps the header the model
    // gives it.
    for (int i = 0; i < record.count(); ++i) {
        if (auto column = columnByName(record.fieldName(i).toStdString())) {
            model_.setHeaderData(i, Qt::Horizontal, QString::fromUtf8(columnCaption(*column)));
        }
    }
}

void InstrumentEditor::fillGroupList() {
    const int column = model_.record().indexOf("GrName");
    for (int row = 0; row < rowCount(); ++row) {
        const QVariant v = model_.data(model_.index(row, column));
        const std::string name = v.isNull() ? std::string() : v.toString().toStdString();
        // Null and empty group names are not listed.
        if (name.empty()) {
            continue;
        }
        // Opening a database again does not list its groups twice.
        if (std::find(groups_.begin(), groups_.end(), name) == groups_.end()) {
            groups_.push_back(name);
        }
    }
}

void InstrumentEditor::closeTable() {
    model_.clear();
    // clear() leaves the model a query made by the connection's driver; a query with no
    // connection keeps the model from touching that driver after the connection is gone.
    model_.setQuery(QSqlQuery(QString(), QSqlDatabase()));
    tableOpen_ = false;
}

// ---------------------------------------------------------------------------------------------
// Grid and current row

std::optional<long long> InstrumentEditor::codOfRow(int row) const {
    // An out-of-range row, a row of an empty model, or a NULL COD gives an empty result.
    if (row < 0 || row >= model_.rowCount()) {
        return std::nullopt;
    }
    const QVariant v = model_.record(row).value("COD");
    if (v.isNull()) {
        return std::nullopt;
    }
    return v.toLongLong();
}

int InstrumentEditor::rowOfCod(long long cod) const {
    // A linear search by key. It returns -1 when the COD is no longer in the model, for example
    // after a delete.
    const int column = model_.record().indexOf("COD");
    for (int row = 0; row < model_.rowCount(); ++row) {
        const QVariant v = model_.data(model_.index(row, column));
        if (!v.isNull() && v.toLongLong() == cod) {
            return row;
        }
    }
    return -1;
}

int InstrumentEditor::currentRow() const {
    return currentCod_ ? rowOfCod(*currentCod_) : -1;
}

void InstrumentEditor::setCurrentRow(int row) {
    const auto cod = codOfRow(row);
    // Choosing the row that is already current posts nothing. Moving to another row posts first,
    // so the edits reach the row they were made on.
    if (cod == currentCod_) {
        return;
    }
    postPending();
    currentCod_ = cod;
}

std::optional<InstrumentFields> InstrumentEditor::currentFields() const {
    const int row = currentRow();
    if (row < 0) {
        return std::nullopt;
    }
    InstrumentFields fields;
    // The row as read, overlaid with the unposted edits, so the form shows what the user typed.
    const QSqlRecord record = model_.record(row);
    for (int i = 0; i < record.count(); ++i) {
        if (auto column = columnByName(record.fieldName(i).toStdString())) {
            fields.set(*column, record.value(i));
        }
    }
    for (const auto& [column, value] : pending_) {
        fields.set(column, value);
    }
    return fields;
}

bool InstrumentEditor::sortBy(int modelColumn) {
    // false means the order did not change. true is returned even when the reload in the new order
    // failed.
    if (!tableOpen_ || modelColumn < 0 || modelColumn >= model_.columnCount()) {
        return false;
    }
    const auto column = columnByName(model_.record().fieldName(modelColumn).toStdString());
    if (!column || !isSortColumn(*column)) {
        return false;
    }
    postPending();
    orderColumn_ = columnName(*column);
    if (auto error = refresh()) {
        prompts_.beep();
        prompts_.message(InstrumentTable::selectText(orderColumnId()), PromptIcon::Information);
        prompts_.message("OpenDB: " + *error, PromptIcon::Information);
    }
    return true;
}

void InstrumentEditor::changeField(Column column, const QVariant& value) {
    // Edits are ignored in add mode, on the key column, or with no current row. A later edit of
    // the same column replaces the earlier one.
    if (addMode_ || column == Column::COD || currentRow() < 0) {
        return;
    }
    pending_[column] = value;
    saved_ = false;
}

bool InstrumentEditor::postPending() {
    if (pending_.empty()) {
        return true;
    }
    std::map<Column, QVariant> changes;
    // pending_ is emptied before the write, so whatever the outcome the edits are not kept for
    // another try.
    changes.swap(pending_);
    if (!currentCod_ || !table_.isConnected()) {
        return false;
    }
    // All changes of the row go to the table in one updateRow call keyed by the current COD.
    const auto error = table_.updateRow(
        *currentCod_, std::vector<std::pair<Column, QVariant>>(changes.begin(), changes.end()));
    if (error) {
        reportDatabaseError(kPostFailed, *error);
    }
    // The grid is reloaded even after a failed update, so it shows what the table holds. A reload
    // error only beeps, and the result reflects the update alone.
    if (auto refreshError = refresh()) {
        prompts_.beep();
    }
    return !error;
}

// ---------------------------------------------------------------------------------------------
// Groups, adding and deleting

void InstrumentEditor::addGroup(const std::string& text) {
    const std::string name = trim(text);
    // Blank and already listed names are ignored.
    if (!name.empty() && std::find(groups_.begin(), groups_.end(), name) == groups_.end()) {
        groups_.push_back(name);
    }
}

// Pending edits are posted before add mode starts, because changeField refuses edits while adding.
InstrumentFields InstrumentEditor::beginAdd(const InstrumentFields& shown) {
    prompts_.beep();
    postPending();
    addMode_ = true;
    std::optional<long long> largest;
    (void)table_.largestBranch(largest);  // an unreadable table offers the first branch
    return newInstrumentFields(shown, largest);
}

bool InstrumentEditor::applyAdd(const InstrumentFields& fields) {
    if (!addMode_) {
        return true;
    }
    std::optional<CheckFailure> failure;
    try {
        failure = checkNewInstrument(fields);
    } catch (...) {
        prompts_.beep();
        prompts_.message(kCheckFailed, PromptIcon::Warning);
        return false;
    }
    // A failed check keeps add mode, shows the page holding the field and focuses it. false tells
    // the caller that adding continues.
    if (failure) {
        if (view_) {
            view_->showPageOf(failure->field);
        }
        prompts_.beep();
        prompts_.message(failure->message, PromptIcon::Warning, PromptButtons::Ok);
        if (view_) {
            view_->focusField(failure->field, false);
        }
        return false;
    }

    std::vector<std::string> names;
    // true means add mode has ended. Database errors end it too, while a failed check or a taken
    // name returns false and keeps it.
    if (auto error = table_.instrumentNames(names)) {
        reportDatabaseError(std::string(kAddFailed) + "\n", *error);
        leaveAddMode(std::nullopt);
        return true;
    }
    if (isNameTaken(fields.prName, names)) {
        prompts_.beep();
        prompts_.message(kNameNotUnique, PromptIcon::Error);
        if (view_) {
            view_->focusField(Field::EPribName, true);
        }
        return false;
    }

    long long cod = 0;
    if (auto error = insertRow(fields, cod)) {
        reportDatabaseError(std::string(kAddFailed) + "\n", *error);
        leaveAddMode(std::nullopt);
        return true;
    }
    addGroup(fields.grName);
    leaveAddMode(cod);
    return true;
}

std::optional<std::string> InstrumentEditor::insertRow(const InstrumentFields& fields,
                                                       long long& cod) {
    std::vector<QVariant> values;
    // Values are gathered in enum order from index 1 to kColumnCount - 1. Index 0 is left out, and
    // table_.insertRow fills cod.
    for (int i = 1; i < kColumnCount; ++i) {
        values.push_back(fields.value(static_cast<Column>(i)));
    }
    return table_.insertRow(values, cod);
}

void InstrumentEditor::leaveAddMode(std::optional<long long> newCod) {
    addMode_ = false;
    // The index is taken before the reload so the selection can fall back near where it was.
    const int previousRow = currentRow();
    if (newCod) {
        currentCod_ = newCod;
    }
    if (auto error = refresh()) {
        prompts_.beep();
    }
    // The fallback applies when the wanted COD is absent after the reload. It is the previous
    // index or the first row, and an index beyond the end leaves no selection.
    if (currentRow() < 0) {
        currentCod_ = codOfRow(previousRow >= 0 ? previousRow : 0);
    }
}

void InstrumentEditor::cancelAdd() {
    if (addMode_) {
        leaveAddMode(std::nullopt);
    }
}

void InstrumentEditor::deleteCurrent() {
    if (rowCount() == 0) {
        return;
    }
    prompts_.beep();
    if (prompts_.message(kDeleteQuestion, PromptIcon::Warning, PromptButtons::OkNo) !=
        PromptAnswer::Ok) {
        return;
    }
    // The current row is checked after the question, and a missing one ends the delete silently.
    const int row = currentRow();
    if (row < 0 || !currentCod_) {
        return;
    }
    // Unposted edits of the row are dropped, since the row is about to go.
    pending_.clear();
    if (auto error = table_.deleteRow(*currentCod_)) {
        reportDatabaseError(kDeleteFailed, *error);
        return;
    }
    if (auto error = refresh()) {
        prompts_.beep();
    }
    // The row at the same index becomes current, or the new last row. Deleting index 4 of 5 rows
    // selects index 3, and deleting the only row leaves no selection.
    currentCod_ = codOfRow(std::min(row, rowCount() - 1));
}

// ---------------------------------------------------------------------------------------------
// Modem settings, saving and leaving

void InstrumentEditor::loadModemSettings() {
    IniFileStore store(settingsFilePath(dataDir_));
    if (store.exists()) {
        // A damaged file is repaired before it is read, with a warning. Without a settings file,
        // modem_ keeps the defaults of the ModemFields struct.
        if (auto repair = store.repairIfDamaged()) {
            prompts_.message(IniFileStore::repairText(store.path(), *repair), PromptIcon::Warning);
        }
        modem_ = sett::readModemFields(store.load());
    }
}

void InstrumentEditor::changeModemFields(const sett::ModemFields& fields) {
    // Only a real change marks the editor unsaved.
    if (!(fields == modem_)) {
        modem_ = fields;
        saved_ = false;
    }
}

InstrumentEditor::SaveOutcome InstrumentEditor::save() {
    prompts_.beep();
    // Saving is refused in add mode, and the caller is told to apply the add instead.
    if (addMode_) {
        prompts_.beep();
        return SaveOutcome::ApplyAddInstead;
    }
    IniFileStore store(settingsFilePath(dataDir_));
    const sett::ModemFields modem = modem_;
    // The modem section is written first. Its failure stops the save before the table edits are
    // posted.
    if (auto error = store.update([&modem](IniFile& ini) { sett::writeModemFields(ini, modem); })) {
        prompts_.beep();
        prompts_.message(kModemSaveFailed + *error, PromptIcon::Error);
        return SaveOutcome::Failed;
    }
    // A failed post still leaves the modem section written.
    if (!postPending()) {
        return SaveOutcome::Failed;
    }
    saved_ = true;
    statusText_ = "Изменения сохранены";
    return SaveOutcome::Saved;
}

bool InstrumentEditor::leave() {
    // Confirmation is asked only when something is unsaved. Unposted edits are dropped on leaving.
    if (!saved_) {
        prompts_.beep();
        if (prompts_.message(kLeaveQuestion, PromptIcon::Warning, PromptButtons::OkCancel) !=
            PromptAnswer::Ok) {
            return false;
        }
    }
    pending_.clear();
    closeTable();
    return true;
}

bool InstrumentEditor::closeWithoutSaving() {
    // Asks every time, even when nothing changed, and drops unposted edits when confirmed.
    prompts_.beep();
    if (prompts_.message(kLeaveQuestion, PromptIcon::Warning, PromptButtons::OkCancel) !=
        PromptAnswer::Ok) {
        return false;
    }
    pending_.clear();
    closeTable();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Key filters and printing

bool InstrumentEditor::refuseReservedCharacter(const std::string& typed) {
    // false means the typed text may be entered.
    if (!holdsReservedCharacter(typed)) {
        return false;
    }
    prompts_.beep();
    prompts_.message(kReservedCharacter, PromptIcon::Error);
    return true;
}

PrintedTable InstrumentEditor::printedTable() const {
    PrintedTable table;
    table.title = QString::fromUtf8("Таблица настроек приборов: ") + q(table_.path());
    const QSqlRecord record = model_.record();
    std::vector<int> columns;
    for (int i = 0; i < record.count(); ++i) {
        const auto column = columnByName(record.fieldName(i).toStdString());
        // The key column is left out of the printout, and the other columns keep the grid's
        // captions and order.
        if (column && *column == Column::COD) {
            continue;
        }
        columns.push_back(i);
        table.captions << model_.headerData(i, Qt::Horizontal).toString();
    }
    for (int row = 0; row < model_.rowCount(); ++row) {
        QStringList cells;
        for (int i : columns) {
            cells << model_.data(model_.index(row, i)).toString();
        }
        table.rows.push_back(cells);
    }
    return table;
}

void InstrumentEditor::printTable(const std::function<bool(QPrinter&)>& choosePrinter) {
    // Posting first makes the printout include the latest edits.
    postPending();
    if (!tableOpen_) {
        prompts_.message(kNoDatabaseToPrint, PromptIcon::Warning, PromptButtons::Ok);
        return;
    }
    if (rowCount() == 0) {
        prompts_.message(kNothingToPrint, PromptIcon::Warning, PromptButtons::Ok);
        return;
    }
    QPrinter printer(QPrinter::HighResolution);
    // false from choosePrinter means the user cancelled, and nothing is printed.
    if (!choosePrinter(printer)) {
        return;
    }
    if (auto error = settool::printTable(printer, printedTable())) {
        prompts_.message(*error, PromptIcon::Information);
        return;
    }
    // The status reports the number of rows printed.
    statusText_ = "Таблица настроек напечатана (" + std::to_string(rowCount()) + " приборов)";
}

}  // namespace tav::settool
