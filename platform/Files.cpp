/*
 * Provides POSIX file helpers that report failures as errno text and never throw.
 * writeFileAtomically writes a temporary file beside the target and renames it into place.
 * removeStaleTemporaryFiles later clears such temporaries when they were abandoned.
 * keepDamagedFile saves a copy of an unreadable file, falling back on readWholeFile and
 * writeFileAtomically when a hard link fails.
 */
#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace tav {

std::string errnoText(int error) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return text;
}

std::string applicationDataFolder() {
    auto fromEnv = [](const char* name) -> std::string {
        const char* value = std::getenv(name);
        return value ? std::string(value) : std::string();
    };
    std::string base = fromEnv("TAV847_APPDATA");
    if (base.empty()) {
        base = fromEnv("XDG_DATA_HOME");
    }
    if (base.empty()) {
        std::string home = fromEnv("HOME");
        base = (home.empty() ? std::string(".") : home) + "/.local/share";
    }
    // Trailing slashes are trimmed, but a lone "/" is kept as the root.
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    return base;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> createFolder(const std::string& path) {
    if (path.empty()) {
        return std::string("empty folder name");
    }
    // Walk the path and create each missing component.
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos+1 skips a leading slash. For example, "/a/b" gives the partials "/a"
        // and then "/a/b". The last find returns npos, so substr takes the whole path.
        std::size_t next = path.find('/', pos + 1);
        partial = path.substr(0, next);
        pos = next;
        if (partial.empty() || partial == "/" || isDirectory(partial)) {
            continue;
        }
        // EEXIST is tolerated because another process may create the same folder between the check
        // and mkdir.
        if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
            return errnoText(errno);
        }
    }
    // If the path exists but is a plain file, mkdir only reported EEXIST, so that case is caught
    // here.
    if (!isDirectory(path)) {
        return errnoText(ENOTDIR);
    }
    return std::nullopt;
}

std::optional<std::string> readWholeFile(const std::string& path, std::string& content) {
    content.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errnoText(errno);
    }
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int error = errno;
            ::close(fd);
            return errnoText(error);
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::nullopt;
}

namespace {

std::string folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // For example, "x" gives "." and "/x" gives "/".
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool writeAll(int fd, std::string_view content) {
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        // write may take fewer bytes than asked, so the loop continues from where it stopped.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<std::string> writeFileAtomically(const std::string& path, std::string_view content) {
    std::string pattern = path + ".tmp-XXXXXX";
    // mkostemp overwrites the six X's in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return errnoText(errno);
    }
    const std::string tempPath(name.data());
    auto fail = [&](int error) -> std::optional<std::string> {
        ::close(fd);
        ::unlink(tempPath.c_str());
        return errnoText(error);
    };

    struct stat existing {};
    // mkostemp creates the file as 0600. fchmod restores the mode of the file being replaced, or
    // gives 0644 to a new file.
    mode_t mode = 0644;
    if (::stat(path.c_str(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    }
    if (::fchmod(fd, mode) != 0) {
        return fail(errno);
    }
    if (!writeAll(fd, content)) {
        return fail(errno);
    }
    // The data must be on disk before the rename, otherwise a crash could leave the new name
    // pointing at unwritten bytes.
    if (::fsync(fd) != 0) {
        return fail(errno);
    }
    // close can report a deferred write error, so its result decides success.
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(tempPath.c_str());
        return errnoText(error);
    }
    // The temporary file lies in the same folder, so the rename stays on one file system and
    // replaces the target in one step.
    if (::rename(tempPath.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(tempPath.c_str());
        return errnoText(error);
    }
    // Make the rename itself durable.
    int dirFd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return std::nullopt;
}

namespace {

bool isTemporaryFileName(std::string_view name) {
    const auto at = name.rfind(".tmp-");
    // The suffix ".tmp-" plus six characters is 11 long. A name that starts with the suffix has no
    // base name, so it is rejected. For example, "state.json.tmp-a1B2c3" matches.
    if (at == std::string_view::npos || at == 0 || name.size() - at != 11) {
        return false;
    }
    for (char c : name.substr(at + 5)) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

}  // namespace

int removeStaleTemporaryFiles(const std::string& folder, std::int64_t olderThanUnixSeconds) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        return 0;
    }
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (!isTemporaryFileName(entry->d_name)) {
            continue;
        }
        struct stat st {};
        // Thanks to AT_SYMLINK_NOFOLLOW, a link is judged by itself and skipped. A file written at
        // exactly the limit is kept.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_mtime >= olderThanUnixSeconds) {
            continue;
        }
        if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) {
            ++removed;
        }
    }
    ::closedir(dir);
    return removed;
}

std::optional<std::string> keepDamagedFile(const std::string& path, std::string& keptAs) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string name = path + ".damaged-" + stamp;
    // The loop tries "-2", "-3" and so on until a free name is found.
    for (int n = 2; fileExists(name); ++n) {
        name = path + ".damaged-" + stamp + "-" + std::to_string(n);
    }
    // A hard link keeps the damaged bytes whatever their size; a copy where links are refused.
    if (::link(path.c_str(), name.c_str()) != 0) {
        std::string bytes;
        auto failure = readWholeFile(path, bytes);
        // The copy goes through writeFileAtomically, so a failed copy leaves no partial file under
        // the kept name.
        if (!failure) {
            failure = writeFileAtomically(name, bytes);
        }
        if (failure) {
            return failure;
        }
    }
    keptAs = name;
    return std::nullopt;
}

}  // namespace tav
