// Compiled by UiDataProbeCheck.sh, never linked: worker code that reaches what the mail and
// request layers keep for the UI thread, through the server's own headers, once as it is and
// once (PV_PROBE_ASKS_FIRST) after the UI thread's check. Each "refused:" line below is a
// rejection the lock analysis must give the first compile; the second must pass.
//
// refused: calling function 'SetNoticeObserver' requires holding UI thread 'kUiThread'
// refused: calling function 'NoticeDue' requires holding UI thread 'kUiThread'
// refused: calling function 'HandOver' requires holding UI thread 'kUiThread'
// refused: calling function 'SendMailbox' requires holding UI thread 'kUiThread'
// refused: calling function 'UsersBy<
#include <memory>
#include <utility>

#include "core/UiThreadAccess.h"
#include "mail/MailboxStore.h"
#include "mail/StoredMail.h"
#include "mail/StoredMailQueue.h"
#include "proto/Requests.h"

namespace probe {

#ifdef PV_PROBE_ASKS_FIRST
#define PROBE_ASK() pv::AssertUiThread()
#else
#define PROBE_ASK() (void)0
#endif

void WorkerWatchesNotices(pv::MailboxStore& store, pv::NoticeObserver* observer) {
    PROBE_ASK();
    store.SetNoticeObserver(observer);
}

void WorkerTellsNotice(const pv::MailboxStore& store, const QString& host) {
    PROBE_ASK();
    store.NoticeDue(host);
}

void WorkerHandsOver(pv::StoredMailQueue& queue, std::unique_ptr<pv::StoredMail> mail) {
    PROBE_ASK();
    queue.HandOver(std::move(mail));
}

void WorkerDelivers(const pv::MailboxSender& mailboxes, pv::User& user) {
    PROBE_ASK();
    mailboxes.SendMailbox(user);
}

qsizetype WorkerWalksRegistry(pv::FixedArray<pv::Group>& groups) {
    PROBE_ASK();
    return pv::UsersBy(groups, [](const pv::User& u) { return QStringView(u.Host); }).size();
}

}  // namespace probe
