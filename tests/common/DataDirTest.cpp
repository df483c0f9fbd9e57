#include "DataDir.h"

#include <gtest/gtest.h>

#include "Files.h"
#include "TempDir.h"

namespace tav {
namespace {

using test::TempDir;

TEST(DataDir, CreatesTheFolderAndItsSubfolders) {
    TempDir dir;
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
    test::writeFile(dir.file("TAV847"), "a file in the way");
    const auto setup = prepareDataDir(dir.path());
    EXPECT_FALSE(setup.ok);
    ASSERT_GE(setup.reports.size(), 3u);
    EXPECT_EQ(setup.reports[0].kind, ReportKind::Beep);
    EXPECT_EQ(setup.reports[1], (Report{ReportKind::MessageBox,
                                        "Ошибка при создании папки " + dir.path() + "/TAV847/"}));
    EXPECT_EQ(setup.reports.back().kind, ReportKind::ErrorBox);
}

TEST(DataDir, SubfolderFailureSkipsTheRestAndGoesOn) {
    TempDir dir;
    ASSERT_FALSE(createFolder(dir.file("TAV847")));
    test::writeFile(dir.file("TAV847/Data"), "a file in the way");
    const auto setup = prepareDataDir(dir.path());
    EXPECT_TRUE(setup.ok);
    EXPECT_TRUE(isDirectory(setup.dataDir + "Setting"));
    EXPECT_FALSE(isDirectory(setup.dataDir + "Log")) << "folders after the failure are skipped";
    EXPECT_EQ(setup.reports[1].text, "Ошибка при создании папки " + setup.dataDir + "Data/");
    EXPECT_EQ(setup.reports.back().kind, ReportKind::MessageBox);
}

}  // namespace
}  // namespace tav
