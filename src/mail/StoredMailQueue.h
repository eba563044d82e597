// The stored mails handed over, and the one worker that stores them, one after the other in the
// order they came: so a recipient's mails reach its index in that order, and only that worker
// makes message files. The notices come back to the UI thread. The sender's own connection is
// not read meanwhile: its next frame is handled once its mail is stored and synced for every
// recipient. One per server (ServerState), made after the mailbox store and the network state it
// serves.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "mail/MailboxStore.h"
#include "mail/StoredMail.h"
#include "platform/ThreadAnnotations.h"

namespace pv {

struct NetState;
class SpareJob;

class StoredMailQueue {
  public:
    // mailboxes (where the mails go, and whom their notices are told to) and net (its registry,
    // where the recipients online are found, and its reception, which holds the senders)
    // outlive the queue; so the worker, which the queue waits for as it goes, never outlives
    // the store it writes to.
    StoredMailQueue(MailboxStore& mailboxes, NetState& net);
    // Stores what was handed over and waits for the worker: no mail handed over is dropped.
    // The notices not sent yet are not sent any more.
    ~StoredMailQueue();
    StoredMailQueue(const StoredMailQueue&) = delete;
    StoredMailQueue& operator=(const StoredMailQueue&) = delete;

    // UI thread: queues the mail for the worker, which is started when none runs, and holds
    // the sender's reading until the mail is on the disk.
    void HandOver(std::unique_ptr<StoredMail> m) REQUIRES(kUiThread);
    // Stored mails handed over whose notices have not been sent yet.
    int Pending() const;
    // Bytes of the bodies waiting in memory to be stored (spooled ones are in their files).
    std::int64_t InMemory() const;
    // UI thread, for tests and benchmarks without a running event loop: waits until every
    // stored mail handed over is in its mailboxes, then sends the notices that are due.
    void WaitForAll();
    // The network state it serves.
    NetState& Network() const { return net_; }
    // The mailbox store it writes to.
    MailboxStore& Mailboxes() const { return mailboxes_; }

    // What the worker shares with the queue; it outlives either.
    struct State;

  private:
    friend class DueStart;
    // Worker: stores the waiting mails until there are none; the caller has set Running.
    static void StoreWaiting(const std::shared_ptr<State>& state);
    void SendDueNotices() REQUIRES(kUiThread);
    void ReleaseOverBound() REQUIRES(kUiThread);
    void StartIfDue(const std::shared_ptr<SpareJob>& spare) REQUIRES(kUiThread);

    MailboxStore& mailboxes_;
    NetState& net_;
    std::shared_ptr<State> state_;
    // UI thread: the senders held because the waiting mail had passed the bound.
    std::vector<QString> overBound_ GUARDED_BY(kUiThread);
};

}  // namespace pv
