// Outbound sending: frames to one user, a group or everybody over their back-connections, in
// order per user even when part of the sending is handed to worker threads.
//
// Order: the direct send on the UI thread happens only when no worker of the user is pending;
// every worker takes the next ticket and sends only after the worker with the previous ticket
// has finished. Tickets count per back-connection: when it comes up again (a new generation)
// the workers of the old one give up without sending.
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

enum SendMode { ToGroup = 1, ToUser = 2, ToGroupExceptHost = 3, ToAll = 4 };

// The frame (length, then the bytes) to every receiver of the mode. UI thread.
void SendToUsers(User* user, const void* data, std::int32_t length, const QString& host,
                 int mode);
// length bytes as they are to one user, directly or through a send worker. UI thread.
void SendToUser(User& user, const void* data, std::int32_t length);
void CloseSendThreads(User& user);
// All bytes, retrying while the connection stays; false with error "Reset send proccess" when it
// went away (or took nothing for 60 seconds).
bool SendWithRetry(BackLink* socket, const void* data, std::int32_t length, QString& error);
// A whole file as one frame, in pieces of 65,536 bytes. Throws when it cannot be read or sent.
void SendFile(BackLink* socket, const QString& path);
// Opens an existing file exclusively, retrying every 5 ms for up to 60 seconds; row 27 and no
// file when it never succeeds. Any thread.
std::optional<File> OpenFileRetry(const QString& path, OpenMode mode);

// A worker's place in the user's order: what the mailbox worker takes besides the send workers.
struct SendTurn {
    User* user = nullptr;
    std::int32_t Ticket = 0;
    std::uint32_t Generation = 0;
    std::shared_ptr<BackLink> Link;  // the back-connection the turn belongs to
};
// UI thread: the next ticket of the user (TicketsIssued + 1) for a worker about to start. The
// caller adds 1 to TicketsIssued once the worker runs.
SendTurn NextTurn(User& user);
// Worker: waits until the turn has come; false (nothing to send) when the back-connection the
// turn belongs to has gone in the meantime (declared gone, or a new one came up). It sleeps until
// something changes the turn; it does not poll.
bool WaitForTurn(const SendTurn& turn);
// Worker: its send is over, successful or not; the next ticket may go.
void EndTurn(const SendTurn& turn);
// Worker: the back-connection failed. It is shut down at once; closing it and the disconnect
// that follows run on the UI thread.
void HandDisconnectToUi(const SendTurn& turn);

// A user's sends held for workers at once, and their bytes: past either bound the back-connection
// counts as gone, as after a minute without progress.
constexpr int kMaxPendingSends = 64;
constexpr std::int64_t kMaxPendingBytes = std::int64_t{16} * 1024 * 1024;

// The workers' gate. Send, mailbox and identification workers run inside it from WorkerStarted
// to WorkerEnded; the Sockets form closes it when it goes and waits for every worker inside, so
// that none outlives the registry, the sockets or the log. A worker inside must end soon once
// the form goes: its waits are woken (turns and back-connections are shut down).
// Workers still running, inside or outside (tests wait for 0 before they reset).
int LiveWorkers();
// UI thread, before a worker starts. Throws once the gate is closed.
void WorkerStarted();
// The worker, as its last step.
void WorkerEnded();
// Around a wait that nobody can cut short (a name lookup) the worker steps outside: the gate may
// close meanwhile. WorkerStepsInside is false when it has: the worker must then end at once,
// touching nothing but its own locals (WorkerEnded then does nothing).
void WorkerStepsOutside();
bool WorkerStepsInside();
// The Sockets form: OpenWorkerGate when it is made, CloseWorkerGate when it goes.
void OpenWorkerGate();
void CloseWorkerGate();
bool WorkerGateClosed();

// Tests: whether a worker's copy of its bytes fails, as an allocation failure would.
void SetSendCopyFault(std::function<bool(std::int32_t length)> fault);

}  // namespace pv
