/*
 * Drives InstrumentEditor through EditorFixture, which owns a temporary data folder, the settings
 * database and a second InstrumentTable connection named `server`. That connection inserts rows
 * and reads back what the editor wrote. ScriptedPrompts records every beep, message and file
 * dialog in order and hands out queued answers and inputs, with OK as the default answer.
 * RecordingView logs page and focus requests together with the number of prompts shown before
 * each. Most tests call openEditor and then openDatabase before editing, since editing stays off
 * until a database opens. The groups cover opening, creating the file, adding, deleting, sorting,
 * saving with the server writing alongside, the modem section of the settings file, leaving and
 * printing.
 */
#include "config_tool/InstrumentEditor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QImage>
#include <QPainter>
#include <QPrinter>
#include <QSqlError>
#include <QSqlRecord>
#include <filesystem>

#include "EditorTestSupport.h"
#include "common/IniFile.h"

namespace tav::settool {
namespace {

using tav::test::readFile;
using tav::test::writeFile;
using test::EditorFixture;

// A complete new instrument as the window would hand it over.
InstrumentFields instrument(const std::string& name, int number, const std::string& model) {
    // Only group, name, number, model and port are set; the other fields keep their defaults,
    // which applyAdd accepts, as the accepted uniqueness cases show.
    InstrumentFields f;
    f.grName = "Котельная";
    f.prName = name;
    f.prNum = number;
    f.prTip = model;
    f.pNum = "ttyS0";
    return f;
}

// Reduces the recorded prompts to their kinds so a test can compare the whole sequence, e.g.
// {"beep"} after a plain save.
std::vector<std::string> kinds(const ScriptedPrompts& p) {
    std::vector<std::string> k;
    for (const auto& s : p.shown) {
        k.push_back(s.kind);
    }
    return k;
}

// --- Opening -----------------------------------------------------------------------------------

TEST_F(EditorFixture, OpeningAFreshDatabaseCreatesTheTableAndEnablesAdding) {
    // A fresh file has no SettS, so openDatabase must create it without showing anything.
    freshDatabase();
    auto& e = openEditor();
    EXPECT_FALSE(e.editingEnabled());
    ASSERT_TRUE(e.openDatabase());
    EXPECT_TRUE(prompts.shown.empty());
    EXPECT_TRUE(e.editingEnabled());
    EXPECT_EQ(e.rowCount(), 0);
    // With no rows there is no current row, hence -1.
    EXPECT_EQ(e.currentRow(), -1);
    ASSERT_EQ(e.model().columnCount(), kColumnCount);
    // Only some columns are checked; captions must match exactly, including the blanks padding "
    // №  " and " RS ".
    const std::pair<int, const char*> captions[] = {
        {1, "Группа"},          {2, "Прибор"}, {3, "  №  "},  {4, "Тип прибора"},
        {6, "Ветка"},           {16, " RS "},  {18, "Опрос"}, {19, "Задержка передачи"},
        {20, "Задержка приема"}};
    for (const auto& [column, caption] : captions) {
        EXPECT_EQ(e.model().headerData(column, Qt::Horizontal).toString().toStdString(), caption);
    }
    // A separate connection proves the table reached the file, not just the editor's own
    // connection.
    InstrumentTable check;
    ASSERT_FALSE(check.connect(dbPath()).has_value());
    bool present = false;
    ASSERT_FALSE(check.hasInstrumentTable(present).has_value());
    EXPECT_TRUE(present);
}

TEST_F(EditorFixture, OpeningADatabaseThatHasTheTableSendsNoCreateStatement) {
    databaseWithTable();
    insert("Котельная", "Узел 1", 7, "ТАВ-913.M", 200);
    insert("Цех", "Узел 2", 3, "ТАВ-914.R", 100);
    insert("Котельная", "Узел 3", 9, "ТАВ-951", 300);
    // The whole schema as one string, compared after opening to prove that no DDL ran.
    QSqlQuery schema(serverDb());
    ASSERT_TRUE(schema.exec("SELECT group_concat(sql, ';') FROM sqlite_master") && schema.next());
    const QString before = schema.value(0).toString();
    // Releases the read statement before the editor opens the same file.
    schema.finish();

    auto& e = openEditor();
    ASSERT_TRUE(e.openDatabase());
    // A second CREATE TABLE would have failed and said so.
    EXPECT_TRUE(prompts.shown.empty());
    QSqlQuery after(serverDb());
    ASSERT_TRUE(after.exec("SELECT group_concat(sql, ';') FROM sqlite_master") && after.next());
    EXPECT_EQ(after.value(0).toString(), before);
    ASSERT_EQ(e.rowCount(), 3);
    // Rows come in PrNum order 3, 7, 9, so row 0 is the one numbered 3.
    EXPECT_EQ(e.currentRow(), 0);
    EXPECT_EQ(e.currentFields()->prName, "Узел 2");  // PrNum order
    // Groups follow their first appearance in that order: Цех (3), then Котельная (7 and 9).
    EXPECT_EQ(e.groupList(), (std::vector<std::string>{"Цех", "Котельная"}));

    // Opening again lists no group twice.
    ASSERT_TRUE(e.openDatabase());
    EXPECT_EQ(e.groupList(), (std::vector<std::string>{"Цех", "Котельная"}));
}

// The editor does not take the lower-case table as SettS and sends CREATE TABLE. SQLite rejects it
// because table names compare without case, and the editor shows the statement first, then the
// error.
TEST_F(EditorFixture, TableNamedLikeTheInstrumentTableInOtherCaseStopsTheOpening) {
    freshDatabase();
    ASSERT_FALSE(server.connect(dbPath()).has_value());
    QSqlQuery q(serverDb());
    ASSERT_TRUE(q.exec("CREATE TABLE setts (x INTEGER)"));
    auto& e = openEditor();
    EXPECT_FALSE(e.openDatabase());
    EXPECT_FALSE(e.editingEnabled());
    const auto messages = prompts.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], InstrumentTable::createStatementText());
    // rfind with position 0 is a starts-with test; the driver's text after the prefix varies.
    EXPECT_EQ(messages[1].rfind("Ошибка про создании таблицы: ", 0), 0u) << messages[1];
    EXPECT_EQ(prompts.shown.front().kind, "beep");
}

