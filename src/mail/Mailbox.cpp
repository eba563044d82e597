#include "mail/Mailbox.h"

#include <QDir>
#include <QSet>
#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/Messages.h"
#include "net/NetState.h"
#include "net/Registry.h"
#include "net/Sending.h"
#include "platform/File.h"
#include "platform/Mutex.h"
#include "platform/UiThread.h"

namespace pv {
namespace {

constexpr std::int64_t kEntrySize = sizeof(MailboxEntry);

// The mailbox hand-over: one set for the whole server, filled by the UI thread and copied by the
// worker it starts, which then clears Busy.
struct MailSlots {
    SendTurn Turn;
    std::atomic<int> Busy{0};
} g_mailSlots;

// One delivery per mailbox at a time. Turns order a user's deliveries already, except across a
// new back-connection: a worker of the old one may still be putting entries back when the first
// worker of the new one starts, and both would use the same side file.
Mutex g_deliveryLocksGuard;
std::map<const User*, std::unique_ptr<Mutex>> g_deliveryLocks GUARDED_BY(g_deliveryLocksGuard);

Mutex& DeliveryLock(const User* user) {
    MutexLock guard(g_deliveryLocksGuard);
    std::unique_ptr<Mutex>& m = g_deliveryLocks[user];
    if (!m) m = std::make_unique<Mutex>();
    return *m;
}

// The index must be whole entries; anything else (a size not a multiple of 249) throws.
MailboxEntries ReadIndex(const File& index, std::int64_t size) {
    MailboxEntries entries;
    entries.reserve(static_cast<std::size_t>(size / kEntrySize));
    for (std::int64_t at = 0; at < size; at += kEntrySize) {
        MailboxEntry e;
        index.ReadExactAt(at, &e, sizeof e);
        entries.push_back(e);
    }
    return entries;
}

// The side file as far as it holds whole entries.
MailboxEntries ReadSide(const File& side) {
    MailboxEntries entries;
    const std::int64_t size = side.Size();
    for (std::int64_t at = 0; at + kEntrySize <= size; at += kEntrySize) {
        MailboxEntry e;
        side.ReadExactAt(at, &e, sizeof e);
        entries.push_back(e);
    }
    return entries;
}

QByteArray Bytes(const MailboxEntries& entries, std::size_t from) {
    QByteArray out;
    for (std::size_t i = from; i < entries.size(); ++i)
        out.append(reinterpret_cast<const char*>(&entries[i]), kEntrySize);
    return out;
}

// Called while the index is still held, so that the count of a later write never comes first.
void CountHeldIndex(const QString& host, const File& index) {
    CountMailbox(host, index.Size() / kEntrySize);
}

bool MessageFileExists(const MailboxEntry& e) {
    const QString name = e.FileName.text();
    return IsSafeMessageName(name) && FileExists(Core().pop3Dir + "/" + name);
}

// Puts a side file left behind back into the index, which the caller holds: its entries whose
// message files still exist and that the index does not hold already (a delivery killed before
// it emptied the index leaves them in both). Throws when the side file cannot be read or the
// index written; the side file then stays.
void RecoverSideFile(const QString& sidePath, File& index) {
    DeleteFileIfExists(sidePath + ".new~");  // never finished: the index was not emptied
    if (!FileExists(sidePath)) return;
    MailboxEntries left;
    {
        File side = File::OpenExclusive(sidePath, OpenMode::Read);
        left = ReadSide(side);
    }
    const std::int64_t size = index.Size();
    QSet<QByteArray> present;
    for (std::int64_t at = 0; at + kEntrySize <= size; at += kEntrySize) {
        MailboxEntry e;
        index.ReadExactAt(at, &e, sizeof e);
        present.insert(QByteArray(e.FileName.bytes().data(),
                                  static_cast<qsizetype>(e.FileName.bytes().size())));
    }
    MailboxEntries back;
    for (const MailboxEntry& e : left) {
        QByteArray name(e.FileName.bytes().data(),
                        static_cast<qsizetype>(e.FileName.bytes().size()));
        if (MessageFileExists(e) && !present.contains(name)) {
            back.push_back(e);
            present.insert(name);
        }
    }
    if (!back.empty()) {
        QByteArray bytes = Bytes(back, 0);
        index.WriteAt(size, bytes.constData(), static_cast<std::size_t>(bytes.size()));
        index.Sync();
    }
    if (!DeleteFileIfExists(sidePath)) ThrowIoError("unlink()", sidePath, errno);
}

struct MissingMessage {};

}  // namespace

bool IsSafeMessageName(const QString& name) {
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') &&
           !name.contains(QChar(0));
}

QString MailboxSidePath(const QString& host) {
    return MailboxIndexPath(host) + ".out";
}

bool RequeueEntries(const QString& host, const MailboxEntries& entries, std::size_t from) {
    if (from >= entries.size()) return true;
    std::optional<File> index = OpenFileRetry(MailboxIndexPath(host), OpenMode::ReadWrite);
    if (!index) return false;
    QByteArray bytes = Bytes(entries, from);
    index->WriteAt(index->Size(), bytes.constData(), static_cast<std::size_t>(bytes.size()));
    index->Sync();
    CountHeldIndex(host, *index);
    index->Close();
    return true;
}

void SendMailbox(const SendTurn& turn) {
    User& user = *turn.user;
    MutexLock lock(DeliveryLock(&user));
    const QString host = user.Host;
    const QString sidePath = MailboxSidePath(host);

    MailboxEntries entries;
    std::optional<File> side;
    try {
        std::optional<File> index = OpenFileRetry(MailboxIndexPath(host), OpenMode::ReadWrite);
        if (!index) return;  // row 27 is logged
        RecoverSideFile(sidePath, *index);
        const std::int64_t size = index->Size();
        if (size == 0) return;
        entries = ReadIndex(*index, size);
        // The entries are safe in the side file before the index lets go of them.
        WriteFileAtomically(sidePath, Bytes(entries, 0), FileMode::Private());
        side = File::OpenExclusive(sidePath, OpenMode::ReadWrite);
        index->SetSize(0);
        index->Sync();
        CountHeldIndex(host, *index);
        index->Close();
    } catch (...) {
        AddLog(Msg(Row::InboxOpenError) + host);
        return;
    }

    // next: the first entry not yet handled, the one RequeueEntries starts from.
    std::size_t next = 0;
    bool missing = false;
    const MailboxEntry sent{};
    auto markSent = [&](std::size_t k) {
        side->WriteAt(static_cast<std::int64_t>(k) * kEntrySize, &sent, sizeof sent);
        side->Sync();
    };
    try {
        for (; next < entries.size();) {
            const std::size_t k = next;
            const QString name = entries[k].FileName.text();
            const QString path = Core().pop3Dir + "/" + name;
            if (!IsSafeMessageName(name)) {
                // Never opened: it could name a file outside the mailbox directory.
                AddLog(Msg(Row::MailSendError) + host + " - " + name);
                next = k + 1;
                markSent(k);
                continue;
            }
            if (!FileExists(path)) {
                // Put back, it would stop every later delivery at the same place for good.
                AddLog(Msg(Row::MailSendError) + host + " - " + name);
                next = k + 1;
                markSent(k);
                missing = true;
                throw MissingMessage{};
            }
            SendFile(turn.Link.get(), path);
            DeleteFileIfExists(path);
            next = k + 1;
            markSent(k);
        }
    } catch (...) {
        if (RequeueEntries(host, entries, next)) {
            side.reset();
            DeleteFileIfExists(sidePath);
        } else {
            AddLog(Msg(Row::MailSendError) + host + " - " + sidePath);
        }
        if (!missing) AddLog(Msg(Row::MailSendError) + host);
        HandDisconnectToUi(turn);
        return;
    }
    side.reset();
    DeleteFileIfExists(sidePath);
}

namespace {

void MailboxThreadProc() {
    // Moved out: the slot must not keep the back-connection open after the worker is done.
    SendTurn turn = std::move(g_mailSlots.Turn);
    g_mailSlots.Busy.store(0);
    g_mailSlots.Busy.notify_all();

    bool turnHeld = false;
    try {
        // A back-connection that went meanwhile: nothing is taken from the mailbox.
        if (!WaitForTurn(turn)) return;
        turnHeld = true;
        SendMailbox(turn);
        EndTurn(turn);
        turnHeld = false;
    } catch (...) {
        if (turnHeld) EndTurn(turn);
        AddLog(Msg(Row::DataSendError) + turn.user->Host);
        HandDisconnectToUi(turn);
    }
}

}  // namespace

void StartMailboxSend(User& user) {
    AssertUiThread();
    try {
        g_mailSlots.Turn = NextTurn(user);
        g_mailSlots.Busy.store(1);
        WorkerStarted();
        std::thread worker;
        try {
            worker = std::thread([] {
                MailboxThreadProc();
                WorkerEnded();
            });
        } catch (...) {
            WorkerEnded();
            g_mailSlots.Busy.store(0);
            throw;
        }
        g_mailSlots.Busy.wait(1);
        user.SendThreads.push_back(worker.get_id());
        worker.detach();
        user.TicketsIssued.fetch_add(1);
    } catch (...) {
        AddLog(Msg(Row::SendProcessError) + user.Host + " (MAIL)");
    }
}

void RecoverMailboxes() {
    AssertUiThread();
    const QDir pop3(Core().pop3Dir);
    // Temporary message files of a fan-out that never finished: nobody's entry names them.
    for (const QString& f : pop3.entryList(QStringList() << "*.mpv.new~", QDir::Files))
        DeleteFileIfExists(Core().pop3Dir + "/" + f);
    for (const QString& f : pop3.entryList(QStringList() << "*.bin.out", QDir::Files)) {
        const QString indexPath = Core().pop3Dir + "/" + f.left(f.size() - 4);
        if (!FileExists(indexPath)) continue;  // no such mailbox now; the side file waits
        try {
            std::optional<File> index = OpenFileRetry(indexPath, OpenMode::ReadWrite);
            if (!index) continue;
            RecoverSideFile(Core().pop3Dir + "/" + f, *index);
        } catch (const std::exception&) {
            AddLog(Msg(Row::InboxOpenError) + f.left(f.size() - 8));
        }
    }
}

void CountMailboxes() {
    AssertUiThread();
    for (const Group& g : Net().groups)
        for (const User& u : g.Users)
            if (u.Valid)
                CountMailbox(
                    u.Host,
                    std::max<std::int64_t>(FileSizeOf(MailboxIndexPath(u.Host)), 0) / kEntrySize);
}

}  // namespace pv
