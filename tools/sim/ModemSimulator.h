#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/LineDevice.h"

namespace tav::sim {

// What dialling a number gives: a connection, or one of the failures a modem reports, or no
// report at all (a modem that stays silent).
enum class DialResult { Connect, Busy, NoCarrier, NoDialtone, Silent };

std::string_view dialResultName(DialResult result);  // "CONNECT", "BUSY", ... "SILENT"
// Parses "CONNECT", "BUSY", "NO CARRIER", "NO DIALTONE" or "SILENT" (any case).
std::optional<DialResult> dialResultFromName(std::string_view name);

// How long a simulated modem takes to answer.
struct ModemTiming {
    std::chrono::milliseconds answer{10};   // a command's result
    std::chrono::milliseconds dial{2000};   // from the dial command to its result
    std::chrono::milliseconds guard{1000};  // from the escape's last '+' to its "OK"
};

// A Hayes-compatible dial-up modem on a line, played in-process (as the far end of a
// ScriptedSerialPort), with the instruments it reaches behind it.
//
// Command mode: characters are collected up to a carriage return; the command line starts at
// the last "AT" (any case) and anything before it is ignored, as modems do. A line of known
// commands is answered "OK": Z, E0/E1 (echo), V0/V1 (word or digit results), Q, H (hang up),
// O (back on line), X, M, L, B, &-commands, S-registers, I (identification), +-commands.
// Anything else is answered "ERROR". D<string> dials: tone/pulse letters (T, P) and separators
// are dropped, the rest is the number. Its result, after the dial delay, comes from the script:
// each number has a list of results used one per dial, the last one repeating; numbers not in
// the script get the default result (NO CARRIER unless set). "CONNECT <baud>" switches to data
// mode.
//
// Data mode: bytes go to the number's remote device (an InstrumentBus) and its answers come back,
// paced no faster than the connection's baud rate. Three '+' in a row return to command mode
// while keeping the connection; "OK" follows after the guard time. ATH then hangs up.
// Dropping the line (the port closed, DTR down) hangs up too.
//
// Results are "\r\n<text>\r\n" with V1 (the default) and "<digit>\r" with V0 (0 OK, 1 CONNECT,
// 3 NO CARRIER, 4 ERROR, 6 NO DIALTONE, 7 BUSY). Echo is on unless constructed otherwise.
//
// Not thread-safe; remote devices must outlive the modem.
class ModemSimulator final : public LineDevice {
public:
    explicit ModemSimulator(int connectBaud = 9600, bool echo = true,
                            ModemTiming timing = ModemTiming());

    // Script of one number. Throws std::invalid_argument for an empty result list.
    void addNumber(std::string_view number, std::vector<DialResult> results, LineDevice& remote);
    void setDefaultResult(DialResult result) { defaultResult_ = result; }

    std::vector<Reply> receive(std::uint8_t byte) override;
    void lineDropped() override;

    bool carrier() const override { return connectedTo_ != nullptr; }
    bool online() const { return online_; }
    const std::string& connectedNumber() const { return connectedNumber_; }
    // Every command line received in command mode, from its "AT", in order.
    const std::vector<std::string>& commands() const { return commands_; }
    // How often each number was dialled.
    int dialCount(std::string_view number) const;

    // A dial string's number as the modem reads it: digits, '*', '#' and '+' only.
    static std::string dialledNumber(std::string_view dialString);

private:
    struct Site {
        std::vector<DialResult> results;
        LineDevice* remote = nullptr;
        int dials = 0;
    };
    enum class Result { Ok, Connect, NoCarrier, Error, NoDialtone, Busy };

    std::vector<Reply> commandByte(std::uint8_t byte);
    std::vector<Reply> dataByte(std::uint8_t byte);
    // Executes one command line (from "AT"); the text to send.
    std::string execute(const std::string& line, std::chrono::milliseconds& delay);
    std::string dial(std::string_view dialString, std::chrono::milliseconds& delay);
    std::string result(Result r) const;
    void hangUp();

    int connectBaud_;
    bool echo_;
    bool defaultEcho_;
    bool verbose_ = true;
    ModemTiming timing_;
    DialResult defaultResult_ = DialResult::NoCarrier;
    std::map<std::string, Site, std::less<>> sites_;
    std::string line_;
    std::vector<std::string> commands_;
    LineDevice* connectedTo_ = nullptr;
    std::string connectedNumber_;
    bool online_ = false;
    int pluses_ = 0;
};

}  // namespace tav::sim