// text builds what the user typed from the database path and the temporary folder; message and
// icon are what the refusal must show.
struct PathCase {
    const char* name;
    std::string (*text)(const std::string& dbPath, const std::string& folder);
    const char* message;
    PromptIcon icon;
};

class OpeningPaths : public EditorFixture, public ::testing::WithParamInterface<PathCase> {};

TEST_P(OpeningPaths, EachFailureHasItsMessageAndLeavesEditingOff) {
    freshDatabase();
    // A file that exists but is not a database, used by the NotADatabase case.
    writeFile(dir.file("garbage.mdb"), std::string(4096, 'J'));
    auto& e = openEditor();
    e.setDatabasePathText(GetParam().text(dbPath(), dir.path()));
    EXPECT_FALSE(e.openDatabase());
    EXPECT_FALSE(e.editingEnabled());
    // Every failure is exactly one beep followed by one message box.
    ASSERT_EQ(prompts.shown.size(), 2u);
    EXPECT_EQ(prompts.shown[0].kind, "beep");
    EXPECT_EQ(prompts.shown[1].text, GetParam().message);
    EXPECT_EQ(prompts.shown[1].icon, GetParam().icon);
}

// Blank input counts as empty and only warns. A missing file and a folder both give the not-found
// error. An existing file that is not a database gets as far as connecting. Each case is named
// from its own name field.
INSTANTIATE_TEST_SUITE_P(
    Messages, OpeningPaths,
    ::testing::Values(
        PathCase{"Empty", [](const std::string&, const std::string&) { return std::string(); },
                 "Путь к базе данных не указан!", PromptIcon::Warning},
        PathCase{"Blank",
                 [](const std::string&, const std::string&) { return std::string(" \t "); },
                 "Путь к базе данных не указан!", PromptIcon::Warning},
        PathCase{"Missing",
                 [](const std::string&, const std::string& folder) { return folder + "/none.mdb"; },
                 "По указанному пути база данных не найдена!", PromptIcon::Error},
        PathCase{"Folder", [](const std::string&, const std::string& folder) { return folder; },
                 "По указанному пути база данных не найдена!", PromptIcon::Error},
        PathCase{
            "NotADatabase",
            [](const std::string&, const std::string& folder) { return folder + "/garbage.mdb"; },
            "Ошибка при подключении к провайдеру базы данных!", PromptIcon::Error}),
    [](const auto& info) { return std::string(info.param.name); });

// Each form wraps the path in blanks and a trailing slash or backslash; the third puts a blank
// before the separator, so blanks go on both sides of dropping it. All must reduce to dbPath and
// open.
TEST_F(EditorFixture, ChosenFileLosesBlanksAndATrailingSeparatorBeforeItIsChecked) {
    freshDatabase();
    for (const std::string& typed :
         {"  " + dbPath() + "\\ ", dbPath() + "/", " " + dbPath() + " \\"}) {
        // openEditor replaces the editor each pass, so only the prompt log needs clearing.
        prompts.shown.clear();
        auto& e = openEditor();
        // The queued input is what the open dialog returns as the chosen file.
        prompts.inputs.push_back(typed);
        e.chooseDatabaseFile();
        EXPECT_EQ(e.databasePathText(), dbPath()) << typed;
        EXPECT_TRUE(e.editingEnabled()) << typed;
        ASSERT_FALSE(prompts.shown.empty());
        EXPECT_EQ(prompts.shown[0].kind, "open");
        // The dialog starts in the Setting folder under the data folder.
        EXPECT_EQ(prompts.shown[0].text, dataDir + "Setting/");
        // Only the dialog was shown, so opening the chosen file raised no message.
        EXPECT_EQ(prompts.shown.size(), 1u) << typed;
    }
    // A cancelled dialog changes nothing.
    auto& e = openEditor();
    // No input is queued, so the dialog below returns nothing.
    e.setDatabasePathText("kept");
    e.chooseDatabaseFile();
    EXPECT_EQ(e.databasePathText(), "kept");
    EXPECT_FALSE(e.editingEnabled());
}

// --- Creating the database file ---------------------------------------------------------------

TEST_F(EditorFixture, CreatingTheDatabaseWritesTheTemplateAndOpensNothing) {
    // Creation ignores the path text and writes the template to the default settings database
    // path.
    auto& e = openEditor();
    e.setDatabasePathText("");
    e.createDatabaseFile();
    EXPECT_TRUE(prompts.shown.empty());
    // The file must be byte-for-byte the template, and the editor neither opens it nor changes the
    // path text.
    EXPECT_EQ(readFile(dbPath()), std::string(emptyDatabaseTemplate()));
    EXPECT_FALSE(e.editingEnabled());
    EXPECT_EQ(e.databasePathText(), "");
}

// Without the Setting folder the write fails; the message is "CrtMDB: " followed by a non-empty
// reason.
TEST_F(EditorFixture, CreatingTheDatabaseWithoutTheSettingFolderReportsTheError) {
    std::filesystem::remove_all(dataDir + "Setting");
    auto& e = openEditor();
    e.createDatabaseFile();
    const auto messages = prompts.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("CrtMDB: ", 0), 0u);
    EXPECT_GT(messages[0].size(), std::string("CrtMDB: ").size());
}

