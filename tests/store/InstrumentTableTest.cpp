/*
 * Exercises the settings-database layer against real SQLite files in temporary folders: the empty
 * database template, creating and checking the SettS table, and reading and updating instrument
 * rows. It also covers refusing unusable, read-only and locked files, and the start-up routine
 * that turns each failure into an ordered list of reports. A second raw connection plays the other
 * program sharing the file, so writes are checked from outside InstrumentTable. Tests that depend
 * on file permissions run in a forked child that drops root, because root ignores permission bits.
 */
#include "store/InstrumentTable.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ChildProcess.h"
#include "TempDir.h"
#include "platform/Files.h"

namespace tav {
namespace {

using test::TempDir;

// A second, independent connection to the same file, as the other program would have.
class RawConnection {
public:
    explicit RawConnection(const std::string& path) {
        // Opens without SQLITE_OPEN_CREATE, so a missing file fails this expectation instead of
        // being created empty.
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    }
    ~RawConnection() { sqlite3_close(db_); }
    void exec(const std::string& sql) {
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << sql << ": " << (error ? error : "");
        sqlite3_free(error);
    }
    // Returns the first column of the first row as text. No row or a NULL value gives an empty
    // string, so results compare as plain strings.
    std::string scalar(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
        std::string result;
        if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0)) {
            result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        }
        sqlite3_finalize(stmt);
        return result;
    }

private:
    sqlite3* db_ = nullptr;
};

// A data folder with a settings database holding an empty SettS.
class SettingsDatabase : public ::testing::Test {
protected:
    // Each test starts from a Setting folder, the template written into it, and SettS created
    // through InstrumentTable itself. The local table is destroyed before any test body runs.
    void SetUp() override {
        ASSERT_FALSE(createFolder(dataDir() + "Setting"));
        ASSERT_FALSE(writeEmptyDatabase(dbPath()));
        InstrumentTable table;
        ASSERT_FALSE(table.connect(dbPath()));
        ASSERT_FALSE(table.createInstrumentTable());
    }
    // dataDir() ends in a slash and dbPath() sits in its Setting subfolder, the layout
    // openInstrumentTableAtStartup is given below.
    std::string dataDir() const { return dir.path() + "/TAV847/"; }
    std::string dbPath() const { return dataDir() + "Setting/TAV847Set.mdb"; }

    // Inserts through a separate short-lived connection, as the other program would. Values are
    // pasted into the SQL unescaped, so names must not contain quotes. Branch is number × 100, so
    // number 7 stores 700, and port and speed are fixed at ttyS0 and 9600.
    void addInstrument(const std::string& group, const std::string& name, int number,
                       const std::string& model, int toUse) {
        RawConnection(dbPath()).exec(
            "INSERT INTO SettS (GrName, PrName, PrNum, PrTip, PNum, PSkor, Branch, ToUse) "
            "VALUES ('" +
            group + "', '" + name + "', " + std::to_string(number) + ", '" + model +
            "', 'ttyS0', '9600', " + std::to_string(number * 100) + ", " + std::to_string(toUse) +
            ")");
    }

    TempDir dir;
};

TEST(EmptyDatabaseTemplate, IsAnSQLiteDatabaseWrittenByteForByte) {
    TempDir dir;
    const std::string path = dir.file("TAV847Set.mdb");
    ASSERT_FALSE(writeEmptyDatabase(path));
    const std::string bytes = test::readFile(path);
    EXPECT_EQ(bytes, std::string(emptyDatabaseTemplate()));
    // The length 16 is given explicitly because the header's closing NUL would otherwise end the
    // literal at 15 characters.
    EXPECT_EQ(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));
    InstrumentTable table;
    ASSERT_FALSE(table.connect(path));
    std::vector<std::string> names;
    ASSERT_FALSE(table.tableNames(names));
    // A fresh template holds no tables at all.
    EXPECT_TRUE(names.empty());
}

