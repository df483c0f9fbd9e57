/*
 * The constructor publishes an empty storage, so current() never yields null. Reads follow the
 * published pointer without a lock, while write and resize hold writeMutex_, so a write never
 * lands in a storage that a resize is copying.
 */
#include "poll/VarValues.h"

namespace tav {

VarValues::VarValues() {
    storages_.push_back(std::make_unique<Storage>(0));
    current_.store(storages_.back().get(), std::memory_order_release);
}

std::size_t VarValues::size() const {
    return current()->size;
}

std::optional<double> VarValues::read(long long id) const {
    const Storage* s = current();
    // Negative identifiers and identifiers at or past the size are refused.
    if (id < 0 || static_cast<unsigned long long>(id) >= s->size) {
        return std::nullopt;
    }
    return s->values[id].load(std::memory_order_relaxed);
}

bool VarValues::write(long long id, double value) {
    std::lock_guard lock(writeMutex_);
    const Storage* s = current();
    if (id < 0 || static_cast<unsigned long long>(id) >= s->size) {
        return false;
    }
    s->values[id].store(value, std::memory_order_relaxed);
    return true;
}

void VarValues::resize(std::size_t count) {
    std::lock_guard lock(writeMutex_);
    const Storage* old = current();
    // The same size keeps the current storage and makes no copy.
    if (old->size == count) {
        return;
    }
    auto fresh = std::make_unique<Storage>(count);
    const std::size_t kept = std::min(count, old->size);
    for (std::size_t i = 0; i < kept; ++i) {
        fresh->values[i].store(old->values[i].load(std::memory_order_relaxed),
                               std::memory_order_relaxed);
    }
    // Published before being moved into storages_; the move transfers ownership only, so the
    // published pointer stays valid.
    current_.store(fresh.get(), std::memory_order_release);
    storages_.push_back(std::move(fresh));
}

}  // namespace tav