TEST_F(EditorFixture, ReplacingAnExistingDatabaseAsksAndKeepsABackup) {
    databaseWithTable();
    insert("Котельная", "Узел 1", 7, "ТАВ-913.M", 200);
    server.disconnect();
    const std::string before = readFile(dbPath());
    // Side files of the old database must follow it into the backup or be removed, so that the new
    // file is not read with stale ones.
    writeFile(dbPath() + "-wal", "wal");
    writeFile(dbPath() + "-shm", "shm");

    auto& e = openEditor();
    // Cancel leaves the file untouched and makes no backup.
    prompts.answers.push_back(PromptAnswer::Cancel);
    e.createDatabaseFile();
    ASSERT_EQ(prompts.messages().size(), 1u);
    EXPECT_EQ(prompts.shown[0].icon, PromptIcon::Warning);
    EXPECT_EQ(prompts.shown[0].buttons, PromptButtons::OkCancel);
    EXPECT_EQ(readFile(dbPath()), before);
    EXPECT_TRUE(e.lastBackupPath().empty());

    // On OK the old file moves to a name beginning with the path plus ".bak-", its -wal goes with
    // it, and no side file is left beside the new template.
    prompts.answers.push_back(PromptAnswer::Ok);
    e.createDatabaseFile();
    EXPECT_EQ(prompts.messages().size(), 2u);
    EXPECT_EQ(readFile(dbPath()), std::string(emptyDatabaseTemplate()));
    const std::string backup = e.lastBackupPath();
    ASSERT_EQ(backup.rfind(dbPath() + ".bak-", 0), 0u) << backup;
    EXPECT_EQ(readFile(backup), before);
    EXPECT_EQ(readFile(backup + "-wal"), "wal");
    EXPECT_FALSE(fileExists(dbPath() + "-wal"));
    EXPECT_FALSE(fileExists(dbPath() + "-shm"));
}

// Replacing the database the editor has open must first close it: editing turns off, the grid is
// empty, and the backup is still a readable database holding the one row.
TEST_F(EditorFixture, ReplacingTheOpenDatabaseClosesItAndTheBackupStillOpens) {
    databaseWithTable();
    insert("Котельная", "Узел 1", 7, "ТАВ-913.M", 200);
    server.disconnect();
    auto& e = openEditor();
    ASSERT_TRUE(e.openDatabase());
    e.createDatabaseFile();  // the default answer is OK
    EXPECT_FALSE(e.editingEnabled());
    EXPECT_EQ(e.rowCount(), 0);

    InstrumentTable backup;
    ASSERT_FALSE(backup.connect(e.lastBackupPath()).has_value());
    std::vector<InstrumentRow> rows;
    ASSERT_FALSE(backup.readInstruments(rows).has_value());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].prName, "Узел 1");
}

// --- Adding -----------------------------------------------------------------------------------

TEST_F(EditorFixture, AddChecksBringThePageBeepShowTheMessageAndFocusInOrder) {
    freshDatabase();
    auto& e = openEditor();
    ASSERT_TRUE(e.openDatabase());
    // Add starts from empty fields; the lines below also clear model and connection and require a
    // phone by turning the modem on.
    InstrumentFields f = e.beginAdd(InstrumentFields{});
    EXPECT_TRUE(e.addMode());
    f.uModem = true;
    f.prTip.clear();
    f.spConn.clear();
    f.kolP = 0;

    // Each refusal names one field; the user fixes it and presses BApplay again.
    struct Step {
        Field field;
        const char* message;
        void (*fix)(InstrumentFields&);
    };
    // Checks run in this order: name, phone (needed because uModem is set), count above zero,
    // model, connection, group, port. Each fix lets the next press stop at the next field.
    const Step steps[] = {
        {Field::EPribName, kFillAllFields, [](InstrumentFields& x) { x.prName = "Узел"; }},
        {Field::ETnum, kFillAllFields, [](InstrumentFields& x) { x.telef = "123"; }},
        {Field::SEKolOpr, kNotPositive, [](InstrumentFields& x) { x.kolP = 2; }},
        {Field::CBTipPrib, kFillAllFields, [](InstrumentFields& x) { x.prTip = "ТАВ-951"; }},
        {Field::CBTipConn, kFillAllFields, [](InstrumentFields& x) { x.spConn = "ТАВ-972"; }},
        {Field::CBGroup, kFillAllFields, [](InstrumentFields& x) { x.grName = "Цех"; }},
        {Field::CBPort, kFillAllFields, [](InstrumentFields& x) { x.pNum = "ttyUSB0"; }},
    };
    for (const auto& step : steps) {
        prompts.shown.clear();
        view.events.clear();
        EXPECT_FALSE(e.applyAdd(f));
        EXPECT_TRUE(e.addMode());
        ASSERT_EQ(prompts.shown.size(), 2u);
        EXPECT_EQ(prompts.shown[0].kind, "beep");
        EXPECT_EQ(prompts.shown[1].text, step.message);
        EXPECT_EQ(prompts.shown[1].icon, PromptIcon::Warning);
        EXPECT_EQ(prompts.shown[1].buttons, PromptButtons::Ok);
        ASSERT_EQ(view.events.size(), 2u);
        EXPECT_EQ(view.events[0].kind, "page");
        EXPECT_EQ(view.events[0].field, step.field);
        // The page is brought up before the beep, and focus comes after both prompts, 2 being the
        // count by then.
        EXPECT_EQ(view.events[0].promptsBefore, 0u);
        EXPECT_EQ(view.events[1].kind, "focus");
        EXPECT_EQ(view.events[1].field, step.field);
        EXPECT_EQ(view.events[1].promptsBefore, 2u);
        step.fix(f);
    }
    prompts.shown.clear();
    // With every field filled the row is stored, nothing is shown and add mode ends.
    EXPECT_TRUE(e.applyAdd(f));
    EXPECT_TRUE(prompts.shown.empty());
    EXPECT_FALSE(e.addMode());
    EXPECT_EQ(e.rowCount(), 1);
}

