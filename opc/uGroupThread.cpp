#include "opc/uGroupThread.h"

#include <algorithm>
#include <utility>

namespace tav {

bool RealTimePassPacer::WaitForPass(sWorkerSignal& signal, sPassDue due) {
    using Steady = std::chrono::steady_clock;
    // The grid: `interval_` apart from the end of the last pass (the start of this wait).
    const Steady::time_point base = Steady::now();
    const auto gridPointAtOrAfter = [&](Steady::time_point at) {
        if (at <= base + interval_) {
            return base + Steady::duration(interval_);
        }
        const Steady::duration step(interval_);
        return base + ((at - base) + step - Steady::duration(1)) / step * step;
    };
    Steady::time_point wakeAt = due ? gridPointAtOrAfter(*due) : Steady::time_point::max();
    if (longestSleep_ != Steady::duration::max()) {
        wakeAt = std::min(wakeAt, gridPointAtOrAfter(base + longestSleep_));
    }
    std::unique_lock lock(signal.Mutex);
    for (;;) {
        if (signal.Stop) {
            return false;
        }
        const Steady::time_point now = Steady::now();
        if (signal.Woken) {
            // Whatever woke the worker happened before the pass that follows.
            signal.Woken = false;
            wakeAt = std::min(wakeAt, gridPointAtOrAfter(now));
        }
        if (now >= wakeAt) {
            return true;
        }
        if (wakeAt == Steady::time_point::max()) {
            signal.Wake.wait(lock);
        } else {
            signal.Wake.wait_until(lock, wakeAt);
        }
    }
}

void RealTimePassPacer::Wake(sWorkerSignal& signal) {
    {
        std::lock_guard lock(signal.Mutex);
        signal.Woken = true;
    }
    signal.Wake.notify_all();
}

void RealTimePassPacer::RequestStop(sWorkerSignal& signal) {
    {
        std::lock_guard lock(signal.Mutex);
        signal.Stop = true;
    }
    signal.Wake.notify_all();
}

void ManualPassPacer::Tick() {
    std::unique_lock lock(mutex_);
    const std::uint64_t tick = ++tick_;
    changed_.notify_all();
    changed_.wait(lock, [&] {
        for (const sWorkerSignal* worker : workers_) {
            // A stopped worker counts once it has ended (detached), so whatever its last pass
            // did (even ending its group) is complete when Tick returns.
            if (worker->Completed < tick) {
                return false;
            }
        }
        return true;
    });
}

std::size_t ManualPassPacer::WorkerCount() {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

void ManualPassPacer::Attach(sWorkerSignal& signal) {
    std::lock_guard lock(mutex_);
    signal.Started = signal.Completed = tick_;
    workers_.insert(&signal);
}

void ManualPassPacer::Detach(sWorkerSignal& signal) {
    {
        std::lock_guard lock(mutex_);
        workers_.erase(&signal);
    }
    changed_.notify_all();
}

bool ManualPassPacer::WaitForPass(sWorkerSignal& signal, sPassDue) {
    std::unique_lock lock(mutex_);
    signal.Completed = signal.Started;
    changed_.notify_all();
    changed_.wait(lock, [&] { return signal.Stop || signal.Started < tick_; });
    if (signal.Stop) {
        return false;
    }
    signal.Started = tick_;
    return true;
}

void ManualPassPacer::RequestStop(sWorkerSignal& signal) {
    {
        std::lock_guard lock(mutex_);
        signal.Stop = true;
    }
    changed_.notify_all();
}

void sGroupThread::Start(std::shared_ptr<sPassPacer> pacer, std::function<sPassDue()> pass) {
    pacer_ = std::move(pacer);
    signal_ = std::make_shared<sWorkerSignal>();
    pacer_->Attach(*signal_);
    // The worker first passes through the signal's lock, which is held until the thread and its
    // identity are stored. The thread keeps its own references: it may outlive this object.
    std::lock_guard gate(signal_->Mutex);
    thread_ = std::thread([pacer = pacer_, signal = signal_, pass = std::move(pass)] {
        { std::lock_guard wait(signal->Mutex); }
        sPassDue due = std::chrono::steady_clock::now();
        while (pacer->WaitForPass(*signal, due)) {
            due = pass();
        }
        pacer->Detach(*signal);
    });
    id_ = thread_.get_id();
}

void sGroupThread::Wake() {
    if (pacer_) {
        pacer_->Wake(*signal_);
    }
}

void sGroupThread::Stop() {
    if (!thread_.joinable()) {
        return;
    }
    pacer_->RequestStop(*signal_);
    if (IsWorkerThread()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

}  // namespace tav