TEST_F(SettingsDatabase, CreatedTableHasColumnsInOrderNullDefaultsAndCompositeKey) {
    RawConnection raw(dbPath());
    const std::string columns = raw.scalar(
        "SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_table_info('SettS') "
        "ORDER BY cid)");
    EXPECT_EQ(columns,
              "COD,GrName,PrName,PrNum,PrTip,SpConn,Branch,UModem,Telef,KolP,PNum,PSkor,PStB,"
              "PBiD,PKontr,PEvents,RSTip,TimeKm,ToUse,ZWriteB,ZReadB");
    EXPECT_EQ(raw.scalar("SELECT group_concat(name, ',') FROM (SELECT name FROM "
                         "pragma_table_info('SettS') WHERE pk > 0 ORDER BY pk)"),
              "PrNum,PrTip");
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM pragma_table_info('SettS') WHERE name <> 'COD' "
                         "AND dflt_value = 'NULL'"),
              "20");

    // The 23 lines are the opening line, one line per column with COD at index 1, and the key
    // clause that closes the statement.
    const auto lines = InstrumentTable::createStatementLines();
    ASSERT_EQ(lines.size(), 23u);
    EXPECT_EQ(lines.front(), "CREATE TABLE SettS (");
    EXPECT_EQ(lines[2], "GrName VARCHAR(40) DEFAULT NULL, ");
    EXPECT_EQ(lines[21], "ZReadB INTEGER DEFAULT NULL, ");
    EXPECT_EQ(lines.back(), "PRIMARY KEY (PrNum,PrTip))");
}

TEST_F(SettingsDatabase, CodIsNumberedByTheDatabaseAndTheKeyIsNumberAndModel) {
    addInstrument("G", "A", 7, "ТАВ-913.M", 1);
    addInstrument("G", "B", 7, "ТАВ-914.R", 1);  // same number, other model: allowed
    RawConnection raw(dbPath());
    // The COD values 1 and 2 come from the database, since addInstrument never sets COD.
    EXPECT_EQ(raw.scalar("SELECT group_concat(COD, ',') FROM (SELECT COD FROM SettS ORDER BY "
                         "PrTip)"),
              "1,2");
    char* error = nullptr;
    sqlite3* db = nullptr;
    sqlite3_open(dbPath().c_str(), &db);
    // A second row with number 7 and the first model breaks the (PrNum, PrTip) key, so the insert
    // is refused.
    EXPECT_NE(
        sqlite3_exec(db, "INSERT INTO SettS (PrName, PrNum, PrTip) VALUES ('C', 7, 'ТАВ-913.M')",
                     nullptr, nullptr, &error),
        SQLITE_OK);
    sqlite3_free(error);
    sqlite3_close(db);
}

TEST_F(SettingsDatabase, TableCheckIsExactInLetterCase) {
    InstrumentTable table;
    ASSERT_FALSE(table.connect(dbPath()));
    bool present = false;
    ASSERT_FALSE(table.hasInstrumentTable(present));
    EXPECT_TRUE(present);

    TempDir other;
    const std::string path = other.file("x.mdb");
    ASSERT_FALSE(writeEmptyDatabase(path));
    // SQLite matches table names regardless of case, yet the check reports this lowercase setts
    // table as absent.
    RawConnection(path).exec("CREATE TABLE setts (PrNum INTEGER)");
    InstrumentTable lower;
    ASSERT_FALSE(lower.connect(path));
    ASSERT_FALSE(lower.hasInstrumentTable(present));
    EXPECT_FALSE(present);
}

