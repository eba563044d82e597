// Identification of accepted connections: which user a peer is, found off the UI thread by its
// address or by its forward-confirmed host name. Accepted connections wait in one of two queues
// for a few shared workers; what a worker finds it posts to the Sockets form (Connections.h),
// which alone records or closes connections.
#pragma once

#include <QString>
#include <chrono>
#include <memory>

namespace pv {

struct IncomingLink;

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
// Tests: another deadline for the lookups that start from now on (zero restores kLookupDeadline).
void SetLookupDeadline(std::chrono::milliseconds deadline);

// UI thread, for a connection from an address that matches no configured one, before it is
// queued: false when kMaxIdentifyingStrangers are waiting already (the connection is then closed
// at once). Logs the first refusal after the wait was last empty.
bool StrangerMayWait();
// Connections from unconfigured addresses queued or being identified (tests look).
int StrangersWaiting();

// Queues an accepted connection for identification and starts a worker for its queue when the
// queue has fewer than it may have. Logs the failure to start one; true when that left the
// connection queued with no worker to take it (it is then taken off the queue again, and the
// caller must count its identification as over).
bool QueueIdentification(const std::shared_ptr<IncomingLink>& link, const QString& address);
// Forgets every queued connection; a worker finishing its current one then ends.
void DropQueuedIdentifications();
// Forgets the queued connections and the workers: a worker of an earlier Sockets form that
// ended during a name lookup left without a word.
void ResetIdentification();

// Identifies one accepted connection, on an identification worker. False when the Sockets form
// went while a name lookup was pending: the worker must then end at once.
bool IdentifyConnection(const std::shared_ptr<IncomingLink>& link, const QString& address) noexcept;

}  // namespace pv
