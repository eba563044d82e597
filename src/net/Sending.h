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
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/FixedArray.h"
#include "net/BackConnection.h"
#include "platform/File.h"
#include "platform/Mutex.h"
#include "platform/ThreadAnnotations.h"

namespace pv {

struct User;
struct Group;
class SendSource;
class WorkerGate;

enum SendMode { ToGroup = 1, ToUser = 2, ToGroupExceptHost = 3, ToAll = 4 };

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

// The bound of a queue's bytes: past it the connection counts as gone, as after the stall.
constexpr std::int64_t kMaxQueuedBytes = std::int64_t{64} * 1024 * 1024;
// Whether anything waits to go out to the user, and how many deliveries are queued or running.
bool SendsPending(const User& user);
int DeliveriesWaiting(const User& user);
std::int64_t QueuedBytes(const User& user);

// Event-loop turns, counted as far as direct tries need them: one post per turn in which a
// direct try was made ends it. One per network state (NetState::sendTurns); the post holds it
// weakly, so a turn's end that runs after its state has gone changes nothing. UI thread.
struct SendTurns {
    std::uint64_t Turn GUARDED_BY(kUiThread) = 1;
    bool EndPosted GUARDED_BY(kUiThread) = false;
};

// The sending of one network state (NetState::sender): the groups it sends to, the stall limit,
// the turns and the tests' copy fault. The back-connections flush and drop their queues through
// it (BackLinkQueue).
class Sender final : public BackLinkQueue {
  public:
    // The groups outlive this.
    explicit Sender(FixedArray<Group>& groups) : groups(groups) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // The frame (length, then the bytes) to every receiver of the mode. UI thread.
    void SendToUsers(User* user, const void* data, std::int32_t length, const QString& host,
                     int mode);
    // length bytes as they are to one user, behind what is queued for it. UI thread.
    void SendToUser(User& user, const void* data, std::int32_t length);
    // Writes what the link's queue holds as far as the socket takes it now. Past the stall
    // limit with something waiting, or when the socket fails, logs "Reset send proccess" and
    // hands the disconnect on. UI thread (or the only thread of a process that has no event
    // loop).
    FlushOutcome FlushSendQueue(BackLink& link) REQUIRES(kUiThread);
    // Flushes until the queue is empty or the connection is given up, waiting on the socket
    // itself: for a process without an event loop. False when given up.
    bool DrainSendQueue(BackLink& link);
    // How long a connection may take no byte (and acknowledge none that a delivery waits for)
    // while something waits for it: 60 seconds. Tests shorten it. Any thread.
    void SetSendStallLimitMs(int ms) { sendStallLimitMs.store(ms); }
    int SendStallLimitMs() const { return sendStallLimitMs.load(); }
    // The link is given up: it is shut down at once; closing it and the disconnect that follows
    // run later on the UI thread, never inside the caller. Any thread.
    void HandDisconnectToUi(const std::shared_ptr<BackLink>& link);
    // Tests: whether the copy of a frame into its queue fails, as an allocation failure would.
    void SetSendCopyFault(std::function<bool(std::int32_t length)> fault);

    // BackLinkQueue.
    FlushOutcome Flush(BackLink& link) REQUIRES(kUiThread) override { return FlushSendQueue(link); }
    int StallLimitMs() const override { return SendStallLimitMs(); }

    FixedArray<Group>& groups;
    // Any thread.
    std::atomic<int> sendStallLimitMs{60000};
    Mutex sendFaultLock;
    std::function<bool(std::int32_t)> sendCopyFault GUARDED_BY(sendFaultLock);
    // UI thread; held weakly by what is posted, which may run after this has gone.
    std::shared_ptr<SendTurns> sendTurns = std::make_shared<SendTurns>();
};

}  // namespace pv
