// The UI thread's own routines refuse to run anywhere else, in every build: the mistake
// stops the process at its first call, naming the routine, instead of racing in silence.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>

#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/UiThreadAccess.h"

namespace {

class UiThreadRuleDeathTest : public ::testing::Test {
  protected:
    pv::CoreState core;  // made here: this thread is its UI thread
};

void OnWorker(const std::function<void()>& fn) {
    std::thread worker(fn);
    worker.join();
}

TEST_F(UiThreadRuleDeathTest, ARoutineOfTheUiThreadAbortsOnAWorker) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(OnWorker([] { pv::AssertUiThread("Example"); }),
                 "Example runs on the UI thread only, called from another thread");
    // A real one: the log's lines belong to the UI thread (workers go through AddLog).
    EXPECT_DEATH(OnWorker([] { pv::EventLog::Instance().AddLine(std::time(nullptr), "x"); }),
                 "AddLine runs on the UI thread only");
}

TEST_F(UiThreadRuleDeathTest, TheThreadThatMadeTheApplicationPasses) {
    pv::AssertUiThread("Example");
    EXPECT_TRUE(pv::IsUiThread());
    // From a worker AddLog is the way in: the line arrives on the UI thread.
    bool done = false;
    OnWorker([] { pv::AddLog("from a worker"); });
    pv::PostToUi([&done] { done = true; });
    for (int i = 0; i < 1000 && !done; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(done);
    EXPECT_EQ(pv::EventLog::Instance().Lines().value(0).section(' ', 1), "from a worker");
}

}  // namespace

namespace {

// What a worker handed over and the UI thread never ran goes with the state, on the UI thread,
// without running; its captures may still log or post as they go, since the state is still there.
TEST(UiHandOverEnd, WhatIsQueuedGoesWithTheStateWithoutRunning) {
    bool ran = false;
    bool destroyed = false;
    std::thread::id destroyedOn;
    {
        pv::CoreState core;
        auto token = std::shared_ptr<int>(new int(0), [&](const int* p) {
            delete p;
            destroyed = true;
            destroyedOn = std::this_thread::get_id();
            pv::AddLog("gone");                    // reaches the log of a state still there
            pv::PostToUi([&ran] { ran = true; });  // and is dropped
        });
        OnWorker([&ran, t = std::move(token)]() mutable {
            pv::PostToUi([&ran, t] { ran = true; });
            t.reset();
        });
        EXPECT_FALSE(destroyed);
    }
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(ran);
    EXPECT_EQ(destroyedOn, std::this_thread::get_id());
    // The next state's queue starts empty.
    pv::CoreState next;
    for (int i = 0; i < 100; ++i) QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

}  // namespace