TEST_F(SettingsDatabase, QueryReturnsEveryColumnInNumberOrder) {
    addInstrument("Котельная", "Узел 3", 30, "ТАВ-914.R", 0);
    addInstrument("Котельная", "Узел 1", 7, "ТАВ-913.M", 1);
    addInstrument("", "Узел 2", 12, "ТАВ-951", 1);
    InstrumentTable table;
    ASSERT_FALSE(table.connect(dbPath()));
    std::vector<InstrumentRow> rows;
    ASSERT_FALSE(table.readInstruments(rows));
    ASSERT_EQ(rows.size(), 3u);
    // The rows were inserted as 30, 7, 12 and come back sorted by PrNum.
    EXPECT_EQ(rows[0].prNum, 7);
    EXPECT_EQ(rows[1].prNum, 12);
    EXPECT_EQ(rows[2].prNum, 30);
    EXPECT_EQ(rows[0].prName, "Узел 1");
    EXPECT_EQ(rows[0].grName, "Котельная");
    EXPECT_EQ(rows[0].prTip, "ТАВ-913.M");
    EXPECT_EQ(rows[0].pNum, "ttyS0");
    EXPECT_EQ(rows[0].pSkor, "9600");
    // 700 is 7 × 100, from addInstrument's Branch rule.
    EXPECT_EQ(rows[0].branch, 700);
    EXPECT_EQ(rows[0].toUse, 1);
    EXPECT_EQ(rows[0].telef, "");  // NULL reads as empty
    EXPECT_EQ(rows[2].toUse, 0);
}

TEST_F(SettingsDatabase, ToUseIsStoredAtOnceAndSeenByTheOtherProgram) {
    addInstrument("G", "A", 7, "ТАВ-913.M", 1);
    addInstrument("G", "B", 7, "ТАВ-914.R", 1);
    InstrumentTable table;
    ASSERT_FALSE(table.connect(dbPath()));
    std::vector<InstrumentRow> rows;
    ASSERT_FALSE(table.readInstruments(rows));
    RawConnection other(dbPath());  // open all the while

    // The expected 0,1 shows that rows[0] is the row whose PrTip sorts first.
    ASSERT_FALSE(table.setToUse(rows[0], 0));
    EXPECT_EQ(other.scalar("SELECT group_concat(ToUse, ',') FROM (SELECT ToUse FROM SettS "
                           "ORDER BY PrTip)"),
              "0,1");
    // The other program's change and ours coexist.
    other.exec("UPDATE SettS SET PrName = 'B2' WHERE PrTip = 'ТАВ-914.R'");
    ASSERT_FALSE(table.setToUse(rows[1], 0));
    // Only ToUse is written: the other connection's PrName change survives, giving 0 followed by
    // B2.
    EXPECT_EQ(other.scalar("SELECT ToUse || PrName FROM SettS WHERE PrTip = 'ТАВ-914.R'"), "0B2");
    // A row the other program deleted is reported, not silently lost.
    other.exec("DELETE FROM SettS WHERE PrTip = 'ТАВ-913.M'");
    // The row matched by its key is gone, so setToUse returns an error instead of succeeding.
    EXPECT_TRUE(table.setToUse(rows[0], 1).has_value());
}

TEST(InstrumentTableOpen, RefusesFilesThatAreNotUsableAndWritesNothing) {
    TempDir dir;
    const std::string text = dir.file("text.mdb");
    test::writeFile(text, "Standard Jet DB, not really\n");
    // The argument is the busy timeout, kept short so failing opens end quickly.
    InstrumentTable table(std::chrono::milliseconds(50));
    auto error = table.connect(text);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("not a database"), std::string::npos) << *error;
    // A refused file is left byte for byte as it was.
    EXPECT_EQ(test::readFile(text), "Standard Jet DB, not really\n");
    EXPECT_FALSE(table.isConnected());

    EXPECT_TRUE(table.connect(dir.file("missing.mdb")).has_value());
    // connect must not create a file it cannot find.
    EXPECT_FALSE(fileExists(dir.file("missing.mdb"))) << "a missing file must not be created";
}

