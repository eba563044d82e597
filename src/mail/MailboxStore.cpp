#include "mail/MailboxStore.h"

#include <cerrno>

#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/Messages.h"
#include "net/NetState.h"
#include "net/Registry.h"
#include "net/WorkerGate.h"
#include "platform/Clock.h"
#include "core/UiThreadAccess.h"

namespace pv {

MailboxStore::MailboxStore(const CoreState& core, NetState& net)
    : pop3_(core.pop3Dir),
      settings_(core.settings),
      db_(net.db),
      registry_(net),
      workers_(net.workers) {}

void MailboxStore::CountEntries(const QString& host, std::int64_t entries) const {
    CountMailbox(registry_, host, entries);
}

bool MailboxStore::Closing() const {
    return workers_.Closed();
}

std::int64_t MailboxStore::WaitingLimit() const {
    return settings_.MailWaitingLimit;
}

std::unique_ptr<DbFile> MailboxStore::OpenIndex(const QString& host) const {
    const QString path = MailboxIndexPath(host);
    const std::int32_t start = TickCount();
    for (;;) {
        if (std::unique_ptr<DbFile> f = Files().TryOpen(path, OpenMode::ReadWrite)) return f;
        const bool outOfDescriptors = errno == EMFILE || errno == ENFILE;
        // The server is going: a worker must not hold its end up for the rest of the minute.
        if (!IsUiThread() && Closing()) return nullptr;
        // With every descriptor in use there is no holder to wait for, and the UI thread must
        // not stand still for a minute while connections pile up.
        if (TicksSince(start) > 60000 || outOfDescriptors) {
            AddLog(Msg(Row::FileOpenError) + path + ".");
            return nullptr;
        }
        SleepMs(5);
    }
}

void MailboxStore::RemoveQuietly(const QString& path) const noexcept {
    try {
        Files().Remove(path);
    } catch (...) {
    }
}

std::int64_t IndexAppendOffset(DbFile& index) {
    const std::int64_t size = index.Size();
    return size - size % static_cast<std::int64_t>(sizeof(MailboxEntry));
}

bool IsSafeMessageName(const QString& name) {
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') &&
           !name.contains(QChar(0));
}

}  // namespace pv
