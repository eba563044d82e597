#include "platform/UiThread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

#include "platform/File.h"
#include "platform/Mutex.h"

namespace pv {
namespace {
std::atomic<std::thread::id> g_uiThread{};

// Posted functions wait in a queue of our own, and the UI thread is woken through an eventfd
// that a socket notifier on its loop watches. Nothing of the hand-over passes through Qt's own
// event queue: its locking lives in the uninstrumented Qt library, where ThreadSanitizer cannot
// see it, and a posted event allocated on a worker and read on the UI thread was reported as a
// race under load. A mutex and a descriptor write are both seen.
//
// Never destroyed: a detached worker may post while the process exits, after every static of
// ours has gone.
struct UiQueue {
    Mutex Lock;
    std::deque<std::function<void()>> Posted GUARDED_BY(Lock);
    // Between the making of an application object and its going: only then can anything
    // posted ever run. Kept here rather than asked of Qt, whose instance pointer a worker would
    // read while the UI thread clears it.
    bool Open GUARDED_BY(Lock) = false;
    // Made once by the UI thread, before it starts any worker; written by every poster.
    std::atomic<int> WakeFd{-1};
    QSocketNotifier* Notifier = nullptr;  // UI thread only
};
UiQueue& Queue() {
    static UiQueue* queue = new UiQueue;
    return *queue;
}

void Wake(UiQueue& q) {
    const int fd = q.WakeFd.load();
    if (fd < 0) return;
    const std::uint64_t one = 1;
    // The counter only saturates after 2^64 - 2 posts nobody read; a full one is awake already.
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Runs what was queued when the UI thread woke, one function at a time in posting order, taking
// each under the lock: a function that runs a nested loop (a modal dialog) lets that loop take
// the next ones in their turn. Functions posted meanwhile wait for the next wake-up, so a stream
// of posts from workers never keeps the loop from its sockets.
void Drain() {
    UiQueue& q = Queue();
    std::uint64_t count = 0;
    while (::read(q.WakeFd.load(), &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::size_t turn = 0;
    {
        MutexLock lock(q.Lock);
        turn = q.Posted.size();
    }
    for (; turn > 0; --turn) {
        std::function<void()> fn;
        {
            MutexLock lock(q.Lock);
            if (q.Posted.empty()) return;
            fn = std::move(q.Posted.front());
            q.Posted.pop_front();
        }
        fn();
    }
}

// The application object is going (Qt calls this from its destructor, on the UI thread, while
// the loop's dispatcher still exists). What is still queued can never run: it is destroyed
// here, while the state its captures refer to is still there, and later posts are dropped.
void CloseQueue() {
    UiQueue& q = Queue();
    delete q.Notifier;
    q.Notifier = nullptr;
    std::deque<std::function<void()>> dropped;
    {
        MutexLock lock(q.Lock);
        q.Open = false;
        dropped.swap(q.Posted);
    }
}

// Made on the application object's thread as the object is made (and again for a later one),
// so that every process with an application object has the queue, whether or not it marks its
// UI thread.
void OpenQueue() {
    UiQueue& q = Queue();
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || app->thread() != QThread::currentThread() || q.Notifier) return;
    if (q.WakeFd.load() < 0) {
        const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) {
            // Without it nothing a worker hands over would ever run: better no process at all.
            std::fprintf(stderr, "planvora-server: eventfd() failed: %s\n",
                         ErrnoText(errno).c_str());
            std::abort();
        }
        q.WakeFd.store(fd);
    }
    q.Notifier = new QSocketNotifier(q.WakeFd.load(), QSocketNotifier::Read);
    QObject::connect(q.Notifier, &QSocketNotifier::activated, q.Notifier, [] { Drain(); });
    qAddPostRoutine(CloseQueue);
    MutexLock lock(q.Lock);
    q.Open = true;
}
Q_COREAPP_STARTUP_FUNCTION(OpenQueue)
}  // namespace

void SetUiThread() {
    g_uiThread.store(std::this_thread::get_id());
    OpenQueue();
}
bool IsUiThread() {
    return g_uiThread.load() == std::this_thread::get_id();
}

bool OnUiThreadOrNone() {
    const std::thread::id marked = g_uiThread.load();
    if (marked != std::thread::id()) return marked == std::this_thread::get_id();
    const QCoreApplication* app = QCoreApplication::instance();
    return !app || app->thread() == QThread::currentThread();
}

void UiThreadViolation(const char* where) {
    std::fprintf(stderr,
                 "planvora-server: %s runs on the UI thread only, called from another thread\n",
                 where ? where : "?");
    std::fflush(stderr);
    std::abort();
}

void PostToUi(std::function<void()> fn) {
    UiQueue& q = Queue();
    {
        MutexLock lock(q.Lock);
        // Without an application object there is no loop to run it: a process that never made
        // one (a fuzzer) or one whose object has gone drops it here, on the poster's thread (fn
        // is destroyed on return, outside the lock).
        if (!q.Open) return;
        q.Posted.push_back(std::move(fn));
    }
    Wake(q);
}

}  // namespace pv
