/*
 * Formats item values as JSON payloads and reads the number out of a write request. An outgoing
 * payload is built as text from a value (number, string or null), the quality and a UTC timestamp.
 * parseWritePayload accepts a bare JSON number or an object with one "value" member holding a
 * number. JsonReader checks everything else strictly and skips it, so other members only have to
 * be well-formed JSON nested at most kDeepest levels. Each refusal carries a short reason, which
 * formatWriteRefused can send back.
 */
#include "mqtt/MqttPayload.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/JsonText.h"

namespace tav::mqtt {

namespace {

// Exactly the four whitespace characters that JSON allows between tokens.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A strict reader of the JSON a write may carry (RFC 8259). It only checks and skips values,
// except for the numbers it is asked for.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    void skipBlanks() {
        while (at_ < text_.size() && isBlank(text_[at_])) {
            ++at_;
        }
    }
    bool atEnd() const { return at_ == text_.size(); }
    // At the end peek returns '\0', which matches no character the reader looks for, so take fails
    // there too.
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    bool take(char c) {
        if (peek() != c) {
            return false;
        }
        ++at_;
        return true;
    }

    // A number by the JSON grammar; its text in `number`.
    bool number(std::string_view& number) {
        const std::size_t start = at_;
        // The sign is optional. A leading "0" stands alone: in "01" the number stops after "0",
        // and the leftover "1" is then refused by the caller as trailing text; a lone "-" fails
        // for want of a digit.
        take('-');
        if (take('0')) {
        } else if (digits() == 0) {
            return false;
        }
        // A dot needs at least one digit after it: "1." fails, "1.5" passes.
        if (take('.') && digits() == 0) {
            return false;
        }
        // The exponent takes an optional "+" or "-" and then at least one digit, so "1e" and "1e+"
        // fail.
        if (take('e') || take('E')) {
            if (!take('+')) {
                take('-');
            }
            if (digits() == 0) {
                return false;
            }
        }
        // The text keeps its sign and exponent, ready for std::from_chars.
        number = text_.substr(start, at_ - start);
        return true;
    }

    bool string(std::string* out) {
        if (!take('"')) {
            return false;
        }
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') {
                return true;
            }
            // Raw control characters below 0x20 are refused inside strings, as JSON requires.
            if (static_cast<unsigned char>(c) < 0x20) {
                return false;
            }
            if (c != '\\') {
                if (out) {
                    *out += c;
                }
                continue;
            }
            // A backslash as the last byte leaves an unterminated escape.
            if (at_ == text_.size()) {
                return false;
            }
            const char e = text_[at_++];
            // The four hex digits are required; at the end peek gives '\0', which is not a hex
            // digit, so a short escape fails.
            if (e == 'u') {
                for (int k = 0; k < 4; ++k) {
                    if (!std::isxdigit(static_cast<unsigned char>(peek()))) {
                        return false;
                    }
                    ++at_;
                }
                // Member names that matter here are plain ASCII: an escaped character only
                // has to make the name differ from them.
                if (out) {
                    *out += '\x01';
                }
            } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
                // The escape's letter stands for itself, so "\n" adds 'n'; none of these letters
                // occur in "value", so no escaped spelling can match it.
                if (out) {
                    *out += e;
                }
            } else {
                return false;
            }
        }
        // The text ran out before the closing quote.
        return false;
    }

    // Any value, skipped; `depth` bounds the nesting.
    bool value(int depth) {
        skipBlanks();
        const char c = peek();
        if (c == '"') {
            return string(nullptr);
        }
        if (c == '{' || c == '[') {
            if (depth == 0) {
                return false;
            }
            const bool object = c == '{';
            ++at_;
            skipBlanks();
            // An empty container closes at once; a trailing comma, as in "[1,]", fails because "]"
            // is not a value.
            if (take(object ? '}' : ']')) {
                return true;
            }
            for (;;) {
                if (object) {
                    skipBlanks();
                    if (!string(nullptr)) {
                        return false;
                    }
                    skipBlanks();
                    if (!take(':')) {
                        return false;
                    }
                }
                if (!value(depth - 1)) {
                    return false;
                }
                skipBlanks();
                if (take(',')) {
                    continue;
                }
                return take(object ? '}' : ']');
            }
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            std::string_view ignored;
            return number(ignored);
        }
        // Literals are compared exactly; "trueX" takes "true" and leaves "X" for the caller to
        // refuse.
        for (std::string_view word : {"true", "false", "null"}) {
            if (text_.substr(at_, word.size()) == word) {
                at_ += word.size();
                return true;
            }
        }
        return false;
    }

private:
    std::size_t digits() {
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            ++at_;
        }
        return at_ - start;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

constexpr int kDeepest = 16;

WriteValue refused(std::string reason) {
    return WriteValue{std::nullopt, std::move(reason)};
}

// The text has already passed the JSON grammar. An exponent too large for a double, as in "1e999",
// is reported as out of range; the finiteness check refuses anything that is not a finite number.
WriteValue numberFrom(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) {
        return refused("the number is out of range");
    }
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return refused("not a number");
    }
    return WriteValue{value, {}};
}

}  // namespace

