/*
 * Exercises the platform file helpers, each test in a fresh TempDir: recursive folder creation,
 * atomic replacement of a file, reading a missing file, and finding the application data folder
 * from environment variables. Each helper reports failure as an optional error text, so
 * has_value() means it failed and an empty optional means it succeeded. Both atomic-write tests
 * count the folder's entries afterwards, because Sett.Ini is the only file they create and any
 * extra entry is a leftover temporary file.
 */
#include "platform/Files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "ChildProcess.h"
#include "TempDir.h"

namespace tav {
namespace {

using test::TempDir;

TEST(Files, CreateFolderMakesMissingParentsAndAcceptsExisting) {
    TempDir dir;
    const std::string nested = dir.file("a/b/c");
    // Three missing levels are created in one call; the second call at the end shows that an
    // existing folder is not an error.
    EXPECT_FALSE(createFolder(nested).has_value());
    EXPECT_TRUE(isDirectory(nested));
    EXPECT_FALSE(createFolder(nested).has_value());
}

TEST(Files, CreateFolderFailsWhereAFileStands) {
    TempDir dir;
    test::writeFile(dir.file("plain"), "x");
    // "plain" is a regular file, so no folder can be made beneath it; the test needs the error to
    // carry a non-empty text, not just to be present.
    auto error = createFolder(dir.file("plain/sub"));
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(error->empty());
}

TEST(Files, AtomicWriteReplacesContentAndKeepsPermissions) {
    TempDir dir;
    const std::string path = dir.file("Sett.Ini");
    test::writeFile(path, "old");
    // A mode of 0600 is set beforehand so that the check below shows the replacement took over the
    // old file's permissions.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_FALSE(writeFileAtomically(path, "new content").has_value());
    EXPECT_EQ(test::readFile(path), "new content");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits and drops the file-type bits from st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left behind.
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST(Files, FailedAtomicWriteLeavesTheOldFileWhole) {
    TempDir dir;
    const std::string path = dir.file("Sett.Ini");
    const std::string original = "[Opros]\nUsePass=1\n";
    test::writeFile(path, original);
    // A file-size limit makes the write fail half-way, as a full disk would.
    int code = test::runInChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // SIGXFSZ is ignored on the line above, so a write past this 8-byte soft and hard limit
        // returns an error instead of killing the child; 4096 bytes goes far beyond the limit.
        rlimit limit{8, 8};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto error = writeFileAtomically(path, std::string(4096, 'x'));
        // The child exits with 0 only when the helper reported an error, so the code of 0 checked
        // below means the write failed as the test intends.
        return error.has_value() ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << "the write should have failed";
    // The old text must survive byte for byte, even though the partial write stopped after 8
    // bytes.
    EXPECT_EQ(test::readFile(path), original);
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1) << "the temporary file must be removed";
}

TEST(Files, ReadWholeFileReportsMissingFile) {
    TempDir dir;
    std::string content;
    // A missing file must produce an error; the test does not check what is left in content.
    EXPECT_TRUE(readWholeFile(dir.file("missing"), content).has_value());
}

// The test walks the order of precedence: TAV847_APPDATA, then XDG_DATA_HOME, then HOME plus
// "/.local/share". Each step unsets the variable that wins above it, and the trailing slash of
// "/srv/tav/" is dropped.
TEST(Files, ApplicationDataFolderFollowsEnvironment) {
    const char* savedHome = std::getenv("HOME");
    // HOME is copied into a std::string because setenv may invalidate the pointer that getenv
    // returned.
    const std::string home = savedHome ? savedHome : "";
    ::setenv("TAV847_APPDATA", "/srv/tav/", 1);
    EXPECT_EQ(applicationDataFolder(), "/srv/tav");
    ::unsetenv("TAV847_APPDATA");
    ::setenv("XDG_DATA_HOME", "/home/op/.data", 1);
    EXPECT_EQ(applicationDataFolder(), "/home/op/.data");
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", "/home/op", 1);
    EXPECT_EQ(applicationDataFolder(), "/home/op/.local/share");
    ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace tav
