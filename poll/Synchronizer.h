#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace tav {

// The handover of poll threads to the main thread: a poll thread calls synchronize(), which
// queues the call, wakes the main thread and blocks until the main thread has run it. The main
// thread runs queued calls from its event loop (serve()) and also while it waits for poll
// threads to end (serveUntil()), so a thread blocked in a handover can always reach its end.
//
// synchronize() may be called from any thread but the main thread; serve() and serveUntil()
// only from the main thread. Calls run one at a time, in the order they were queued.
class Synchronizer {
public:
    // Called whenever a call is queued, from the queuing thread: the program's event loop uses
    // it to schedule serve() on the main thread.
    void setWakeUp(std::function<void()> wakeUp);

    void synchronize(const std::function<void()>& call);

    // Runs every queued call; returns how many ran.
    int serve();

    // Runs queued calls as they come until `done` answers true or `timeout` passes; returns
    // whether `done` answered true.
    bool serveUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    // Wakes serveUntil() to test its condition again (called by a thread that ends).
    void notify();

private:
    struct Pending {
        const std::function<void()>* call;
        bool done = false;
    };

    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable finished_;
    std::deque<Pending*> queue_;
    std::function<void()> wakeUp_;
};

}  // namespace tav
