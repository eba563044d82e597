// The database request dispatcher: every body a workstation sends whose command code is not 4000.
//
//   50           Copy Data: the flagged sections of day SourceDate onto day Date; the 7 days from
//                Date go to the whole group (day reply, kind 2), or a refusal 7000 to the sender.
//   1000 / 1     identify: the request comes back as 1000 / 2 with the user's name, "SERVER" and
//                the group's FirstDate.
//   1000 / 3     read DayCount days (at most 7) from Date: day reply, kind 1, to the sender.
//   1000 / 5     hand the sender's mailbox over (the mail layer's delivery).
//   1000 / other nothing.
//   5000         the workstation reports a network fault: row 40 with its host.
//   any other    a change to day Date: written, passed on unchanged to the group's other hosts,
//                acknowledged to the sender with the notice 3000 (or refused with 7000).
#pragma once

#include <QString>
#include <cstdint>

#include "core/WireCodes.h"
#include "db/Records.h"
#include "platform/ThreadAnnotations.h"

namespace pv {

struct User;

// Where the identify reply puts the server's mark and the group's FirstDate: inside Memo, which
// the request record carries as opaque bytes.
constexpr std::size_t kServerMarkOffset = 298;  // length byte 6, then "SERVER"
constexpr std::size_t kFirstDateOffset = 555;   // double

// The answered code a notice carries in OrigCode: inserting a row (40, and 42) is undone by
// deleting it (41) and the other way round; every other code is its own.
std::int32_t NoticeOrigCode(std::int32_t code);

// The mailbox delivery started by request 1000 / 5: the mail layer's, which sits beside this
// one, so whoever routes the frames (the application) passes it in.
class MailboxSender {
  public:
    virtual ~MailboxSender() = default;
    virtual void SendMailbox(User& user) const REQUIRES(kUiThread) = 0;
};

// A body shorter than a request record is read as if padded with zero bytes, and whatever goes
// back is a whole record. Runs on the UI thread; the body stays valid until it returns. With no
// mailbox sender the mailbox request is answered by nothing.
void HandleDBRequest(User& user, const QString& host, const std::uint8_t* body, std::int32_t length,
                     const MailboxSender* mailboxes) noexcept;

}  // namespace pv
