/*
 * Holds the waiting calls in one deque per client, plus a turn list that names each client with
 * calls waiting once, in the order of their next turn. Push checks the per-client bound and the
 * fair-share bound before appending. Pop takes the front client's oldest call and puts that client
 * at the back while it has more. Drop and Clear keep size_ equal to the calls held.
 */
#include "opc/dbus/CallQueue.h"

#include <algorithm>

namespace tav::dbus {

CallQueue::CallQueue(Limits limits) : limits_(limits) {
    // A zero bound would refuse every call, so it is raised to one.
    limits_.PerClient = std::max<std::size_t>(limits_.PerClient, 1);
    limits_.Total = std::max<std::size_t>(limits_.Total, 1);
}

bool CallQueue::Push(const std::string& client, MessagePtr& call) {
    auto it = perClient_.find(client);
    const std::size_t waiting = it == perClient_.end() ? 0 : it->second.size();
    if (waiting >= limits_.PerClient) {
        return false;
    }
    // Example: Total 4096 reached with 3 clients waiting gives a share of 1365. waiting > 0 means
    // this client is in perClient_, so the divisor is at least one.
    if (size_ >= limits_.Total && waiting > 0) {
        // The share counts this client among those waiting.
        const std::size_t share = std::max<std::size_t>(limits_.Total / perClient_.size(), 1);
        if (waiting >= share) {
            return false;
        }
    }
    if (it == perClient_.end()) {
        it = perClient_.emplace(client, std::deque<MessagePtr>{}).first;
        turns_.push_back(client);
    }
    it->second.push_back(std::move(call));
    ++size_;
    return true;
}

std::optional<CallQueue::Entry> CallQueue::Pop() {
    if (turns_.empty()) {
        return std::nullopt;
    }
    Entry entry{std::move(turns_.front()), nullptr};
    turns_.pop_front();
    auto it = perClient_.find(entry.Client);
    entry.Call = std::move(it->second.front());
    it->second.pop_front();
    --size_;
    if (it->second.empty()) {
        perClient_.erase(it);
    } else {
        turns_.push_back(entry.Client);  // its next call waits for the others' turns
    }
    return entry;
}

std::size_t CallQueue::Drop(const std::string& client) {
    auto it = perClient_.find(client);
    if (it == perClient_.end()) {
        return 0;
    }
    const std::size_t dropped = it->second.size();
    size_ -= dropped;
    perClient_.erase(it);
    turns_.erase(std::find(turns_.begin(), turns_.end(), client));
    return dropped;
}

void CallQueue::Clear() {
    perClient_.clear();
    turns_.clear();
    size_ = 0;
}

std::size_t CallQueue::WaitingOf(const std::string& client) const {
    auto it = perClient_.find(client);
    return it == perClient_.end() ? 0 : it->second.size();
}

}  // namespace tav::dbus
