/*
 * Plays a modem byte by byte, switching between command and data mode on online_. In command mode
 * commandByte echoes each byte, collects a line and, at a carriage return, hands the part from the
 * last "AT" to execute, which walks the commands one letter at a time and calls dial for D. In
 * data mode dataByte forwards bytes to the connected remote and watches for the "+++" escape.
 * Scripted numbers live in sites_, keyed by their dialled digits with a per-number dial counter,
 * and result renders every answer in the current word or digit form.
 */
#include "tools/sim/ModemSimulator.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tav::sim {

namespace {

constexpr struct {
    DialResult result;
    std::string_view name;
} kDialNames[] = {
    {DialResult::Connect, "CONNECT"},      {DialResult::Busy, "BUSY"},
    {DialResult::NoCarrier, "NO CARRIER"}, {DialResult::NoDialtone, "NO DIALTONE"},
    {DialResult::Silent, "SILENT"},
};

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // toupper must get an unsigned char value, hence the cast before it.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

Reply text(std::string bytes, std::chrono::milliseconds delay, std::string note = {}) {
    Reply r;
    r.bytes.assign(bytes.begin(), bytes.end());
    r.delay = delay;
    r.note = std::move(note);
    return r;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::string_view dialResultName(DialResult result) {
    for (const auto& n : kDialNames) {
        if (n.result == result) {
            return n.name;
        }
    }
    // An enumerator missing from kDialNames gives an empty name.
    return {};
}

std::optional<DialResult> dialResultFromName(std::string_view name) {
    // Only letter case is forgiven: "no carrier" matches, "NOCARRIER" does not.
    const std::string wanted = upper(name);
    for (const auto& n : kDialNames) {
        if (n.name == wanted) {
            return n.result;
        }
    }
    return std::nullopt;
}

ModemSimulator::ModemSimulator(int connectBaud, bool echo, ModemTiming timing)
    : connectBaud_(connectBaud), echo_(echo), defaultEcho_(echo), timing_(timing) {}

void ModemSimulator::addNumber(std::string_view number, std::vector<DialResult> results,
                               LineDevice& remote) {
    if (results.empty()) {
        throw std::invalid_argument("a scripted number needs at least one dial result");
    }
    // The key is the normalised number, so "8 (912) 555" and "8912555" name the same site; adding
    // a number again replaces its results and resets its dial count.
    sites_[dialledNumber(number)] = Site{std::move(results), &remote, 0};
}

int ModemSimulator::dialCount(std::string_view number) const {
    const auto it = sites_.find(dialledNumber(number));
    // Numbers outside the script always report 0, because their dials are not counted.
    return it == sites_.end() ? 0 : it->second.dials;
}

std::string ModemSimulator::dialledNumber(std::string_view dialString) {
    std::string number;
    for (char c : dialString) {
        // Tone and pulse letters, spaces, commas and dashes all drop out: "T8-912,555" gives
        // "8912555".
        if (isDigit(c) || c == '*' || c == '#' || c == '+') {
            number.push_back(c);
        }
    }
    return number;
}

std::vector<Reply> ModemSimulator::receive(std::uint8_t byte) {
    return online_ ? dataByte(byte) : commandByte(byte);
}

void ModemSimulator::lineDropped() {
    // Besides hanging up, this clears any half-typed command and restores echo and word results.
    hangUp();
    line_.clear();
    echo_ = defaultEcho_;
    verbose_ = true;
}

void ModemSimulator::hangUp() {
    if (connectedTo_ != nullptr) {
        // Telling the remote lets it discard a partial request, as InstrumentBus does with its
        // window.
        connectedTo_->lineDropped();
    }
    connectedTo_ = nullptr;
    connectedNumber_.clear();
    online_ = false;
    pluses_ = 0;
}

std::vector<Reply> ModemSimulator::dataByte(std::uint8_t byte) {
    // online_ is only set together with connectedTo_, so the pointer is set here. The byte reaches
    // the remote before the escape check, so the three '+' bytes are forwarded too.
    std::vector<Reply> replies = connectedTo_->receive(byte);
    const auto lineTime = byteTime(connectBaud_);
    for (Reply& r : replies) {
        // A remote may pace its answer more slowly than the connection, but never faster.
        r.perByte = std::max(r.perByte, lineTime);
    }
    // Any other byte resets the run; no pause around the pluses is required.
    pluses_ = byte == '+' ? pluses_ + 1 : 0;
    if (pluses_ == 3) {
        // Escape: back to command mode, the connection stays until ATH.
        pluses_ = 0;
        online_ = false;
        line_.clear();
        replies.push_back(text(result(Result::Ok), timing_.guard, "escape"));
    }
    return replies;
}

std::vector<Reply> ModemSimulator::commandByte(std::uint8_t byte) {
    std::vector<Reply> replies;
    // Echo comes first and includes the carriage return itself.
    if (echo_) {
        replies.push_back(text(std::string(1, static_cast<char>(byte)), {}));
    }
    if (byte != '\r') {
        // Characters past 256 are dropped, but the line still ends at the carriage return.
        if (line_.size() < 256) {
            line_.push_back(static_cast<char>(byte));
        }
        return replies;
    }
    const std::string upperLine = upper(line_);
    // rfind takes the last "AT", so "xxATE0" runs as "ATE0"; the recorded command is the
    // uppercased text.
    const std::size_t at = upperLine.rfind("AT");
    line_.clear();
    if (at == std::string::npos) {
        return replies;  // not a command: modems ignore it
    }
    const std::string command = upperLine.substr(at);
    commands_.push_back(command);
    std::chrono::milliseconds delay = timing_.answer;
    std::string answer = execute(command, delay);
    // An empty answer, as from a silent dial, sends nothing, though the command is still recorded.
    if (!answer.empty()) {
        replies.push_back(text(std::move(answer), delay, command));
    }
    return replies;
}

std::string ModemSimulator::execute(const std::string& line, std::chrono::milliseconds& delay) {
    // Skips the "AT" that commandByte guarantees at the start.
    std::string_view rest = std::string_view(line).substr(2);
    // Reads the digits after a command letter, 0 when there are none, so "ATE" turns echo off.
    auto number = [&]() {
        int value = 0;
        while (!rest.empty() && isDigit(rest.front())) {
            value = value * 10 + (rest.front() - '0');
            rest.remove_prefix(1);
        }
        return value;
    };
    std::string prefix;  // identification text before the result
    // Commands take effect as they are read: in "ATE0Y" echo is already off when the unknown Y
    // gives ERROR, and "ATV0" gets its answer in digit form, "0\r".
    while (!rest.empty()) {
        const char c = rest.front();
        rest.remove_prefix(1);
        switch (c) {
            case ' ':
                break;
            case 'D':
                // D takes the rest of the line as its dial string, and any identification text
                // gathered before it is dropped.
                return dial(rest, delay);
            case 'E':
                echo_ = number() != 0;
                break;
            case 'V':
                verbose_ = number() != 0;
                break;
            case 'Z':
                number();
                hangUp();
                // The digit after Z is read and ignored.
                echo_ = defaultEcho_;
                verbose_ = true;
                break;
            case 'H':
                number();
                hangUp();
                break;
            case 'O':
                number();
                if (connectedTo_ == nullptr) {
                    return result(Result::NoCarrier);
                }
                online_ = true;
                // Returning ends the line, so letters after O are not read.
                return result(Result::Connect);
            case 'I':
                number();
                prefix += "\r\nTAV847 simulated modem\r\n";
                break;
            case 'Q':
            case 'X':
            case 'M':
            case 'L':
            case 'B':
                number();
                break;
            case '&':
                // "&" must be followed by a letter: "AT&F" is accepted, while "AT&" and "AT&5"
                // give ERROR.
                if (rest.empty() || !std::isalpha(static_cast<unsigned char>(rest.front()))) {
                    return result(Result::Error);
                }
                rest.remove_prefix(1);
                number();
                break;
            case 'S':
                number();
                if (!rest.empty() && rest.front() == '=') {
                    rest.remove_prefix(1);
                    number();
                } else if (!rest.empty() && rest.front() == '?') {
                    rest.remove_prefix(1);
                    // Any query reads back as 000, whichever register is named.
                    prefix += "\r\n000\r\n";
                }
                break;
            case '+':
                rest = {};  // extended commands are accepted as a whole
                break;
            default:
                return result(Result::Error);
        }
    }
    return prefix + result(Result::Ok);
}

std::string ModemSimulator::dial(std::string_view dialString, std::chrono::milliseconds& delay) {
    const std::string number = dialledNumber(dialString);
    // "ATDT" leaves no number and gives ERROR without touching an existing connection.
    if (number.empty()) {
        return result(Result::Error);
    }
    // A valid dial always ends any current connection first, whatever its outcome.
    hangUp();
    DialResult outcome = defaultResult_;
    LineDevice* remote = nullptr;
    if (auto it = sites_.find(number); it != sites_.end()) {
        Site& site = it->second;
        // The dial count picks the result and the last one repeats: with {Busy, Connect} the first
        // dial gets BUSY and every later one CONNECT.
        outcome = site.results[std::min<std::size_t>(site.dials, site.results.size() - 1)];
        ++site.dials;
        remote = site.remote;
    }
    delay = timing_.dial;
    switch (outcome) {
        case DialResult::Connect:
            // Scripted numbers always have a remote, so this happens only for an unscripted number
            // when the default result is Connect.
            if (remote == nullptr) {
                return result(Result::NoCarrier);  // nothing answers at that number
            }
            connectedTo_ = remote;
            connectedNumber_ = number;
            online_ = true;
            return result(Result::Connect);
        case DialResult::Busy:
            return result(Result::Busy);
        case DialResult::NoCarrier:
            return result(Result::NoCarrier);
        case DialResult::NoDialtone:
            // NO DIALTONE comes after the short answer delay rather than the dial delay.
            delay = timing_.answer;
            return result(Result::NoDialtone);
        case DialResult::Silent:
            // No text at all, so commandByte sends no reply.
            return {};
    }
    return {};
}

std::string ModemSimulator::result(Result r) const {
    static constexpr struct {
        Result r;
        const char* digit;
        const char* words;
    } kResults[] = {
        {Result::Ok, "0", "OK"},
        {Result::Connect, "1", "CONNECT"},
        {Result::NoCarrier, "3", "NO CARRIER"},
        {Result::Error, "4", "ERROR"},
        {Result::NoDialtone, "6", "NO DIALTONE"},
        {Result::Busy, "7", "BUSY"},
    };
    for (const auto& e : kResults) {
        if (e.r != r) {
            continue;
        }
        if (!verbose_) {
            // Digit results carry no baud: CONNECT is "1\r".
            return std::string(e.digit) + "\r";
        }
        std::string words = e.words;
        if (r == Result::Connect) {
            // With the default 9600 baud a connection reads "\r\nCONNECT 9600\r\n".
            words += " " + std::to_string(connectBaud_);
        }
        return "\r\n" + words + "\r\n";
    }
    return {};
}

}  // namespace tav::sim
