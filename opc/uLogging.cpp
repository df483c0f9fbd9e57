/*
 * Appends log lines to a file, optionally holding up to PendingLimit-1 formatted lines in memory
 * and flushing them before the next one. It also keeps one process-wide writer that Log and
 * LogException reach through a copied shared pointer. Open, write and close errors are collected
 * under the writer's lock and shown through MessageBoxSync only after that lock is released.
 */
#include "opc/uLogging.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include "opc/uMessageDlg.h"

namespace tav {

namespace {

std::mutex writerMutex;
std::shared_ptr<TLogging> currentWriter;

void showWriteError(int step, int code) {
    char text[64];
    std::snprintf(text, sizeof text, "WriteToLogFile %d Error: %d", step, code);
    MessageBoxSync(text, TMsgDlgType::mtConfirmation, mbYes, 0);
}

}  // namespace

std::string FormatLogDateTime(const LocalDateTime& t) {
    char text[32];
    std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", t.day, t.month, t.year,
                  t.hour, t.minute, t.second);
    return text;
}

TLogging::TLogging(std::string fileName, Clock& clock)
    : FileName(std::move(fileName)), clock_(clock) {}

std::string TLogging::FormatLine(const std::string& line) const {
    if (!WithTime) {
        return line;
    }
    return FormatLogDateTime(clock_.localNow()) + "->" + line;
}

std::size_t TLogging::PendingCount() const {
    std::lock_guard lock(mutex_);
    return Pending.size();
}

bool TLogging::WriteToLogFile(const std::string& line) {
    std::vector<std::pair<int, int>> errors;  // (step, errno) to show once the lock is released
    {
        std::lock_guard lock(mutex_);
        // The size is cast to long so the comparison is signed. With limit 1, 0+1<1 fails and
        // every line goes straight to the file. With limit 3, two lines are held, and the third
        // writes all three.
        if (static_cast<long>(Pending.size()) + 1 < PendingLimit) {
            // The line is formatted when it is queued, so a held line keeps the time it was
            // logged.
            Pending.push_back(FormatLine(line));
            return true;
        }
        std::FILE* file = std::fopen(FileName.c_str(), "ab");
        if (!file) {
            errors.emplace_back(4, errno);
        } else {
            // Each held line is popped even when its write fails, so a failed flush drops it
            // instead of repeating it.
            while (!Pending.empty()) {
                const std::string text = Pending.front() + "\r\n";
                if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
                    errors.emplace_back(1, errno);
                }
                Pending.pop_front();
            }
            const std::string text = FormatLine(line) + "\r\n";
            if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
                errors.emplace_back(2, errno);
            }
            if (std::fclose(file) != 0) {
                errors.emplace_back(3, errno);
            }
        }
    }
    for (const auto& [step, code] : errors) {
        showWriteError(step, code);
    }
    // False also after a failed write, since it only reports whether the line was held.
    return false;
}

void SetLogWriter(std::shared_ptr<TLogging> writer) {
    std::lock_guard lock(writerMutex);
    currentWriter = std::move(writer);
}

std::shared_ptr<TLogging> LogWriter() {
    std::lock_guard lock(writerMutex);
    return currentWriter;
}

void Log(const std::string& text) {
    // The copied pointer keeps the writer alive through the write even if SetLogWriter replaces it
    // meanwhile.
    if (auto writer = LogWriter()) {
        writer->WriteToLogFile(text);
    }
}

void LogException(const std::string& place, const std::string& message) {
    if (auto writer = LogWriter()) {
        // This line carries its own date whatever WithTime says; with WithTime set, FormatLine
        // adds a second stamp before it.
        writer->WriteToLogFile(FormatLogDateTime(writer->Now()) + " 00000000 " + place + " - " +
                               message);
    }
}

void LogException(const std::string& place, const std::exception& error) {
    LogException(place, std::string(error.what()));
}

std::string CurrentExceptionMessage() {
    try {
        // This rethrows the exception being handled; outside a handler, it calls std::terminate.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace tav
