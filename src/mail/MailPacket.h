// The mail packet (code 4000) and its fan-out: stored mail goes into each recipient's mailbox
// (an index entry and a message file in POP3) with a new-mail notice for those online; a live
// message goes at once to the recipients online and is never stored.
//
// A stored mail is written once: one message file with its content synced, a hard link to it
// under each further recipient's own name (a copy where links are refused), one sync of POP3,
// then the index appends, synced together, and only then the notices. That disk work runs on the
// stored-mail queue's worker (StoredMailQueue.h), one mail after the other, so the UI thread goes
// on serving everybody else meanwhile; the notices come back to the UI thread. The sender's own
// connection is not read meanwhile: its next frame is handled once its mail is stored and
// synced for every recipient.
#pragma once

#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>

#include "core/WireCodes.h"
#include "net/Reception.h"
#include "platform/ShortString.h"

namespace pv {

struct User;
class StoredMailQueue;

// The first 1056 bytes of a mail body. The server reads only the kind, the recipients and the
// sender's name; the rest belongs to the workstations and is stored byte for byte.
//   0 MailCode int32 (4000) | 4 MailKind | 5 workstation data (27) | 32 Recipients string[255]
//   288 SenderName string[255] | 544 workstation data (512)
// When Recipients is "LONG@@ADDRESS", an int32 L and L bytes of recipient list follow.
struct MailHeader {
    std::int32_t MailCode;
    std::uint8_t MailKind;
    std::uint8_t Station1[27];
    ShortString<255> Recipients;
    ShortString<255> SenderName;
    std::uint8_t Station2[512];
} __attribute__((packed));
static_assert(sizeof(MailHeader) == 1056);
static_assert(offsetof(MailHeader, MailKind) == 4);
static_assert(offsetof(MailHeader, Recipients) == 32);
static_assert(offsetof(MailHeader, SenderName) == 288);
static_assert(offsetof(MailHeader, Station2) == 544);

inline constexpr char kLongAddress[] = "LONG@@ADDRESS";

// Runs on the UI thread for every complete body with code 4000; logs its own failures. A stored
// mail is handed to the queue's worker (a spool file taken over) and this returns at once; the
// sender's reading is held (net/Reception.h) until the mail is stored. The recipients are found
// among the users of the queue's network state, and the body goes into its mailbox store.
void HandleMailPacket(StoredMailQueue& queue, User& sender, const QString& host, MailBody& body,
                      const QString& spoolName) noexcept;

// Appends the pieces of text between separators, each trimmed of blanks; empty pieces count, but
// a separator at the very end adds none.
void SplitList(QChar separator, const QString& text, QStringList& list);
// The same pieces as views into text, copied nowhere: a list to hundreds is split on the UI
// thread.
QList<QStringView> SplitListViews(QChar separator, QStringView text);
// text without the runs of c at its start and its end.
QString TrimChar(QChar c, const QString& text);

}  // namespace pv
