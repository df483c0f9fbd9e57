#include "uGroupThread.h"

#include <utility>

namespace tav {

bool RealTimePassPacer::WaitForPass(sWorkerSignal& signal) {
    std::unique_lock lock(signal.Mutex);
    return !signal.Wake.wait_for(lock, interval_, [&] { return signal.Stop; });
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

bool ManualPassPacer::WaitForPass(sWorkerSignal& signal) {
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

void sGroupThread::Start(std::shared_ptr<sPassPacer> pacer, std::function<void()> pass) {
    pacer_ = std::move(pacer);
    signal_ = std::make_shared<sWorkerSignal>();
    pacer_->Attach(*signal_);
    // The worker first passes through the signal's lock, which is held until the thread and its
    // identity are stored. The thread keeps its own references: it may outlive this object.
    std::lock_guard gate(signal_->Mutex);
    thread_ = std::thread([pacer = pacer_, signal = signal_, pass = std::move(pass)] {
        { std::lock_guard wait(signal->Mutex); }
        while (pacer->WaitForPass(*signal)) {
            pass();
        }
        pacer->Detach(*signal);
    });
    id_ = thread_.get_id();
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