bool ItemValue::same(const ItemValue& other) const {
    if (kind != other.kind) {
        return false;
    }
    switch (kind) {
        case Kind::Number:
            // NaN compares unequal to itself, so two NaNs are treated as the same value here; two
            // None values are also the same.
            return number == other.number || (std::isnan(number) && std::isnan(other.number));
        case Kind::Text:
            return text == other.text;
        case Kind::None:
            break;
    }
    return true;
}

// NaN and the infinities are not JSON numbers, so they are sent as strings; other values use
// std::to_chars' shortest text that reads back to the same double, so 0.1 becomes "0.1".
std::string formatNumber(double value) {
    if (std::isnan(value)) {
        return "\"nan\"";
    }
    if (std::isinf(value)) {
        return value > 0 ? "\"inf\"" : "\"-inf\"";
    }
    char buffer[32];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return error == std::errc() ? std::string(buffer, end) : std::string("null");
}

// std::mktime reads the fields as local time, and tm_isdst -1 lets the C library decide whether
// daylight saving applies; the milliseconds are then added unchanged.
std::int64_t unixMillisOf(const LocalDateTime& local) {
    std::tm t{};
    t.tm_year = local.year - 1900;
    t.tm_mon = local.month - 1;
    t.tm_mday = local.day;
    t.tm_hour = local.hour;
    t.tm_min = local.minute;
    t.tm_sec = local.second;
    t.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&t);
    return static_cast<std::int64_t>(seconds) * 1000 + local.millisecond;
}

// A number 1.5 gives {"value": 1.5, "quality": q, "timestamp": "t"}, with q as a decimal integer
// and t the UTC time of unixMillis.
std::string formatPayload(const ItemValue& value, std::uint16_t quality, std::int64_t unixMillis) {
    std::string out = "{\"value\": ";
    switch (value.kind) {
        case ItemValue::Kind::Number:
            out += formatNumber(value.number);
            break;
        case ItemValue::Kind::Text:
            out += jsonString(value.text);
            break;
        case ItemValue::Kind::None:
            out += "null";
            break;
    }
    out += ", \"quality\": ";
    out += std::to_string(quality);
    out += ", \"timestamp\": \"";
    out += utcIso8601(unixMillis);
    out += "\"}";
    return out;
}

WriteValue parseWritePayload(std::string_view payload) {
    // The length is checked before any parsing, which bounds the work done per write.
    if (payload.size() > kLongestWrite) {
        return refused("the payload is longer than " + std::to_string(kLongestWrite) + " bytes");
    }
    JsonReader json(payload);
    json.skipBlanks();
    if (json.atEnd()) {
        return refused("the payload is empty");
    }
    // This default stands when a well-formed top-level value is not a number, such as "true" or
    // "[1]".
    WriteValue result = refused("expected a number or {\"value\": number}");
    if (json.peek() == '{') {
        json.take('{');
        json.skipBlanks();
        bool found = false;
        if (!json.take('}')) {
            for (;;) {
                json.skipBlanks();
                std::string name;
                if (!json.string(&name)) {
                    return refused("malformed JSON");
                }
                json.skipBlanks();
                if (!json.take(':')) {
                    return refused("malformed JSON");
                }
                json.skipBlanks();
                if (name == "value") {
                    std::string_view text;
                    const char c = json.peek();
                    // A second "value" is refused even when the first one was a valid number.
                    if (found) {
                        return refused("\"value\" is given twice");
                    }
                    found = true;
                    // A non-number value is still checked in full before the loop goes on, so
                    // {"value": "5"} is refused as not a number, while {"value": "5",} is refused
                    // as malformed JSON.
                    if (!(c == '-' || (c >= '0' && c <= '9'))) {
                        if (!json.value(kDeepest)) {
                            return refused("malformed JSON");
                        }
                        result = refused("\"value\" is not a number");
                    } else if (!json.number(text)) {
                        return refused("malformed JSON");
                    } else {
                        // numberFrom may itself refuse, for example on out of range; the rest of
                        // the object is still checked.
                        result = numberFrom(text);
                    }
                } else if (!json.value(kDeepest)) {
                    return refused("malformed JSON");
                }
                json.skipBlanks();
                if (json.take(',')) {
                    continue;
                }
                if (json.take('}')) {
                    break;
                }
                return refused("malformed JSON");
            }
        }
        // Covers "{}" and objects whose members are all named differently.
        if (!found) {
            result = refused("no member \"value\"");
        }
    } else {
        const char c = json.peek();
        // A bare number such as "42" is the whole write.
        if (c == '-' || (c >= '0' && c <= '9')) {
            std::string_view text;
            if (!json.number(text)) {
                return refused("not a number");
            }
            result = numberFrom(text);
        } else if (!json.value(kDeepest)) {
            return refused("malformed JSON");
        }
    }
    json.skipBlanks();
    // Only whitespace may follow: "42 \n" is accepted, "42 x" is refused.
    if (!json.atEnd()) {
        return refused("malformed JSON");
    }
    return result;
}

// The accepted value is echoed through formatNumber, so a write of 42 gives {"ok": true, "value":
// 42}.
std::string formatWriteAccepted(double value) {
    return "{\"ok\": true, \"value\": " + formatNumber(value) + "}";
}

std::string formatWriteRefused(std::string_view reason) {
    return "{\"ok\": false, \"error\": " + jsonString(reason) + "}";
}

}  // namespace tav::mqtt