TEST(InstrumentTableOpen, ReadOnlyFileIsRefused) {
    TempDir dir;
    // The folder must be traversable by the unprivileged child user, or it could not reach the
    // file at all.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir.file("TAV847Set.mdb");
    ASSERT_FALSE(writeEmptyDatabase(path));
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    const std::string before = test::readFile(path);
    // Root may write any file, so the check runs as an unprivileged user.
    int code = test::runInChild([&] {
        // The child switches to uid and gid 65534 only when running as root. Failing to switch
        // gives exit code 2, distinct from the 1 of a wrong result.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            return 2;
        }
        InstrumentTable table;
        auto error = table.connect(path);
        return error && error->find("readonly") != std::string::npos ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    // The parent checks that the refused file stayed unchanged.
    EXPECT_EQ(test::readFile(path), before);
}

TEST_F(SettingsDatabase, ReadOnlyDataFolderIsPolledFromTheDatabaseAsItStands) {
    addInstrument("G", "A", 7, "ТАВ-913.M", 1);
    {
        InstrumentTable shared;  // the shared journal in use, as the other program leaves it
        ASSERT_FALSE(shared.connect(dbPath()));
        std::vector<InstrumentRow> rows;
        ASSERT_FALSE(shared.readInstruments(rows));
    }
    // Each folder on the path is opened to others so the unprivileged child can reach the
    // database.
    for (const std::string& folder : {dir.path(), dataDir(), dataDir() + "Setting"}) {
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    }
    // Without write permission on Setting, no journal file can be created beside the read-only
    // database, so start-up must read it as it stands.
    ASSERT_EQ(::chmod((dataDir() + "Setting").c_str(), 0555), 0);
    ASSERT_EQ(::chmod(dbPath().c_str(), 0444), 0);
    // Root may write anything, so the start-up runs as an unprivileged user.
    const int code = test::runInChild([&] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            return 2;
        }
        InstrumentTable table;
        std::vector<InstrumentRow> rows;
        Reports reports;
        // Exit codes separate the causes: 3 when start-up fails, and 4 when it succeeds but the
        // rows, the read-only flag or the first report are wrong. The read-only notice must be the
        // first report and go to the pane.
        if (!openInstrumentTableAtStartup(table, dataDir(), rows, reports)) {
            return 3;
        }
        const bool said =
            !reports.empty() && reports.front().kind == ReportKind::PaneLine &&
            reports.front().text.starts_with("База данных настроек открыта только для чтения (");
        return rows.size() == 1 && rows[0].prNum == 7 && table.isReadOnly() && said ? 0 : 4;
    });
    // Write permission on Setting is restored before the result is checked, so TempDir can still
    // delete the file inside it.
    ASSERT_EQ(::chmod((dataDir() + "Setting").c_str(), 0755), 0);
    EXPECT_EQ(code, 0);
}

TEST_F(SettingsDatabase, DatabaseLockedByTheOtherProgramFailsAfterTheBusyTimeout) {
    RawConnection other(dbPath());
    // A rollback journal with exclusive locking mode makes the write below hold an exclusive lock
    // on the file until the rollback, so the second connection cannot get in.
    other.exec("PRAGMA journal_mode=DELETE");
    other.exec("PRAGMA locking_mode=EXCLUSIVE");
    other.exec("BEGIN EXCLUSIVE");
    other.exec("UPDATE SettS SET ToUse = 1");
    InstrumentTable table(std::chrono::milliseconds(50));
    auto error = table.connect(dbPath());
    ASSERT_TRUE(error.has_value());
    // The open gives up once the 50 ms busy timeout passes, with an error naming the lock.
    EXPECT_NE(error->find("locked"), std::string::npos) << *error;
    // Rolling back releases the lock before the files are removed.
    other.exec("ROLLBACK");
}

