// Work posted to the UI thread: it runs there, in posting order, whoever posts it and however
// many post at once; a posted function that runs a nested loop (a modal dialog) sees the ones
// after it run in their turn; and when the application object goes, nothing posted runs late.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/UiThread.h"

namespace {

// Each case has a UI thread of its own, marked and opened on the program's application object.
class UiQueue : public ::testing::Test {
  protected:
    UiQueue() { ui.Open(); }
    pv::UiThread ui;
};

bool PumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

TEST_F(UiQueue, ManyThreadsPostingEachKeepTheirOrderAndEverythingRunsOnTheUiThread) {
    constexpr int kThreads = 8;
    constexpr int kEach = 2000;
    // Touched by the posted functions only, so on the UI thread only: the sanitizer checks
    // that each hand-over is one it can see.
    std::vector<std::vector<int>> seen(kThreads);
    int elsewhere = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([this, t, &seen, &elsewhere] {
            for (int k = 0; k < kEach; ++k)
                ui.Post([this, t, k, &seen, &elsewhere] {
                    if (!ui.IsCurrent()) ++elsewhere;
                    seen[static_cast<std::size_t>(t)].push_back(k);
                });
        });
    // The UI thread keeps its loop turning while they post.
    ASSERT_TRUE(PumpUntil([&] {
        std::size_t n = 0;
        for (const auto& s : seen) n += s.size();
        return n == static_cast<std::size_t>(kThreads) * kEach;
    }));
    for (std::thread& p : posters) p.join();
    EXPECT_EQ(elsewhere, 0);
    std::vector<int> inOrder(kEach);
    for (int k = 0; k < kEach; ++k) inOrder[static_cast<std::size_t>(k)] = k;
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[static_cast<std::size_t>(t)], inOrder) << t;
}

TEST_F(UiQueue, ANestedLoopRunsWhatWasPostedAfterInPostingOrderUiPostsIncluded) {
    std::vector<QString> order;
    ui.Post([this, &order] {
        order.push_back("first");
        ui.Post([&order] { order.push_back("posted by first"); });
        // A modal dialog's loop: what was posted after this function runs inside it, in order,
        // and what it posted itself goes behind what the worker had posted before.
        PumpUntil([&order] { return order.size() >= 4; });
        order.push_back("first ends");
    });
    std::thread([this, &order] {
        ui.Post([&order] { order.push_back("second"); });
        ui.Post([&order] { order.push_back("third"); });
    }).join();
    ASSERT_TRUE(PumpUntil([&order] { return order.size() == 5; }));
    EXPECT_EQ(order,
              (std::vector<QString>{"first", "second", "third", "posted by first", "first ends"}));
}

TEST_F(UiQueue, NothingRunsOrStaysBehindWhenTheApplicationObjectGoesUnderPosting) {
    QProcess child;
    child.start(PV_UI_QUEUE_SHUTDOWN, QStringList());
    ASSERT_TRUE(child.waitForStarted(10000));
    ASSERT_TRUE(child.waitForFinished(180000));
    const QString err = QString::fromLocal8Bit(child.readAllStandardError());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << err.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << err.toStdString();
    EXPECT_EQ(child.readAllStandardOutput(), "ok\n") << err.toStdString();
}

}  // namespace
