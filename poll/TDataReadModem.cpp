// The dial-up modem dialogue of a poll thread: initialisation, dialling and hang-up in AT
// commands, answers searched for texts.
#include <exception>

#include "common/TextCodec.h"
#include "poll/TDataRead.h"

namespace tav {

using namespace std::chrono_literals;

namespace {

// True when part appears anywhere in text, so a short key such as "CON" also matches inside a
// longer answer.
bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// A short write counts as a failure: it throws SerialPortError, which the dial and initialisation
// loops catch to pause and use up one attempt.
void writeText(SerialPort& port, const std::string& text) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    if (port.write(data, text.size()) != text.size()) {
        throw SerialPortError("the modem command was not written");
    }
}

// Reads only what the port reports as waiting and cuts the text to the count actually read, so a
// shorter read leaves no trailing zero bytes.
std::string readWaiting(SerialPort& port) {
    std::string text(port.inputCount(), '\0');
    const std::size_t n = port.read(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
    text.resize(n);
    return text;
}

}  // namespace

// Waits for the modem's answer to the command just sent. Only a freshly read answer is
// searched; while nothing new arrives the phase's time limit is tested.
bool TDataRead::answerWait(ElapsedTimer& timer, std::int32_t seconds, bool dialPhase,
                           std::string& lastError) {
    // Dial failures are tested in this order and only the first one found is stored in lastError.
    static const char* const kInitFailures[] = {"ERROR"};
    static const char* const kDialFailures[] = {"NO DIALTONE", "NO CARRIER", "BUSY"};
    for (;;) {
        if (Terminated()) {
            return false;
        }
        clock_.sleepFor(1ms);
        if (Port->inputCount() > 0) {
            // The pause lets the rest of a multi-line answer arrive, so it is read in one piece.
            clock_.sleepFor(300ms);
            std::string answer;
            try {
                answer = readWaiting(*Port);
            } catch (const SerialPortError&) {
                clock_.sleepFor(1000ms);
                continue;
            }
            // Success texts are tested before failure texts, so an initialisation answer holding
            // both "OK" and "ERROR" counts as success.
            if (!dialPhase && (contains(answer, "OK") || contains(answer, "RDY"))) {
                return true;
            }
            bool failed = false;
            if (dialPhase) {
                for (const char* f : kDialFailures) {
                    if (!failed && contains(answer, f)) {
                        lastError = f;
                        failed = true;
                    }
                }
            } else if (contains(answer, kInitFailures[0])) {
                lastError = kInitFailures[0];
                failed = true;
            }
            // A failure text does not end the wait: it is kept in lastError and listening goes on
            // until a success text or the time limit, so the final message names the last failure
            // seen.
            if (failed) {
                clock_.sleepFor(1000ms);
                continue;
            }
            // An answer with a failure text never gets here, because of the continue above;
            // "CONNECT 9600" matches through the substring "CON".
            if (dialPhase && contains(answer, "CON")) {
                return true;
            }
        }
        // The limit is tested only when nothing was read or the answer matched no known text.
        if (timer(seconds)) {
            return false;
        }
    }
}

// Sends command up to ModemTries times; a count of zero or less returns false without sending
// anything. Each attempt clears the port buffers and lastError, so a failure reports only the last
// attempt's error.
bool TDataRead::initialise(const std::string& command, std::string& lastError) {
    for (std::int32_t attempt = 0; attempt < ModemTries; ++attempt) {
        Port->discardInputOutput();
        exchange_.AnswerTimer.disarm();
        lastError.clear();
        try {
            // A failed write uses up an attempt after a one-second pause.
            writeText(*Port, command + "\r");
        } catch (const SerialPortError&) {
            clock_.sleepFor(1000ms);
            continue;
        }
        if (answerWait(exchange_.AnswerTimer, 1, false, lastError)) {
            return true;
        }
    }
    return false;
}

bool TDataRead::ModemDial(std::string& msgText, const std::string& dialString) {
    // Without a first initialisation string the port is not touched at all.
    if (isBlank(Init1)) {
        msgText = "Отсутствует \"строка инициализации 1\" модема!";
        return false;
    }
    clock_.sleepFor(1000ms);
    Port->setDtr(true);
    std::string lastError;
    bool success = false;
    try {
        success = initialise(Init1, lastError);
    } catch (const SerialPortError&) {
        // A port error ends the first phase; the second may still reach the modem.
    }
    // The second string runs when the first failed, or always when UseI2 is set; if Init2 is
    // blank, the first phase's result stands.
    if ((!success || UseI2) && !isBlank(Init2)) {
        success = initialise(Init2, lastError);
    }
    // Supplies a generic reason when no failure text was seen, builds msgText and returns false,
    // so callers can return its value directly.
    auto failure = [&] {
        if (isBlank(lastError)) {
            lastError = "Нет ответа от модема";
        }
        msgText = "Инициализировать модем не удалось! - " + lastError;
        return false;
    };
    if (!success) {
        return failure();
    }
    Port->setDtr(true);
    success = false;
    // Installed before dialling, so CarrierUp follows the carrier during the dial and the
    // connection; ModemHangUp removes it.
    Port->setCarrierHandler([this](bool on) { OnCarrierChange(on); });
    // Up to ModemTries dials, each waiting at most CDWait seconds on DialTimer.
    for (std::int32_t attempt = 0; attempt < ModemTries && !success; ++attempt) {
        Port->discardInputOutput();
        exchange_.AnswerTimer.disarm();
        lastError.clear();
        DialTimer.disarm();
        try {
            writeText(*Port, dialString + "\r");
        } catch (const SerialPortError&) {
            clock_.sleepFor(1000ms);
            continue;
        }
        success = answerWait(DialTimer, CDWait, true, lastError);
    }
    return success ? true : failure();
}

// Write errors are not caught here and reach the caller. Each "+++" gets 3 s for any reply;
// silence after both means the modem is not in command mode and false is returned. After "ATH", an
// answer holding "OK" or the digit 0 counts as hung up, and so does a read error.
bool TDataRead::ModemHangUp() {
    Port->setCarrierHandler({});
    Port->discardInputOutput();
    writeText(*Port, "+++");
    clock_.sleepFor(3000ms);
    if (Port->inputCount() == 0) {
        writeText(*Port, "+++");
        clock_.sleepFor(3000ms);
        if (Port->inputCount() == 0) {
            return false;
        }
    }
    Port->discardInputOutput();
    writeText(*Port, "ATH\r");
    clock_.sleepFor(2000ms);
    if (Port->inputCount() == 0) {
        return false;
    }
    try {
        const std::string answer = readWaiting(*Port);
        return contains(answer, "OK") || contains(answer, "0");
    } catch (const SerialPortError&) {
        return true;
    }
}

}  // namespace tav