TEST_F(EditorFixture, NewRowStoresEveryFieldAndBecomesCurrent) {
    databaseWithTable();
    insert("Котельная", "Узел 1", 7, "ТАВ-913.M", 700);
    insert("Котельная", "Узел 2", 9, "ТАВ-913.M", 300);
    auto& e = openEditor();
    ASSERT_TRUE(e.openDatabase());
    // The offered branch is the largest stored one plus 100: max(700, 300) + 100 = 800.
    InstrumentFields f = e.beginAdd(*e.currentFields());
    EXPECT_EQ(f.branch, 800);
    f.grName = "Новая";
    f.prName = "Насос";
    f.prNum = 12;
    f.prTip = "ТАВ-914.R";
    f.uModem = true;
    f.telef = "8-800";
    f.zWriteB = 1;
    ASSERT_TRUE(e.applyAdd(f));
    EXPECT_TRUE(prompts.messages().empty());
    // The new row becomes current with exactly the fields applied.
    ASSERT_EQ(e.currentFields(), f);
    EXPECT_EQ(stored("Насос", "UModem").toInt(), 1);
    // A new row is stored unticked for polling whatever the copied row held.
    EXPECT_EQ(stored("Насос", "ToUse").toInt(), 0);
    EXPECT_EQ(stored("Насос", "COD").toInt(), 3);
    // The new group joins the list after the existing one.
    EXPECT_EQ(e.groupList(), (std::vector<std::string>{"Котельная", "Новая"}));
}

TEST_F(EditorFixture, OfferedBranchIsTheLargestPlusOneHundredWhicheverRowIsCurrent) {
    freshDatabase();
    auto& e = openEditor();
    ASSERT_TRUE(e.openDatabase());
    // With no rows the offered branch is 0 + 100.
    EXPECT_EQ(e.beginAdd(InstrumentFields{}).branch, 100);
    e.cancelAdd();

    // The editor created SettS above; the server connects only now to insert.
    ASSERT_FALSE(server.connect(dbPath()).has_value());
    insert("Г", "Б", 1, "ТАВ-951", 300);
    insert("Г", "В", 2, "ТАВ-951", 700);
    insert("Г", "А", 3, "ТАВ-951", 200);
    // Reopening loads the inserted rows into the grid.
    ASSERT_TRUE(e.openDatabase());
    for (int row = 0; row < 3; ++row) {
        e.setCurrentRow(row);
        // Branches 300, 700 and 200 give 800 from every row, so the offer does not depend on the
        // current row.
        EXPECT_EQ(e.beginAdd(*e.currentFields()).branch, 800) << row;
        e.cancelAdd();
    }
    // cancelAdd stores nothing, so the count stays 3.
    EXPECT_EQ(storedCount(), 3);
}

struct UniqueCase {
    const char* label;
    const char* existing;
    const char* added;
    bool accepted;
};

class AddUniqueness : public EditorFixture, public ::testing::WithParamInterface<UniqueCase> {};

// Names are trimmed on both sides before comparing; Latin letters compare without case, while
// differently cased Cyrillic names are accepted as distinct.
TEST_P(AddUniqueness, NameMustBeUniqueLatinWithoutCaseCyrillicExactly) {
    databaseWithTable();
    insert("Г", GetParam().existing, 1, "ТАВ-951", 100);
    auto& e = openEditor();
    ASSERT_TRUE(e.openDatabase());
    e.beginAdd(InstrumentFields{});
    prompts.shown.clear();
    // applyAdd returns whether add mode was left, which here means the name was accepted.
    const bool left = e.applyAdd(instrument(GetParam().added, 2, "ТАВ-951"));
    EXPECT_EQ(left, GetParam().accepted);
    EXPECT_EQ(storedCount(), GetParam().accepted ? 2 : 1);
    if (!GetParam().accepted) {
        EXPECT_TRUE(e.addMode());
        ASSERT_EQ(prompts.shown.size(), 2u);
        EXPECT_EQ(prompts.shown[0].kind, "beep");
        EXPECT_EQ(prompts.shown[1].text, kNameNotUnique);
        EXPECT_EQ(prompts.shown[1].icon, PromptIcon::Error);
        // A taken name gives one focus-and-select on the name, with no page change.
        ASSERT_EQ(view.events.size(), 1u);
        EXPECT_EQ(view.events[0].kind, "focus+select");
        EXPECT_EQ(view.events[0].field, Field::EPribName);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, AddUniqueness,
    ::testing::Values(UniqueCase{"LatinCaseTrailingBlank", "PUMP 1 ", "pump 1", false},
                      UniqueCase{"LeadingBlanks", "Pump 1", "  PUMP 1", false},
                      UniqueCase{"CyrillicCaseDiffers", "Насос", "насос", true},
                      UniqueCase{"CyrillicSameTrimmed", "Насос", "Насос ", false},
                      UniqueCase{"OtherName", "pump 1", "pump 2", true}),
    [](const auto& info) { return std::string(info.param.label); });

// The name check passes, but the same PrNum with the same model is refused by the database. Add
// mode still ends, with an error and no row stored.
TEST_F(EditorFixture, NewRowWithATakenNumberAndModelFailsAndLeavesAddMode) {
    databaseWithTable();
    insert("Г", "Узел 1", 7, "ТАВ-913.M", 100);
    auto& e = openEditor();
    ASSERT_TRUE(e.openDatabase());
    e.beginAdd(InstrumentFields{});
    prompts.shown.clear();
    EXPECT_TRUE(e.applyAdd(instrument("Узел 2", 7, "ТАВ-913.M")));
    EXPECT_FALSE(e.addMode());
    const auto messages = prompts.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("Ошибка при добавлении прибора!", 0), 0u);
    EXPECT_EQ(storedCount(), 1);
    // The same number with another model is another instrument.
    e.beginAdd(InstrumentFields{});
    // Changing only the model makes the pair new, so the row is stored.
    EXPECT_TRUE(e.applyAdd(instrument("Узел 2", 7, "ТАВ-914.R")));
    EXPECT_EQ(storedCount(), 2);
}

