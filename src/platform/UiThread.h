// Handing work to the user-interface thread. A worker never touches a record, a socket or a
// widget of the UI thread itself; it posts a function that the UI thread runs in posting order.
// One UiThread lives in the core part of the server's state (a platform test makes its own); the
// core layer spells its use PostToUi, IsUiThread and AssertUiThread (core/UiThreadAccess.h).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <thread>

#include "platform/Mutex.h"
#include "platform/ThreadAnnotations.h"

class QObject;
class QSocketNotifier;

namespace pv {

class UiThread {
  public:
    UiThread() = default;
    // Closes the queue (what is still in it is destroyed without running) and the wake-up
    // descriptor; on the UI thread, after every thread that posts has been awaited.
    ~UiThread();
    UiThread(const UiThread&) = delete;
    UiThread& operator=(const UiThread&) = delete;

    // Marks the calling thread as the UI thread and opens the queue on the application object
    // that lives on it, if there is one: from then until that object goes (or Close) what is
    // posted runs on its loop. Again for a later application object, or a second time for the
    // same one (then it only marks).
    void Open();
    // Open, when an application object lives on the calling thread; otherwise nothing.
    void OpenIfApplicationHere();
    // Destroys what is still queued, here and without running it, while the state its captures
    // refer to is still there; later posts are dropped. UI thread.
    void Close();

    bool IsCurrent() const { return marked_.load() == std::this_thread::get_id(); }
    // The UI thread is the one Open marked, or, before any was marked, the one that made the
    // application object; with neither there is no event loop whose data could be raced.
    bool OnThisOrNone() const;

    // Runs fn on the UI thread's event loop, after everything posted before it. Safe from any
    // thread; from the UI thread too (the function then runs on a later turn of the loop). Only
    // an application object's loop runs anything: while the queue is not open (none made yet,
    // or it has gone) fn is dropped at once, and what is still queued when the object goes is
    // destroyed without running, on the UI thread. A loop that no longer turns (after the end
    // of exec) leaves it waiting.
    void Post(std::function<void()> fn);

  private:
    void Wake();
    void Drain();

    std::atomic<std::thread::id> marked_{};
    // Posted functions wait in a queue of our own, and the UI thread is woken through an
    // eventfd that a socket notifier on its loop watches. Nothing of the hand-over passes
    // through Qt's own event queue: its locking lives in the uninstrumented Qt library, where
    // ThreadSanitizer cannot see it, and a posted event allocated on a worker and read on the
    // UI thread was reported as a race under load. A mutex and a descriptor write are both seen.
    Mutex lock_;
    std::deque<std::function<void()>> posted_ GUARDED_BY(lock_);
    // Between Open and the application object's going: only then can anything posted ever
    // run. Kept here rather than asked of Qt, whose instance pointer a worker would read while
    // the UI thread clears it.
    bool open_ GUARDED_BY(lock_) = false;
    // Made once by the UI thread, before it starts any worker; written by every poster.
    std::atomic<int> wakeFd_{-1};
    QSocketNotifier* notifier_ = nullptr;  // UI thread only
};

// Aborts, naming the caller, when a routine that belongs to the UI thread runs on another one:
// records, sockets and widgets of the UI thread have no lock, so such a call is a race that may
// stay silent for months. Every build checks: once a thread is marked the check is one load and
// one comparison, and a race caught in the field is worth far more than that.
[[noreturn]] void UiThreadViolation(const char* where);
inline void AssertOnUiThread(const UiThread& ui, const char* where = __builtin_FUNCTION())
    ASSERT_CAPABILITY(kUiThread) {
    if (!ui.OnThisOrNone()) UiThreadViolation(where);
}

}  // namespace pv
