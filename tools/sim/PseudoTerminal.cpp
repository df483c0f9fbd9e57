/*
 * Sets up the POSIX pieces the simulator needs for one line. The first is a raw pseudo-terminal
 * pair whose slave the simulator keeps open itself. The second is a symbolic link to the slave's
 * path that removes itself on destruction. Each failing call becomes a std::system_error carrying
 * the errno that call left.
 */
#include "tools/sim/PseudoTerminal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace tav::sim {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void makeRaw(int fd, const std::string& what) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        fail("tcgetattr " + what);
    }
    cfmakeraw(&t);
    // VMIN and VTIME of 0 make a read on the slave return at once with whatever is there, possibly
    // nothing, instead of waiting.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        fail("tcsetattr " + what);
    }
}

}  // namespace

PseudoTerminal::PseudoTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) {
        fail("posix_openpt");
    }
    // From here on the master is open. The destructor does not run for a constructor that throws,
    // so the catch closes the descriptors before rethrowing.
    try {
        if (grantpt(master_) != 0) {
            fail("grantpt");
        }
        if (unlockpt(master_) != 0) {
            fail("unlockpt");
        }
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0) {
            fail("ptsname_r");
        }
        slavePath_ = name;
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (slave_ < 0) {
            fail("open " + slavePath_);
        }
        makeRaw(slave_, slavePath_);
        const int flags = fcntl(master_, F_GETFL);
        if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) {
            fail("fcntl O_NONBLOCK");
        }
    } catch (...) {
        if (slave_ >= 0) {
            ::close(slave_);
        }
        ::close(master_);
        throw;
    }
}

PseudoTerminal::~PseudoTerminal() {
    ::close(slave_);
    ::close(master_);
}

ScopedLink::ScopedLink(std::string path, std::string target)
    : path_(std::move(path)), target_(std::move(target)) {
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            // lstat succeeded, so errno holds nothing meaningful; EEXIST is set for fail to
            // report.
            errno = EEXIST;
            fail(path_ + " exists and is not a symbolic link");
        }
        if (::unlink(path_.c_str()) != 0) {
            fail("unlink " + path_);
        }
    }
    if (::symlink(target_.c_str(), path_.c_str()) != 0) {
        fail("symlink " + path_);
    }
}

ScopedLink::~ScopedLink() {
    // The two spare bytes mean a longer link content reads back with more bytes than the target,
    // so it compares unequal rather than being cut to a match.
    std::vector<char> buffer(target_.size() + 2);
    const ssize_t n = ::readlink(path_.c_str(), buffer.data(), buffer.size());
    // Another simulator may have taken the path over since; its link is not ours to remove.
    if (n >= 0 && std::string(buffer.data(), static_cast<std::size_t>(n)) == target_) {
        ::unlink(path_.c_str());
    }
}

}  // namespace tav::sim
