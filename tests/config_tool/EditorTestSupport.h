#pragma once

#include <gtest/gtest.h>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <memory>
#include <string>
#include <vector>

#include "TempDir.h"
#include "common/DataDir.h"
#include "config_tool/InstrumentEditor.h"
#include "platform/Files.h"
#include "platform/Prompts.h"
#include "store/InstrumentTable.h"

namespace tav::settool::test {

// The window's part for the editor, recorded with the number of prompts shown before it, so
// that tests see the order of page, beep, message and focus.
struct RecordingView final : EditorView {
    explicit RecordingView(const ScriptedPrompts& p) : prompts(p) {}
    void showPageOf(Field field) override {
        events.push_back({"page", field, prompts.shown.size()});
    }
    void focusField(Field field, bool selectAll) override {
        events.push_back({selectAll ? "focus+select" : "focus", field, prompts.shown.size()});
    }
    struct Event {
        std::string kind;
        Field field;
        std::size_t promptsBefore;
    };
    const ScriptedPrompts& prompts;
    std::vector<Event> events;
};

// A data folder with its Setting folder in a temporary folder, a settings database there, and
// a second connection standing in for the server.
class EditorFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(createFolder(dataDir + "Setting/").has_value()); }

    std::string dbPath() const { return settingsDatabasePath(dataDir); }

    void freshDatabase() { ASSERT_FALSE(writeEmptyDatabase(dbPath()).has_value()); }

    // A database with SettS made by the server's side, which stays connected as `server`.
    void databaseWithTable() {
        freshDatabase();
        ASSERT_FALSE(server.connect(dbPath()).has_value());
        ASSERT_FALSE(server.createInstrumentTable().has_value());
    }

    void insert(const std::string& group, const std::string& name, int number,
                const std::string& model, int branch, int toUse = 0) {
        QSqlQuery q(serverDb());
        q.prepare(
            "INSERT INTO SettS (GrName, PrName, PrNum, PrTip, SpConn, Branch, UModem, KolP, "
            "PNum, PSkor, PStB, PBiD, PKontr, PEvents, RSTip, TimeKm, ToUse, ZWriteB, ZReadB) "
            "VALUES (?, ?, ?, ?, 'Прямой', ?, 0, 3, 'ttyS0', '38400', '1', '8', 'Hardware', "
            "'None', 'RS-232C', 16, ?, 1, 4)");
        q.addBindValue(QString::fromStdString(group));
        q.addBindValue(QString::fromStdString(name));
        q.addBindValue(number);
        q.addBindValue(QString::fromStdString(model));
        q.addBindValue(branch);
        q.addBindValue(toUse);
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
    }

    QSqlDatabase serverDb() const {
        return QSqlDatabase::database(QString::fromStdString(server.connectionName()), false);
    }

    // One column of the row with this name, read by the server's connection.
    QVariant stored(const std::string& name, const char* column) const {
        QSqlQuery q(serverDb());
        q.prepare(QString("SELECT %1 FROM SettS WHERE PrName = ?").arg(column));
        q.addBindValue(QString::fromStdString(name));
        if (!q.exec() || !q.next()) {
            return {};
        }
        return q.value(0);
    }

    int storedCount() const {
        QSqlQuery q(serverDb());
        return q.exec("SELECT count(*) FROM SettS") && q.next() ? q.value(0).toInt() : -1;
    }

    InstrumentEditor& openEditor() {
        editor =
            std::make_unique<InstrumentEditor>(prompts, dataDir, std::chrono::milliseconds(50));
        editor->setView(&view);
        editor->setDatabasePathText(dbPath());
        return *editor;
    }

    tav::test::TempDir dir;
    std::string dataDir = dir.path() + "/TAV847/";
    ScriptedPrompts prompts;
    RecordingView view{prompts};
    InstrumentTable server{std::chrono::milliseconds(50)};
    std::unique_ptr<InstrumentEditor> editor;
};

}  // namespace tav::settool::test
