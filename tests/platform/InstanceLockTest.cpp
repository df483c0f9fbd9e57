/*
 * Exercises the single-instance lock. acquire takes a title and a folder and locks "<title>.lock"
 * inside that folder, while acquireFolder locks a folder directly. Every call sets the held flag
 * to say whether another holder blocked it, and it can fill an error text. A refused or failed
 * call returns an empty optional. Destroying the returned lock releases it, so the tests end a
 * holder with reset().
 */
#include "platform/InstanceLock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "TempDir.h"

namespace tav {
namespace {

using test::TempDir;

TEST(InstanceLock, SecondHolderOfTheSameTitleIsRefusedUntilTheFirstEnds) {
    TempDir dir;
    // held starts as true, so the check that follows shows a success actively clears the flag
    // rather than just leaving it alone.
    bool held = true;
    auto first = InstanceLock::acquire("TAV847Set", held, nullptr, dir.path());
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(held);
    EXPECT_EQ(first->path(), dir.file("TAV847Set.lock"));

    // A second lock on the same title is refused even from within the same process, and held
    // reports it as taken by another holder.
    auto second = InstanceLock::acquire("TAV847Set", held, nullptr, dir.path());
    EXPECT_FALSE(second.has_value());
    EXPECT_TRUE(held);

    // Destroying the first lock releases it, so the third attempt succeeds.
    first.reset();
    auto third = InstanceLock::acquire("TAV847Set", held, nullptr, dir.path());
    EXPECT_TRUE(third.has_value());
    EXPECT_FALSE(held);
}

TEST(InstanceLock, DifferentTitlesDoNotExcludeEachOther) {
    TempDir dir;
    bool held = false;
    // Each title gets its own lock file, so the two titles can be held at the same time.
    auto server = InstanceLock::acquire("TAV847", held, nullptr, dir.path());
    auto tool = InstanceLock::acquire("TAV847Set", held, nullptr, dir.path());
    EXPECT_TRUE(server.has_value());
    EXPECT_TRUE(tool.has_value());
}

TEST(InstanceLock, FolderLockExcludesASecondHolderAndNeedsNoWritableFolder) {
    TempDir dir;
    const std::string data = dir.file("TAV847");
    ASSERT_EQ(::mkdir(data.c_str(), 0555), 0);  // read-only for all but root
    bool held = true;
    auto first = InstanceLock::acquireFolder(data, held);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(held);
    // A trailing slash names the same folder, and the lock is still refused, so the lock is tied
    // to the folder itself and not to how its path is written.
    auto second = InstanceLock::acquireFolder(data + "/", held);
    EXPECT_FALSE(second.has_value());
    EXPECT_TRUE(held) << "the same folder under another spelling";
    first.reset();
    EXPECT_TRUE(InstanceLock::acquireFolder(data, held).has_value());
    std::string error;
    // A folder that does not exist is a failure with an error text that names the path, and held
    // stays false.
    EXPECT_FALSE(InstanceLock::acquireFolder(dir.file("missing"), held, &error).has_value());
    EXPECT_FALSE(held);
    EXPECT_NE(error.find("missing"), std::string::npos);
}

TEST(InstanceLock, MissingFolderIsAnErrorNotAnotherInstance) {
    TempDir dir;
    bool held = true;
    std::string error;
    auto lock = InstanceLock::acquire("TAV847Set", held, &error, dir.file("missing"));
    EXPECT_FALSE(lock.has_value());
    EXPECT_FALSE(held);
    EXPECT_NE(error.find("missing"), std::string::npos);
}

TEST(InstanceLock, RuntimeFolderComesFromTheEnvironmentElseTmp) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string restore = saved ? saved : "";
    // The trailing slash is dropped; once the variable is unset, the fallback is /tmp.
    setenv("XDG_RUNTIME_DIR", "/run/user/1000/", 1);
    EXPECT_EQ(InstanceLock::runtimeFolder(), "/run/user/1000");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(InstanceLock::runtimeFolder(), "/tmp");
    // The variable is restored only if it existed before, so an environment that lacked it stays
    // without it.
    if (saved) {
        setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
    }
}

}  // namespace
}  // namespace tav
