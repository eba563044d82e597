/*
 * Counts detached worker threads under one mutex, so that closing can block until no worker is
 * inside. Start enters the gate on the caller's thread; the new thread then carries a Pass through
 * its work and leaves at the end. Around long waits the Pass moves its worker from one count to
 * the other, and each drop of Inside wakes the closer.
 */
#include "net/WorkerGate.h"

#include <stdexcept>
#include <thread>

#include "platform/Mutex.h"

namespace pv {

// Shared by the gate's owner and every worker it started: a worker still in a name lookup when
// the owner goes (or the process ends) comes back to it after everything else is gone.
struct WorkerGate::State {
    Mutex Lock;
    CondVar Changed;
    int Inside GUARDED_BY(Lock) = 0;
    int Outside GUARDED_BY(Lock) = 0;
    bool Closed GUARDED_BY(Lock) = false;
};

namespace {

void Enter(WorkerGate::State& g) {
    MutexLock lock(g.Lock);
    if (g.Closed) throw std::runtime_error("the Sockets form has gone");
    ++g.Inside;
}

void Leave(WorkerGate::State& g) {
    {
        MutexLock lock(g.Lock);
        --g.Inside;
    }
    g.Changed.NotifyAll();
}

}  // namespace

WorkerGate::WorkerGate() : state_(std::make_shared<State>()) {}

WorkerGate::~WorkerGate() = default;

int WorkerGate::Live() const {
    MutexLock lock(state_->Lock);
    return state_->Inside + state_->Outside;
}

std::function<int()> WorkerGate::LiveCount() const {
    return [state = state_] {
        MutexLock lock(state->Lock);
        return state->Inside + state->Outside;
    };
}

bool WorkerGate::Start(std::function<void(Pass&)> work) {
    try {
        // Counted before the thread exists, so a Close that follows at once already waits for this
        // worker.
        Enter(*state_);
    } catch (...) {
        return false;
    }
    try {
        std::thread([state = state_, work = std::move(work)] {
            Pass pass(state);
            work(pass);
            // A refused StepInside has already taken the worker out of both counts; leaving again
            // could turn Inside from 0 to -1, and Close waits for exactly 0.
            if (!pass.leftForGood_) Leave(*state);
        }).detach();
        return true;
    } catch (...) {
        // No thread will run to undo the entry, and Close would wait for it forever.
        Leave(*state_);
        return false;
    }
}

void WorkerGate::Pass::StepOutside() {
    State& g = *state_;
    {
        MutexLock lock(g.Lock);
        --g.Inside;
        ++g.Outside;
    }
    g.Changed.NotifyAll();
}

bool WorkerGate::Pass::StepInside() {
    State& g = *state_;
    MutexLock lock(g.Lock);
    --g.Outside;
    // Checked under the lock that raises Inside, so Close either waits for this worker or has it
    // refused.
    if (g.Closed) {
        leftForGood_ = true;
        return false;
    }
    ++g.Inside;
    return true;
}

bool WorkerGate::Pass::GateClosed() const {
    MutexLock lock(state_->Lock);
    return state_->Closed;
}

void WorkerGate::Open() {
    MutexLock lock(state_->Lock);
    state_->Closed = false;
}

void WorkerGate::Close() {
    State& g = *state_;
    MutexLock lock(g.Lock);
    // Set before the wait, which releases the lock: no new worker can then enter and prolong it.
    g.Closed = true;
    while (g.Inside != 0) g.Changed.Wait(lock);
}

bool WorkerGate::Closed() const {
    MutexLock lock(state_->Lock);
    return state_->Closed;
}

}  // namespace pv
