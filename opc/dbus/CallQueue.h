#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "opc/bus/DBusCodec.h"

namespace tav::dbus {

// The calls waiting for a call thread, kept per client and handed out in turn: the client whose
// turn it is gives its oldest call, then the turn passes to the next client with calls waiting
// (round robin). A client that sends calls faster than they are served therefore delays every
// other client by at most one call per turn, however many it has waiting.
//
// Bounds: a client may have `perClient` calls waiting; beyond, its next call is refused (Busy).
// All clients together may have `total` calls waiting; beyond, a call is refused only to a client
// that already has its share (total divided by the clients with calls waiting) or more, so a
// client with nothing waiting is never refused because of the others.
//
// Not thread-safe: the owner guards it (Server::Core::QueueMutex).
class CallQueue {
public:
    struct Limits {
        std::size_t PerClient = 64;
        std::size_t Total = 4096;
    };

    explicit CallQueue(Limits limits);

    // Takes `call` of `client` unless a bound refuses it (false; the call is left to the caller).
    bool Push(const std::string& client, MessagePtr& call);

    struct Entry {
        std::string Client;
        MessagePtr Call;
    };
    // The next call in turn; nothing when none waits.
    std::optional<Entry> Pop();

    // Forgets the waiting calls of `client` (it left the bus: nobody would read the replies);
    // returns how many there were.
    std::size_t Drop(const std::string& client);
    void Clear();

    bool Empty() const { return size_ == 0; }
    std::size_t Size() const { return size_; }
    std::size_t WaitingOf(const std::string& client) const;
    // Clients with calls waiting.
    std::size_t Clients() const { return perClient_.size(); }

private:
    Limits limits_;
    std::unordered_map<std::string, std::deque<MessagePtr>> perClient_;
    std::deque<std::string> turns_;  // clients with calls waiting, the next turn first
    std::size_t size_ = 0;
};

}  // namespace tav::dbus