TEST_F(EditorFixture, CancelledAddStoresNothingAndFieldChangesAreNotWritesMeanwhile) {
    databaseWithTable();
    insert("Г", "Узел 1", 7, "ТАВ-913.M", 100);
    auto& e = openEditor();
    ASSERT_TRUE(e.openDatabase());
    e.beginAdd(InstrumentFields{});
    // During add mode field changes go to the new instrument, not the current row, so nothing is
    // pending.
    e.changeField(Column::PrName, "Чужое");
    EXPECT_FALSE(e.hasPendingChanges());
    e.cancelAdd();
    EXPECT_FALSE(e.addMode());
    EXPECT_EQ(storedCount(), 1);
    // The existing row keeps its values after the cancel.
    EXPECT_EQ(stored("Узел 1", "PrNum").toInt(), 7);
}

// --- Deleting -----------------------------------------------------------------------------------

TEST_F(EditorFixture, DeletingAsksAndRemovesOnlyOnOk) {
    databaseWithTable();
    insert("Г", "Узел 1", 1, "ТАВ-951", 100);
    insert("Г", "Узел 2", 2, "ТАВ-951", 200);
    auto& e = openEditor();
    ASSERT_TRUE(e.openDatabase());
    // The second row is current so the test can check which one goes.
    e.setCurrentRow(1);
    // No keeps both rows.
    prompts.answers.push_back(PromptAnswer::No);
    e.deleteCurrent();
    ASSERT_EQ(prompts.shown.size(), 2u);
    EXPECT_EQ(prompts.shown[0].kind, "beep");
    EXPECT_EQ(prompts.shown[1].text,
              "Вы уверены, что хотите удалить информацию по данному прибору?");
    EXPECT_EQ(prompts.shown[1].icon, PromptIcon::Warning);
    EXPECT_EQ(prompts.shown[1].buttons, PromptButtons::OkNo);
    EXPECT_EQ(storedCount(), 2);

    prompts.answers.push_back(PromptAnswer::Ok);
    // On OK the row is removed and the grid reloads to the remaining row.
    e.deleteCurrent();
    EXPECT_EQ(storedCount(), 1);
    EXPECT_FALSE(stored("Узел 2", "PrNum").isValid());
    EXPECT_EQ(e.rowCount(), 1);
    EXPECT_EQ(e.currentFields()->prName, "Узел 1");

    // The default answer OK deletes the last row.
    e.deleteCurrent();
    EXPECT_EQ(storedCount(), 0);
    prompts.shown.clear();
    e.deleteCurrent();  // nothing left: nothing asked
    EXPECT_TRUE(prompts.shown.empty());
}

// --- Sorting ----------------------------------------------------------------------------------

TEST_F(EditorFixture, CaptionClicksSortByNumberGroupOrNameOnly) {
    databaseWithTable();
    insert("Б", "Ц", 2, "ТАВ-951", 300);
    insert("В", "А", 3, "ТАВ-951", 100);
    insert("А", "Б", 1, "ТАВ-951", 200);
    auto& e = openEditor();
    ASSERT_TRUE(e.openDatabase());
    auto names = [&] {
        std::string s;
        for (int row = 0; row < e.rowCount(); ++row) {
            s += e.model().record(row).value("PrName").toString().toStdString();
        }
        return s;
    };
    // Opening sorts by PrNum 1, 2, 3, whose names read Б, Ц, А.
    EXPECT_EQ(names(), "БЦА");
    EXPECT_TRUE(e.sortBy(static_cast<int>(Column::PrName)));
    EXPECT_EQ(names(), "АБЦ");
    // Group order А, Б, В happens to match the number order here.
    EXPECT_TRUE(e.sortBy(static_cast<int>(Column::GrName)));
    EXPECT_EQ(names(), "БЦА");
    // Columns other than number, group and name refuse sorting and keep the previous order.
    EXPECT_FALSE(e.sortBy(static_cast<int>(Column::Branch)));
    EXPECT_EQ(e.orderColumn(), "GrName");
    EXPECT_TRUE(e.sortBy(static_cast<int>(Column::PrNum)));
    EXPECT_EQ(names(), "БЦА");
    // Sorting leaves the caption text as it was.
    EXPECT_EQ(e.model().headerData(2, Qt::Horizontal).toString().toStdString(), "Прибор");
    EXPECT_TRUE(prompts.shown.empty());
}

// --- Editing, saving, leaving -----------------------------------------------------------------

TEST_F(EditorFixture, ChangesAreWrittenOnMovingToAnotherRowOrSavingOnlyTheirColumns) {
    databaseWithTable();
    insert("Г", "Узел 1", 1, "ТАВ-951", 100);
    insert("Г", "Узел 2", 2, "ТАВ-951", 200);
    auto& e = openEditor();
    ASSERT_TRUE(e.openDatabase());
    e.changeField(Column::Telef, QString("555"));
    e.changeField(Column::KolP, 7);
    // Changes stay in the grid; the file still holds the old value until the row is left or saved.
    EXPECT_FALSE(e.saved());
    EXPECT_EQ(e.currentFields()->telef, "555");
    EXPECT_EQ(stored("Узел 1", "Telef").toString(), "");
    // Moving to another row writes the pending changes of the row left.
    e.setCurrentRow(1);
    EXPECT_EQ(stored("Узел 1", "Telef").toString(), "555");
    EXPECT_EQ(stored("Узел 1", "KolP").toInt(), 7);
    EXPECT_EQ(e.currentFields()->prName, "Узел 2");

    e.changeField(Column::PrName, QString("Узел 2а"));
    // Saving writes the current row's changes, here a rename.
    EXPECT_EQ(e.save(), InstrumentEditor::SaveOutcome::Saved);
    EXPECT_TRUE(e.saved());
    EXPECT_EQ(stored("Узел 2а", "PrNum").toInt(), 2);
    // Saving beeps; nothing else is shown.
    EXPECT_EQ(kinds(prompts), (std::vector<std::string>{"beep"}));
}

