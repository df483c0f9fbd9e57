/*
 * Tests IniFileStore, which reads and rewrites one INI file on disk through IniFile. update takes
 * a callback that edits the parsed contents and returns an optional failure that is empty on
 * success, and load returns the parsed file and reports read errors through an optional string. A
 * damaged file is copied aside as "<name>.damaged-*" before it is replaced by what could be
 * parsed, a file over kLargestFile counts as damaged, and UTF-16 input is rewritten as UTF-8.
 * Further tests check that a failed write leaves the previous file and that writers in separate
 * processes do not lose each other's keys.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "ChildProcess.h"
#include "TempDir.h"
#include "common/IniFile.h"

namespace tav {
namespace {

using test::TempDir;

TEST(IniFileStore, MissingFileLoadsEmptyAndFirstUpdateCreatesIt) {
    TempDir dir;
    IniFileStore store(dir.file("Sett.Ini"));
    EXPECT_FALSE(store.exists());
    std::string error;
    // A missing file loads as an empty IniFile and is not an error.
    EXPECT_FALSE(store.load(&error).hasSection("Opros"));
    EXPECT_TRUE(error.empty());
    // The first update on a missing file creates it, with LF line ends.
    ASSERT_FALSE(store.update([](IniFile& ini) { ini.writeInteger("Opros", "A_G_P", 2); }));
    EXPECT_EQ(test::readFile(store.path()), "[Opros]\nA_G_P=2\n");
}

TEST(IniFileStore, UpdateKeepsEveryOtherLine) {
    TempDir dir;
    IniFileStore store(dir.file("Sett.Ini"));
    test::writeFile(store.path(), "; note\r\n[Modem]\r\nPT=T\r\n[Opros]\r\nTime=5\r\n");
    // Section and key match ignoring case; the replaced line takes the spelling given to
    // writeInteger, and the comment and CR LF ends are kept.
    ASSERT_FALSE(store.update([](IniFile& ini) { ini.writeInteger("opros", "time", 9); }));
    EXPECT_EQ(test::readFile(store.path()), "; note\r\n[Modem]\r\nPT=T\r\n[Opros]\r\ntime=9\r\n");
}

TEST(IniFileStore, UnreadableFileIsNeverOverwritten) {
    TempDir dir;
    // A folder where the file should be: it exists but cannot be read as a file.
    const std::string path = dir.file("Sett.Ini");
    // A directory at the path makes the read fail.
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    IniFileStore store(path);
    std::string error;
    store.load(&error);
    EXPECT_FALSE(error.empty());
    bool changed = false;
    // When the current contents cannot be read, update reports a failure without calling the
    // callback, so nothing is written from a partial picture.
    auto failure = store.update([&](IniFile&) { changed = true; });
    EXPECT_TRUE(failure.has_value());
    EXPECT_FALSE(changed);
}

// The files "<name>.damaged-*" beside `path`.
std::vector<std::string> damagedCopies(const std::string& path) {
    std::vector<std::string> found;
    const auto folder = std::filesystem::path(path).parent_path();
    const std::string prefix = std::filesystem::path(path).filename().string() + ".damaged-";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // rfind with position 0 only matches at the start, so this tests that the file name begins
        // with the prefix.
        if (entry.path().filename().string().rfind(prefix, 0) == 0) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

TEST(IniFileStore, DamagedFileIsKeptBeforeItIsReplacedByWhatWasRead) {
    TempDir dir;
    IniFileStore store(dir.file("Sett.Ini"));
    static const char kDamaged[] = "[Opros]\nUsePass=1\n\x01\x02garbage\0\nTime=60\n";
    const std::string damaged(kDamaged, sizeof kDamaged - 1);
    test::writeFile(store.path(), damaged);

    const auto repair = store.repairIfDamaged();
    ASSERT_TRUE(repair);
    // The reason names the first damaged line and what is wrong with it.
    EXPECT_EQ(repair->what, "строка 3: двоичные данные");
    EXPECT_FALSE(repair->error);
    const auto copies = damagedCopies(store.path());
    // Exactly one copy exists, and it is the one the repair reports.
    ASSERT_EQ(copies, std::vector<std::string>{repair->keptAs});
    EXPECT_EQ(test::readFile(repair->keptAs), damaged) << "the damaged bytes kept as they were";
    // The rewritten file keeps the sound lines and drops the damaged one.
    EXPECT_EQ(test::readFile(store.path()), "[Opros]\nUsePass=1\nTime=60\n");
    // repairText builds the message for the user, and it must name where the damaged copy was
    // kept.
    EXPECT_NE(IniFileStore::repairText(store.path(), *repair).find(repair->keptAs),
              std::string::npos);
    // A second repair of the now sound file finds nothing to do.
    EXPECT_FALSE(store.repairIfDamaged()) << "sound now";

    // A writer meeting a damaged file keeps it too.
    test::writeFile(store.path(), "[Opros]\nUsePass=1\nTi");
    ASSERT_FALSE(store.update([](IniFile& ini) { ini.writeInteger("Opros", "Time", 5); }));
    // Each repair keeps its own copy, so a second damage leaves two copies side by side.
    EXPECT_EQ(damagedCopies(store.path()).size(), 2u);
    // The truncated "Ti" line is dropped and Time is added as a new key.
    EXPECT_EQ(test::readFile(store.path()), "[Opros]\nUsePass=1\nTime=5\n");
}

TEST(IniFileStore, Utf16FileIsReadAndRewrittenAsUtf8WithoutLoss) {
    TempDir dir;
    IniFileStore store(dir.file("Sett.Ini"));
    const std::u16string text = u"[Opros]\r\nlstGroup=Котельная\r\nOprosAvto=1\r\n";
    // The UTF-16 little-endian byte order mark; each code unit then goes in low byte first.
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    test::writeFile(store.path(), bytes);
    // UTF-16 with its mark is not damage, and no copy is made.
    EXPECT_FALSE(store.repairIfDamaged());
    EXPECT_EQ(store.load().value("Opros", "lstGroup"), "Котельная");
    ASSERT_FALSE(store.update([](IniFile& ini) { ini.writeInteger("Opros", "A_G_P", 0); }));
    // The rewrite is UTF-8 and keeps the CR LF line ends of the original.
    EXPECT_EQ(test::readFile(store.path()),
              "[Opros]\r\nlstGroup=Котельная\r\nOprosAvto=1\r\nA_G_P=0\r\n");
    EXPECT_TRUE(damagedCopies(store.path()).empty());
}

TEST(IniFileStore, FileTooLargeToReadIsKeptAndReplaced) {
    TempDir dir;
    IniFileStore store(dir.file("OPCVar.Ini"));
    {
        std::ofstream big(store.path());
        // Seeking past the end and writing one byte makes a file of kLargestFile + 2 bytes without
        // writing the bytes between, so it is just over the limit.
        big.seekp(IniFileStore::kLargestFile + 1);
        big.put('x');
    }
    const auto repair = store.repairIfDamaged();
    ASSERT_TRUE(repair);
    // rfind at 0 checks that the reason begins with the "too large" text; more detail follows it.
    EXPECT_EQ(repair->what.rfind("файл слишком велик", 0), 0u) << repair->what;
    EXPECT_EQ(std::filesystem::file_size(repair->keptAs), IniFileStore::kLargestFile + 2);
    // Nothing is read from an oversized file, so it is replaced by an empty one.
    EXPECT_EQ(test::readFile(store.path()), "");
}

TEST(IniFileStore, FailedWriteLeavesPreviousFile) {
    TempDir dir;
    IniFileStore store(dir.file("Sett.Ini"));
    const std::string original = "[Opros]\nUsePass=1\nTime=300\n";
    test::writeFile(store.path(), original);
    // The write runs in a child process so that the file size limit does not reach the test runner
    // itself.
    int code = test::runInChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, passing the 16-byte limit makes the write call fail instead of
        // killing the child; the 1000-character value is far over the limit, so update must fail.
        rlimit limit{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto failure = store.update(
            [](IniFile& ini) { ini.writeString("Path", "DbNPut", std::string(1000, 'p')); });
        // The child returns 0 only when update reported the failure, and the file must then still
        // hold the original bytes.
        return failure.has_value() ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(test::readFile(store.path()), original);
}

TEST(IniFileStore, ConcurrentWritersFromTwoProgramsLoseNothing) {
    TempDir dir;
    const std::string path = dir.file("Sett.Ini");
    // Four processes each do 25 updates, each adding one key to the process's own section, so an
    // update built on a stale read would drop another writer's keys.
    constexpr int kWriters = 4;
    constexpr int kRounds = 25;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child ends through _exit, which skips exit handlers and static destructors of its
        // copy of the test runner.
        if (pid == 0) {
            IniFileStore store(path);
            for (int r = 0; r < kRounds; ++r) {
                // A failure from any update ends the child with status 1.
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
        // Every child must exit normally with status 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const IniFile ini = IniFileStore(path).load();
    for (int w = 0; w < kWriters; ++w) {
        for (int r = 0; r < kRounds; ++r) {
            // The default -1 would show a missing key; each k<r> must hold r.
            EXPECT_EQ(ini.readInteger("W" + std::to_string(w), "k" + std::to_string(r), -1), r);
        }
    }
}

}  // namespace
}  // namespace tav
