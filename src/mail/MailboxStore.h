// The mailbox store: POP3, where every mailbox index, message file, side file and fan-out record
// lies, the file system they are read and written through, the bound on stored mail waiting in
// memory, and whom a new-mail notice is told to. One per server (ServerState), made after the
// core and network parts it reads; a test makes its own. Storing, start-up recovery and delivery
// are given it: nothing in mail reaches for the directory or the file system by itself.
//
// It also holds what every part of mail shares about the disk (the index entry, opening an
// index, removing a file quietly), so that no part needs another part's header for it.
#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "db/DbFile.h"
#include "db/DbState.h"
#include "platform/ShortString.h"
#include "platform/ThreadAnnotations.h"

namespace pv {

struct CoreState;
struct NetState;
struct RegistryState;
class WorkerGate;
struct Settings;

// One index entry. The server reads only FileName; the rest is kept as written.
//   0 EntryFlag int32 (1) | 4 EntryReserved int32 (0) | 8 FromName string[50]
//   59 FromHost string[30] | 90 FileName string[30] | 121 zeros (128)
struct MailboxEntry {
    std::int32_t EntryFlag;
    std::int32_t EntryReserved;
    ShortString<50> FromName;
    ShortString<30> FromHost;
    ShortString<30> FileName;
    std::uint8_t Zero[128];
} __attribute__((packed));
static_assert(sizeof(MailboxEntry) == 249);
static_assert(offsetof(MailboxEntry, FromName) == 8);
static_assert(offsetof(MailboxEntry, FromHost) == 59);
static_assert(offsetof(MailboxEntry, FileName) == 90);
static_assert(offsetof(MailboxEntry, Zero) == 121);

using MailboxEntries = std::vector<MailboxEntry>;

// Tests hold each new-mail notice against what is on the disk by the time it falls due: told on
// the UI thread of the host of every notice due, online or not, before it is sent. The server's
// behaviour does not depend on it.
class NoticeObserver {
  public:
    virtual ~NoticeObserver() = default;
    virtual void NoticeDue(const QString& host) = 0;
};

class MailboxStore {
  public:
    // core (its POP3 directory and settings, which start-up fills in after the store is made)
    // and net (its db, registry and workers' gate) outlive the store. Its file system is
    // whichever db has in place at each use, so a test's seam (DbState::ReplaceFiles) reaches
    // every mail operation.
    MailboxStore(const CoreState& core, NetState& net);
    MailboxStore(const MailboxStore&) = delete;
    MailboxStore& operator=(const MailboxStore&) = delete;

    // Any thread.
    DbFileSystem& Files() const { return db_.Files(); }
    // POP3, no trailing slash.
    const QString& Dir() const { return pop3_; }
    // POP3/<name>.
    QString PathOf(const QString& name) const { return pop3_ + "/" + name; }
    // Bytes of stored mail bodies that may wait in memory before their senders are held.
    std::int64_t WaitingLimit() const;

    // host's index, held exclusively. A holder is waited for (up to a minute; not at all with
    // every descriptor in use, nor on a worker once the server is going); nullptr then, row 27
    // logged.
    std::unique_ptr<DbFile> OpenIndex(const QString& host) const;
    // Removes a file of POP3 where nothing depends on its going (clean-up, a file already
    // sent): a failure leaves it behind and is no error.
    void RemoveQuietly(const QString& path) const noexcept;

    // Records how many entries host's index holds now, while the caller still holds it (so the
    // counts follow the writes in order). Any thread.
    void CountEntries(const QString& host, std::int64_t entries) const;
    // The server is going: the workers' gate is closed.
    bool Closing() const;
    // UI thread; null removes it.
    void SetNoticeObserver(NoticeObserver* observer) REQUIRES(kUiThread) { observer_ = observer; }
    // UI thread: tells the observer, if any, that host's notice is due.
    void NoticeDue(const QString& host) const REQUIRES(kUiThread) {
        if (observer_) observer_->NoticeDue(host);
    }

  private:
    const QString& pop3_;
    const Settings& settings_;
    DbState& db_;
    RegistryState& registry_;
    const WorkerGate& workers_;
    NoticeObserver* observer_ GUARDED_BY(kUiThread) = nullptr;
};

// Where the next entry of an index goes: behind its last whole entry. A part entry at the end is
// what a power cut leaves of an append that was never synced, and so never announced; written
// over, it cannot keep every later entry out of step and the mailbox from being delivered.
std::int64_t IndexAppendOffset(DbFile& index);

// A FileName that may be opened inside POP3: not empty, not "." or "..", no "/".
bool IsSafeMessageName(const QString& name);

}  // namespace pv
