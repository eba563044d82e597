// The UI thread's own routines refuse to run anywhere else, in every build: the mistake
// stops the process at its first call, naming the routine, instead of racing in silence.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <ctime>
#include <functional>
#include <thread>

#include "core/EventLog.h"
#include "platform/UiThread.h"

namespace {

void OnWorker(const std::function<void()>& fn) {
    std::thread worker(fn);
    worker.join();
}

TEST(UiThreadRuleDeathTest, ARoutineOfTheUiThreadAbortsOnAWorker) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(OnWorker([] { pv::AssertUiThread("Example"); }),
                 "Example runs on the UI thread only, called from another thread");
    // A real one: the log's lines belong to the UI thread (workers go through AddLog).
    EXPECT_DEATH(OnWorker([] { pv::EventLog::Instance().AddLine(std::time(nullptr), "x"); }),
                 "AddLine runs on the UI thread only");
}

TEST(UiThreadRuleDeathTest, TheThreadThatMadeTheApplicationPasses) {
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
