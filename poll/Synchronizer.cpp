/*
 * Implements the handover queue. synchronize parks a stack-held Pending on the queue and blocks on
 * finished_ until serve marks it done, while serve and serveUntil drain the queue on the main
 * thread. The queue and every done flag change only under mutex_.
 */
#include "poll/Synchronizer.h"

namespace tav {

void Synchronizer::setWakeUp(std::function<void()> wakeUp) {
    std::lock_guard lock(mutex_);
    wakeUp_ = std::move(wakeUp);
}

void Synchronizer::synchronize(const std::function<void()>& call) {
    // The Pending lives on the caller's stack; this is valid because the caller does not return
    // before done is set.
    Pending pending{&call};
    std::function<void()> wakeUp;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(&pending);
        // The wake-up is copied under the lock and called after releasing it, so it runs without
        // mutex_ held.
        wakeUp = wakeUp_;
    }
    queued_.notify_all();
    if (wakeUp) {
        wakeUp();
    }
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return pending.done; });
}

int Synchronizer::serve() {
    int ran = 0;
    for (;;) {
        Pending* next = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                return ran;
            }
            next = queue_.front();
            queue_.pop_front();
        }
        // The call runs without the lock, so other threads can queue calls meanwhile, and this
        // same loop serves them.
        try {
            (*next->call)();
        } catch (...) {
            // A failing handler must not leave its poll thread blocked for ever.
        }
        {
            std::lock_guard lock(mutex_);
            next->done = true;
        }
        finished_.notify_all();
        ++ran;
    }
}

// Taking and releasing the mutex first means that a serveUntil holding it has reached its wait
// before the notification arrives.
void Synchronizer::notify() {
    { std::lock_guard lock(mutex_); }
    queued_.notify_all();
}

bool Synchronizer::serveUntil(const std::function<bool()>& done,
                              std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        serve();
        if (done()) {
            return true;
        }
        std::unique_lock lock(mutex_);
        if (queue_.empty()) {
            // Short waits: `done` may change without a notification (a thread that ends).
            queued_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                            std::chrono::milliseconds(5)));
        }
        // Past the deadline, one last serve runs any calls queued during the wait before done is
        // asked a final time.
        if (std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            serve();
            return done();
        }
    }
}

}  // namespace tav
