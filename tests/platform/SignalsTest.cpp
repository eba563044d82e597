// The quit signals reach the UI thread's loop as a call while their owner lives, and wait without
// effect once it has gone: a signal while the server closes must not end it there. One that
// comes while nobody takes them waits for the next owner, as an early one waits for start-up.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <csignal>
#include <functional>

#include "platform/Signals.h"

namespace {

bool PumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 10000 && !done(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

TEST(QuitSignals, EachSignalRunsTheCallbackOnTheLoopAndAnyAfterTheOwnerHasGoneWaits) {
    int calls = 0;
    {
        const pv::QuitSignals quit([&calls] { ++calls; });
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            const int before = calls;
            ASSERT_EQ(::raise(sig), 0);
            EXPECT_EQ(calls, before) << "ran inside the signal, not on the loop";
            EXPECT_TRUE(PumpUntil([&] { return calls == before + 1; })) << sig;
        }
    }
    // Still alive after the owner went, and nothing runs: the process would have ended here
    // with the default disposition.
    ASSERT_EQ(::raise(SIGTERM), 0);
    for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(calls, 3);

    // A later owner takes the one that waited, and the signals after it.
    int later = 0;
    const pv::QuitSignals again([&later] { ++later; });
    EXPECT_TRUE(PumpUntil([&] { return later == 1; })) << "the waiting signal was lost";
    ASSERT_EQ(::raise(SIGHUP), 0);
    EXPECT_TRUE(PumpUntil([&] { return later == 2; }));
    EXPECT_EQ(calls, 3);
}

}  // namespace