TEST(InstrumentTableStartup, ReportsEachFailureAndStops) {
    TempDir dir;
    const std::string dataDir = dir.path() + "/";
    ASSERT_FALSE(createFolder(dataDir + "Setting"));
    const std::string path = dataDir + "Setting/TAV847Set.mdb";

    struct Case {
        const char* name;
        std::function<void()> prepare;
        Reports expected;
    };
    const std::string noDb = "Отсутствует база данных настроек приборов TAV847Set.mdb!";
    const std::string connectFailed = "Ошибка при подключении к провайдеру базы данных!";
    const std::string noTable = "Отсутствует таблица настроек SettS!";
    const std::string empty = "Таблица настроек ПУСТА!";
    const std::string noColumn = "no such column: PrNum";
    // The cases run in order, and each builds on the file the previous one left. The shape case
    // adds SettS to the template the no-SettS case wrote, and the row inserted after the loop goes
    // into the empty table of the last case.
    const Case cases[] = {
        {"missing database",
         [&] { ::unlink(path.c_str()); },
         {{ReportKind::WarningBox, noDb},
          {ReportKind::PaneLine, "Отсутствует таблица настроек!"},
          {ReportKind::LogLine, noDb}}},
        {"not a database",
         [&] {
             test::writeFile(path,
                             "garbage that is long enough to be read as a header....."
                             "................................................");
         },
         {{ReportKind::Beep, ""},
          {ReportKind::ErrorBox, connectFailed + "\nfile is not a database"},
          {ReportKind::PaneLine, connectFailed},
          {ReportKind::LogLine, connectFailed},
          {ReportKind::PaneLine, "file is not a database"},
          {ReportKind::LogLine, " file is not a database"}}},
        {"no SettS",
         [&] {
             ::unlink(path.c_str());
             ASSERT_FALSE(writeEmptyDatabase(path));
         },
         {{ReportKind::WarningBox, noTable},
          {ReportKind::PaneLine, noTable},
          {ReportKind::LogLine, noTable}}},
        {"SettS of another shape",
         [&] { RawConnection(path).exec("CREATE TABLE SettS (Name TEXT)"); },
         {{ReportKind::Beep, ""},
          {ReportKind::LogLine, " OpenDB Exec: " + noColumn},
          {ReportKind::LogLine, " AdoQ.ExecSQL: " + noColumn},
          {ReportKind::MessageBox, "SELECT * FROM SettS ORDER BY PrNum"},
          {ReportKind::MessageBox, "OpenDB: " + noColumn},
          {ReportKind::PaneLine, "AdoQ.ExecSQL: " + noColumn}}},
        {"empty SettS",
         [&] {
             ::unlink(path.c_str());
             ASSERT_FALSE(writeEmptyDatabase(path));
             InstrumentTable t;
             ASSERT_FALSE(t.connect(path));
             ASSERT_FALSE(t.createInstrumentTable());
         },
         {{ReportKind::WarningBox, empty},
          {ReportKind::PaneLine, empty},
          {ReportKind::LogLine, " " + empty}}},
    };
    for (const auto& c : cases) {
        c.prepare();
        // The snapshot is taken after preparation, so only what start-up itself writes would show
        // as a difference.
        const std::string before = fileExists(path) ? test::readFile(path) : "";
        InstrumentTable table(std::chrono::milliseconds(50));
        std::vector<InstrumentRow> rows;
        Reports reports;
        EXPECT_FALSE(openInstrumentTableAtStartup(table, dataDir, rows, reports)) << c.name;
        // Reports are compared as a whole sequence of kind and text, in order, including the
        // leading spaces of some log lines.
        EXPECT_EQ(reports, c.expected) << c.name;
        // Closing the connection releases the file before the next case unlinks or rewrites it.
        table.disconnect();
        // The empty-table case is the only one exempt from the unchanged-file check.
        if (fileExists(path) && std::string(c.name) != "empty SettS") {
            EXPECT_EQ(test::readFile(path), before) << c.name << ": the file was written";
        }
    }

    RawConnection(path).exec(
        "INSERT INTO SettS (GrName, PrName, PrNum, PrTip, ToUse) VALUES "
        "('G', 'A', 1, 'ТАВ-913.M', 1)");
    InstrumentTable table;
    std::vector<InstrumentRow> rows;
    Reports reports;
    // With one row in the table left by the last case, start-up succeeds without any report.
    EXPECT_TRUE(openInstrumentTableAtStartup(table, dataDir, rows, reports));
    EXPECT_TRUE(reports.empty());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].prName, "A");
}

}  // namespace
}  // namespace tav
