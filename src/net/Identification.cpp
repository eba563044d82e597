#include "net/Identification.h"

#include <atomic>
#include <deque>

#include "core/EventLog.h"
#include "core/Messages.h"
#include "core/UiThreadAccess.h"
#include "net/Connections.h"
#include "net/NetState.h"
#include "net/Registry.h"
#include "net/Sending.h"
#include "platform/Socket.h"

namespace pv {
namespace {

// The accept hand-over: accepted connections wait here for an identification worker. Workers are
// few and shared. A peer whose address is configured needs no name lookup and has workers of its
// own, so a crowd of strangers whose lookups hang does not hold up a workstation's login.
struct IdentifyJob {
    std::shared_ptr<IncomingLink> Link;
    QString Address;
};
Mutex g_identifyMutex;
struct IdentifyLane {
    std::deque<IdentifyJob> Jobs GUARDED_BY(g_identifyMutex);
    int Workers GUARDED_BY(g_identifyMutex) = 0;
    int MaxWorkers = 0;
    // Jobs queued or in a worker's hands: each holds its connection's descriptor.
    int Waiting GUARDED_BY(g_identifyMutex) = 0;
    // Refusing since the wait was last empty (logged once for the episode).
    bool Refusing GUARDED_BY(g_identifyMutex) = false;
};
// One worker: an address match never waits, and one worker keeps the connections of a user in
// the order they came, so that the newest is the one recorded.
IdentifyLane g_knownLane{{}, 0, 1, 0, false};
IdentifyLane g_otherLane{{}, 0, kIdentificationWorkers, 0, false};

std::atomic<std::int64_t> g_lookupDeadlineMs{kLookupDeadline.count()};

// Once the wait has emptied, the next refusal is news again.
void Settle(IdentifyLane* lane) REQUIRES(g_identifyMutex) {
    if (lane->Waiting > 0) return;
    lane->Waiting = 0;
    lane->Refusing = false;
}

void JobDone(IdentifyLane* lane) REQUIRES(g_identifyMutex) {
    --lane->Waiting;
    Settle(lane);
}

void IdentificationWorker(IdentifyLane* lane) {
    for (;;) {
        IdentifyJob job;
        {
            MutexLock lock(g_identifyMutex);
            if (lane->Jobs.empty()) {
                --lane->Workers;
                return;
            }
            job = std::move(lane->Jobs.front());
            lane->Jobs.pop_front();
        }
        // A connection that went while it waited (its peer gave up) needs no lookup.
        if (!job.Link->Closed.load()) {
            // The Sockets form went during a name lookup: nothing of the server may be touched.
            if (!IdentifyConnection(job.Link, job.Address)) return;
        }
        job = IdentifyJob();  // its descriptor is no longer held here
        MutexLock lock(g_identifyMutex);
        JobDone(lane);
    }
}

// Starts a worker for lane, counted among the workers inside the gate; false when none started.
bool StartWorker(IdentifyLane* lane) {
    return StartWorkerThread([lane] { IdentificationWorker(lane); });
}

// The user whose host name the peer's address has, by a reverse lookup that a forward lookup
// confirms; null with name empty when there is none. False when the Sockets form went meanwhile.
bool UserByHostName(const QString& address, User*& user, QString& name) {
    // The wait runs outside the workers' gate: the Sockets form may go meanwhile, and then
    // nothing of the server is touched again. A lookup past its deadline counts as no name.
    WorkerStepsOutside();
    std::optional<QString> found =
        ConfirmedHostNameWithin(address, std::chrono::milliseconds(g_lookupDeadlineMs.load()));
    if (!WorkerStepsInside()) return false;
    name = found.value_or(QString());
    if (!name.isEmpty()) user = FindUserByHost(name);
    return true;
}

}  // namespace

bool QueueIdentification(const std::shared_ptr<IncomingLink>& link, const QString& address) {
    // An address match only, no name lookup: it decides which lane the connection joins.
    IdentifyLane* lane = FindUserByHost(address) ? &g_knownLane : &g_otherLane;
    bool startWorker = false;
    {
        MutexLock lock(g_identifyMutex);
        lane->Jobs.push_back({link, address});
        ++lane->Waiting;
        if (lane->Workers < lane->MaxWorkers) {
            ++lane->Workers;
            startWorker = true;
        }
    }
    if (!startWorker || StartWorker(lane)) return false;
    bool orphaned = false;
    {
        MutexLock lock(g_identifyMutex);
        if (--lane->Workers == 0 && !lane->Jobs.empty() && lane->Jobs.back().Link == link) {
            // Nobody would ever take it.
            lane->Jobs.pop_back();
            JobDone(lane);
            orphaned = true;
        }
    }
    AddLog("Error CreateProccess for new connect");
    return orphaned;
}

void DropQueuedIdentifications() {
    MutexLock lock(g_identifyMutex);
    for (IdentifyLane* lane : {&g_knownLane, &g_otherLane}) {
        lane->Waiting -= static_cast<int>(lane->Jobs.size());
        lane->Jobs.clear();
        Settle(lane);
    }
}

void ResetIdentification() {
    MutexLock lock(g_identifyMutex);
    for (IdentifyLane* lane : {&g_knownLane, &g_otherLane}) {
        lane->Jobs.clear();
        lane->Workers = 0;
        lane->Waiting = 0;
        lane->Refusing = false;
    }
}

void SetLookupDeadline(std::chrono::milliseconds deadline) {
    g_lookupDeadlineMs.store(deadline.count() > 0 ? deadline.count() : kLookupDeadline.count());
}

bool StrangerMayWait() {
    AssertUiThread();
    {
        MutexLock lock(g_identifyMutex);
        // Only this thread adds to the wait, so the room seen here is still there when the
        // connection is queued.
        if (g_otherLane.Waiting < kMaxIdentifyingStrangers) return true;
        if (g_otherLane.Refusing) return false;
        g_otherLane.Refusing = true;
    }
    AddLog(Msg(Row::IdentifyWaitFull));
    return false;
}

int StrangersWaiting() {
    MutexLock lock(g_identifyMutex);
    return g_otherLane.Waiting;
}

bool IdentifyConnection(const std::shared_ptr<IncomingLink>& link,
                        const QString& address) noexcept {
    const int handle = link->Sock.Fd();
    auto ended = [handle, link] {
        PostToUi([handle, link] {
            if (Net().connections) Net().connections->IdentificationEnded(handle, link);
        });
    };
    try {
        User* user = FindUserByHost(address);
        QString name;
        if (!user && !UserByHostName(address, user, name)) return false;
        if (!user) {
            AddLog(Msg(Row::IllegalUserFrom) + address + " " + name + Msg(Row::IllegalUserSuffix));
            // Left open, such a connection would be a way to exhaust the server.
            PostToUi([handle, link] {
                if (Net().connections) Net().connections->DropConnection(handle, link);
            });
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
        PostToUi([handle, link, user] {
            if (Net().connections) Net().connections->RecordConnection(handle, link, *user);
        });
        QueueBackConnect(*user, address);
    } catch (...) {
        AddLog("Error Server->OnConnect Client");
        ended();
    }
    return true;
}

}  // namespace pv
