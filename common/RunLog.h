#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/Clock.h"

namespace tav {

// An error of the run log's file, with the system's text.
class RunLogError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Date and time texts of the run log and of the message pane: "dd.MM.yyyy" and "hh:mm:ss".
std::string formatDate(const LocalDateTime& t);
std::string formatTime(const LocalDateTime& t);

// The daily run log: one UTF-8 text file per calendar day, dataDir + "Log/" + date +
// "_log.txt", every line flushed as soon as it is written.
//
// The log passes to a new file at the first line written on a new day, and at the first line
// after the data folder has moved, unless a file of the new name already exists (then the
// current file goes on). Main thread only. Errors are thrown as RunLogError.
class RunLog {
public:
    explicit RunLog(Clock& clock);
    ~RunLog();
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    // The data folder the next file name is formed in; takes effect at the next line.
    void setDataDir(std::string dataDir) { dataDir_ = std::move(dataDir); }
    const std::string& dataDir() const { return dataDir_; }

    // Opens today's file (appending to it when it exists) and writes the start line.
    void start(const std::string& dataDir);

    // An ordinary line: time + text (callers begin their texts with a blank or " - ").
    void writeLine(const std::string& text);

    // A result line: time + " №" + instrument number + ": " + text.
    void writeResultLine(int instrumentNumber, const std::string& text);

    // Writes the end line to the file open now (no change of day) and closes the log.
    void finish();

    bool isOpen() const { return file_ != nullptr; }
    const std::string& currentPath() const { return currentPath_; }

    // The file name for a day in a data folder.
    static std::string fileNameFor(const std::string& dataDir, const LocalDateTime& day);

private:
    void switchFileIfNeeded();
    void open(const std::string& path);
    void write(const std::string& line);
    void close();

    Clock& clock_;
    std::string dataDir_;
    std::string currentPath_;
    std::FILE* file_ = nullptr;
};

}  // namespace tav
