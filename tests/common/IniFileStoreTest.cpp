#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "ChildProcess.h"
#include "IniFile.h"
#include "TempDir.h"

namespace tav {
namespace {

using test::TempDir;

TEST(IniFileStore, MissingFileLoadsEmptyAndFirstUpdateCreatesIt) {
    TempDir dir;
    IniFileStore store(dir.file("Sett.Ini"));
    EXPECT_FALSE(store.exists());
    std::string error;
    EXPECT_FALSE(store.load(&error).hasSection("Opros"));
    EXPECT_TRUE(error.empty());
    ASSERT_FALSE(store.update([](IniFile& ini) { ini.writeInteger("Opros", "A_G_P", 2); }));
    EXPECT_EQ(test::readFile(store.path()), "[Opros]\nA_G_P=2\n");
}

TEST(IniFileStore, UpdateKeepsEveryOtherLine) {
    TempDir dir;
    IniFileStore store(dir.file("Sett.Ini"));
    test::writeFile(store.path(), "; note\r\n[Modem]\r\nPT=T\r\n[Opros]\r\nTime=5\r\n");
    ASSERT_FALSE(store.update([](IniFile& ini) { ini.writeInteger("opros", "time", 9); }));
    EXPECT_EQ(test::readFile(store.path()), "; note\r\n[Modem]\r\nPT=T\r\n[Opros]\r\ntime=9\r\n");
}

TEST(IniFileStore, UnreadableFileIsNeverOverwritten) {
    TempDir dir;
    // A folder where the file should be: it exists but cannot be read as a file.
    const std::string path = dir.file("Sett.Ini");
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    IniFileStore store(path);
    std::string error;
    store.load(&error);
    EXPECT_FALSE(error.empty());
    bool changed = false;
    auto failure = store.update([&](IniFile&) { changed = true; });
    EXPECT_TRUE(failure.has_value());
    EXPECT_FALSE(changed);
}

TEST(IniFileStore, FailedWriteLeavesPreviousFile) {
    TempDir dir;
    IniFileStore store(dir.file("Sett.Ini"));
    const std::string original = "[Opros]\nUsePass=1\nTime=300\n";
    test::writeFile(store.path(), original);
    int code = test::runInChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto failure = store.update(
            [](IniFile& ini) { ini.writeString("Path", "DbNPut", std::string(1000, 'p')); });
        return failure.has_value() ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(test::readFile(store.path()), original);
}

TEST(IniFileStore, ConcurrentWritersFromTwoProgramsLoseNothing) {
    TempDir dir;
    const std::string path = dir.file("Sett.Ini");
    constexpr int kWriters = 4;
    constexpr int kRounds = 25;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            IniFileStore store(path);
            for (int r = 0; r < kRounds; ++r) {
                if (store.update([&](IniFile& ini) {
                        ini.writeInteger("W" + std::to_string(w), "k" + std::to_string(r), r);
                    })) {
                    _exit(1);
                }
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const IniFile ini = IniFileStore(path).load();
    for (int w = 0; w < kWriters; ++w) {
        for (int r = 0; r < kRounds; ++r) {
            EXPECT_EQ(ini.readInteger("W" + std::to_string(w), "k" + std::to_string(r), -1), r);
        }
    }
}

}  // namespace
}  // namespace tav
