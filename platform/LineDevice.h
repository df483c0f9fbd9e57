#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tav {

// What a simulated device puts on the line in answer to the bytes it received: the bytes, when
// the first of them starts (counted from the byte that completed the request) and the line time
// of each further byte. `note` says in words what was sent, for logs.
struct Reply {
    std::vector<std::uint8_t> bytes;
    std::chrono::microseconds delay{0};
    std::chrono::microseconds perByte{0};
    std::string note;
};

// The far end of a simulated serial line (an instrument bus, a modem, a scripted responder). It is
// handed every byte written to the line, one at a time, and may answer. Single-threaded: the owner
// of the line calls it from one thread.
class LineDevice {
public:
    virtual ~LineDevice() = default;

    // One byte arrived from the line; what the device sends because of it, in order (none
    // mostly; a modem may echo the byte and then report a result later).
    virtual std::vector<Reply> receive(std::uint8_t byte) = 0;
    // The line was closed by the other side (DTR dropped): a modem hangs up, a bus forgets a
    // partly received request.
    virtual void lineDropped() {}
    // The carrier-detect line as this device drives it (a modem while connected).
    virtual bool carrier() const { return false; }
};

// Line time of one byte at a baud rate with 10 bits per byte (start, 8 data, stop); zero for a
// baud rate of 0 (no pacing).
inline std::chrono::microseconds byteTime(int baud) {
    return baud > 0 ? std::chrono::microseconds(10'000'000LL / baud) : std::chrono::microseconds(0);
}

}  // namespace tav