TEST_F(EditorFixture, EditsAndTheServersToUseMarksMeetWithoutLosingEither) {
    databaseWithTable();
    insert("Г", "Узел 1", 1, "ТАВ-913.M", 100, 0);
    insert("Г", "Узел 2", 2, "ТАВ-913.M", 200, 1);
    std::vector<InstrumentRow> rows;
    ASSERT_FALSE(server.readInstruments(rows).has_value());
    auto& e = openEditor();
    ASSERT_TRUE(e.openDatabase());

    // The server ticks the instrument while the tool holds a change of the same row.
    e.changeField(Column::PrName, QString("Узел 1 нов"));
    e.changeField(Column::ZReadB, 9);
    // The server ticks the same row while the tool's change is pending; save writes only changed
    // columns, so the tick survives.
    ASSERT_FALSE(server.setToUse(rows[0], 1).has_value());
    EXPECT_EQ(e.save(), InstrumentEditor::SaveOutcome::Saved);
    EXPECT_EQ(stored("Узел 1 нов", "ToUse").toInt(), 1);
    EXPECT_EQ(stored("Узел 1 нов", "ZReadB").toInt(), 9);

    // And the other way round: the server unticks after the tool wrote.
    e.setCurrentRow(1);
    e.changeField(Column::Telef, QString("7"));
    e.setCurrentRow(0);
    ASSERT_FALSE(server.setToUse(rows[1], 0).has_value());
    EXPECT_EQ(stored("Узел 2", "ToUse").toInt(), 0);
    EXPECT_EQ(stored("Узел 2", "Telef").toString(), "7");
    EXPECT_EQ(e.model().record(1).value("ToUse").toInt(), 1);  // the grid's last reading
    EXPECT_TRUE(prompts.messages().empty());
}

TEST_F(EditorFixture, LockedDatabaseGivesAMessageInsteadOfWaiting) {
    databaseWithTable();
    insert("Г", "Узел 1", 1, "ТАВ-951", 100);
    auto& e = openEditor();
    ASSERT_TRUE(e.openDatabase());
    QSqlQuery lock(serverDb());
    // BEGIN IMMEDIATE holds the write lock on the server's connection until COMMIT.
    ASSERT_TRUE(lock.exec("BEGIN IMMEDIATE")) << lock.lastError().text().toStdString();

    e.changeField(Column::Telef, QString("1"));
    // With the 50 ms wait given to the editor, saving gives up promptly and reports that the
    // database is busy.
    EXPECT_EQ(e.save(), InstrumentEditor::SaveOutcome::Failed);
    EXPECT_FALSE(e.saved());
    auto messages = prompts.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("база данных занята другой программой"), std::string::npos)
        << messages[0];

    prompts.shown.clear();
    // Adding while locked fails with the add error instead of waiting.
    e.beginAdd(InstrumentFields{});
    e.applyAdd(instrument("Узел 2", 2, "ТАВ-951"));
    messages = prompts.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("Ошибка при добавлении прибора!", 0), 0u);

    // After the lock is released the same kind of change saves normally.
    ASSERT_TRUE(lock.exec("COMMIT"));
    e.changeField(Column::Telef, QString("2"));
    EXPECT_EQ(e.save(), InstrumentEditor::SaveOutcome::Saved);
    EXPECT_EQ(stored("Узел 1", "Telef").toString(), "2");
}

TEST_F(EditorFixture, SavingInAddModeAppliesTheNewInstrumentInstead) {
    freshDatabase();
    auto& e = openEditor();
    ASSERT_TRUE(e.openDatabase());
    e.beginAdd(InstrumentFields{});
    prompts.shown.clear();
    // In add mode save only beeps twice and points to applying the add.
    EXPECT_EQ(e.save(), InstrumentEditor::SaveOutcome::ApplyAddInstead);
    EXPECT_EQ(kinds(prompts), (std::vector<std::string>{"beep", "beep"}));
    // Nothing was written, not even the Modem section of the settings file.
    EXPECT_FALSE(IniFileStore(settingsFilePath(dataDir)).load().hasSection("Modem"))
        << "nothing saved";
}

TEST_F(EditorFixture, OpenedDatabaseIsOpenedAgainAtTheNextStart) {
    freshDatabase();
    {
        auto& e = openEditor();
        ASSERT_TRUE(e.openDatabase());
        // Opening records the path where a later editor on the same data folder finds it.
        EXPECT_EQ(e.statusText(), "Открыта база данных " + dbPath());
    }
    // A new editor on the same data folder stands for the next start.
    editor = std::make_unique<InstrumentEditor>(prompts, dataDir, std::chrono::milliseconds(50));
    editor->setView(&view);
    EXPECT_TRUE(editor->openRememberedDatabase());
    EXPECT_EQ(editor->databasePathText(), dbPath());
    EXPECT_TRUE(editor->editingEnabled());

    // A remembered file that has gone: nothing is opened, and the status says why.
    ::unlink(dbPath().c_str());
    editor = std::make_unique<InstrumentEditor>(prompts, dataDir, std::chrono::milliseconds(50));
    editor->setView(&view);
    prompts.shown.clear();
    EXPECT_FALSE(editor->openRememberedDatabase());
    // A missing remembered file only sets the status text; no box is shown at start.
    EXPECT_EQ(editor->statusText(), "База данных " + dbPath() + " не найдена");
    EXPECT_TRUE(prompts.shown.empty()) << "no box at start";
}

