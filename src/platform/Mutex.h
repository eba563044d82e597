// The mutex of the server's own code: std::mutex with the annotations the lock analysis needs
// (see ThreadAnnotations.h), a scoped lock, and a condition variable that waits on the scoped
// lock. The standard types carry no annotations, so data guarded by them cannot be checked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/ThreadAnnotations.h"

namespace pv {

class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }

  private:
    std::mutex m_;
};

// Holds the mutex for its scope. A condition variable may release and take it again while it
// waits; for the analysis it is held throughout, which is what the code between waits sees.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() RELEASE() { m_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    friend class CondVar;
    Mutex& m_;
};

class CondVar {
  public:
    void Wait(MutexLock& lock) { cv_.wait(lock.m_); }
    template <class Predicate>
    void Wait(MutexLock& lock, Predicate ready) {
        cv_.wait(lock.m_, std::move(ready));
    }
    // False once the deadline has passed (a wake-up may still come early: callers re-check).
    bool WaitUntil(MutexLock& lock, std::chrono::steady_clock::time_point deadline) {
        return cv_.wait_until(lock.m_, deadline) == std::cv_status::no_timeout;
    }
    void NotifyOne() { cv_.notify_one(); }
    void NotifyAll() { cv_.notify_all(); }

  private:
    std::condition_variable_any cv_;
};

}  // namespace pv
