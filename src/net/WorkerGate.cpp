// The workers' gate: the identification and stored-mail workers run inside it, and the Sockets
// form closes it when it goes and waits for every worker inside (see net/Sending.h).
#include <functional>
#include <stdexcept>
#include <thread>

#include "net/Sending.h"
#include "platform/Mutex.h"

namespace pv {

namespace {

// The workers' gate. Never destroyed: a worker still in a name lookup when the process exits
// comes back to it after everything else is gone.
struct WorkerGate {
    Mutex Lock;
    CondVar Changed;
    int Inside GUARDED_BY(Lock) = 0;
    int Outside GUARDED_BY(Lock) = 0;
    bool Closed GUARDED_BY(Lock) = false;
};
WorkerGate& Gate() {
    static WorkerGate* gate = new WorkerGate;
    return *gate;
}
// Set on a worker that found the gate closed when it came back inside: it is no longer counted.
thread_local bool t_leftForGood = false;

}  // namespace

int LiveWorkers() {
    WorkerGate& g = Gate();
    MutexLock lock(g.Lock);
    return g.Inside + g.Outside;
}

void WorkerStarted() {
    WorkerGate& g = Gate();
    MutexLock lock(g.Lock);
    if (g.Closed) throw std::runtime_error("the Sockets form has gone");
    ++g.Inside;
}

void WorkerEnded() {
    if (t_leftForGood) return;
    WorkerGate& g = Gate();
    {
        MutexLock lock(g.Lock);
        --g.Inside;
    }
    g.Changed.NotifyAll();
}

bool StartWorkerThread(std::function<void()> work) {
    try {
        WorkerStarted();
    } catch (...) {
        return false;
    }
    try {
        std::thread([work = std::move(work)] {
            work();
            WorkerEnded();
        }).detach();
        return true;
    } catch (...) {
        WorkerEnded();
        return false;
    }
}

void WorkerStepsOutside() {
    WorkerGate& g = Gate();
    {
        MutexLock lock(g.Lock);
        --g.Inside;
        ++g.Outside;
    }
    g.Changed.NotifyAll();
}

bool WorkerStepsInside() {
    WorkerGate& g = Gate();
    MutexLock lock(g.Lock);
    --g.Outside;
    if (g.Closed) {
        t_leftForGood = true;
        return false;
    }
    ++g.Inside;
    return true;
}

void OpenWorkerGate() {
    WorkerGate& g = Gate();
    MutexLock lock(g.Lock);
    g.Closed = false;
}

void CloseWorkerGate() {
    WorkerGate& g = Gate();
    MutexLock lock(g.Lock);
    g.Closed = true;
    while (g.Inside != 0) g.Changed.Wait(lock);
}

bool WorkerGateClosed() {
    WorkerGate& g = Gate();
    MutexLock lock(g.Lock);
    return g.Closed;
}

}  // namespace pv
