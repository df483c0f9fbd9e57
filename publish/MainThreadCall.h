#pragma once

#include <chrono>
#include <functional>

namespace tav {

// Runs `job` on the Qt application's main thread and waits for it, at most `limit`.
//  - Called on the main thread itself (or with no QCoreApplication): runs the job at once, so it
//    never deadlocks waiting for itself.
//  - Called on another thread: posts the job to the main thread's event loop and waits. An
//    exception thrown by the job is thrown again here. When the main thread does not run the job
//    within `limit` (it is blocked, or busy in a modal loop that does not deliver it), throws
//    std::runtime_error; the job still runs later when the main thread gets to it, so it must own
//    (capture by value) everything it touches that may not outlive the wait.
// Any thread.
void callOnMainThread(const std::function<void()>& job,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tav
