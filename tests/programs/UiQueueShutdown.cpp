// A process of its own for what a test program cannot do, since each keeps one application
// object for its whole run: the object goes while workers post to the UI thread, and another is
// made after it. Prints "ok" and exits 0 when nothing posted ran under any object but the one it
// was posted to (none after the first had begun to go, none of its leftovers under the second),
// every function posted was destroyed (run, dropped when the object went, or dropped at the
// post), and the later object's loop runs what is posted to it once the queue is opened on it.
#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/UiThread.h"

namespace {

std::atomic<long> g_made{0};
std::atomic<long> g_destroyed{0};
std::atomic<long> g_ran{0};
std::atomic<long> g_ranLate{0};
// Which application object posts are meant for: 0 while there is none, or one is going.
std::atomic<int> g_generation{0};

void Post(pv::UiThread& ui) {
    ++g_made;
    std::shared_ptr<int> token(new int(0), [](const int* p) {
        delete p;
        ++g_destroyed;
    });
    const int generation = g_generation.load();
    ui.Post([token, generation] {
        if (generation == 0 || generation != g_generation.load()) ++g_ranLate;
        ++g_ran;
    });
}

// Bounded: a hang shows as a failure, not as a stuck suite.
bool Until(const std::function<bool()>& done, bool pump) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (pump) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::yield();
    }
    return true;
}

int Fail(const char* what) {
    std::fprintf(stderr, "ui queue: %s (made %ld, destroyed %ld, ran %ld, late %ld)\n", what,
                 g_made.load(), g_destroyed.load(), g_ran.load(), g_ranLate.load());
    return 1;
}

// Workers post until told to stop, never far ahead of a UI thread that drains.
struct Posters {
    std::atomic<bool> Stop{false};
    std::atomic<long> AfterGone{0};
    std::vector<std::thread> Threads;
    Posters(pv::UiThread& ui, int n) {
        for (int i = 0; i < n; ++i)
            Threads.emplace_back([this, &ui] {
                while (!Stop.load()) {
                    if (g_generation.load() != 0 && g_made.load() - g_destroyed.load() > 5000) {
                        std::this_thread::yield();
                        continue;
                    }
                    const bool gone = g_generation.load() == 0;
                    Post(ui);
                    if (gone) ++AfterGone;
                }
            });
    }
    ~Posters() {
        Stop.store(true);
        for (std::thread& t : Threads) t.join();
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The queue outlives both application objects, as the server's state outlives its one.
    pv::UiThread ui;
    Post(ui);
    if (g_destroyed.load() != 1) return Fail("a post before any application object was kept");

    g_generation.store(1);
    auto app = std::make_unique<QCoreApplication>(argc, argv);
    ui.Open();
    {
        Posters posters(ui, 4);
        if (!Until([] { return g_ran.load() >= 20000; }, true))
            return Fail("posted functions did not run");
        // The object is about to go: what is posted from here on must never run. Some of it is
        // still queued when it goes, since nothing drains meanwhile.
        g_generation.store(0);
        if (!Until([&] { return posters.AfterGone.load() >= 200; }, false))
            return Fail("posting did not return");
        app.reset();
        if (!Until([&] { return posters.AfterGone.load() >= 2000; }, false))
            return Fail("posting after the application object had gone did not return");
    }
    if (g_ranLate.load() != 0) return Fail("a function ran after its application object had gone");
    if (g_destroyed.load() != g_made.load()) return Fail("a posted function was never destroyed");

    g_generation.store(2);
    app = std::make_unique<QCoreApplication>(argc, argv);
    std::thread([&ui] { Post(ui); }).join();
    if (g_destroyed.load() != g_made.load())
        return Fail("a post kept before the queue was opened on the next application object");
    ui.Open();
    const long before = g_ran.load();
    std::thread([&ui] { Post(ui); }).join();
    if (!Until([&] { return g_ran.load() > before; }, true))
        return Fail("the next application object's loop does not run what is posted");
    QCoreApplication::processEvents();
    if (g_ranLate.load() != 0 || g_ran.load() != before + 1)
        return Fail("the next application object ran what was posted to the one before");
    app.reset();
    if (g_destroyed.load() != g_made.load()) return Fail("a posted function was never destroyed");
    std::printf("ok\n");
    return 0;
}
