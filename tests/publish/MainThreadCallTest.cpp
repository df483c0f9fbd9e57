/*
 * Checks callOnMainThread, which runs a job on the Qt main thread. Called on that thread, it runs
 * the job at once. Called from another thread, it returns only after the main thread has run the
 * job. An exception thrown by the job reaches the calling thread.
 */
#include "publish/MainThreadCall.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace tav {
namespace {

// Runs `work` on a thread of its own while the main thread serves its events.
template <class Work>
void onWorkerServingEvents(Work work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    // The main thread must keep processing events while the worker waits; otherwise the job posted
    // to it would never run and the worker would never finish.
    while (!done) {
        QCoreApplication::processEvents();
        std::this_thread::yield();
    }
    worker.join();
}

TEST(MainThreadCall, OnTheMainThreadTheJobRunsAtOnce) {
    bool ran = false;
    callOnMainThread([&] {
        ran = true;
        // Relies on a QCoreApplication instance existing, whose thread is the main one.
        EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
    });
    EXPECT_TRUE(ran);
}

TEST(MainThreadCall, FromAnotherThreadTheJobRunsOnTheMainThreadBeforeTheCallReturns) {
    QThread* ranOn = nullptr;
    onWorkerServingEvents([&] {
        callOnMainThread([&] { ranOn = QThread::currentThread(); });
        EXPECT_EQ(ranOn, QCoreApplication::instance()->thread());
    });
}

TEST(MainThreadCall, AnErrorOfTheJobReachesTheCaller) {
    std::string caught;
    onWorkerServingEvents([&] {
        try {
            callOnMainThread([] { throw std::runtime_error("кнопка недоступна"); });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
    });
    EXPECT_EQ(caught, "кнопка недоступна");
}

}  // namespace
}  // namespace tav
