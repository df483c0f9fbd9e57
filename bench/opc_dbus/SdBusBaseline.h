#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct sd_bus;

// A bare sd-bus server (its own connection and thread) and a client connection on the bus at
// `address`. RoundTrip sends one synchronous read of `items` handles and decodes the reply; it
// returns the seconds it took. Throws std::runtime_error when the bus refuses anything.
// Single-threaded use from the caller's side.
class SdBusBaseline {
public:
    explicit SdBusBaseline(const std::string& address);
    ~SdBusBaseline();
    SdBusBaseline(const SdBusBaseline&) = delete;
    SdBusBaseline& operator=(const SdBusBaseline&) = delete;

    double RoundTrip(std::size_t items);

private:
    struct Server;
    std::unique_ptr<Server> server_;
    sd_bus* client_ = nullptr;
};
