// The bare round trip of OpcDBusBench written with sd-bus instead of libdbus: the same Read(u, au)
// -> (i, a(utqv), ai) exchange between two sd-bus connections on the same bus, so that the two
// libraries can be compared on this machine.
#include "SdBusBaseline.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// RoundTrip calls kPath on kInterface, and AnswerRead answers only that pair.
constexpr const char* kPath = "/bench/Read";
constexpr const char* kInterface = "org.tav847.Bench.SdBus";

// Connects as a bus client, so the daemon gives the connection a unique name; any failing step
// drops the half-built connection and throws.
sd_bus* Open(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        throw std::runtime_error("sd-bus: cannot connect to " + address);
    }
    return bus;
}

// Handles every message to kPath; anything but Read returns 0 so sd-bus goes on looking for a
// handler. The reply holds hr 0, one (handle, fixed stamp, quality 0xC0, handle*0.5) struct per
// handle, e.g. handle 3 gives 1.5, and then one zero error per handle; returning 1 marks the call
// handled.
int AnswerRead(sd_bus_message* m, void*, sd_bus_error*) {
    if (!sd_bus_message_is_method_call(m, kInterface, "Read"))
        return 0;
    std::uint32_t source = 0;
    const void* data = nullptr;
    std::size_t size = 0;
    if (sd_bus_message_read(m, "u", &source) < 0 ||
        sd_bus_message_read_array(m, 'u', &data, &size) < 0)
        return -EINVAL;
    const auto* handles = static_cast<const std::uint32_t*>(data);
    const std::size_t n = size / sizeof(std::uint32_t);
    sd_bus_message* reply = nullptr;
    if (sd_bus_message_new_method_return(m, &reply) < 0)
        return -ENOMEM;
    const std::uint64_t stamp = 134000000000000000ULL;
    const std::uint16_t quality = 0xC0;
    // Each step runs only while all before it succeeded, so r ends as the first failure's code,
    // which is what sd-bus gets back.
    int r = sd_bus_message_append(reply, "i", 0);
    r = r < 0 ? r : sd_bus_message_open_container(reply, 'a', "(utqv)");
    for (std::size_t k = 0; k < n && r >= 0; ++k)
        r = sd_bus_message_append(reply, "(utqv)", handles[k], stamp, quality, "d",
                                  handles[k] * 0.5);
    r = r < 0 ? r : sd_bus_message_close_container(reply);
    const std::vector<std::int32_t> errors(n, 0);
    r = r < 0 ? r
              : sd_bus_message_append_array(reply, 'i', errors.data(), n * sizeof(std::int32_t));
    // A null bus sends on the connection the reply belongs to; the reply is unreferenced whether
    // or not it went out.
    r = r < 0 ? r : sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

}  // namespace

struct SdBusBaseline::Server {
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    std::string name;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// The server connects, exports its object and starts its thread before the client connects, and
// the client addresses the server's unique name. The thread waits up to 20 ms (sd_bus_wait takes
// microseconds) whenever there was nothing to process, so stop is seen within that; a processing
// error ends the thread.
SdBusBaseline::SdBusBaseline(const std::string& address) : server_(new Server) {
    server_->bus = Open(address);
    const char* unique = nullptr;
    sd_bus_get_unique_name(server_->bus, &unique);
    server_->name = unique ? unique : "";
    if (sd_bus_add_object(server_->bus, &server_->slot, kPath, AnswerRead, nullptr) < 0)
        throw std::runtime_error("sd-bus: cannot export the object");
    Server* s = server_.get();
    server_->thread = std::thread([s] {
        while (!s->stop) {
            const int r = sd_bus_process(s->bus, nullptr);
            if (r < 0)
                break;
            if (r == 0)
                sd_bus_wait(s->bus, 20000);
        }
    });
    client_ = Open(address);
}

// Joins the thread before dropping the server's slot and connection, which the thread uses until
// it sees stop.
SdBusBaseline::~SdBusBaseline() {
    server_->stop = true;
    server_->thread.join();
    sd_bus_slot_unref(server_->slot);
    sd_bus_flush_close_unref(server_->bus);
    sd_bus_flush_close_unref(client_);
}

// Times everything from building the call through decoding the reply; the call's timeout is 10 s
// in microseconds. Structs are read until sd_bus_message_read returns 0 at the array's end, and
// the error array is skipped. A failed call, or a count other than `items` (handles 1 to items),
// throws.
double SdBusBaseline::RoundTrip(std::size_t items) {
    std::vector<std::uint32_t> handles(items);
    for (std::size_t k = 0; k < items; ++k)
        handles[k] = static_cast<std::uint32_t>(k + 1);
    const auto t0 = std::chrono::steady_clock::now();
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(client_, &call, server_->name.c_str(), kPath, kInterface,
                                           "Read");
    r = r < 0 ? r : sd_bus_message_append(call, "u", 1u);
    r = r < 0 ? r
              : sd_bus_message_append_array(call, 'u', handles.data(),
                                            handles.size() * sizeof(std::uint32_t));
    r = r < 0 ? r : sd_bus_call(client_, call, 10000000, &error, &reply);
    sd_bus_message_unref(call);
    sd_bus_error_free(&error);
    if (r < 0)
        throw std::runtime_error("sd-bus round trip failed");
    // Decoded like the client library decodes the OPC reply.
    std::int32_t hr = 0;
    std::size_t n = 0;
    r = sd_bus_message_read(reply, "i", &hr);
    r = r < 0 ? r : sd_bus_message_enter_container(reply, 'a', "(utqv)");
    for (;;) {
        std::uint32_t h = 0;
        std::uint64_t t = 0;
        std::uint16_t q = 0;
        double d = 0;
        if (r < 0 || (r = sd_bus_message_read(reply, "(utqv)", &h, &t, &q, "d", &d)) <= 0)
            break;
        ++n;
    }
    sd_bus_message_unref(reply);
    if (r < 0 || n != items)
        throw std::runtime_error("sd-bus reply has the wrong size");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
