/*
 * Simulates a serial line over a Clock. write() hands each byte to device_, which returns timed
 * Replies that are stored in inFlight_. deliverDue() moves bytes whose time has come into input_,
 * where read() and inputCount() find them. waitForInput() advances the clock so that the next byte
 * comes due. followCarrier() reports changes in the device's carrier through setCarrier().
 */
#include "platform/ScriptedSerialPort.h"

namespace tav {

std::vector<Reply> ScriptedSerialPort::ResponderDevice::receive(std::uint8_t byte) {
    // Bytes collect until a carriage return, which is part of the request passed to the responder.
    pending_.push_back(static_cast<char>(byte));
    if (byte != '\r') {
        return {};
    }
    const std::string request = std::move(pending_);
    // A moved-from string has unspecified contents, so it is cleared explicitly.
    pending_.clear();
    if (!responder_) {
        return {};
    }
    const Answer answer = responder_(request);
    Reply reply;
    reply.bytes.assign(answer.bytes.begin(), answer.bytes.end());
    reply.delay = answer.delay;
    reply.perByte = answer.perByte;
    // Exactly one Reply is returned per complete request.
    return {std::move(reply)};
}

ScriptedSerialPort::ScriptedSerialPort(Clock& clock, Responder responder)
    : clock_(clock),
      ownDevice_(std::make_unique<ResponderDevice>(std::move(responder))),
      device_(*ownDevice_) {}

ScriptedSerialPort::ScriptedSerialPort(Clock& clock, LineDevice& device)
    : clock_(clock), device_(device) {}

void ScriptedSerialPort::open() {
    ++openCalls_;
    if (throwOnOpen) {
        throw SerialPortError("scripted open failure");
    }
    open_ = true;
}

void ScriptedSerialPort::close() {
    ++closeCalls_;
    // The device hears of a dropped line only when the port was open, so repeated closes do not
    // repeat it.
    if (open_) {
        device_.lineDropped();
    }
    open_ = false;
    inFlight_.clear();
    input_.clear();
    pendingRequest_.clear();
    // A closed port always reports no carrier, so a carrier that was up is reported as off.
    followCarrier();
}

void ScriptedSerialPort::discardInputOutput() {
    ++discardCalls_;
    deliverDue();
    input_.clear();
}

void ScriptedSerialPort::deliverDue() {
    const auto now = clock_.monotonicNow();
    // inFlight_ is in time order, so delivery stops at the first byte not yet due.
    while (!inFlight_.empty() && inFlight_.front().at <= now) {
        input_.push_back(inFlight_.front().byte);
        inFlight_.pop_front();
    }
    followCarrier();
}

void ScriptedSerialPort::followCarrier() {
    const bool carrier = open_ && device_.carrier();
    if (carrier != carrier_) {
        carrier_ = carrier;
        setCarrier(carrier);
    }
}

std::size_t ScriptedSerialPort::inputCount() {
    if (!open_) {
        throw SerialPortError("port is closed");
    }
    if (throwOnInputCount) {
        throw SerialPortError("scripted input count failure");
    }
    deliverDue();
    return input_.size();
}

std::size_t ScriptedSerialPort::read(std::uint8_t* buffer, std::size_t size) {
    if (!open_) {
        throw SerialPortError("port is closed");
    }
    deliverDue();
    // Bytes stay in input_ while this flag is set and are read once it is cleared.
    if (readReturnsNothing) {
        return 0;
    }
    std::size_t n = 0;
    while (n < size && !input_.empty()) {
        buffer[n] = input_.front();
        transcript_.push_back(static_cast<char>(buffer[n]));
        input_.pop_front();
        ++n;
    }
    return n;
}

std::size_t ScriptedSerialPort::write(const std::uint8_t* data, std::size_t size) {
    if (!open_) {
        throw SerialPortError("port is closed");
    }
    ++writeCalls_;
    if (refuseWrites) {
        return 0;
    }
    std::size_t written = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // The failing byte is still counted, so a later write goes on past it; with
        // failWriteAtByte 2, writing "ABCD" returns 2, and a later write of "CD" is accepted.
        if (writtenBytes_ == failWriteAtByte) {
            ++writtenBytes_;
            return written;
        }
        ++writtenBytes_;
        ++written;
        written_.push_back(static_cast<char>(data[i]));
        pendingRequest_.push_back(static_cast<char>(data[i]));
        if (data[i] == '\r') {
            requests_.push_back(pendingRequest_);
            pendingRequest_.clear();
        }
        for (const Reply& reply : device_.receive(data[i])) {
            // A reply queues behind whatever is still on its way, as on a real line.
            auto at = clock_.monotonicNow() + reply.delay;
            if (!inFlight_.empty() && inFlight_.back().at > at) {
                at = inFlight_.back().at;
            }
            for (std::uint8_t byte : reply.bytes) {
                inFlight_.push_back({at, byte});
                at += reply.perByte;
            }
        }
    }
    followCarrier();
    return written;
}

}  // namespace tav

namespace tav {

bool ScriptedSerialPort::waitForInput(std::size_t count, std::chrono::milliseconds timeout) {
    deliverDue();
    // The result is always true; a zero timeout only delivers what is due.
    if (input_.size() >= count || timeout.count() <= 0) {
        return true;
    }
    auto step = timeout;
    if (!inFlight_.empty()) {
        // Wake when the next byte arrives, as a real port would.
        const auto until = inFlight_.front().at - clock_.monotonicNow();
        // Sleeps at least 1 ms, so a byte due in 0.3 ms rounds up to 1 ms and the clock always
        // moves.
        step = std::min(step, std::max(std::chrono::ceil<std::chrono::milliseconds>(until),
                                       std::chrono::milliseconds(1)));
    }
    clock_.sleepFor(step);
    deliverDue();
    return true;
}

void ScriptedSerialPort::setCarrier(bool on) {
    // Without an installed handler the change is dropped.
    if (carrierHandler_) {
        carrierHandler_(on);
    }
}

std::string ScriptedSerialPort::takeWritten() {
    std::string out;
    // Swapping empties the buffer, so the next call returns only newer bytes.
    out.swap(written_);
    return out;
}

}  // namespace tav
