#pragma once

#include <QSqlQueryModel>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/SettIni.h"
#include "config_tool/InstrumentFields.h"
#include "config_tool/TablePrinter.h"
#include "platform/Prompts.h"
#include "store/InstrumentTable.h"

class QPrinter;

namespace tav::settool {

// What the window does for the editor while an operation runs: bring a field's page to the
// front and put the focus on it. The editor calls these at the points where the user must see
// them (before and after its message boxes).
class EditorView {
public:
    virtual ~EditorView() = default;
    virtual void showPageOf(Field field) = 0;
    virtual void focusField(Field field, bool selectAll) = 0;
};

// The configuration tool's behaviour without widgets: the settings database file and its
// connection, the instrument table with its current row and that row's pending changes, adding,
// deleting, sorting, the group list, the modem settings in Sett.Ini, saving and leaving.
// Every message goes through the prompts. Used on the main thread only.
//
// Changes of the current row are kept as pending column values and written when the current
// row changes, on saving, before the table is re-read, and never on leaving without saving.
// Only the columns that were changed are written (UPDATE by COD with bound values), so the
// server's ToUse marks written in the meantime are never overwritten.
class InstrumentEditor {
public:
    static constexpr const char* kApplicationTitle = "TAV847Set";
    static constexpr const char* kWindowCaption = "Настройка системы сбора данных";
    static constexpr const char* kLeaveQuestion =
        "Закрыть окно без предварительного сохранения изменений?";
    static constexpr const char* kDeleteQuestion =
        "Вы уверены, что хотите удалить информацию по данному прибору?";
    static constexpr const char* kDatabaseFilter = "Microsoft Access files (*.mdb)|*.MDB";

    // `dataDir` ends with '/'. `busyTimeout` bounds every wait for the other program's lock.
    InstrumentEditor(Prompts& prompts, std::string dataDir,
                     std::chrono::milliseconds busyTimeout = std::chrono::seconds(5));
    ~InstrumentEditor();
    InstrumentEditor(const InstrumentEditor&) = delete;
    InstrumentEditor& operator=(const InstrumentEditor&) = delete;

    void setView(EditorView* view) { view_ = view; }
    const std::string& dataDir() const { return dataDir_; }

    // --- Database file and connection -------------------------------------------------------
    // The built-in empty database written as the settings database; an existing file is
    // replaced only after the user agreed, and is kept as a dated backup copy first.
    void createDatabaseFile();
    // The open dialog, then the chosen file (trailing '\' or '/' removed) is opened.
    void chooseDatabaseFile();
    // Connects to the file named by databasePathText(), creates SettS when missing and opens
    // the table. Returns whether the table is open and editing enabled.
    bool openDatabase();
    // At start: the database opened last time ([TAV847Set] DbPath of Sett.Ini), when it is
    // still there. Returns whether it is open.
    bool openRememberedDatabase();
    // What the last action achieved, for the status bar ("Создана база данных ...",
    // "Изменения сохранены", "Таблица настроек напечатана ...").
    const std::string& statusText() const { return statusText_; }
    const std::string& databasePathText() const { return databasePathText_; }
    void setDatabasePathText(std::string text) { databasePathText_ = std::move(text); }
    // The add and delete actions and the page control are usable.
    bool editingEnabled() const { return editingEnabled_; }
    // The path of the backup copy made by the last createDatabaseFile(), if any.
    const std::string& lastBackupPath() const { return lastBackupPath_; }

    // --- The grid --------------------------------------------------------------------------
    QSqlQueryModel& model() { return model_; }
    int rowCount() const { return model_.rowCount(); }
    // The current sort column's name ("PrNum", "GrName" or "PrName").
    const std::string& orderColumn() const { return orderColumn_; }
    // A click on a caption: PrNum, GrName and PrName re-read the table in that order; other
    // columns do nothing. Returns whether the table was re-read.
    bool sortBy(int modelColumn);
    // -1 when there is no current row.
    int currentRow() const;
    // Makes `row` current; the changes pending for the row left are written first.
    void setCurrentRow(int row);
    // The current row's values with its pending changes, or nothing without a current row.
    std::optional<InstrumentFields> currentFields() const;

