/*
 * Keeps a process-wide count of live objects and each object's atomic reference count. The last
 * release deletes the object, and TryAddRef refuses to bring back an object whose count has
 * reached 0.
 */
#include "com/ComObject.h"

namespace tav {

namespace {
std::atomic<long> liveObjects{0};
}

ComObjectBase::ComObjectBase() noexcept {
    liveObjects.fetch_add(1, std::memory_order_relaxed);
}

ComObjectBase::~ComObjectBase() {
    liveObjects.fetch_sub(1, std::memory_order_relaxed);
}

long ComObjectBase::LiveCount() noexcept {
    return liveObjects.load(std::memory_order_relaxed);
}

std::uint32_t ComObjectBase::AddRefCount() noexcept {
    return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint32_t ComObjectBase::ReleaseCount() noexcept {
    // Acquire-release ordering makes every holder's earlier writes visible to the thread that
    // deletes the object.
    const std::uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        delete this;
    }
    return left;
}

bool ComObjectBase::TryAddRef() noexcept {
    std::uint32_t current = refs_.load(std::memory_order_relaxed);
    while (current != 0) {
        // On failure compare_exchange_weak reloads current, so the loop ends with false once
        // another thread has released the last reference.
        if (refs_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

}  // namespace tav
