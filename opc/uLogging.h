#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Clock.h"

namespace tav {

// The OPC framework's log file (the facade creates it only when asked to, see sOPC::StartServer).
//
// Each line is appended by opening the file, writing and closing it again; nothing stays open
// between lines. Lines are UTF-8 and end in CR LF. Writes from several threads are serialised.
// A failing file never fails the operation that logs: it shows a numbered message box
// ("WriteToLogFile <n> Error: <errno>") and goes on. The box is shown after the writer's lock is
// released, so a main thread that logs while the box waits for it cannot block.
class TLogging {
public:
    explicit TLogging(std::string fileName, Clock& clock = SystemClock::instance());
    TLogging(const TLogging&) = delete;
    TLogging& operator=(const TLogging&) = delete;

    // Set before the writer is shared with other threads.
    std::string FileName;
    bool WithTime = false;
    int PendingLimit = 1;

    // With WithTime: "dd.mm.yyyy hh:nn:ss->" + line; without: the line unchanged.
    std::string FormatLine(const std::string& line) const;
    // True only when the line was held back in Pending (never with the limit 1).
    bool WriteToLogFile(const std::string& line);

    std::size_t PendingCount() const;
    // The writer's clock reading, for the date of exception lines.
    LocalDateTime Now() const { return clock_.localNow(); }

private:
    Clock& clock_;
    mutable std::mutex mutex_;
    std::deque<std::string> Pending;
};

// The process-wide log writer (none by default). The facade installs the one it owns and removes
// it when it ends. Thread-safe.
void SetLogWriter(std::shared_ptr<TLogging> writer);
std::shared_ptr<TLogging> LogWriter();

// Writes a line through the log writer; does nothing without one.
void Log(const std::string& text);
// Writes "<date> <time> <address> <place> - <message>" through the log writer; does nothing
// without one. This platform has no code address for an error: the address is written as
// "00000000".
void LogException(const std::string& place, const std::string& message);
void LogException(const std::string& place, const std::exception& error);
// The message of the exception being handled ("unknown error" for one that is not a
// std::exception). Call only inside a catch handler.
std::string CurrentExceptionMessage();

// "dd.mm.yyyy hh:nn:ss" of a local date-time.
std::string FormatLogDateTime(const LocalDateTime& t);

}  // namespace tav
