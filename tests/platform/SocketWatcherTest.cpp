// Watchers of many sockets on one thread: level-triggered handlers that can be switched off and
// on, a handler that stops or moves its own watcher, and a descriptor number that is closed and
// handed to a new socket while the old watcher still exists.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "platform/Socket.h"

namespace {

// Turns the loop until done or for ms milliseconds; whether done came.
bool Turn(const std::function<bool()>& done, int ms = 2000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Turns the loop for ms milliseconds whatever happens.
void TurnFor(int ms) {
    Turn([] { return false; }, ms);
}

struct Pair {
    int Near = -1;  // the end watched
    int Far = -1;   // the other end, written by the test
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
            Near = fds[0];
            Far = fds[1];
        }
    }
    ~Pair() { CloseBoth(); }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    void CloseBoth() {
        if (Near >= 0) ::close(Near);
        if (Far >= 0) ::close(Far);
        Near = Far = -1;
    }
    void Poke() const { ASSERT_EQ(::write(Far, "x", 1), 1); }
};

TEST(SocketWatcher, ReadingIsLevelTriggeredAndFollowsEnableRead) {
    pv::WatchHub hub;
    Pair p;
    pv::SocketWatcher w(hub);
    int reads = 0;
    w.Watch(p.Near, [&] { ++reads; }, nullptr);
    TurnFor(20);
    EXPECT_EQ(reads, 0) << "nothing to read yet";
    p.Poke();
    // Nothing is read off the socket: the handler is called again on later turns.
    ASSERT_TRUE(Turn([&] { return reads >= 3; }));
    w.EnableRead(false);
    const int off = reads;
    TurnFor(30);
    EXPECT_EQ(reads, off) << "switched off";
    w.EnableRead(true);
    ASSERT_TRUE(Turn([&] { return reads > off; })) << "switched on again, the byte still waits";
    char c;
    ASSERT_EQ(::read(p.Near, &c, 1), 1);
    TurnFor(10);
    const int drained = reads;
    TurnFor(30);
    EXPECT_EQ(reads, drained) << "read empty: no more calls";
}

TEST(SocketWatcher, WritingIsReportedOnlyWhileEnabled) {
    pv::WatchHub hub;
    Pair p;
    pv::SocketWatcher w(hub);
    int reads = 0, writes = 0;
    w.Watch(p.Near, [&] { ++reads; }, [&] { ++writes; });
    ASSERT_TRUE(Turn([&] { return writes >= 2; })) << "an empty socket is writable";
    w.EnableWrite(false);
    const int off = writes;
    TurnFor(30);
    EXPECT_EQ(writes, off);
    p.Poke();
    ASSERT_TRUE(Turn([&] { return reads > 0; })) << "reading goes on with writing off";
    EXPECT_EQ(writes, off);
    w.EnableWrite(true);
    EXPECT_TRUE(Turn([&] { return writes > off; }));
}

TEST(SocketWatcher, AHandlerMayStopItsWatcherOrMoveItToAnotherSocket) {
    pv::WatchHub hub;
    Pair first, second;
    pv::SocketWatcher w(hub);
    int onFirst = 0, onSecond = 0;
    // The handler's own state is destroyed by the Watch it makes: nothing of it may run after.
    auto big = std::make_shared<std::vector<int>>(1000, 7);
    w.Watch(
        first.Near,
        [&, big] {
            ++onFirst;
            w.Watch(second.Near, [&] {
                ++onSecond;
                w.Stop();
            }, nullptr);
        },
        nullptr);
    big.reset();
    first.Poke();
    second.Poke();
    ASSERT_TRUE(Turn([&] { return onSecond == 1; }));
    TurnFor(30);
    EXPECT_EQ(onFirst, 1) << "the first socket is no longer watched, though its byte waits";
    EXPECT_EQ(onSecond, 1) << "stopped from inside its own call";
}

TEST(SocketWatcher, AClosedNumberGivenToANewSocketBelongsToItsNewWatcher) {
    pv::WatchHub hub;
    auto old = std::make_unique<Pair>();
    auto oldWatcher = std::make_unique<pv::SocketWatcher>(hub);
    int oldCalls = 0;
    oldWatcher->Watch(old->Near, [&] { ++oldCalls; }, nullptr);
    const int number = old->Near;
    // Closed while still watched, as a connection can be before its watcher goes.
    old->CloseBoth();
    std::vector<std::unique_ptr<Pair>> made;
    Pair* reused = nullptr;
    for (int i = 0; i < 16 && !reused; ++i) {
        made.push_back(std::make_unique<Pair>());
        if (made.back()->Near == number) reused = made.back().get();
    }
    ASSERT_NE(reused, nullptr) << "the lowest free number is given out again";
    pv::SocketWatcher fresh(hub);
    int freshCalls = 0;
    fresh.Watch(reused->Near, [&] { ++freshCalls; }, nullptr);
    // The old watcher lets go of "its" number after the new one has it, and is switched too.
    oldWatcher->EnableRead(false);
    oldWatcher.reset();
    reused->Poke();
    EXPECT_TRUE(Turn([&] { return freshCalls > 0; }));
    EXPECT_EQ(oldCalls, 0);
}

TEST(SocketWatcher, AmongHundredsOfSocketsOnlyTheOnesWithDataAreCalled) {
    pv::WatchHub hub;
    constexpr int kPairs = 400;
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<std::unique_ptr<pv::SocketWatcher>> watchers;
    std::vector<int> calls(kPairs, 0);
    for (int i = 0; i < kPairs; ++i) {
        pairs.push_back(std::make_unique<Pair>());
        if (pairs.back()->Near < 0) GTEST_SKIP() << "descriptor limit below eight hundred";
        watchers.push_back(std::make_unique<pv::SocketWatcher>(hub));
        watchers.back()->Watch(pairs.back()->Near, [&calls, i] { ++calls[static_cast<std::size_t>(i)]; },
                               nullptr);
    }
    pairs[217]->Poke();
    pairs[399]->Poke();
    ASSERT_TRUE(Turn([&] { return calls[217] > 0 && calls[399] > 0; }));
    for (int i = 0; i < kPairs; ++i) {
        if (i == 217 || i == 399) continue;
        ASSERT_EQ(calls[static_cast<std::size_t>(i)], 0) << i;
    }
}

TEST(SocketWatcher, AWatcherThatOutlivesItsHubWatchesNothingAndGoesQuietly) {
    Pair p;
    int reads = 0;
    auto hub = std::make_unique<pv::WatchHub>();
    pv::SocketWatcher w(*hub);
    w.Watch(p.Near, [&] { ++reads; }, nullptr);
    hub.reset();
    p.Poke();
    TurnFor(30);
    EXPECT_EQ(reads, 0) << "the epoll set went with its hub";
    w.EnableRead(true);
    w.EnableWrite(true);
    w.Stop();
}

TEST(SocketWatcher, EachHubHasASetOfItsOwn) {
    Pair first, second;
    int onFirst = 0, onSecond = 0;
    pv::WatchHub a, b;
    pv::SocketWatcher wa(a), wb(b);
    wa.Watch(first.Near, [&] { ++onFirst; }, nullptr);
    wb.Watch(second.Near, [&] { ++onSecond; }, nullptr);
    second.Poke();
    ASSERT_TRUE(Turn([&] { return onSecond > 0; }));
    EXPECT_EQ(onFirst, 0);
}

}  // namespace
