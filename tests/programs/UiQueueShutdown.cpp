// A process of its own for what a test program cannot do, since each keeps one application
// object for its whole run: the object goes while workers post to the UI thread, and another is
// made after it. Prints "ok" and exits 0 when nothing ran after the object had gone, every
// function posted was destroyed (run, dropped when the object went, or dropped at the post), and
// the later object's loop runs what is posted to it without its thread being marked again.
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
std::atomic<bool> g_gone{false};

void Post() {
    ++g_made;
    std::shared_ptr<int> token(new int(0), [](const int* p) {
        delete p;
        ++g_destroyed;
    });
    pv::PostToUi([token] {
        if (g_gone.load()) ++g_ranLate;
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

// Workers post until told to stop, never far ahead of the UI thread.
struct Posters {
    std::atomic<bool> Stop{false};
    std::atomic<long> AfterGone{0};
    std::vector<std::thread> Threads;
    explicit Posters(int n) {
        for (int i = 0; i < n; ++i)
            Threads.emplace_back([this] {
                while (!Stop.load()) {
                    if (g_made.load() - g_destroyed.load() > 5000) {
                        std::this_thread::yield();
                        continue;
                    }
                    const bool gone = g_gone.load();
                    Post();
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
    Post();
    if (g_destroyed.load() != 1) return Fail("a post before any application object was kept");

    auto app = std::make_unique<QCoreApplication>(argc, argv);
    pv::SetUiThread();
    {
        Posters posters(4);
        if (!Until([] { return g_ran.load() >= 20000; }, true))
            return Fail("posted functions did not run");
        g_gone.store(true);  // from here on nothing posted may run
        app.reset();
        if (!Until([&] { return posters.AfterGone.load() >= 2000; }, false))
            return Fail("posting after the application object had gone did not return");
    }
    if (g_ranLate.load() != 0) return Fail("a function ran after the application object had gone");
    if (g_destroyed.load() != g_made.load()) return Fail("a posted function was never destroyed");

    g_gone.store(false);
    app = std::make_unique<QCoreApplication>(argc, argv);
    const long before = g_ran.load();
    std::thread([] { Post(); }).join();
    if (!Until([&] { return g_ran.load() == before + 1; }, true))
        return Fail("the next application object's loop does not run what is posted");
    app.reset();
    if (g_destroyed.load() != g_made.load()) return Fail("a posted function was never destroyed");
    std::printf("ok\n");
    return 0;
}
