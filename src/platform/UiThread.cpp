#include "platform/UiThread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/File.h"

namespace pv {

UiThread::~UiThread() {
    Close();
    const int fd = wakeFd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void UiThread::Open() {
    marked_.store(std::this_thread::get_id());
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || app->thread() != QThread::currentThread() || notifier_) return;
    if (wakeFd_.load() < 0) {
        const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) {
            // Without it nothing a worker hands over would ever run: better no process at all.
            std::fprintf(stderr, "planvora-server: eventfd() failed: %s\n",
                         ErrnoText(errno).c_str());
            std::abort();
        }
        wakeFd_.store(fd);
    }
    notifier_ = new QSocketNotifier(wakeFd_.load(), QSocketNotifier::Read);
    QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] { Drain(); });
    // The application object is going (its destructor, on the UI thread, with this object still
    // there: the notifier is the connection's context, and Close deletes it). What is queued
    // can never run from here on.
    QObject::connect(app, &QObject::destroyed, notifier_, [this] { Close(); });
    MutexLock lock(lock_);
    open_ = true;
}

void UiThread::OpenIfApplicationHere() {
    const QCoreApplication* app = QCoreApplication::instance();
    if (app && app->thread() == QThread::currentThread()) Open();
}

void UiThread::Close() {
    delete notifier_;
    notifier_ = nullptr;
    std::deque<std::function<void()>> dropped;
    {
        MutexLock lock(lock_);
        open_ = false;
        dropped.swap(posted_);
    }
    // Destroyed here, outside the lock: a capture's destructor may post (and is dropped) or log.
}

bool UiThread::OnThisOrNone() const {
    const std::thread::id marked = marked_.load();
    if (marked != std::thread::id()) return marked == std::this_thread::get_id();
    const QCoreApplication* app = QCoreApplication::instance();
    return !app || app->thread() == QThread::currentThread();
}

void UiThread::Wake() {
    const int fd = wakeFd_.load();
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
void UiThread::Drain() {
    std::uint64_t count = 0;
    while (::read(wakeFd_.load(), &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::size_t turn = 0;
    {
        MutexLock lock(lock_);
        turn = posted_.size();
    }
    for (; turn > 0; --turn) {
        std::function<void()> fn;
        {
            MutexLock lock(lock_);
            if (posted_.empty()) return;
            fn = std::move(posted_.front());
            posted_.pop_front();
        }
        fn();
    }
}

void UiThread::Post(std::function<void()> fn) {
    {
        MutexLock lock(lock_);
        // Without an open queue there is no loop to run it: a process that never made an
        // application object (a fuzzer) or one whose object has gone drops it here, on the
        // poster's thread (fn is destroyed on return, outside the lock).
        if (!open_) return;
        posted_.push_back(std::move(fn));
    }
    Wake();
}

void UiThreadViolation(const char* where) {
    std::fprintf(stderr,
                 "planvora-server: %s runs on the UI thread only, called from another thread\n",
                 where ? where : "?");
    std::fflush(stderr);
    std::abort();
}

}  // namespace pv
