#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

namespace tav {

// When a worker's next pass is needed, on the real monotonic clock (std::chrono::steady_clock): a
// time not later than now when at once, a later time, or nothing when only a wake-up
// (sGroupThread::Wake) can make one needed.
using sPassDue = std::optional<std::chrono::steady_clock::time_point>;

// What a pacer knows of one worker. Owned jointly by the worker thread and its sGroupThread, so a
// worker that outlives its group (the group ended during the worker's own pass) still has it.
struct sWorkerSignal {
    std::mutex Mutex;
    std::condition_variable Wake;
    bool Stop = false;
    // RealTimePassPacer: woken since the worker's last pass started.
    bool Woken = false;
    // ManualPassPacer's bookkeeping (under its own lock): the tick the worker last started and
    // last finished.
    std::uint64_t Started = 0;
    std::uint64_t Completed = 0;
};

// How group workers wait between update passes. The program uses RealTimePassPacer (a pass every
// 20 ms); tests use ManualPassPacer and run passes one tick at a time. Thread-safe.
class sPassPacer {
public:
    virtual ~sPassPacer() = default;

    // A worker is attached on the thread that creates it, before its thread starts, and detached
    // by its thread when it ends.
    virtual void Attach(sWorkerSignal& signal) = 0;
    virtual void Detach(sWorkerSignal& signal) = 0;
    // Waits until the worker's next pass is due; `due` is what the worker's last pass reported
    // (before the first: now). False as soon as a stop is requested (also when it was requested
    // before the call): the worker then ends without another pass.
    virtual bool WaitForPass(sWorkerSignal& signal, sPassDue due) = 0;
    // Something changed that the last pass's `due` did not foresee (a request was queued, the
    // group's rate, activity or items changed): a pass is needed at the next pass time.
    virtual void Wake(sWorkerSignal& signal) = 0;
    // Requests the stop and wakes the worker.
    virtual void RequestStop(sWorkerSignal& signal) = 0;
};

// Passes on a grid of `interval` of real time (20 ms in the program) counted from the end of the
// worker's last pass. A worker sleeps over the grid points where its pass would have nothing to
// do: it wakes at the first one at or after the time its last pass reported as due, or at the
// first one at or after a Wake. `longestSleep` bounds the sleep (for a group clock that is not
// the real one, as in tests). A stop request ends the wait at once.
class RealTimePassPacer final : public sPassPacer {
public:
    explicit RealTimePassPacer(std::chrono::milliseconds interval = std::chrono::milliseconds(20),
                               std::chrono::steady_clock::duration longestSleep =
                                   std::chrono::steady_clock::duration::max())
        : interval_(interval), longestSleep_(longestSleep) {}

    void Attach(sWorkerSignal&) override {}
    void Detach(sWorkerSignal&) override {}
    bool WaitForPass(sWorkerSignal& signal, sPassDue due) override;
    void Wake(sWorkerSignal& signal) override;
    void RequestStop(sWorkerSignal& signal) override;

private:
    const std::chrono::milliseconds interval_;
    const std::chrono::steady_clock::duration longestSleep_;
};

// Passes happen only when a test calls Tick: every attached worker runs exactly one pass, and
// Tick returns when all of them have finished it (or have ended), whatever the passes reported
// as due. Workers created during a tick wait for the next one. A pass must not wait for the
// thread that calls Tick.
class ManualPassPacer final : public sPassPacer {
public:
    void Tick();

    void Attach(sWorkerSignal& signal) override;
    void Detach(sWorkerSignal& signal) override;
    bool WaitForPass(sWorkerSignal& signal, sPassDue due) override;
    void Wake(sWorkerSignal&) override {}
    void RequestStop(sWorkerSignal& signal) override;
    // Workers attached and not yet ended.
    std::size_t WorkerCount();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t tick_ = 0;
    std::unordered_set<sWorkerSignal*> workers_;
};

// A group's update worker: a thread that, until stopped, waits for each pass on the pacer and
// runs `pass`, which reports when the next pass is needed. Stop asks the worker to stop and waits
// for its end (a pass in progress is finished first). When Stop runs on the worker thread itself
// (the group ended during its own pass) it only asks: the worker ends right after that pass and
// touches nothing of the group any more.
class sGroupThread {
public:
    sGroupThread() = default;
    ~sGroupThread() { Stop(); }
    // Starts the worker once. Everything the starting thread wrote before Start is visible to
    // the worker's passes.
    void Start(std::shared_ptr<sPassPacer> pacer, std::function<sPassDue()> pass);
    // Tells the worker that a pass is needed at the next pass time (see sPassPacer::Wake). Any
    // thread, any time after Start; nothing after Stop.
    void Wake();
    // Idempotent; see above.
    void Stop();
    sGroupThread(const sGroupThread&) = delete;
    sGroupThread& operator=(const sGroupThread&) = delete;

    bool IsWorkerThread() const { return std::this_thread::get_id() == id_; }

private:
    std::shared_ptr<sPassPacer> pacer_;
    std::shared_ptr<sWorkerSignal> signal_;
    std::thread thread_;
    std::thread::id id_;
};

}  // namespace tav