TEST_F(EditorFixture, ModemSectionRoundTripTouchesNothingElse) {
    // PT=T and CD=45 map to tone dialling and 45 seconds; Extra and the other sections must
    // survive a save untouched.
    const std::string ini =
        "[Opros]\nUsePass=1\nlstGroup=Котельная\n\n[Modem]\nInit1=AT&F\nPT=T\nCD=45\n"
        "Extra=keep\n\n[Path]\nDbNPut=/srv/tav\n";
    writeFile(settingsFilePath(dataDir), ini);
    auto& e = openEditor();
    e.loadModemSettings();
    sett::ModemFields expected;
    expected.init1 = "AT&F";
    expected.toneDialling = true;
    expected.carrierSeconds = 45;
    EXPECT_EQ(e.modemFields(), expected);
    // Loading the section does not count as an unsaved change.
    EXPECT_TRUE(e.saved());

    sett::ModemFields changed = expected;
    changed.init2 = "  ATE0  ";
    changed.useInit2 = true;
    changed.toneDialling = false;
    changed.attempts = 5;
    e.changeModemFields(changed);
    EXPECT_FALSE(e.saved());
    EXPECT_EQ(e.save(), InstrumentEditor::SaveOutcome::Saved);
    EXPECT_TRUE(e.saved());

    const IniFile written = IniFile::fromBytes(readFile(settingsFilePath(dataDir)));
    // Init2 is trimmed, PT becomes P for pulse dialling, and the init-2 flag and attempts are
    // written as numbers.
    EXPECT_EQ(written.value("Modem", "Init2"), "ATE0");
    EXPECT_EQ(written.value("Modem", "PT"), "P");
    EXPECT_EQ(written.value("Modem", "UseI2"), "1");
    EXPECT_EQ(written.value("Modem", "KolP"), "5");
    EXPECT_EQ(written.value("Modem", "Extra"), "keep");
    EXPECT_EQ(written.value("Opros", "UsePass"), "1");
    EXPECT_EQ(written.value("Opros", "lstGroup"), "Котельная");
    EXPECT_EQ(written.value("Path", "DbNPut"), "/srv/tav");

    // A second editor reads back what was saved, with Init2 trimmed.
    InstrumentEditor again(prompts, dataDir);
    again.loadModemSettings();
    changed.init2 = "ATE0";
    EXPECT_EQ(again.modemFields(), changed);
}

TEST_F(EditorFixture, ModemFieldsKeepTheirInitialValuesWithoutASettingsFile) {
    auto& e = openEditor();
    e.loadModemSettings();
    EXPECT_EQ(e.modemFields(), sett::ModemFields{});
    // Without a settings file the defaults hold, e.g. 90 seconds of carrier wait.
    EXPECT_EQ(e.modemFields().carrierSeconds, 90);
}

TEST_F(EditorFixture, LeavingAsksOnlyWithUnsavedChangesAndDropsThem) {
    databaseWithTable();
    insert("Г", "Узел 1", 1, "ТАВ-951", 100);
    {
        auto& e = openEditor();
        ASSERT_TRUE(e.openDatabase());
        // Without changes leaving asks nothing.
        EXPECT_TRUE(e.leave());
        EXPECT_TRUE(prompts.shown.empty());
    }
    auto& e = openEditor();
    ASSERT_TRUE(e.openDatabase());
    e.changeField(Column::Telef, QString("999"));
    prompts.answers.push_back(PromptAnswer::Cancel);
    // Cancel keeps the editor open with the change still pending.
    EXPECT_FALSE(e.leave());
    ASSERT_EQ(prompts.shown.size(), 2u);
    EXPECT_EQ(prompts.shown[0].kind, "beep");
    EXPECT_EQ(prompts.shown[1].text, InstrumentEditor::kLeaveQuestion);
    EXPECT_EQ(prompts.shown[1].icon, PromptIcon::Warning);
    EXPECT_EQ(prompts.shown[1].buttons, PromptButtons::OkCancel);
    EXPECT_TRUE(e.hasPendingChanges());

    prompts.answers.push_back(PromptAnswer::Ok);
    // OK leaves and drops the change instead of writing it.
    EXPECT_TRUE(e.leave());
    EXPECT_EQ(stored("Узел 1", "Telef").toString(), "");

    // After a save nothing is asked.
    auto& saved = openEditor();
    ASSERT_TRUE(saved.openDatabase());
    saved.changeField(Column::Telef, QString("1"));
    saved.save();
    prompts.shown.clear();
    EXPECT_TRUE(saved.leave());
    EXPECT_TRUE(prompts.shown.empty());
}

TEST_F(EditorFixture, CloseCommandAlwaysAsksAndNeverSaves) {
    databaseWithTable();
    insert("Г", "Узел 1", 1, "ТАВ-951", 100);
    auto& e = openEditor();
    ASSERT_TRUE(e.openDatabase());
    prompts.answers.push_back(PromptAnswer::Cancel);
    // Asked even with nothing changed, and Cancel keeps the editor open.
    EXPECT_FALSE(e.closeWithoutSaving());
    EXPECT_EQ(prompts.messages(), std::vector<std::string>{InstrumentEditor::kLeaveQuestion});
    e.changeField(Column::Telef, QString("1"));
    // The default OK closes without writing the pending change.
    EXPECT_TRUE(e.closeWithoutSaving());
    EXPECT_EQ(stored("Узел 1", "Telef").toString(), "");
}

