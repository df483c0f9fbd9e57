/*
 * Builds simulated instruments from model texts and gives every model its shared behaviour. create
 * accepts only exact known model texts and picks a subclass by the model number in the text. The
 * base class recognises requests by rebuilding the server's own request bytes, assembles blocks by
 * letting the subclass fill them before writing clock and status bytes on top, and appends the
 * check byte. The helpers variation, configuration and putTotal give subclasses repeatable
 * per-number values and a common encoding of totals.
 */
#include "tools/sim/InstrumentModel.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "poll/FieldCodec.h"
#include "tools/sim/PlainModel.h"
#include "tools/sim/Tav913Model.h"
#include "tools/sim/Tav914Model.h"

namespace tav::sim {

namespace {

constexpr std::string_view kModels[] = {
    "ТАВ-913", "ТАВ-913.M", "ТАВ-913.AP", "ТАВ-914.R", "ТАВ-951", "Уровнемер-936",
};

// A well-mixed 64-bit hash (splitmix64's finaliser).
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

std::span<const std::string_view> InstrumentModel::knownModels() {
    return kModels;
}

std::string InstrumentModel::canonicalModel(std::string_view text) {
    std::string model(text);
    // "TAV-" is four bytes, so substr(4) keeps the rest: "TAV-913.M" becomes "ТАВ-913.M"; a text
    // still not in the list yields an empty text.
    if (model.starts_with("TAV-")) {
        model = "ТАВ-" + model.substr(4);
    }
    for (std::string_view known : kModels) {
        if (model == known) {
            return model;
        }
    }
    return {};
}

std::unique_ptr<InstrumentModel> InstrumentModel::create(std::string_view modelText, int number,
                                                         const Clock& clock) {
    const std::string model = canonicalModel(modelText);
    // The second test rejects the Latin spelling, so callers pass the text that canonicalModel
    // returns.
    if (model.empty() || model != modelText) {
        return nullptr;
    }
    // The three 913 variants share one class and ТАВ-914.R has its own; ТАВ-951 and Уровнемер-936
    // fall through to PlainModel.
    if (model.find("913") != std::string::npos) {
        return std::unique_ptr<InstrumentModel>(new Tav913Model(model, number, clock));
    }
    if (model.find("914") != std::string::npos) {
        return std::unique_ptr<InstrumentModel>(new Tav914Model(model, number, clock));
    }
    return std::unique_ptr<InstrumentModel>(new PlainModel(model, number, clock));
}

InstrumentModel::InstrumentModel(std::string modelText, int number, const Clock& clock)
    : modelText_(std::move(modelText)),
      number_(number),
      clock_(clock),
      created_(clock.monotonicNow()) {}

bool InstrumentModel::addressedBy(std::span<const std::uint8_t> request, RequestKind& kind) const {
    ParsedRequest parsed{};
    if (!parseRequest(request, parsed)) {
        return false;
    }
    // The instrument answers exactly the bytes the server builds for its model and number.
    const Request own = buildRequest(parsed.kind, modelText_, number_);
    // Only the first own.size() bytes of the request are compared, and kind is written only on a
    // match.
    if (!std::equal(own.begin(), own.end(), request.begin())) {
        return false;
    }
    kind = parsed.kind;
    return true;
}

std::vector<std::uint8_t> InstrumentModel::block(RequestKind kind) const {
    std::vector<std::uint8_t> bytes(blockLength(kind), 0);
    // Settings blocks get no clock or status bytes; fillSettings alone writes into the zeroed
    // bytes.
    if (kind == RequestKind::Settings) {
        fillSettings(bytes);
        return bytes;
    }
    const auto elapsed = clock_.monotonicNow() - created_;
    fillCurrent(bytes, std::chrono::duration<double>(elapsed).count());
    // Written after fillCurrent, so the clock fields at bytes 0..5 and the status bytes at 8..14
    // override whatever the subclass put there; only the last two digits of the year are kept.
    const LocalDateTime now = clock_.localNow();
    bytes[0] = static_cast<std::uint8_t>(now.second);
    bytes[1] = static_cast<std::uint8_t>(now.minute);
    bytes[2] = static_cast<std::uint8_t>(now.hour);
    bytes[3] = static_cast<std::uint8_t>(now.day);
    bytes[4] = static_cast<std::uint8_t>(now.month);
    bytes[5] = static_cast<std::uint8_t>(now.year % 100);
    std::copy(status_.begin(), status_.end(), bytes.begin() + kFirstStatusByte);
    return bytes;
}

std::vector<std::uint8_t> InstrumentModel::answer(RequestKind kind) const {
    std::vector<std::uint8_t> bytes = block(kind);
    bytes.push_back(checkByte(bytes));
    return bytes;
}

void InstrumentModel::setStatusByte(std::size_t offset, std::uint8_t value) {
    if (offset < kFirstStatusByte || offset > kLastStatusByte) {
        throw std::out_of_range("status bytes are 8 to 14, not " + std::to_string(offset));
    }
    // Offsets 8..14 map to indices 0..6, so offset 10 is status_[2].
    status_[offset - kFirstStatusByte] = value;
}

std::uint8_t InstrumentModel::statusByte(std::size_t offset) const {
    if (offset < kFirstStatusByte || offset > kLastStatusByte) {
        throw std::out_of_range("status bytes are 8 to 14, not " + std::to_string(offset));
    }
    return status_[offset - kFirstStatusByte];
}

double InstrumentModel::variation(std::uint64_t salt) const {
    const std::uint64_t h = mix(mix(static_cast<std::uint64_t>(number_)) ^ salt);
    // Shifting keeps the top 53 bits, which multiplied by 2^-53 give an exact double in [0, 1);
    // the same number and salt always give the same value.
    return static_cast<double>(h >> 11) * 0x1.0p-53;
}

int InstrumentModel::configuration(int count) const {
    // The second modulo brings negative numbers into range: number -7 with count 3 gives -1, then
    // 2. count must not be zero.
    return ((number_ % count) + count) % count;
}

void InstrumentModel::putTotal(std::span<std::uint8_t> block, std::size_t countOffset,
                               std::size_t fractionOffset, double total) {
    // Negative totals are clamped to zero; the whole part wraps at 2^32 for the count and the rest
    // goes to the float, so 1234.75 is stored as 1234 and 0.75.
    const double whole = std::floor(std::max(total, 0.0));
    putCount(block, countOffset, static_cast<std::uint32_t>(std::fmod(whole, 4294967296.0)));
    putFloat(block, fractionOffset, static_cast<float>(std::max(total, 0.0) - whole));
}

}  // namespace tav::sim
