#include "net/Identification.h"

#include "core/EventLog.h"
#include "core/Messages.h"
#include "core/UiThreadAccess.h"
#include "net/Registry.h"

namespace pv {

Identification::Identification(FixedArray<Group>& groups, WorkerGate& workers,
                               const NameResolver& names)
    : groups_(groups), workers_(workers), names_(names) {}

// Once the wait has emptied, the next refusal is news again.
void Identification::Settle(Lane& lane) {
    if (lane.Waiting > 0) return;
    lane.Waiting = 0;
    lane.Refusing = false;
}

void Identification::JobDone(Lane& lane) {
    --lane.Waiting;
    Settle(lane);
}

void Identification::Worker(WorkerGate::Pass& pass, bool known) {
    for (;;) {
        Job job;
        {
            MutexLock lock(lock_);
            Lane& lane = known ? known_ : other_;
            if (lane.Jobs.empty()) {
                --lane.Workers;
                return;
            }
            job = std::move(lane.Jobs.front());
            lane.Jobs.pop_front();
        }
        // A connection that went while it waited (its peer gave up) needs no lookup.
        if (!job.Link->Closed.load()) {
            // The Sockets form went during a name lookup: nothing of the server may be touched.
            if (!IdentifyConnection(pass, job.Link, job.Address)) return;
        }
        job = Job();  // its descriptor is no longer held here
        MutexLock lock(lock_);
        JobDone(known ? known_ : other_);
    }
}

// The user whose host name the peer's address has, by a reverse lookup that a forward lookup
// confirms; null with name empty when there is none. False when the Sockets form went meanwhile.
bool Identification::UserByHostName(WorkerGate::Pass& pass, const QString& address, User*& user,
                                    QString& name) {
    // The wait runs outside the workers' gate: the Sockets form may go meanwhile, and then
    // nothing of the server is touched again. A lookup past its deadline counts as no name.
    // What the wait uses is taken first and held by the wait itself: the network state may be
    // gone by the time it ends.
    const NameResolver::Asker names = names_.Share();
    const std::chrono::milliseconds deadline(lookupDeadlineMs_.load());
    pass.StepOutside();
    std::optional<QString> found = names.ConfirmedHostNameWithin(address, deadline);
    if (!pass.StepInside()) return false;
    name = found.value_or(QString());
    if (!name.isEmpty()) user = FindUserByHost(groups_, name);
    return true;
}

bool Identification::QueueIdentification(const std::shared_ptr<IncomingLink>& link,
                                         const QString& address) {
    // An address match only, no name lookup: it decides which lane the connection joins.
    const bool known = FindUserByHost(groups_, address) != nullptr;
    bool startWorker = false;
    {
        MutexLock lock(lock_);
        Lane& lane = known ? known_ : other_;
        lane.Jobs.push_back({link, address});
        ++lane.Waiting;
        if (lane.Workers < lane.MaxWorkers) {
            ++lane.Workers;
            startWorker = true;
        }
    }
    if (!startWorker) return false;
    // The lanes live as long as this, which outlives every worker inside the gate; a worker
    // outside it touches nothing of this once it finds the gate closed.
    if (workers_.Start([this, known](WorkerGate::Pass& pass) { Worker(pass, known); }))
        return false;
    bool orphaned = false;
    {
        MutexLock lock(lock_);
        Lane& lane = known ? known_ : other_;
        if (--lane.Workers == 0 && !lane.Jobs.empty() && lane.Jobs.back().Link == link) {
            // Nobody would ever take it.
            lane.Jobs.pop_back();
            JobDone(lane);
            orphaned = true;
        }
    }
    AddLog("Error CreateProccess for new connect");
    return orphaned;
}

void Identification::DropQueuedIdentifications() {
    MutexLock lock(lock_);
    for (Lane* lane : {&known_, &other_}) {
        lane->Waiting -= static_cast<int>(lane->Jobs.size());
        lane->Jobs.clear();
        Settle(*lane);
    }
}

void Identification::ResetIdentification() {
    MutexLock lock(lock_);
    for (Lane* lane : {&known_, &other_}) {
        lane->Jobs.clear();
        lane->Workers = 0;
        lane->Waiting = 0;
        lane->Refusing = false;
    }
}

void Identification::SetLookupDeadline(std::chrono::milliseconds deadline) {
    lookupDeadlineMs_.store(deadline.count() > 0 ? deadline.count() : kLookupDeadline.count());
}

bool Identification::StrangerMayWait() {
    AssertUiThread();
    {
        MutexLock lock(lock_);
        // Only this thread adds to the wait, so the room seen here is still there when the
        // connection is queued.
        if (other_.Waiting < kMaxIdentifyingStrangers) return true;
        if (other_.Refusing) return false;
        other_.Refusing = true;
    }
    AddLog(Msg(Row::IdentifyWaitFull));
    return false;
}

int Identification::StrangersWaiting() {
    MutexLock lock(lock_);
    return other_.Waiting;
}

void Identification::PostToSink(std::function<void(IdentificationSink&)> call) {
    // What runs after this has gone (a test's network state that ended first) finds nobody.
    PostToUi([this, alive = std::weak_ptr<const int>(alive_), call = std::move(call)] {
        AssertUiThread();
        if (!alive.lock()) return;
        if (IdentificationSink* sink = sink_.load()) call(*sink);
    });
}

bool Identification::IdentifyConnection(WorkerGate::Pass& pass,
                                        const std::shared_ptr<IncomingLink>& link,
                                        const QString& address) noexcept {
    const int handle = link->Sock.Fd();
    auto ended = [this, handle, link] {
        PostToSink([handle, link](IdentificationSink& s)
                       REQUIRES(kUiThread) { s.IdentificationEnded(handle, link); });
    };
    try {
        User* user = FindUserByHost(groups_, address);
        QString name;
        if (!user && !UserByHostName(pass, address, user, name)) return false;
        if (!user) {
            AddLog(Msg(Row::IllegalUserFrom) + address + " " + name + Msg(Row::IllegalUserSuffix));
            // Left open, such a connection would be a way to exhaust the server.
            PostToSink([handle, link](IdentificationSink& s)
                           REQUIRES(kUiThread) { s.DropConnection(handle, link); });
            return true;
        }
        user->ServerHandle.store(handle);
        if (link->Closed.load()) {
            // The connection went while it was being identified; its disconnect may have come too
            // early to see the handle.
            int expected = handle;
            user->ServerHandle.compare_exchange_strong(expected, -1);
            ended();
            return true;
        }
        PostToSink([handle, link, user](IdentificationSink& s)
                       REQUIRES(kUiThread) { s.RecordConnection(handle, link, *user); });
        if (IdentificationSink* sink = sink_.load()) sink->QueueBackConnect(*user, address);
    } catch (...) {
        AddLog("Error Server->OnConnect Client");
        ended();
    }
    return true;
}

}  // namespace pv