    // A field control changed: the value becomes pending for the current row and the window
    // is marked unsaved. Ignored in add mode and without a current row.
    void changeField(Column column, const QVariant& value);
    bool hasPendingChanges() const { return !pending_.empty(); }
    // Writes the pending changes now. Returns whether nothing failed.
    bool postPending();

    // --- Groups ------------------------------------------------------------------------------
    const std::vector<std::string>& groupList() const { return groups_; }
    // BAddGrClick: the trimmed text joins the list when it is not empty and not listed yet.
    void addGroup(const std::string& text);

    // --- Adding and deleting ----------------------------------------------------------------
    bool addMode() const { return addMode_; }
    // Enters add mode and returns the values to show (see newInstrumentFields).
    InstrumentFields beginAdd(const InstrumentFields& shown);
    // BApplayClick: the checks, the uniqueness of the name, then the new row. Returns whether
    // the window left add mode (false: a check failed and the user corrects the field).
    bool applyAdd(const InstrumentFields& fields);
    void cancelAdd();
    void deleteCurrent();

    // --- Modem settings, saving and leaving --------------------------------------------------
    // Reads section Modem of Sett.Ini (fields keep their initial values for missing keys).
    void loadModemSettings();
    const sett::ModemFields& modemFields() const { return modem_; }
    // A modem control changed: marks the window unsaved when the value differs.
    void changeModemFields(const sett::ModemFields& fields);

    enum class SaveOutcome { Saved, Failed, ApplyAddInstead };
    // SaveChengExecute. In add mode nothing is saved: the caller presses BApplay.
    SaveOutcome save();
    bool saved() const { return saved_; }

    // NExitClick: asks when there are unsaved changes. Returns whether the window closes; the
    // pending changes are then dropped and the table closed.
    bool leave();
    // AF2Ex ("Закрыть"): closes without saving after asking in every case.
    bool closeWithoutSaving();

    // --- Key filters and printing -------------------------------------------------------------
    // Typed text for EPribName or CBGroup: refused with the message when it holds "_".
    // Returns whether the text is refused.
    bool refuseReservedCharacter(const std::string& typed);

    // The table as printed: every column but COD with the grid's captions, in grid order.
    PrintedTable printedTable() const;
    // N2Click: no rows gives the warning; otherwise `choosePrinter` sets up the printer (the
    // print dialog; false when cancelled) and the table is printed.
    void printTable(const std::function<bool(QPrinter&)>& choosePrinter);

private:
    bool connectAndOpen(const std::string& path);
    bool createTable();
    bool openTable();
    std::optional<std::string> refresh();
    void setCaptions();
    void fillGroupList();
    void closeTable();
    std::optional<long long> codOfRow(int row) const;
    int rowOfCod(long long cod) const;
    Column orderColumnId() const;
    std::optional<std::string> insertRow(const InstrumentFields& fields, long long& cod);
    void leaveAddMode(std::optional<long long> newCod);
    void reportDatabaseError(const std::string& what, const std::string& error);

    Prompts& prompts_;
    std::string dataDir_;
    InstrumentTable table_;
    QSqlQueryModel model_;
    std::string statusText_;
    EditorView* view_ = nullptr;

    std::string databasePathText_;
    std::string lastBackupPath_;
    bool editingEnabled_ = false;
    bool tableOpen_ = false;
    std::string orderColumn_ = "PrNum";
    std::optional<long long> currentCod_;
    std::map<Column, QVariant> pending_;
    std::vector<std::string> groups_;
    bool addMode_ = false;
    sett::ModemFields modem_;
    bool saved_ = true;
};

// The text shown for a failure of the database layer: a held lock is named in words.
std::string describeDatabaseError(const std::string& error);

}  // namespace tav::settool
