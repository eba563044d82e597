// A worker lane: one kept thread, its jobs in order, each counted in the workers' gate exactly
// while it is handed over or runs, so that closing the gate waits for it as for any worker.
#include <gtest/gtest.h>

#include <QDir>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "net/Sending.h"
#include "platform/Mutex.h"

namespace {

// Polls up to 5000 times with a 1 ms sleep between, so a condition that stays false costs at least
// five seconds. The last call decides the result, so `done` runs again after it first held and
// must bear repeating.
bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

// A job that waits until the test lets it go.
struct Latch {
    pv::Mutex Lock;
    pv::CondVar Changed;
    bool Open GUARDED_BY(Lock) = false;
    void Release() {
        {
            pv::MutexLock lock(Lock);
            Open = true;
        }
        Changed.NotifyAll();
    }
    // Returns at once when Release came first, since `Open` stays true; the loop also absorbs
    // spurious wake-ups.
    void Wait() {
        pv::MutexLock lock(Lock);
        while (!Open) Changed.Wait(lock);
    }
};

TEST(WorkerLane, JobsRunInOrderOnOneKeptThreadCountedOnlyUntilTheyEnd) {
    pv::OpenWorkerGate();
    static auto* lane = new pv::WorkerLane;  // never destroyed, as the server's lanes
    Latch latch;
    pv::Mutex lock;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    auto job = [&](int n) {
        return [&, n] {
            // Blocks before taking `lock`, and only in job 1: job 2 stays queued behind it, which
            // keeps the count at 2 until the release.
            if (n == 1) latch.Wait();
            pv::MutexLock l(lock);
            order.push_back(n);
            threads.push_back(std::this_thread::get_id());
        };
    };
    ASSERT_TRUE(lane->Run(job(1)));
    ASSERT_TRUE(lane->Run(job(2)));
    EXPECT_EQ(pv::LiveWorkers(), 2) << "a job waiting for its turn is counted too";
    latch.Release();
    // Also keeps the locals alive long enough: the jobs hold them by reference.
    ASSERT_TRUE(Eventually([] { return pv::LiveWorkers() == 0; }))
        << "the kept thread is counted nowhere between jobs";
    ASSERT_TRUE(lane->Run(job(3)));
    ASSERT_TRUE(Eventually([] { return pv::LiveWorkers() == 0; }));
    pv::MutexLock l(lock);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(threads.size(), 3u);
    EXPECT_EQ(threads[0], threads[1]);
    EXPECT_EQ(threads[1], threads[2]) << "no thread is started for a later job";
}

// Linux lists one directory per thread of the process here.
int ThreadsOfThisProcess() {
    return static_cast<int>(
        QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

TEST(WorkerLane, AThreadMadeAheadTakesTheFirstJob) {
    pv::OpenWorkerGate();
    static auto* lane = new pv::WorkerLane;
    lane->StartThread();
    // Taken after the first start, so the lane's own thread is already in the number.
    const int threads = ThreadsOfThisProcess();
    lane->StartThread();
    std::atomic<bool> ran{false};
    ASSERT_TRUE(lane->Run([&] { ran = true; }));
    // `ran` turns true inside the job, before its count is given back, so both are awaited.
    ASSERT_TRUE(Eventually([&] { return ran.load() && pv::LiveWorkers() == 0; }));
    EXPECT_EQ(ThreadsOfThisProcess(), threads) << "neither the second start nor the job made one";
}

TEST(WorkerLane, ClosingTheGateWaitsForTheRunningJobAndThenRefusesJobs) {
    pv::OpenWorkerGate();
    static auto* lane = new pv::WorkerLane;
    Latch latch;
    std::atomic<bool> ended{false};
    ASSERT_TRUE(lane->Run([&] {
        latch.Wait();
        ended = true;
    }));
    // Closing blocks while the job waits on the latch, so it needs its own thread; a deferred
    // launch would make wait_for report `deferred` instead of `timeout`.
    std::future<void> closing = std::async(std::launch::async, [] { pv::CloseWorkerGate(); });
    EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    latch.Release();
    closing.get();
    // Checked after get(), when closing has returned: the job must have ended by then.
    EXPECT_TRUE(ended);
    bool ran = false;
    EXPECT_FALSE(lane->Run([&] { ran = true; }));
    EXPECT_EQ(pv::LiveWorkers(), 0);
    pv::OpenWorkerGate();
    EXPECT_FALSE(ran);
}

}  // namespace
