#include "proto/Requests.h"

#include <algorithm>
#include <cstring>

#include "core/EventLog.h"
#include "core/Messages.h"
#include "core/UiThreadAccess.h"
#include "db/Days.h"
#include "db/Index.h"
#include "db/Journal.h"
#include "db/Moves.h"
#include "net/NetState.h"
#include "net/Registry.h"
#include "net/Sending.h"
#include "platform/Cp1251.h"

namespace pv {
namespace {

constexpr std::int32_t kRecordSize = sizeof(Request);

// Everything below runs inside HandleDBRequest, which the UI thread alone enters: a group's reply
// buffer, notice and copy request are one each, shared by all its users' requests.

// Every day written on a workstation's behalf passes here once it is on disk and before anybody
// hears of it: the change journal answers "who changed that?" later.
void DayWritten(const User& user, Group& group, const Request& request, const QString& host)
    REQUIRES(kUiThread) {
    if (request.Code == kCopyDataCode)
        JournalCopy(group, user.UserName, host);
    else
        JournalChange(group, user.UserName, host, request);
}

void Send(User& user, const void* data, std::size_t length, const QString& host, SendMode mode)
    REQUIRES(kUiThread) {
    SendToUsers(&user, data, static_cast<std::int32_t>(length), host, mode);
}

void SendRefusal(User& user, Request request, const QString& host) REQUIRES(kUiThread) {
    request.OrigCode = request.Code;
    request.Code = kRefusalCode;
    Send(user, &request, sizeof request, host, ToUser);
}

// Ten years. Start-up fills every day missing between stored days, so one day this far in
// front of the first would cost that many template days: a mistyped year could fill the disk.
constexpr std::int64_t kFarBeforeFirstDay = 3660;

// Whether a write to date must be refused for lying too far in front of the first stored day.
// Only while days may go in front at all: a closed start refuses every such day already (row
// 34). Day 0 is the day operation's to report, and so is a file that cannot be read here; a
// database without a day has no first day to measure from.
bool FarBeforeFirstDay(const Group& group, double date) REQUIRES(kUiThread) {
    const std::int64_t day = WholeDay(date);
    if (day == 0 || group.CanPrepend == 0) return false;
    std::optional<double> first;
    try {
        first = FirstStoredDate(group.Files(), group.Name);
    } catch (const std::exception&) {
        return false;
    }
    return first && day < WholeDay(*first) - kFarBeforeFirstDay;
}

// Logs and refuses a write that FarBeforeFirstDay turns down; true when it did.
bool RefusedAsFarBeforeFirstDay(User& user, const Group& group, const Request& request,
                                const QString& host) REQUIRES(kUiThread) {
    if (!FarBeforeFirstDay(group, request.Date)) return false;
    AddLog(Msg(Row::FarBeforeFirstDay) + group.Alias);
    SendRefusal(user, request, host);
    return true;
}

// Fills the day reply header in front of the blocks ReadDays left in the reply buffer.
std::size_t PrepareDayReply(Group& group, std::int32_t kind, double date, std::int32_t days)
    REQUIRES(kUiThread) {
    DayReplyHeader header{};
    header.Code = kDayReplyCode;
    header.Kind = kind;
    header.Date = date;
    header.DayCount = days;
    std::memcpy(group.ReplyBuffer, &header, sizeof header);
    return sizeof header + static_cast<std::size_t>(days) * sizeof(DayRecord);
}

void CopyData(User& user, Group& group, const Request& request, const QString& host)
    REQUIRES(kUiThread) {
    const QString failed = Msg(Row::RequestError) + host + " (Copy Data)";
    try {
        if (RefusedAsFarBeforeFirstDay(user, group, request, host)) return;
        group.CopyRequest = request;
        group.LastWriteFailed = false;
        std::int32_t r = CopyDay(group);
        // A copy whose write failed twice is refused like a change that never reached the disk:
        // neither journalled nor shown to the group as done.
        if (r == kInsertRefused || group.LastWriteFailed) {
            SendRefusal(user, request, host);
            return;
        }
        if (group.ChangeWritten) DayWritten(user, group, request, host);
        // A read that failed twice leaves the blocks of some earlier read: nobody sees those.
        if (!ReadDays(group, kReplyDays, request.Date)) {
            AddLog(failed);
            return;
        }
        std::size_t n = PrepareDayReply(group, kDayReplyCopy, request.Date, kReplyDays);
        Send(user, group.ReplyBuffer, n, host, ToGroup);
    } catch (const std::exception&) {
        AddLog(failed);
    }
}

void ReadForUser(User& user, Group& group, const Request& request, const QString& host)
    REQUIRES(kUiThread) {
    const std::int32_t days = std::min<std::int32_t>(request.DayCount, kReplyDays);
    try {
        if (!ReadDays(group, days, request.Date)) {
            AddLog(Msg(Row::RequestError) + host);
            return;
        }
    } catch (const std::exception&) {
        AddLog(Msg(Row::RequestError) + host);
        return;
    }
    std::size_t n = PrepareDayReply(group, kDayReplyRead, request.Date, days);
    Send(user, group.ReplyBuffer, n, host, ToUser);
}

void Identify(User& user, const Group& group, Request request, const QString& host)
    REQUIRES(kUiThread) {
    request.Code = kRequestCode;
    request.SubCode = kIdentifyReplySub;
    request.Text.assign(user.UserName);
    std::memset(&request.Label, 0, sizeof request.Label);
    auto* bytes = reinterpret_cast<std::uint8_t*>(&request);
    static constexpr char kMark[] = "\x06SERVER";
    std::memcpy(bytes + kServerMarkOffset, kMark, sizeof kMark - 1);
    std::memcpy(bytes + kFirstDateOffset, &group.FirstDate, sizeof group.FirstDate);
    Send(user, &request, sizeof request, host, ToUser);
}

void Change(User& user, Group& group, const Request& request, const QString& host)
    REQUIRES(kUiThread) {
    const std::int32_t code = request.Code;
    Request& notice = group.Notice;
    notice.Code = code;
    notice.SubCode = request.SubCode;
    // A group without a database still hears its change acknowledged; nothing is written and
    // nothing passed on.
    if (!group.Name.isEmpty()) {
        if (RefusedAsFarBeforeFirstDay(user, group, request, host)) return;
        std::int32_t r = ApplyChange(group, code, request.SubCode, request);
        // Neither a change refused in front of a closed database nor one that never reached
        // the disk is acknowledged or shown to anybody else.
        if (r == kInsertRefused || r == kWriteFailed) {
            SendRefusal(user, request, host);
            return;
        }
        // A day number that is no day was refused with row 33 and wrote nothing.
        if (WholeDay(request.Date) != 0) DayWritten(user, group, request, host);
        Send(user, &request, sizeof request, host, ToGroupExceptHost);
    }
    if (code == kInsertRow || code == kInsertRowNotice) {
        notice.Label.clear();
        notice.Text.clear();
    }
    notice.OrigCode = NoticeOrigCode(code);
    notice.Code = kNoticeCode;
    notice.Date = request.Date;
    notice.Tag = request.Tag;
    Send(user, &notice, sizeof notice, host, ToUser);
}

}  // namespace

std::int32_t NoticeOrigCode(std::int32_t code) {
    switch (code) {
        case kInsertRow:
        case kInsertRowNotice:
            return kDeleteRow;
        case kDeleteRow:
            return kInsertRow;
        default:
            return code;
    }
}

void HandleDBRequest(User& user, const QString& receivedHost, const std::uint8_t* body,
                     std::int32_t length, const MailboxSender* mailboxes) noexcept {
    AssertUiThread();
    try {
        if (user.GroupIndex < 0 || static_cast<std::size_t>(user.GroupIndex) >= Net().groups.size())
            return;
        Group& group = Net().groups[static_cast<std::size_t>(user.GroupIndex)];
        // The record as a whole: a shorter body reads as padded with zero bytes, a longer one
        // as its first record.
        Request request{};
        if (body && length > 0)
            std::memcpy(&request, body, static_cast<std::size_t>(std::min(length, kRecordSize)));

        if (request.Code == kNetworkFaultCode) {
            AddLog(Msg(Row::NetworkSettingsError) + receivedHost);
            return;
        }
        const QString host = LowerCase(receivedHost);
        if (request.Code == kCopyDataCode) {
            CopyData(user, group, request, host);
        } else if (request.Code == kRequestCode) {
            switch (request.SubCode) {
                case kReadDaysSub:
                    ReadForUser(user, group, request, host);
                    break;
                case kMailboxSub:
                    if (mailboxes) mailboxes->SendMailbox(user);
                    break;
                case kIdentifySub:
                    Identify(user, group, request, host);
                    break;
                default:
                    break;
            }
        } else {
            Change(user, group, request, host);
        }
    } catch (...) {
        // A failure nobody above caught (in sending, say) ends this request; the next is served.
    }
}

}  // namespace pv
