#include "VarValues.h"

namespace tav {

std::shared_ptr<const VarValues::Storage> VarValues::current() const {
    return storage_.load(std::memory_order_acquire);
}

std::size_t VarValues::size() const {
    return current()->size;
}

std::optional<double> VarValues::read(long long id) const {
    const auto s = current();
    if (id < 0 || static_cast<unsigned long long>(id) >= s->size) {
        return std::nullopt;
    }
    return s->values[id].load(std::memory_order_relaxed);
}

bool VarValues::write(long long id, double value) {
    std::lock_guard lock(writeMutex_);
    const auto s = current();
    if (id < 0 || static_cast<unsigned long long>(id) >= s->size) {
        return false;
    }
    s->values[id].store(value, std::memory_order_relaxed);
    return true;
}

void VarValues::resize(std::size_t count) {
    std::lock_guard lock(writeMutex_);
    const auto old = current();
    if (old->size == count) {
        return;
    }
    auto fresh = std::make_shared<Storage>(count);
    const std::size_t kept = std::min(count, old->size);
    for (std::size_t i = 0; i < kept; ++i) {
        fresh->values[i].store(old->values[i].load(std::memory_order_relaxed),
                               std::memory_order_relaxed);
    }
    storage_.store(std::move(fresh), std::memory_order_release);
}

}  // namespace tav
