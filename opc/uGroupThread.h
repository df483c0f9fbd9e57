#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace tav {

// What a pacer knows of one worker. Owned jointly by the worker thread and its sGroupThread, so a
// worker that outlives its group (the group ended during the worker's own pass) still has it.
struct sWorkerSignal {
    std::mutex Mutex;
    std::condition_variable Wake;
    bool Stop = false;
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
    // Waits until the worker's next pass is due. False as soon as a stop is requested (also when
    // it was requested before the call): the worker then ends without another pass.
    virtual bool WaitForPass(sWorkerSignal& signal) = 0;
    // Requests the stop and wakes the worker.
    virtual void RequestStop(sWorkerSignal& signal) = 0;
};

// A pass every `interval` of real time (20 ms in the program). A stop request ends the wait at
// once.
class RealTimePassPacer final : public sPassPacer {
public:
    explicit RealTimePassPacer(std::chrono::milliseconds interval = std::chrono::milliseconds(20))
        : interval_(interval) {}

    void Attach(sWorkerSignal&) override {}
    void Detach(sWorkerSignal&) override {}
    bool WaitForPass(sWorkerSignal& signal) override;
    void RequestStop(sWorkerSignal& signal) override;

private:
    const std::chrono::milliseconds interval_;
};

// Passes happen only when a test calls Tick: every attached worker runs exactly one pass, and
// Tick returns when all of them have finished it (or have ended). Workers created during a
// tick wait for the next one. A pass must not wait for the thread that calls Tick.
class ManualPassPacer final : public sPassPacer {
public:
    void Tick();

    void Attach(sWorkerSignal& signal) override;
    void Detach(sWorkerSignal& signal) override;
    bool WaitForPass(sWorkerSignal& signal) override;
    void RequestStop(sWorkerSignal& signal) override;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t tick_ = 0;
    std::unordered_set<sWorkerSignal*> workers_;
};

// A group's update worker: a thread that, until stopped, waits for each pass on the pacer and
// runs `pass`. Stop asks the worker to stop and waits for its end (a pass in progress is finished
// first). When Stop runs on the worker thread itself (the group ended during its own pass) it
// only asks: the worker ends right after that pass and touches nothing of the group any more.
class sGroupThread {
public:
    sGroupThread() = default;
    ~sGroupThread() { Stop(); }
    // Starts the worker once. Everything the starting thread wrote before Start is visible to
    // the worker's passes.
    void Start(std::shared_ptr<sPassPacer> pacer, std::function<void()> pass);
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
