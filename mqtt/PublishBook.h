#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "mqtt/ItemCatalogue.h"

namespace tav::mqtt {

// The latest reading of every item of a catalogue and which of them wait to be published. A
// change noted while an item already waits replaces the waiting reading (the broker only ever
// gets the latest), so memory stays bounded by the item count however long the broker is away
// and however often the values change. Items wait in the order they first changed.
//
// Not thread-safe: owned by the publisher thread.
class PublishBook {
public:
    explicit PublishBook(std::size_t count = 0);

    struct Entry {
        ItemReading reading;
        std::int64_t unixMillis = 0;  // when the reading was first seen
        bool noted = false;           // a reading was noted at all
        bool queued = false;          // waits to be published
    };

    std::size_t size() const { return entries_.size(); }
    const Entry& entry(std::size_t item) const { return entries_[item]; }

    // Notes item `item`'s reading, seen at `unixMillis`. The first reading, and one whose value
    // or quality differs from the last noted, is kept with that time and waits to be published;
    // returns whether it was such a change.
    bool note(std::size_t item, const ItemReading& reading, std::int64_t unixMillis);
    // Every item with a reading waits again (a new connection: the broker may have lost them).
    void queueAll();
    // The item that has waited longest, taken off the queue; nothing when none waits.
    std::optional<std::size_t> take();
    // An item taken that could not be handed over goes back to the head of the queue.
    void putBack(std::size_t item);
    std::size_t waiting() const { return queue_.size(); }

private:
    std::vector<Entry> entries_;
    std::deque<std::size_t> queue_;
};

}  // namespace tav::mqtt
