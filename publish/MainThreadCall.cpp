/*
 * Runs a job on the Qt main thread and blocks the calling thread until the job finishes or the
 * limit passes. The caller and the queued lambda share one CallState through a shared_ptr. So a
 * job that finishes after the caller timed out still writes into live memory rather than into the
 * caller's dead stack frame.
 */
#include "publish/MainThreadCall.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace tav {

namespace {

// Shared by the waiting caller and the posted job, so that a job that runs after the caller
// gave up still has somewhere to report.
struct CallState {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr error;
};

}  // namespace

void callOnMainThread(const std::function<void()>& job, std::chrono::milliseconds limit) {
    QCoreApplication* app = QCoreApplication::instance();
    // With no application there is no event loop to post to, and on the main thread a queued job
    // could never run while this thread waits. Both cases run the job at once.
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        job();
        return;
    }
    auto state = std::make_shared<CallState>();
    QMetaObject::invokeMethod(
        app,
        [state, job] {
            std::exception_ptr error;
            try {
                job();
            } catch (...) {
                error = std::current_exception();
            }
            // The lock is taken only after the job has returned, so the job never runs while the
            // mutex is held.
            std::lock_guard lock(state->mutex);
            state->error = error;
            state->finished = true;
            state->done.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(state->mutex);
    // The predicate guards against spurious wakeups. A timeout leaves the lambda queued, and it
    // still runs later against the shared state.
    if (!state->done.wait_for(lock, limit, [&] { return state->finished; })) {
        throw std::runtime_error("the main thread did not answer within " +
                                 std::to_string(limit.count()) + " ms");
    }
    if (state->error) {
        std::rethrow_exception(state->error);
    }
}

}  // namespace tav
