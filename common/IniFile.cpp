/*
 * Reads, edits and stores a line-based initialisation file. fromBytes splits decoded text into
 * lines, noting the first line end and each line lineProblem rejects. Lookups find a section's
 * span of lines and the first key in it, and writes replace, insert or append single lines, so
 * every other line keeps its text. IniFileStore wraps one path: update and repairIfDamaged take
 * the lock file, reload the document, keep and mend a damaged file through keepAndRepair, and only
 * then write the whole file with writeFileAtomically.
 */
#include "common/IniFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>

#include "common/TextCodec.h"
#include "platform/Files.h"

namespace tav {

namespace {

// The section name of a "[name]" line, or nothing for any other line.
std::optional<std::string_view> sectionName(std::string_view line) {
    // Text after the closing bracket is ignored, so "[Main] ; note" names Main; "[]" gives an
    // empty name, and "[Main" with no bracket is not a section.
    std::string_view t = trimmed(line);
    if (t.empty() || t.front() != '[') {
        return std::nullopt;
    }
    auto close = t.find(']');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    return trimmed(t.substr(1, close - 1));
}

// The key of a "key=value" line, or nothing.
std::optional<std::string_view> keyName(std::string_view line) {
    // Any line holding '=' counts, and only the first '=' splits it: "a=b=c" has key a, and "=x"
    // has an empty key.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
        return std::nullopt;
    }
    return trimmed(line.substr(0, eq));
}

std::string valueOf(std::string_view line) {
    // Only reached for lines findKey matched, so the '=' is there. A value that trims to "a b" in
    // matching quotes gives a b; a lone quote, or two different quote marks, stay.
    std::string_view v = trimmed(line.substr(line.find('=') + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
    }
    return std::string(v);
}

// "a\r\nb" becomes "a  b", with two blanks.
std::string oneLine(std::string_view value) {
    std::string out(value);
    for (char& c : out) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return out;
}

}  // namespace

namespace {

// What is wrong with one line of a decoded file, or nothing.
const char* lineProblem(std::string_view line) {
    // The length check comes first, so an overlong line reports only its length even when it also
    // holds control characters.
    if (line.size() > IniFile::kLongestLine) {
        return "длиннее 4096 байт";
    }
    for (char c : line) {
        const auto b = static_cast<unsigned char>(c);
        // Tab is the only control character allowed. A CR inside a line also counts, because
        // fromBytes strips only the one before the newline.
        if ((b < 0x20 && c != '\t') || b == 0x7F) {
            return "двоичные данные";
        }
    }
    const std::string_view t = trimmed(line);
    if (t.empty() || t.front() == ';' || t.front() == '#' || sectionName(t) || keyName(t)) {
        return nullptr;
    }
    return "не понята";
}

std::string linesText(std::size_t n) {
    // Picks the Russian plural form. The 11 to 14 rule is tested first: 2 gives строки, 5 gives
    // строк, 12 gives строк, 21 gives строка, 22 gives строки, and 111 gives строк.
    const std::size_t tens = n % 100;
    const std::size_t ones = n % 10;
    const char* word = (tens >= 11 && tens <= 14) || ones == 0 || ones >= 5 ? " строк"
                       : ones == 1                                          ? " строка"
                                                                            : " строки";
    return std::to_string(n) + word;
}

}  // namespace

void IniFile::dropDamagedLines() {
    // Walks the ascending indices backwards, so erasing a line never shifts the index of a damaged
    // line still to be visited.
    for (auto it = damagedLines_.rbegin(); it != damagedLines_.rend(); ++it) {
        // Stray control characters go; what is left stays when it is a sound line.
        std::string& line = lines_[*it];
        std::erase_if(line, [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return (b < 0x20 && c != '\t') || b == 0x7F;
        });
        // A line that only carried a stray control character, such as a=1 with a NUL inside, stays
        // as "a=1"; lines still too long or not understood are erased.
        if (lineProblem(line)) {
            lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*it));
        }
    }
    damagedLines_.clear();
    // This also clears damage text that came from decoding or setDamage, even when no line was
    // touched.
    damage_.reset();
}

