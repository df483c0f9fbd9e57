/*
 * Turns a byte stream into whole requests and answers them on behalf of the instruments on the
 * bus. receive keeps a sliding window of the latest bytes and, at each carriage return, hands it
 * to answer. answer asks each instrument, in the order added, whether the request is its own,
 * builds the first match's reply, passes it through the fault injector and tallies the outcome in
 * counts_ by instrument number. responder wraps the same path for ScriptedSerialPort and captures
 * this bus.
 */
#include "tools/sim/InstrumentBus.h"

namespace tav::sim {

// The returned reference stays valid as the vector grows, because only the unique_ptr moves, not
// the instrument.
InstrumentModel& InstrumentBus::add(std::unique_ptr<InstrumentModel> instrument) {
    instruments_.push_back(std::move(instrument));
    return *instruments_.back();
}

std::vector<Reply> InstrumentBus::receive(std::uint8_t byte) {
    window_.push_back(byte);
    // Dropping the oldest byte keeps at most kRequestLength bytes, so noise before a request is
    // forgotten.
    if (window_.size() > kRequestLength) {
        window_.erase(window_.begin());
    }
    if (byte != '\r') {
        return {};
    }
    const std::vector<std::uint8_t> request = std::move(window_);
    // Cleared after the move so the next request starts from an empty window, whatever the
    // moved-from vector holds.
    window_.clear();
    if (auto reply = answer(request)) {
        return {std::move(*reply)};
    }
    return {};
}

std::optional<Reply> InstrumentBus::answer(std::span<const std::uint8_t> request) {
    for (const auto& instrument : instruments_) {
        RequestKind kind{};
        if (!instrument->addressedBy(request, kind)) {
            continue;
        }
        Reply reply;
        reply.bytes = instrument->answer(kind);
        // On a real line the request itself takes its line time before the instrument has it
        // whole; a pseudo-terminal hands it over at once, so the answer waits for it instead.
        reply.delay = delay_ + byteTime(baud_) * static_cast<int>(request.size());
        reply.perByte = byteTime(baud_);
        // Taken before the injector runs, because Silence, Short and Extra change the length and
        // the note reports both.
        const std::size_t full = reply.bytes.size();
        reply.note = instrument->modelText() + " №" + std::to_string(instrument->number()) +
                     (kind == RequestKind::Settings ? ": settings block" : ": current-data block");
        // Instruments that share a number share one entry, and the request is counted whether or
        // not its answer is spoilt.
        Counts& counts = counts_[instrument->number()];
        ++counts.requests;
        const auto fault = faults_.apply(reply.bytes);
        if (fault) {
            switch (*fault) {
                case FaultKind::Silence:
                    ++counts.silence;
                    break;
                case FaultKind::Short:
                    ++counts.shortAnswers;
                    break;
                case FaultKind::BadCheck:
                    ++counts.badCheck;
                    break;
                case FaultKind::Extra:
                    ++counts.extra;
                    break;
                case FaultKind::Garbage:
                    ++counts.garbage;
                    break;
            }
            reply.note += ", fault " + std::string(faultName(*fault)) + " (" +
                          std::to_string(reply.bytes.size()) + " of " + std::to_string(full) +
                          " bytes)";
        } else {
            reply.note += " (" + std::to_string(full) + " bytes)";
        }
        return reply;
    }
    return std::nullopt;
}

InstrumentBus::Counts InstrumentBus::counts(int number) const {
    // find rather than operator[] keeps this const and adds no entry for a number never asked.
    const auto at = counts_.find(number);
    return at == counts_.end() ? Counts{} : at->second;
}

ScriptedSerialPort::Responder InstrumentBus::responder() {
    return [this](const std::string& request) {
        ScriptedSerialPort::Answer out;
        for (char c : request) {
            // Each reply overwrites out, so a request text with several carriage returns keeps
            // only the last answer; duration_cast drops any sub-millisecond part of the delay.
            for (const Reply& reply : receive(static_cast<std::uint8_t>(c))) {
                out.bytes.assign(reply.bytes.begin(), reply.bytes.end());
                out.delay = std::chrono::duration_cast<std::chrono::milliseconds>(reply.delay);
                out.perByte = reply.perByte;
            }
        }
        return out;
    };
}

}  // namespace tav::sim
