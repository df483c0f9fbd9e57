/*
 * Simulates a serial line in process. write hands each byte to the LineDevice and queues every
 * reply as time-stamped bytes. Each query first moves the bytes that are due into the readable
 * input. The carrier is re-read after every write, delivery and close, and the handler hears only
 * of changes.
 */
#include "tools/sim/SimulatedLinePort.h"

namespace tav::sim {

SimulatedLinePort::SimulatedLinePort(const Clock& clock, LineDevice& device)
    : clock_(clock), device_(device) {}

void SimulatedLinePort::open() {
    open_ = true;
}

void SimulatedLinePort::close() {
    if (open_) {
        device_.lineDropped();
    }
    open_ = false;
    // Bytes in flight and unread input are both lost. followCarrier then reports the carrier off,
    // because it requires the port to be open.
    inFlight_.clear();
    input_.clear();
    followCarrier();
}

void SimulatedLinePort::requireOpen() const {
    if (!open_) {
        throw SerialPortError("port is closed");
    }
}

void SimulatedLinePort::deliverDue() {
    const auto now = clock_.monotonicNow();
    // Stopping at the first byte not yet due is enough, because write keeps the times in inFlight_
    // non-decreasing.
    while (!inFlight_.empty() && inFlight_.front().at <= now) {
        input_.push_back(inFlight_.front().byte);
        inFlight_.pop_front();
    }
    followCarrier();
}

void SimulatedLinePort::followCarrier() {
    const bool carrier = open_ && device_.carrier();
    if (carrier != carrier_) {
        carrier_ = carrier;
        if (carrierHandler_) {
            carrierHandler_(carrier);
        }
    }
}

void SimulatedLinePort::setCarrierHandler(std::function<void(bool)> handler) {
    carrierHandler_ = std::move(handler);
}

void SimulatedLinePort::discardInputOutput() {
    requireOpen();
    // Bytes already due are delivered first so they are discarded too; bytes still on their way
    // arrive later.
    deliverDue();
    input_.clear();
}

std::size_t SimulatedLinePort::inputCount() {
    requireOpen();
    deliverDue();
    return input_.size();
}

std::size_t SimulatedLinePort::read(std::uint8_t* buffer, std::size_t size) {
    requireOpen();
    deliverDue();
    std::size_t n = 0;
    while (n < size && !input_.empty()) {
        buffer[n] = input_.front();
        transcript_.push_back(static_cast<char>(buffer[n]));
        input_.pop_front();
        ++n;
    }
    return n;
}

std::size_t SimulatedLinePort::write(const std::uint8_t* data, std::size_t size) {
    requireOpen();
    for (std::size_t i = 0; i < size; ++i) {
        for (const Reply& reply : device_.receive(data[i])) {
            // A reply queues behind whatever is still on its way, as on a real line.
            auto at = clock_.monotonicNow() + reply.delay;
            // Example: clock at 0, delay 5 ms, 1 ms per byte: three bytes are due at 5, 6 and 7
            // ms. Had a byte been queued for 10 ms, the reply would start at 10.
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
    return size;
}

}  // namespace tav::sim