IniFile IniFile::fromBytes(std::string_view bytes) {
    IniFile ini;
    std::string decodeProblem;
    // A decoding problem does not stop parsing; its text goes in front of the line damage below.
    const std::string text = decodeTextFile(bytes, &decodeProblem);
    std::string_view rest = text;
    bool lineEndSeen = false;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        // substr with npos takes the rest, so a last piece without a newline still becomes a line,
        // while text ending in '\n' adds no empty line.
        std::string_view line = rest.substr(0, nl);
        bool crlf = !line.empty() && line.back() == '\r';
        if (crlf) {
            line.remove_suffix(1);
        }
        // Only the first line that ends in a newline decides the line end for all output; a single
        // line with no newline keeps LF.
        if (nl != std::string_view::npos && !lineEndSeen) {
            ini.lineEnd_ = crlf ? "\r\n" : "\n";
            lineEndSeen = true;
        }
        if (const char* problem = lineProblem(line)) {
            if (ini.damagedLines_.empty()) {
                ini.damage_ = "строка " + std::to_string(ini.lines_.size() + 1) + ": " + problem;
            }
            ini.damagedLines_.push_back(ini.lines_.size());
        }
        ini.lines_.emplace_back(line);
        if (nl == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(nl + 1);
    }
    if (ini.damagedLines_.size() > 1) {
        *ini.damage_ += " (всего повреждено " + linesText(ini.damagedLines_.size()) + ")";
    }
    if (!decodeProblem.empty()) {
        ini.damage_ = ini.damage_ ? decodeProblem + "; " + *ini.damage_ : decodeProblem;
    }
    return ini;
}

std::string IniFile::toBytes() const {
    std::string out;
    for (const auto& line : lines_) {
        // Every line, the last one included, gets the line end, so "a\nb" is written back as
        // "a\nb\n".
        out += line;
        out += lineEnd_;
    }
    return out;
}

std::optional<IniFile::Span> IniFile::findSection(std::string_view section) const {
    // Both names are case-folded and the first matching header wins. Its span runs to the next
    // header line or to the end, and covers blank and damaged lines too.
    const std::string wanted = foldCase(trimmed(section));
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        auto name = sectionName(lines_[i]);
        if (name && foldCase(*name) == wanted) {
            std::size_t end = i + 1;
            while (end < lines_.size() && !sectionName(lines_[end])) {
                ++end;
            }
            return Span{i, end};
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> IniFile::findKey(const Span& span, std::string_view key) const {
    const std::string wanted = foldCase(trimmed(key));
    // Only the first matching key in the span counts, so later lines with the same key are never
    // read or written.
    for (std::size_t i = span.header + 1; i < span.end; ++i) {
        auto name = keyName(lines_[i]);
        if (name && foldCase(*name) == wanted) {
            return i;
        }
    }
    return std::nullopt;
}

bool IniFile::hasSection(std::string_view section) const {
    return findSection(section).has_value();
}

bool IniFile::hasKey(std::string_view section, std::string_view key) const {
    return value(section, key).has_value();
}

std::optional<std::string> IniFile::value(std::string_view section, std::string_view key) const {
    auto span = findSection(section);
    if (!span) {
        return std::nullopt;
    }
    auto line = findKey(*span, key);
    if (!line) {
        return std::nullopt;
    }
    return valueOf(lines_[*line]);
}

std::string IniFile::readString(std::string_view section, std::string_view key,
                                std::string_view defaultValue) const {
    auto v = value(section, key);
    return v ? *v : std::string(defaultValue);
}

std::optional<int> IniFile::parseInteger(std::string_view text) {
    std::string_view t = trimmed(text);
    bool negative = false;
    // The sign is taken off here because from_chars accepts '-' but not '+'. The magnitude < 0
    // test below then rejects a second sign, as in "--5".
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) {
        return std::nullopt;
    }
    long long magnitude = 0;
    // The whole rest must be digits: "12abc", "1 2" and "0x10" fail the end test, and a number too
    // large for long long fails with an error code.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude);
    if (ec != std::errc() || end != t.data() + t.size() || magnitude < 0) {
        return std::nullopt;
    }
    long long result = negative ? -magnitude : magnitude;
    // The check runs after the sign is applied, so "-2147483648" passes and "2147483648" fails.
    if (result < INT_MIN || result > INT_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(result);
}

int IniFile::readInteger(std::string_view section, std::string_view key, int defaultValue) const {
    auto v = value(section, key);
    if (!v) {
        return defaultValue;
    }
    return parseInteger(*v).value_or(defaultValue);
}

bool IniFile::readBool(std::string_view section, std::string_view key, bool defaultValue) const {
    // Any non-zero integer reads true, such as "-1" or "5". Text like "yes" gives the default.
    return readInteger(section, key, defaultValue ? 1 : 0) != 0;
}

void IniFile::writeString(std::string_view section, std::string_view key, std::string_view value) {
    // The key is trimmed but keeps the caller's letter case; a replaced line takes this spelling.
    const std::string line = trim(key) + "=" + oneLine(value);
    auto span = findSection(section);
    if (!span) {
        lines_.push_back("[" + trim(section) + "]");
        lines_.push_back(line);
        return;
    }
    if (auto existing = findKey(*span, key)) {
        lines_[*existing] = line;
        return;
    }
    std::size_t at = span->end;
    // Steps back over blank lines at the end of the section, but stops at the line after the
    // header. For "[A]","x=1","","[B]" the span is 0 to 3 and at goes from 3 to 2, so the new key
    // lands after x=1 and the blank line stays before [B].
    while (at > span->header + 1 && isBlank(lines_[at - 1])) {
        --at;
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), line);
}

void IniFile::writeInteger(std::string_view section, std::string_view key, int value) {
    writeString(section, key, std::to_string(value));
}

void IniFile::writeBool(std::string_view section, std::string_view key, bool value) {
    writeString(section, key, value ? "1" : "0");
}

IniFileStore::IniFileStore(std::string path) : path_(std::move(path)) {}

bool IniFileStore::exists() const {
    return fileExists(path_);
}

IniFile IniFileStore::load(std::string* error) const {
    std::string bytes;
    // A missing file gives an empty document with no error, so update() creates the file.
    if (!fileExists(path_)) {
        return IniFile();
    }
    struct stat st {};
    // A file above kLargestFile is not read. The document has no lines, only damage, so a repair
    // replaces the file with an empty one. When stat fails, reading goes on.
    if (::stat(path_.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) > kLargestFile) {
        IniFile huge;
        huge.setDamage("файл слишком велик (" + std::to_string(st.st_size) + " байт)");
        return huge;
    }
    if (auto failure = readWholeFile(path_, bytes)) {
        if (error) {
            *error = *failure;
        }
        return IniFile();
    }
    return IniFile::fromBytes(bytes);
}

std::optional<std::string> IniFileStore::locked(
    const std::function<std::optional<std::string>()>& work) {
    const std::string lockPath = path_ + ".lock";
    // The lock is advisory: only writers that take it wait for each other. The lock file stays in
    // place after use.
    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0) {
        return errnoText(errno);
    }
    // A wait interrupted by a signal is retried; any other error closes the descriptor and returns
    // its text.
    while (::flock(lockFd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int error = errno;
            ::close(lockFd);
            return errnoText(error);
        }
    }
    // The lock is released only after work returns, so it covers the whole reload, change and
    // atomic write.
    std::optional<std::string> result = work();
    ::flock(lockFd, LOCK_UN);
    ::close(lockFd);
    return result;
}

