#pragma once

#include <cstddef>
#include <functional>

namespace tav {

// Task memory: the allocator through which a server hands arrays and texts to a client. A block
// returned in an out argument belongs to the receiver, who frees it with CoTaskMemFree. Safe to
// call from any thread.

// A block of `size` bytes (a zero size gives a valid, empty block), or null when there is no
// memory. The content is undefined.
void* CoTaskMemAlloc(std::size_t size) noexcept;
// A block of `size` bytes filled with zeros, or null when there is no memory.
void* CoTaskMemAllocZeroed(std::size_t size) noexcept;
// Frees a block; null is ignored.
void CoTaskMemFree(void* block) noexcept;

// Number of task-memory blocks allocated and not yet freed in the process.
long TaskMemOutstanding() noexcept;

// For tests: when set, each allocation first asks the hook (with the requested size) and fails
// as if out of memory when it answers true. An empty function removes the hook.
void SetTaskMemFailureHook(std::function<bool(std::size_t)> hook);

}  // namespace tav
