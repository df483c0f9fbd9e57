#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tav {

// An initialisation file with the semantics of the Windows profile functions:
//  - "[name]" lines open sections; "key=value" lines belong to the section above them;
//  - section and key names are matched without regard to letter case (ASCII and Cyrillic);
//    the first matching section and the first matching key in it win;
//  - names and values are trimmed; a value wrapped in a pair of matching quotes loses them;
//  - writing a key replaces its line, or adds the line after the last non-blank line of its
//    section, or adds the section at the end of the file; every other line stays as it was.
// Integers are decimal; booleans are written "1"/"0" and read as true for any non-zero integer.
// A value that cannot be read as the type asked for gives the caller's default.
//
// Text is held as UTF-8. Input may be UTF-8 or Windows-1251 (see decodeTextFile) with CR LF or
// LF line ends; output is UTF-8 with the line end the input used (LF for a new document).
// Not thread-safe; an IniFile is a value owned by one caller.
class IniFile {
public:
    IniFile() = default;

    // Parses file bytes. Never fails: whatever cannot be understood is kept as plain lines, and
    // damage() says what it was.
    static IniFile fromBytes(std::string_view bytes);
    std::string toBytes() const;

    bool hasSection(std::string_view section) const;
    bool hasKey(std::string_view section, std::string_view key) const;

    // The value of a key, or nothing when the section or the key is missing.
    std::optional<std::string> value(std::string_view section, std::string_view key) const;

    std::string readString(std::string_view section, std::string_view key,
                           std::string_view defaultValue) const;
    int readInteger(std::string_view section, std::string_view key, int defaultValue) const;
    bool readBool(std::string_view section, std::string_view key, bool defaultValue) const;

    // Line breaks inside a value would split the line; they are written as blanks.
    void writeString(std::string_view section, std::string_view key, std::string_view value);
    void writeInteger(std::string_view section, std::string_view key, int value);
    void writeBool(std::string_view section, std::string_view key, bool value);

    // A decimal integer with an optional sign and surrounding blanks, within the int range.
    static std::optional<int> parseInteger(std::string_view text);

    const std::vector<std::string>& lines() const { return lines_; }

    // What makes the file damaged, for the user ("строка 7: двоичные данные и ещё 3 строки"):
    // lines that are neither blank, a comment (";", "#"), a "[section]" nor "key=value"; lines
    // with NUL or other control characters; lines longer than kLongestLine; text that could not
    // be decoded. Nothing for a sound file.
    const std::optional<std::string>& damage() const { return damage_; }
    void setDamage(std::string text) { damage_ = std::move(text); }
    // Mends the damaged lines: control characters are removed, and a line that is still not
    // sound is dropped; every sound line stays. damage() is then empty.
    void dropDamagedLines();

    static constexpr std::size_t kLongestLine = 4096;

private:
    struct Span {
        std::size_t header;  // index of the "[section]" line
        std::size_t end;     // one past the section's last line
    };
    std::optional<Span> findSection(std::string_view section) const;
    std::optional<std::size_t> findKey(const Span& span, std::string_view key) const;

    std::vector<std::string> lines_;
    std::string lineEnd_ = "\n";
    std::optional<std::string> damage_;
    std::vector<std::size_t> damagedLines_;  // ascending indices
};

// A settings file on disk, read and written whole. Writers take an advisory lock on a
// companion "<path>.lock" file, re-read the file, apply their change and replace the file
// atomically, so that two programs writing different keys at the same time lose nothing and
// a crash never leaves a truncated file.
//
// A damaged file (IniFile::damage, or larger than kLargestFile) is never written over as it
// stands: it is first kept as "<path>.damaged-YYYYMMDD-hhmmss" (a hard link, or a copy), then
// replaced by what could be read of it. When it cannot be kept, nothing is written.
class IniFileStore {
public:
    explicit IniFileStore(std::string path);

    const std::string& path() const { return path_; }
    bool exists() const;

    // The parsed file. A missing or unreadable file gives an empty document and, for an
    // unreadable one, the reason in `error`.
    IniFile load(std::string* error = nullptr) const;

    // Applies `change` to the current content (an empty document when the file is missing)
    // and writes the result. Returns the failure's text, or nothing on success.
    [[nodiscard]] std::optional<std::string> update(const std::function<void(IniFile&)>& change);

    // What a reader reports of a damaged file.
    struct Repair {
        std::string what;    // IniFile::damage
        std::string keptAs;  // where the damaged file is kept (empty when it could not be)
        std::optional<std::string> error;  // why it could not be kept or replaced
    };
    // Keeps a damaged file and replaces it by what could be read of it; nothing for a sound or
    // missing file. Readers call it before load() to report the damage once.
    std::optional<Repair> repairIfDamaged();
    // The line for the run log and the pane about a repair.
    static std::string repairText(const std::string& path, const Repair& repair);

    static constexpr std::size_t kLargestFile = 16 * 1024 * 1024;

private:
    // Under the writers' lock: a damaged file kept and replaced; `ini` is what stands now.
    std::optional<Repair> keepAndRepair(IniFile& ini);
    // Runs `work` under the writers' lock.
    std::optional<std::string> locked(const std::function<std::optional<std::string>()>& work);

    std::string path_;
};

}  // namespace tav
