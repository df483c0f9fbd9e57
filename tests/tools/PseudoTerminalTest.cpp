/*
 * Tests a pseudo-terminal and the ScopedLink symlink holder. The pty's slave path lies under
 * /dev/pts, and after a client opens and closes the line its master shows no event and its read
 * fails with EAGAIN. A ScopedLink holds its symbolic link for its lifetime and replaces an earlier
 * link. It throws rather than overwrite a regular file or work in a missing folder, and it leaves
 * alone a link that was put in its place.
 */
#include "tools/sim/PseudoTerminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "TempDir.h"

namespace tav::sim {
namespace {

// Gives the link's target, or an empty string when readlink fails. readlink adds no terminator, so
// the count n sets the string's length.
std::string linkTarget(const std::string& path) {
    char buffer[256];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

// lstat is used rather than stat, so a link whose /dev/pts target does not exist still counts as
// present.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(PseudoTerminal, MasterStaysQuietWhileNoClientHasTheLineOpen) {
    PseudoTerminal pty;
    EXPECT_EQ(pty.slavePath().rfind("/dev/pts/", 0), 0u);
    // A client opens and closes the line; the master must not report a hang-up afterwards,
    // or a poll loop on it would spin.
    const int client = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(client, 0);
    ::close(client);
    // A zero timeout makes poll return at once; 0 means no event is pending, POLLHUP included.
    pollfd p{pty.masterFd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    char byte;
    // With nothing to read, the read must fail with EAGAIN rather than block or return 0.
    EXPECT_EQ(::read(pty.masterFd(), &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST(ScopedLink, LinksForItsLifetime) {
    test::TempDir dir;
    const std::string path = dir.file("line");
    {
        // Only the link text is compared, so the /dev/pts/99 target need not exist.
        ScopedLink link(path, "/dev/pts/99");
        EXPECT_EQ(linkTarget(path), "/dev/pts/99");
    }
    EXPECT_FALSE(exists(path));
}

TEST(ScopedLink, ReplacesAnEarlierLink) {
    test::TempDir dir;
    const std::string path = dir.file("line");
    ASSERT_EQ(::symlink("/dev/pts/1", path.c_str()), 0);
    ScopedLink link(path, "/dev/pts/2");
    EXPECT_EQ(linkTarget(path), "/dev/pts/2");
}

TEST(ScopedLink, LeavesOtherFilesAlone) {
    test::TempDir dir;
    const std::string path = dir.file("line");
    test::writeFile(path, "keep");
    EXPECT_THROW(ScopedLink(path, "/dev/pts/2"), std::system_error);
    EXPECT_EQ(test::readFile(path), "keep");
    EXPECT_THROW(ScopedLink(dir.file("no-such-folder/line"), "/dev/pts/2"), std::system_error);
}

TEST(ScopedLink, DoesNotRemoveALinkThatWasTakenOver) {
    test::TempDir dir;
    const std::string path = dir.file("line");
    {
        ScopedLink link(path, "/dev/pts/3");
        // The link is replaced while ScopedLink is alive; its destructor must see the different
        // target and keep the new link.
        ASSERT_EQ(::unlink(path.c_str()), 0);
        ASSERT_EQ(::symlink("/dev/pts/4", path.c_str()), 0);
    }
    EXPECT_EQ(linkTarget(path), "/dev/pts/4");
}

}  // namespace
}  // namespace tav::sim
