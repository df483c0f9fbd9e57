/*
 * Tests RunLog, the daily text log kept in the data folder's Log subfolder under names of the form
 * dd.mm.yyyy_log.txt. A ManualClock drives the tests so the time can be moved across midnight.
 * start opens the day's file and writes the launch line, writeLine and writeResultLine add
 * time-stamped lines, and finish writes the closing line and closes the log. Runs on one day
 * append to one file, and the first line written after midnight moves the log to the new day's
 * file.
 */
#include "common/RunLog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "TempDir.h"
#include "platform/Files.h"
#include "platform/ManualClock.h"

namespace tav {
namespace {

using test::readFile;
using test::TempDir;

class RunLogTest : public ::testing::Test {
protected:
    // The Log folder is made before each test; createFolder returns a falsy value on success.
    void SetUp() override { ASSERT_FALSE(createFolder(dataDir + "Log")); }

    // Members are initialised in declaration order: dataDir reads dir and log takes clock, so this
    // order must stay.
    TempDir dir;
    std::string dataDir = dir.path() + "/TAV847/";
    // The clock starts 90 seconds before midnight so that tests can cross into the next day.
    ManualClock clock{LocalDateTime{2026, 12, 12, 23, 58, 30, 0}};
    RunLog log{clock};
};

TEST_F(RunLogTest, LinesHaveTheirFourForms) {
    log.start(dataDir);
    EXPECT_EQ(log.currentPath(), dataDir + "Log/12.12.2026_log.txt");
    clock.advance(std::chrono::seconds(5));
    // The text carries its own leading blank; the line gets only the time in front.
    log.writeLine(" - Опрос приборов начат");
    // Result lines take the form "time №N: text".
    log.writeResultLine(7, "Ok");
    log.finish();
    EXPECT_FALSE(log.isOpen());
    // Only the launch and closing lines carry the date.
    EXPECT_EQ(readFile(dataDir + "Log/12.12.2026_log.txt"),
              "12.12.2026 23:58:30 - Запуск программы ТАВ-847\n"
              "23:58:35 - Опрос приборов начат\n"
              "23:58:35 №7: Ok\n"
              "12.12.2026 23:58:35 - Завершение программы ТАВ-847\n");
}

TEST_F(RunLogTest, TwoRunsOnOneDayShareTheFile) {
    log.start(dataDir);
    log.finish();
    RunLog second(clock);
    second.start(dataDir);
    second.finish();
    const std::string start = "12.12.2026 23:58:30 - Запуск программы ТАВ-847\n";
    const std::string end = "12.12.2026 23:58:30 - Завершение программы ТАВ-847\n";
    // A second run on the same day appends to the file instead of overwriting it.
    EXPECT_EQ(readFile(dataDir + "Log/12.12.2026_log.txt"), start + end + start + end);
}

TEST_F(RunLogTest, FirstLineAfterMidnightStartsTheNewDaysFileAndEndLineGoesWhereTheLogIs) {
    log.start(dataDir);
    clock.advance(std::chrono::minutes(2));  // 00:00:30 on the 13th
    log.finish();                            // no change of day at the end line
    EXPECT_EQ(readFile(dataDir + "Log/12.12.2026_log.txt"),
              "12.12.2026 23:58:30 - Запуск программы ТАВ-847\n"
              "13.12.2026 00:00:30 - Завершение программы ТАВ-847\n");

    RunLog run(clock);
    // One second before the end of the year, so the next line falls on a new year and a new file
    // name.
    clock.setLocal({2026, 12, 31, 23, 59, 59, 0});
    run.start(dataDir);
    clock.advance(std::chrono::seconds(2));
    run.writeResultLine(12, "Нет ответа");
    // The first line after midnight moves the log to the new day's file, named from the clock's
    // date.
    EXPECT_EQ(run.currentPath(), dataDir + "Log/01.01.2027_log.txt");
    EXPECT_EQ(readFile(run.currentPath()), "00:00:01 №12: Нет ответа\n");
}

TEST_F(RunLogTest, MovedDataFolderGetsItsOwnFileUnlessOneExists) {
    log.start(dataDir);
    TempDir other;
    const std::string moved = other.path() + "/";
    // The moved folder has no file for today, so the next line starts one there.
    log.setDataDir(moved);
    log.writeLine(" после переноса");
    EXPECT_EQ(log.currentPath(), moved + "Log/12.12.2026_log.txt");
    EXPECT_EQ(readFile(moved + "Log/12.12.2026_log.txt"), "23:58:30 после переноса\n");

    // Back to the first folder, whose file of today exists: the current file goes on.
    log.setDataDir(dataDir);
    log.writeLine(" обратно");
    // Returning to a folder whose file for today already exists does not switch back; the current
    // file goes on.
    EXPECT_EQ(log.currentPath(), moved + "Log/12.12.2026_log.txt");
    EXPECT_NE(readFile(moved + "Log/12.12.2026_log.txt").find("обратно"), std::string::npos);
}

TEST_F(RunLogTest, DeletedFileIsCreatedAgain) {
    log.start(dataDir);
    // unlink removes the open file's name.
    ASSERT_EQ(::unlink(log.currentPath().c_str()), 0);
    log.writeLine(" x");
    // The next write creates the file again.
    EXPECT_EQ(readFile(dataDir + "Log/12.12.2026_log.txt"), "23:58:30 x\n");
}

TEST_F(RunLogTest, ErrorsAreRaisedToTheCaller) {
    // Writing before start throws RunLogError, and so does start when the folder does not exist.
    EXPECT_THROW(log.writeLine(" before start"), RunLogError);
    RunLog broken(clock);
    EXPECT_THROW(broken.start(dir.path() + "/no/such/folder/"), RunLogError);
}

TEST(RunLogFormat, DateAndTimeTexts) {
    EXPECT_EQ(formatDate({2026, 3, 5, 0, 0, 0, 0}), "05.03.2026");
    // The last field is dropped, so only whole seconds are shown.
    EXPECT_EQ(formatTime({2026, 3, 5, 7, 4, 9, 999}), "07:04:09");
    EXPECT_EQ(RunLog::fileNameFor("/d/TAV847/", {2026, 12, 12, 0, 0, 0, 0}),
              "/d/TAV847/Log/12.12.2026_log.txt");
}

}  // namespace
}  // namespace tav