TEST_F(EditorFixture, UnderscoreIsRefusedWithTheMessage) {
    auto& e = openEditor();
    // Other text passes silently; only the underscore is refused, with a beep and an error.
    EXPECT_FALSE(e.refuseReservedCharacter("a"));
    EXPECT_TRUE(prompts.shown.empty());
    EXPECT_TRUE(e.refuseReservedCharacter("_"));
    ASSERT_EQ(prompts.shown.size(), 2u);
    EXPECT_EQ(prompts.shown[0].kind, "beep");
    EXPECT_EQ(prompts.shown[1].text, kReservedCharacter);
    EXPECT_EQ(prompts.shown[1].icon, PromptIcon::Error);
}

TEST_F(EditorFixture, GroupButtonAddsTheTrimmedNameOnce) {
    auto& e = openEditor();
    // Names are trimmed, a repeat is ignored and a blank name adds nothing.
    e.addGroup("  Цех 2 ");
    e.addGroup("Цех 2");
    e.addGroup("   ");
    EXPECT_EQ(e.groupList(), std::vector<std::string>{"Цех 2"});
}

// --- Printing ---------------------------------------------------------------------------------

TEST_F(EditorFixture, PrintingWithoutAnOpenDatabaseSaysSo) {
    auto& e = openEditor();
    bool asked = false;
    // The callback stands for the print dialog; it must not be reached without an open database.
    e.printTable([&](QPrinter&) { return asked = true; });
    EXPECT_FALSE(asked);
    ASSERT_EQ(prompts.messages().size(), 1u);
    EXPECT_EQ(prompts.messages()[0].rfind("База данных не открыта", 0), 0u);
}

TEST_F(EditorFixture, PrintingAnEmptyTableWarnsAndOpensNoDialog) {
    freshDatabase();
    auto& e = openEditor();
    ASSERT_TRUE(e.openDatabase());
    bool asked = false;
    e.printTable([&](QPrinter&) { return asked = true; });
    EXPECT_FALSE(asked);
    // An empty table gives a single warning with no beep and no dialog.
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].text, "Таблица настроек данных не содержит!");
    EXPECT_EQ(prompts.shown[0].icon, PromptIcon::Warning);
}

// Dark pixels in a band of the image: the painted text and lines.
int darkPixels(const QImage& image, int top, int bottom) {
    // Counts pixels whose gray level is below 128 in rows [top, bottom), stopping at the image's
    // last row.
    int n = 0;
    for (int y = top; y < bottom && y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qGray(image.pixel(x, y)) < 128) {
                ++n;
            }
        }
    }
    return n;
}

TEST_F(EditorFixture, PrintingToPdfShowsEveryRowWithTheGridsCaptions) {
    databaseWithTable();
    for (int i = 1; i <= 40; ++i) {
        insert("Котельная", "Узел " + std::to_string(i), i, "ТАВ-913.M", 100 * i);
    }
    auto& e = openEditor();
    ASSERT_TRUE(e.openDatabase());
    const PrintedTable table = e.printedTable();
    // One column is left out of the printout, and captions start at the group, so the name is cell
    // 1 of each row.
    ASSERT_EQ(table.captions.size(), kColumnCount - 1);
    EXPECT_EQ(table.captions.front().toStdString(), "Группа");
    EXPECT_EQ(table.captions.back().toStdString(), "Задержка приема");
    ASSERT_EQ(table.rows.size(), 40u);
    EXPECT_EQ(table.rows[0][1].toStdString(), "Узел 1");

    const std::string pdf = dir.file("table.pdf");
    // The callback sets PDF output and returns true as an accepted dialog would.
    e.printTable([&](QPrinter& printer) {
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(QString::fromStdString(pdf));
        return true;
    });
    EXPECT_TRUE(prompts.shown.empty());
    const std::string bytes = readFile(pdf);
    ASSERT_GT(bytes.size(), 1000u);
    // Output must be a real PDF of some size, not an empty file.
    EXPECT_EQ(bytes.rfind("%PDF", 0), 0u);

    // The first page, painted by the printing code onto an image the size of an A4 page at
    // 100 dpi in landscape, saved as PNG and read back.
    const QImage page = renderFirstPage(table, QSize(1169, 827));
    const std::string png = dir.file("page1.png");
    ASSERT_TRUE(page.save(QString::fromStdString(png), "PNG"));
    const QImage loaded(QString::fromStdString(png));
    ASSERT_FALSE(loaded.isNull());
    EXPECT_GT(darkPixels(loaded, 0, loaded.height() / 4), 500);
    EXPECT_GT(darkPixels(loaded, loaded.height() / 2, loaded.height()), 500);
}

TEST(TablePrinter, PagesSplitTheRowsAndEndEvenOnATinyPage) {
    PrintedTable table;
    table.title = "T";
    table.captions = QStringList{"A", "B"};
    for (int i = 0; i < 100; ++i) {
        table.rows.push_back(QStringList{QString::number(i), "x"});
    }
    QImage image(400, 300, QImage::Format_RGB32);
    QPainter painter(&image);
    // paintTablePage returns the index of the next row still to print.
    const std::size_t next = paintTablePage(painter, QRectF(0, 0, 400, 300), table, 0, 1);
    EXPECT_GT(next, 0u);
    EXPECT_LT(next, 100u);
    // A second page of the same size holds as many rows as the first.
    EXPECT_EQ(paintTablePage(painter, QRectF(0, 0, 400, 300), table, next, 2) - next, next);
    // A one-pixel page still advances by one row, 5 to 6, so printing always ends.
    EXPECT_EQ(paintTablePage(painter, QRectF(0, 0, 400, 1), table, 5, 3), 6u);
}

}  // namespace
}  // namespace tav::settool
