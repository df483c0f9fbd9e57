/*
 * Exercises prepareDataDir, which builds the TAV847 folder with its Setting, Data and Log
 * subfolders under a given parent folder and returns whether start-up may go on, together with the
 * reports to show the user. The tests block creation by putting a plain file where a folder should
 * be. They check which failures end start-up and which only skip the remaining folders. The last
 * test plants aged and fresh ".tmp-" files and checks that setup removes only old leftovers whose
 * names end in a six-character suffix like those in its table.
 */
#include "common/DataDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <vector>

#include "TempDir.h"
#include "platform/Files.h"

namespace tav {
namespace {

using test::TempDir;

TEST(DataDir, CreatesTheFolderAndItsSubfolders) {
    TempDir dir;
    // The parent is given without a trailing slash, and dataDir comes back with one, so subfolder
    // names are appended to it directly.
    const auto setup = prepareDataDir(dir.path() + "/share");
    EXPECT_TRUE(setup.ok);
    EXPECT_EQ(setup.dataDir, dir.path() + "/share/TAV847/");
    EXPECT_TRUE(setup.reports.empty());
    for (const char* sub : {"Setting", "Data", "Log"}) {
        EXPECT_TRUE(isDirectory(setup.dataDir + sub)) << sub;
    }
    EXPECT_EQ(settingsFilePath(setup.dataDir), setup.dataDir + "Setting/Sett.Ini");
    EXPECT_EQ(settingsDatabasePath(setup.dataDir), setup.dataDir + "Setting/TAV847Set.mdb");
}

TEST(DataDir, DataFolderThatCannotBeCreatedEndsStartUp) {
    TempDir dir;
    // A regular file named TAV847 makes the data folder impossible to create.
    test::writeFile(dir.file("TAV847"), "a file in the way");
    const auto setup = prepareDataDir(dir.path());
    EXPECT_FALSE(setup.ok);
    // When the data folder fails, ok is false and the reports hold at least a beep, then a message
    // box naming the folder with its trailing slash, and last an error box.
    ASSERT_GE(setup.reports.size(), 3u);
    EXPECT_EQ(setup.reports[0].kind, ReportKind::Beep);
    EXPECT_EQ(setup.reports[1], (Report{ReportKind::MessageBox,
                                        "Ошибка при создании папки " + dir.path() + "/TAV847/"}));
    EXPECT_EQ(setup.reports.back().kind, ReportKind::ErrorBox);
}

TEST(DataDir, SubfolderFailureSkipsTheRestAndGoesOn) {
    TempDir dir;
    // createFolder returns a falsy value on success, hence ASSERT_FALSE.
    ASSERT_FALSE(createFolder(dir.file("TAV847")));
    // Only the Data subfolder is blocked: Setting is created before it and Log after it.
    test::writeFile(dir.file("TAV847/Data"), "a file in the way");
    const auto setup = prepareDataDir(dir.path());
    // A subfolder failure still leaves ok true and only skips the folders after it; the last
    // report is a plain message box, not an error box.
    EXPECT_TRUE(setup.ok);
    EXPECT_TRUE(isDirectory(setup.dataDir + "Setting"));
    EXPECT_FALSE(isDirectory(setup.dataDir + "Log")) << "folders after the failure are skipped";
    EXPECT_EQ(setup.reports[1].text, "Ошибка при создании папки " + setup.dataDir + "Data/");
    EXPECT_EQ(setup.reports.back().kind, ReportKind::MessageBox);
}

TEST(DataDir, LeftoversOfInterruptedWritesGoAndNothingElse) {
    test::TempDir dir;
    const std::string data = dir.path() + "/TAV847/";
    ASSERT_FALSE(createFolder(data + "Setting"));
    ASSERT_FALSE(createFolder(data + "Log"));
    struct Case {
        std::string path;
        bool old;
        bool stays;
    };
    const std::vector<Case> cases = {
        {data + "Setting/Sett.Ini.tmp-a1B2c3", true, false},
        {data + "Setting/VarLastActive.dat.tmp-ZZZZZZ", true, false},
        {data + "Log/13.12.2026_log.txt.tmp-x9y8z7", true, false},
        {data + "TAV847Set.mdb.tmp-qwerty", true, false},
        {data + "Setting/Sett.Ini.tmp-a1B2c3-not", true, true},  // not our pattern
        {data + "Setting/Sett.Ini.tmp-a1B2", true, true},
        {data + "Setting/my.tmp-notes.txt", true, true},
        {data + "Setting/Sett.Ini", true, true},
        {data + "Setting/OPCVar.Ini.tmp-n3wer1", false, true},  // a write under way now
    };
    // Setting the access and modification times one hour back makes these files count as leftovers
    // of an interrupted write, while files left at the current time count as writes still under
    // way.
    const std::time_t hourAgo = std::time(nullptr) - 3600;
    for (const auto& c : cases) {
        test::writeFile(c.path, "x");
        if (c.old) {
            // The two timespecs are the access and modification times; flag 0 follows symlinks.
            const timespec times[2] = {{hourAgo, 0}, {hourAgo, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, c.path.c_str(), times, 0), 0);
        }
    }
    // A folder whose name matches the pattern must survive setup.
    ASSERT_FALSE(createFolder(data + "Setting/folder.tmp-abcdef"));
    const DataDirSetup setup = prepareDataDir(dir.path());
    ASSERT_TRUE(setup.ok);
    for (const auto& c : cases) {
        EXPECT_EQ(fileExists(c.path), c.stays) << c.path;
    }
    EXPECT_TRUE(isDirectory(data + "Setting/folder.tmp-abcdef"));
}

}  // namespace
}  // namespace tav
