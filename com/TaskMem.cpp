/*
 * Implements task memory over malloc and free, counting live blocks so tests can detect leaks. A
 * test hook can make chosen allocations fail. CoTaskMemAllocZeroed goes through CoTaskMemAlloc, so
 * the hook and the count apply to it too.
 */
#include "com/TaskMem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tav {

namespace {

std::atomic<long> outstanding{0};
std::atomic<bool> hookSet{false};
std::mutex hookMutex;
std::function<bool(std::size_t)> failureHook;

bool injectedFailure(std::size_t size) {
    // The atomic flag lets allocations skip the mutex entirely while no hook is installed.
    if (!hookSet.load(std::memory_order_acquire)) {
        return false;
    }
    // The hook runs with hookMutex held, so it must not allocate task memory or replace the hook
    // itself.
    std::lock_guard lock(hookMutex);
    return failureHook && failureHook(size);
}

}  // namespace

void* CoTaskMemAlloc(std::size_t size) noexcept {
    if (injectedFailure(size)) {
        return nullptr;
    }
    // malloc(0) may return null, which would read as out of memory, so a zero size asks for one
    // byte.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block) {
        outstanding.fetch_add(1, std::memory_order_relaxed);
    }
    return block;
}

void* CoTaskMemAllocZeroed(std::size_t size) noexcept {
    void* block = CoTaskMemAlloc(size);
    if (block && size > 0) {
        std::memset(block, 0, size);
    }
    return block;
}

void CoTaskMemFree(void* block) noexcept {
    if (block) {
        outstanding.fetch_sub(1, std::memory_order_relaxed);
        std::free(block);
    }
}

long TaskMemOutstanding() noexcept {
    return outstanding.load(std::memory_order_relaxed);
}

void SetTaskMemFailureHook(std::function<bool(std::size_t)> hook) {
    std::lock_guard lock(hookMutex);
    failureHook = std::move(hook);
    hookSet.store(static_cast<bool>(failureHook), std::memory_order_release);
}

}  // namespace tav
