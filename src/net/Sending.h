// Outbound sending: frames to one user, a group or everybody over their back-connections.
//
// Each back-connection has one queue (net/SendQueue.h), drained on the UI thread as the socket
// takes bytes: a frame is copied once into it, and the frames queued for one connection during
// one event-loop turn leave in one call. A user's frames keep the order they were sent in,
// mailbox deliveries among them. What a workstation that stops reading makes the server hold is
// bounded by bytes and by time, never by a count of frames: a reader however slow is never cut
// off for a burst.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/File.h"

namespace pv {

struct User;
class BackLink;
class SendSource;
class WorkerGate;

enum SendMode { ToGroup = 1, ToUser = 2, ToGroupExceptHost = 3, ToAll = 4 };

// The frame (length, then the bytes) to every receiver of the mode. UI thread.
void SendToUsers(User* user, const void* data, std::int32_t length, const QString& host, int mode);
// length bytes as they are to one user, behind what is queued for it. UI thread.
void SendToUser(User& user, const void* data, std::int32_t length);
// A source (a mailbox delivery) behind what is queued for the user, or nothing when the source
// queued last has not begun and covers it (SendSource::Covers). False, with the source
// untouched, when the user has no back-connection to queue it on. UI thread.
bool QueueSource(User& user, std::shared_ptr<SendSource> source);
// The same on a link of one's own, flushed by the caller (DrainSendQueue).
void QueueSource(BackLink& link, std::shared_ptr<SendSource> source);
// Opens an existing file exclusively, retrying every 5 ms for up to 60 seconds; row 27 and no
// file when it never succeeds. Any thread; off the UI thread it gives up at once when the
// workers' gate closes.
std::optional<File> OpenFileRetry(const QString& path, OpenMode mode, const WorkerGate& workers);

// What a flush leaves to its caller.
enum class FlushOutcome {
    Idle,       // the queue is empty
    WantWrite,  // the socket is full: flush again once it has room
    WaitAck,    // a delivery at the head waits for acknowledgements: flush again soon
    Gone,       // the connection is given up; its disconnect has been handed on
};
// Writes what the link's queue holds as far as the socket takes it now. Past the stall limit
// with something waiting, or when the socket fails, logs "Reset send proccess" and hands the
// disconnect on. UI thread (or the only thread of a process that has no event loop).
FlushOutcome FlushSendQueue(BackLink& link);
// Drops what the link's queue holds; each source in it is abandoned (a delivery puts its
// messages back). The connection has ended or is being replaced.
void DropSendQueue(BackLink& link);
// Flushes until the queue is empty or the connection is given up, waiting on the socket
// itself: for a process without an event loop. False when given up.
bool DrainSendQueue(BackLink& link);
// The bound of a queue's bytes: past it the connection counts as gone, as after the stall.
constexpr std::int64_t kMaxQueuedBytes = std::int64_t{64} * 1024 * 1024;
// How long a connection may take no byte (and acknowledge none that a delivery waits for)
// while something waits for it: 60 seconds. Tests shorten it. Any thread.
void SetSendStallLimitMs(int ms);
int SendStallLimitMs();
// Whether anything waits to go out to the user, and how many deliveries are queued or running.
bool SendsPending(const User& user);
int DeliveriesWaiting(const User& user);
std::int64_t QueuedBytes(const User& user);
// The link is given up: it is shut down at once; closing it and the disconnect that follows
// run later on the UI thread, never inside the caller. Any thread.
void HandDisconnectToUi(const std::shared_ptr<BackLink>& link);

// Event-loop turns, counted as far as direct tries need them: one post per turn in which a
// direct try was made ends it. One per network state (NetState::sendTurns); the post holds it
// weakly, so a turn's end that runs after its state has gone changes nothing. UI thread.
struct SendTurns {
    std::uint64_t Turn = 1;
    bool EndPosted = false;
};

// Tests: whether the copy of a frame into its queue fails, as an allocation failure would.
void SetSendCopyFault(std::function<bool(std::int32_t length)> fault);

}  // namespace pv
