// Mailboxes and their delivery. A user's mailbox is its index, POP3/<host>.bin, a plain run of
// 249-byte entries oldest first, and one message file per entry. A delivery, asked for by the
// workstation, sends every message as one frame in index order, in its place among the user's
// other sends (it waits in the back-connection's send queue), and deletes what the
// workstation has: a message counts as sent once the workstation's TCP stack has acknowledged
// all of its bytes, not once they are written into the socket.
//
// A delivery never loses an entry, even when the process is killed half-way: before the index
// is emptied its entries are written and synced to a side file beside it (<host>.bin.out, the
// same entries); each entry is zeroed there once its message has been acknowledged and its file
// deleted; the side file goes after the last. A connection that ends first puts back what was
// not acknowledged. A side file left behind is put back into the
// index (the entries whose files still exist, those not there already, behind what the index
// holds) before the next delivery of that mailbox, and at start-up before the listener opens.
// At worst a message is delivered twice.
#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/FixedArray.h"
#include "mail/MailboxStore.h"

namespace pv {

struct Group;
struct User;
class SendSource;

// Request 1000, sub-code 5: queues a delivery of the user's mailbox behind what is queued for
// it, unless one queued for it has not taken the index yet (that one sends what this one
// would). UI thread (row 39 + " (MAIL)" when it cannot be queued).
void StartMailboxSend(const MailboxStore& store, User& user);

// A delivery of host's mailbox, for a send queue. It takes the index when it reaches the head
// of its queue, reads each message file as the queue has room for it, and deletes it once
// acknowledged. A message that cannot be sent puts it and the rest back (RequeueEntries) and
// closes the back-connection; one whose file is missing is dropped (row 37), the rest put back.
// store outlives the delivery.
std::shared_ptr<SendSource> MailboxDelivery(const MailboxStore& store, const QString& host);

// Appends entries[from..] to the end of the user's index, behind any mail stored since the
// delivery emptied it; false when the index cannot be opened (row 27 then logged).
bool RequeueEntries(const MailboxStore& store, const QString& host, const MailboxEntries& entries,
                    std::size_t from);

// Start-up, on the UI thread before the listener opens, so that no delivery or fan-out runs
// beside it; the one recovery of POP3:
//   1. deletes what a crash left that is nobody's message (temporary message, side and record
//      files, spool files: nothing is receiving yet, so every one is cut short);
//   2. puts each side file left in POP3 back into its index. A side file whose index is not
//      there (no such mailbox now) stays where it is, and so does one that cannot be put back
//      (row 36);
//   3. finishes every fan-out record left behind (mail/FanOutRecord.h): each mail whole for all
//      its recipients, or for none;
//   4. deletes the message files that no index entry, side file or record left names.
void RecoverMailboxes(const MailboxStore& store);

// Start-up, after RecoverMailboxes: how many entries the index of each valid user of groups
// holds, the figure that every later store, delivery and put-back keeps up to date
// (CountMailbox).
void CountMailboxes(const MailboxStore& store, const FixedArray<Group>& groups);

// POP3/<host>.bin.out
QString MailboxSidePath(const QString& host);

}  // namespace pv
