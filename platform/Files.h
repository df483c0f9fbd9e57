#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tav {

// Small POSIX file helpers. Every function that can fail returns the failure's text
// (errno text, prefixed with what was being done) and nothing on success; none throws.

// The machine's application-data folder for this program's data, without a trailing '/':
// $TAV847_APPDATA when set and not empty, else $XDG_DATA_HOME, else $HOME/.local/share.
std::string applicationDataFolder();

bool isDirectory(const std::string& path);
bool fileExists(const std::string& path);  // any kind of file, folders included

// Creates the folder and any missing parents (like mkdir -p). An existing folder is success.
[[nodiscard]] std::optional<std::string> createFolder(const std::string& path);

// Reads a whole file into `content`.
[[nodiscard]] std::optional<std::string> readWholeFile(const std::string& path,
                                                       std::string& content);

// Replaces `path` with `content` so that readers and a crash at any point see either the old
// file whole or the new file whole: the bytes go to a temporary file in the same folder, are
// flushed to the disk, and the temporary file is renamed over `path`. On failure the temporary
// file is removed and `path` is untouched. The permissions of an existing file are kept.
[[nodiscard]] std::optional<std::string> writeFileAtomically(const std::string& path,
                                                             std::string_view content);

// Removes what writeFileAtomically left behind when it was interrupted (a kill, a power cut):
// files of `folder` named "<name>.tmp-XXXXXX" (six letters or digits) last written before
// `olderThan`. Nothing else is touched, folders and links included. Returns how many went.
int removeStaleTemporaryFiles(const std::string& folder, std::int64_t olderThanUnixSeconds);

// Keeps a file that could not be understood, before anything is written over it: as
// "<path>.damaged-YYYYMMDD-hhmmss" (local time; "-2", "-3"... when taken), a hard link where the
// file system allows, a copy otherwise. `keptAs` receives the name. Returns the failure's text.
[[nodiscard]] std::optional<std::string> keepDamagedFile(const std::string& path,
                                                         std::string& keptAs);

// The text of an errno value.
std::string errnoText(int error);

}  // namespace tav