std::optional<IniFileStore::Repair> IniFileStore::keepAndRepair(IniFile& ini) {
    if (!ini.damage()) {
        return std::nullopt;
    }
    Repair repair;
    repair.what = *ini.damage();
    std::string keptAs;
    // When the damaged file cannot be kept, ini is not mended and nothing is written, so the file
    // on disk stays as it was.
    if (auto failure = keepDamagedFile(path_, keptAs)) {
        repair.error = "копия не сохранена: " + *failure;
        return repair;
    }
    repair.keptAs = keptAs;
    // A failed write is reported, but keptAs still names the kept copy.
    ini.dropDamagedLines();
    if (auto failure = writeFileAtomically(path_, ini.toBytes())) {
        repair.error = *failure;
    }
    return repair;
}

std::optional<IniFileStore::Repair> IniFileStore::repairIfDamaged() {
    std::optional<Repair> repair;
    const auto failure = locked([&]() -> std::optional<std::string> {
        std::string readError;
        IniFile ini = load(&readError);
        if (!readError.empty()) {
            return readError;
        }
        repair = keepAndRepair(ini);
        return std::nullopt;
    });
    // A read failure or a lock failure both give nothing, since no repair was made.
    if (failure && !repair) {
        return std::nullopt;  // unreadable: load() reports it to its caller
    }
    return repair;
}

std::string IniFileStore::repairText(const std::string& path, const Repair& repair) {
    std::string text = "Файл " + path + " повреждён: " + repair.what + ".";
    if (!repair.keptAs.empty()) {
        text += " Он сохранён как " + repair.keptAs + ", прочитанное записано вместо него.";
    }
    if (repair.error) {
        text += " Ошибка: " + *repair.error;
    }
    return text;
}

std::optional<std::string> IniFileStore::update(const std::function<void(IniFile&)>& change) {
    return locked([&]() -> std::optional<std::string> {
        std::string readError;
        IniFile ini = load(&readError);
        if (!readError.empty()) {
            // Writing over a file we could not read would lose every key in it.
            return readError;
        }
        // If the damaged file could not be kept, or the mended text could not be written, the
        // change is not applied. A successful repair writes the file once before the change writes
        // it again.
        if (auto repair = keepAndRepair(ini); repair && (repair->error || repair->keptAs.empty())) {
            return repair->error.value_or("повреждённый файл не сохранён");
        }
        change(ini);
        return writeFileAtomically(path_, ini.toBytes());
    });
}

}  // namespace tav
