// Identification of accepted connections: which user a peer is, found off the UI thread by its
// address or by its forward-confirmed host name. Accepted connections wait in one of two queues
// for a few shared workers; what a worker finds it posts to the Sockets form (its sink, below),
// which alone records or closes connections.
#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "core/FixedArray.h"
#include "net/WorkerGate.h"
#include "platform/Mutex.h"
#include "platform/Socket.h"
#include "platform/ThreadAnnotations.h"

namespace pv {

struct User;
struct Group;

// Connections from one address that may wait for identification at once; more are closed as
// they come.
constexpr int kMaxIdentifyingPerAddress = 8;
// Identification workers at once, for the whole server.
constexpr int kIdentificationWorkers = 8;
// Connections from addresses that match no configured address that may wait for identification
// at once (queued or being looked up), for the whole server: each holds a descriptor, and a
// resolver that is slow or dead must not let strangers take them all. More are closed as they
// come, and that is logged once until the wait has emptied again.
constexpr int kMaxIdentifyingStrangers = 64;
// How long a peer's name lookup may take; past it the peer matches no user.
constexpr std::chrono::milliseconds kLookupDeadline{3000};
// One accepted connection's descriptor, shared with its identification worker so that the
// number is not reused while the worker may still record it.
struct IncomingLink {
    explicit IncomingLink(Socket s) : Sock(std::move(s)) {}
    Socket Sock;
    std::atomic<bool> Closed{false};
};

// Where identification's findings go: the Sockets form (Connections.h), which alone records or
// closes connections. Installed by the form while it lives.
class IdentificationSink {
  public:
    virtual ~IdentificationSink() = default;
    // UI thread, posted by a worker once it has written the user's ServerHandle.
    virtual void RecordConnection(int handle, const std::shared_ptr<IncomingLink>& link, User& user)
        REQUIRES(kUiThread) = 0;
    // UI thread, posted by a worker for a peer that matches no user.
    virtual void DropConnection(int handle, const std::shared_ptr<IncomingLink>& link)
        REQUIRES(kUiThread) = 0;
    // UI thread, posted by a worker that recorded nothing (the connection went meanwhile).
    virtual void IdentificationEnded(int handle, const std::shared_ptr<IncomingLink>& link)
        REQUIRES(kUiThread) = 0;
    // The worker, inside the workers' gate (so the form is there): the user it found at address
    // is queued for its back-connection.
    virtual void QueueBackConnect(User& user, const QString& address) = 0;
};

// The accept hand-over of one network state (NetState::identification): accepted connections
// wait here for an identification worker. Workers are few and shared. A peer whose address is
// configured needs no name lookup and has workers of its own, so a crowd of strangers whose
// lookups hang does not hold up a workstation's login.
class Identification {
  public:
    // The groups are searched by the workers while the UI thread runs (their membership never
    // changes once built); the gate and the resolver outlive this.
    Identification(FixedArray<Group>& groups, WorkerGate& workers, const NameResolver& names);
    Identification(const Identification&) = delete;
    Identification& operator=(const Identification&) = delete;

    // UI thread: installed by the Sockets form; null removes it.
    void SetSink(IdentificationSink* sink) { sink_.store(sink); }

    // Tests: another deadline for the lookups that start from now on (zero restores
    // kLookupDeadline).
    void SetLookupDeadline(std::chrono::milliseconds deadline);

    // UI thread, for a connection from an address that matches no configured one, before it is
    // queued: false when kMaxIdentifyingStrangers are waiting already (the connection is then
    // closed at once). Logs the first refusal after the wait was last empty.
    bool StrangerMayWait();
    // Connections from unconfigured addresses queued or being identified (tests look).
    int StrangersWaiting();

    // Queues an accepted connection for identification and starts a worker for its queue when
    // the queue has fewer than it may have. Logs the failure to start one; true when that left
    // the connection queued with no worker to take it (it is then taken off the queue again, and
    // the caller must count its identification as over).
    bool QueueIdentification(const std::shared_ptr<IncomingLink>& link, const QString& address);
    // Forgets every queued connection; a worker finishing its current one then ends.
    void DropQueuedIdentifications();
    // Forgets the queued connections and the workers: a worker of an earlier Sockets form that
    // ended during a name lookup left without a word.
    void ResetIdentification();

    // Identifies one accepted connection, on an identification worker. False when the Sockets
    // form went while a name lookup was pending: the worker must then end at once.
    bool IdentifyConnection(WorkerGate::Pass& pass, const std::shared_ptr<IncomingLink>& link,
                            const QString& address) noexcept;

  private:
    struct Job {
        std::shared_ptr<IncomingLink> Link;
        QString Address;
    };
    struct Lane {
        std::deque<Job> Jobs;
        int Workers = 0;
        int MaxWorkers = 0;
        // Jobs queued or in a worker's hands: each holds its connection's descriptor.
        int Waiting = 0;
        // Refusing since the wait was last empty (logged once for the episode).
        bool Refusing = false;
    };
    void Settle(Lane& lane) REQUIRES(lock_);
    void JobDone(Lane& lane) REQUIRES(lock_);
    void Worker(WorkerGate::Pass& pass, bool known);
    bool UserByHostName(WorkerGate::Pass& pass, const QString& address, User*& user, QString& name);
    // Posts call(sink) to the UI thread, where it runs while a sink is installed (so each call
    // may be REQUIRES(kUiThread)).
    void PostToSink(std::function<void(IdentificationSink&)> call);

    FixedArray<Group>& groups_;
    WorkerGate& workers_;
    const NameResolver& names_;
    std::atomic<IdentificationSink*> sink_{nullptr};
    // Held weakly by what is posted to the UI thread, which may run after this has gone.
    const std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);
    std::atomic<std::int64_t> lookupDeadlineMs_{kLookupDeadline.count()};
    Mutex lock_;
    // One worker: an address match never waits, and one worker keeps the connections of a user
    // in the order they came, so that the newest is the one recorded.
    Lane known_ GUARDED_BY(lock_){{}, 0, 1, 0, false};
    Lane other_ GUARDED_BY(lock_){{}, 0, kIdentificationWorkers, 0, false};
};

}  // namespace pv
