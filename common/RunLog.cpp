/*
 * Writes the run log, one file per local day in the data folder's Log folder. start opens today's
 * file and writes the start line. writeLine and writeResultLine first switch to the day's file
 * when its name has changed, and finish writes the end line and closes the file. Each line is
 * flushed as soon as it is written.
 */
#include "common/RunLog.h"

#include <cerrno>

#include "platform/Files.h"

namespace tav {

namespace {

std::string twoDigits(int v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

}  // namespace

std::string formatDate(const LocalDateTime& t) {
    std::string year = std::to_string(t.year);
    // The year is padded to four digits and day and month to two, giving dd.mm.yyyy.
    while (year.size() < 4) {
        year = "0" + year;
    }
    return twoDigits(t.day) + "." + twoDigits(t.month) + "." + year;
}

std::string formatTime(const LocalDateTime& t) {
    return twoDigits(t.hour) + ":" + twoDigits(t.minute) + ":" + twoDigits(t.second);
}

RunLog::RunLog(Clock& clock) : clock_(clock) {}

RunLog::~RunLog() {
    close();
}

std::string RunLog::fileNameFor(const std::string& dataDir, const LocalDateTime& day) {
    return dataDir + "Log/" + formatDate(day) + "_log.txt";
}

void RunLog::open(const std::string& path) {
    // The new file opens before the old one closes, so a failed open throws and leaves the current
    // file in use.
    std::FILE* f = std::fopen(path.c_str(), "ae");
    if (!f) {
        throw RunLogError(errnoText(errno));
    }
    close();
    file_ = f;
    currentPath_ = path;
}

void RunLog::close() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

void RunLog::write(const std::string& line) {
    if (!file_) {
        throw RunLogError("Журнал работы не открыт");
    }
    const std::string withEnd = line + "\n";
    // Flushing after each line keeps it on disk if the program stops; clearerr lets the next write
    // try again.
    if (std::fwrite(withEnd.data(), 1, withEnd.size(), file_) != withEnd.size() ||
        std::fflush(file_) != 0) {
        int error = errno;
        std::clearerr(file_);
        throw RunLogError(errnoText(error));
    }
}

void RunLog::start(const std::string& dataDir) {
    dataDir_ = dataDir;
    const LocalDateTime now = clock_.localNow();
    open(fileNameFor(dataDir_, now));
    write(formatDate(now) + " " + formatTime(now) + " - Запуск программы ТАВ-847");
}

void RunLog::switchFileIfNeeded() {
    if (!file_) {
        throw RunLogError("Журнал работы не открыт");
    }
    const std::string wanted = fileNameFor(dataDir_, clock_.localNow());
    // After midnight the new day's file does not exist yet, so the next line opens it.
    if (fileExists(wanted)) {
        // A file of that name exists: the current file goes on (usually it is that file).
        return;
    }
    std::fflush(file_);
    // A data folder moved by the settings file may not have its Log folder yet.
    if (auto error = createFolder(dataDir_ + "Log")) {
        throw RunLogError(*error);
    }
    open(wanted);
}

void RunLog::writeLine(const std::string& text) {
    switchFileIfNeeded();
    // The text follows the time directly, so the caller supplies any separator.
    write(formatTime(clock_.localNow()) + text);
}

void RunLog::writeResultLine(int instrumentNumber, const std::string& text) {
    switchFileIfNeeded();
    write(formatTime(clock_.localNow()) + " №" + std::to_string(instrumentNumber) + ": " + text);
}

void RunLog::finish() {
    if (!file_) {
        return;
    }
    const LocalDateTime now = clock_.localNow();
    try {
        write(formatDate(now) + " " + formatTime(now) + " - Завершение программы ТАВ-847");
    } catch (...) {
        // The file is closed even when the end line fails, and the failure is then rethrown.
        close();
        throw;
    }
    close();
}

}  // namespace tav
