/*
 * Keeps one entry per item, with a FIFO of item indices that are waiting to be published. The
 * queued flag makes sure no index sits in the queue twice, so the queue never holds more indices
 * than there are items.
 */
#include "mqtt/PublishBook.h"

namespace tav::mqtt {

PublishBook::PublishBook(std::size_t count) : entries_(count) {}

bool PublishBook::note(std::size_t item, const ItemReading& reading, std::int64_t unixMillis) {
    Entry& e = entries_[item];
    // An unchanged reading keeps its first time stamp and its place in the queue.
    if (e.noted && e.reading.quality == reading.quality && e.reading.value.same(reading.value)) {
        return false;
    }
    e.reading = reading;
    e.unixMillis = unixMillis;
    e.noted = true;
    // An item already waiting keeps its place; only its reading is replaced.
    if (!e.queued) {
        e.queued = true;
        queue_.push_back(item);
    }
    return true;
}

void PublishBook::queueAll() {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Entry& e = entries_[i];
        if (e.noted && !e.queued) {
            e.queued = true;
            queue_.push_back(i);
        }
    }
}

std::optional<std::size_t> PublishBook::take() {
    if (queue_.empty()) {
        return std::nullopt;
    }
    const std::size_t item = queue_.front();
    queue_.pop_front();
    entries_[item].queued = false;
    return item;
}

void PublishBook::putBack(std::size_t item) {
    Entry& e = entries_[item];
    if (!e.queued) {
        e.queued = true;
        // Returns to the front, so an item that could not be handed over is retried before the
        // newer ones.
        queue_.push_front(item);
    }
}

}  // namespace tav::mqtt
