#include "mail/Mailbox.h"

#include <QSet>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <limits>
#include <memory>

#include "core/EventLog.h"
#include "core/Messages.h"
#include "core/UiThreadAccess.h"
#include "db/DbFile.h"
#include "mail/FanOutRecord.h"
#include "net/Reception.h"
#include "net/Registry.h"
#include "net/SendQueue.h"
#include "net/Sending.h"
#include "platform/File.h"

namespace pv {
namespace {

constexpr std::int64_t kEntrySize = sizeof(MailboxEntry);

// The index must be whole entries; anything else (a size not a multiple of 249) throws.
MailboxEntries ReadIndex(DbFile& index, std::int64_t size) {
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
MailboxEntries ReadSide(DbFile& side) {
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
void CountHeldIndex(const MailboxStore& store, const QString& host, DbFile& index) {
    store.CountEntries(host, index.Size() / kEntrySize);
}

bool MessageFileExists(const MailboxStore& store, const MailboxEntry& e) {
    const QString name = e.FileName.text();
    return IsSafeMessageName(name) && store.Files().Exists(store.PathOf(name));
}

// Puts a side file left behind back into the index, which the caller holds: its entries whose
// message files still exist and that the index does not hold already (a delivery killed before
// it emptied the index leaves them in both). Throws when the side file cannot be read or the
// index written; the side file then stays.
void RecoverSideFile(const MailboxStore& store, const QString& sidePath, DbFile& index) {
    store.RemoveQuietly(sidePath + ".new~");  // never finished: the index was not emptied
    if (!store.Files().Exists(sidePath)) return;
    MailboxEntries left;
    {
        std::unique_ptr<DbFile> side = store.Files().Open(sidePath, OpenMode::Read);
        left = ReadSide(*side);
    }
    const std::int64_t size = IndexAppendOffset(index);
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
        if (MessageFileExists(store, e) && !present.contains(name)) {
            back.push_back(e);
            present.insert(name);
        }
    }
    if (!back.empty()) {
        QByteArray bytes = Bytes(back, 0);
        index.WriteAt(size, bytes.constData(), static_cast<std::size_t>(bytes.size()));
        index.Sync();
    }
    // Once the index is synced the side file may go: should its removal not reach the disk, it
    // is put back again, and the entries the index holds already are not taken twice.
    store.Files().Remove(sidePath);
}

// The entries written to a side file under a temporary name, synced, renamed into place and the
// directory synced: only then may the index let go of them. Returns the side file, still open.
std::unique_ptr<DbFile> WriteSideFile(const MailboxStore& store, const QString& sidePath,
                                      const QByteArray& bytes) {
    const QString temp = sidePath + ".new~";
    try {
        std::unique_ptr<DbFile> side = store.Files().Create(temp, FileMode::Private());
        side->WriteAt(0, bytes.constData(), static_cast<std::size_t>(bytes.size()));
        side->Sync();
        store.Files().Rename(temp, sidePath);
        store.Files().SyncDirectoryOf(sidePath);
        return side;
    } catch (...) {
        store.RemoveQuietly(temp);
        throw;
    }
}

// A piece of a message file read at a time, as the queue has room for it.
constexpr std::int64_t kFilePiece = 65536;

// A send source is pumped, asked and abandoned on the UI thread (net/SendQueue.h): its state is
// that thread's, and each way in checks it.
class Delivery final : public SendSource {
  public:
    Delivery(const MailboxStore& store, QString host)
        : store_(store), host_(std::move(host)), sidePath_(MailboxSidePath(host_)) {}

    Step Pump(QByteArray& out, std::size_t room, std::uint64_t base, std::uint64_t acked) override {
        AssertUiThread();
        try {
            if (over_) return Step::Finished;
            if (!started_) {
                started_ = true;
                if (!Begin()) {
                    over_ = true;
                    return Step::Finished;
                }
            }
            Confirm(acked);
            if (!failing_) Produce(out, room, base);
            if (failing_) {
                // What went out before the failure is waited for; then the rest goes back.
                if (confirmed_ < next_) return Step::Waiting;
                PutBack();
                if (!missing_) AddLog(Msg(Row::MailSendError) + host_);
                close_ = true;
                over_ = true;
                return Step::Finished;
            }
            if (next_ < entries_.size() || file_) return Step::More;
            Confirm(acked);
            if (confirmed_ < entries_.size()) return out.isEmpty() ? Step::Waiting : Step::More;
            side_.reset();
            // Every entry in it is zeroed and synced: should the removal be lost, the next
            // delivery finds nothing in it to put back.
            store_.RemoveQuietly(sidePath_);
            over_ = true;
            return Step::Finished;
        } catch (...) {
            AddLog(Msg(Row::DataSendError) + host_);
            try {
                PutBack();
            } catch (...) {
            }
            close_ = true;
            over_ = true;
            return Step::Finished;
        }
    }

    bool CloseAfter() const override {
        AssertUiThread();
        return close_;
    }

    // Before it takes the index it will send all that a later request for the mailbox would:
    // a flood of requests then costs one delivery waiting, not one each.
    bool Covers(const SendSource& later) const override {
        AssertUiThread();
        const auto* other = dynamic_cast<const Delivery*>(&later);
        return !started_ && other && other->host_ == host_;
    }

    void Abandon() override {
        AssertUiThread();
        if (!started_ || over_) return;
        over_ = true;
        try {
            if (PutBack() && !missing_) AddLog(Msg(Row::MailSendError) + host_);
        } catch (...) {
        }
    }

  private:
    enum class State : std::uint8_t { Waiting, Sent, Done };

    // Takes the index: false when there is nothing to deliver (or it cannot be taken, row 36).
    bool Begin() REQUIRES(kUiThread) {
        try {
            std::unique_ptr<DbFile> index = store_.OpenIndex(host_);
            if (!index) return false;  // row 27 is logged
            RecoverSideFile(store_, sidePath_, *index);
            const std::int64_t size = index->Size();
            if (size == 0) return false;
            entries_ = ReadIndex(*index, size);
            // The entries are safe in the side file before the index lets go of them.
            side_ = WriteSideFile(store_, sidePath_, Bytes(entries_, 0));
            index->SetSize(0);
            index->Sync();
            CountHeldIndex(store_, host_, *index);
            index.reset();
        } catch (...) {
            AddLog(Msg(Row::InboxOpenError) + host_);
            return false;
        }
        state_.assign(entries_.size(), State::Waiting);
        end_.assign(entries_.size(), 0);
        return true;
    }

    // Appends the next messages while out is shorter than room.
    void Produce(QByteArray& out, std::size_t room, std::uint64_t base) REQUIRES(kUiThread) {
        while (static_cast<std::size_t>(out.size()) < room) {
            if (file_) {
                const std::int64_t piece = std::min(kFilePiece, size_ - pos_);
                const qsizetype at = out.size();
                out.resize(at + static_cast<qsizetype>(piece));
                const std::size_t got =
                    file_->ReadAt(pos_, out.data() + at, static_cast<std::size_t>(piece));
                if (got != static_cast<std::size_t>(piece)) {
                    // Part of its frame is out: the connection cannot go on after it.
                    out.resize(at);
                    file_.reset();
                    failing_ = true;
                    return;
                }
                pos_ += piece;
                if (pos_ == size_) {
                    file_.reset();
                    end_[next_] = base + static_cast<std::uint64_t>(out.size());
                    state_[next_] = State::Sent;
                    ++next_;
                }
                continue;
            }
            if (next_ == entries_.size()) return;
            const QString name = entries_[next_].FileName.text();
            const QString path = store_.PathOf(name);
            if (!IsSafeMessageName(name)) {
                // Never opened: it could name a file outside the mailbox directory.
                AddLog(Msg(Row::MailSendError) + host_ + " - " + name);
                MarkDone(next_++);
                continue;
            }
            if (!store_.Files().Exists(path)) {
                // Put back, it would stop every later delivery at the same place for good.
                AddLog(Msg(Row::MailSendError) + host_ + " - " + name);
                MarkDone(next_++);
                missing_ = true;
                failing_ = true;
                return;
            }
            try {
                // Not waited for: a file somebody holds is put back for the next request.
                file_ = store_.Files().TryOpen(path, OpenMode::Read);
                if (!file_) ThrowIoError("open()", path, errno);
                size_ = file_->Size();
                if (size_ > std::numeric_limits<std::int32_t>::max())
                    throw IoError("too large: " + path.toStdString(), 0);
            } catch (...) {
                file_.reset();
                failing_ = true;
                return;
            }
            const std::int32_t length = static_cast<std::int32_t>(size_);
            out.append(reinterpret_cast<const char*>(&length), 4);
            pos_ = 0;
            if (size_ == 0) {
                file_.reset();
                end_[next_] = base + static_cast<std::uint64_t>(out.size());
                state_[next_] = State::Sent;
                ++next_;
            }
        }
    }

    // Deletes each message the workstation has all of, in order: the files of all that are
    // acknowledged now, one sync of the directory, then their entries zeroed in the side file
    // with one sync. An entry zeroed on the disk never names a file that a cut brings back.
    void Confirm(std::uint64_t acked) REQUIRES(kUiThread) {
        std::size_t last = confirmed_;
        bool removed = false;
        for (; last < entries_.size(); ++last) {
            if (state_[last] == State::Done) continue;
            if (state_[last] != State::Sent || end_[last] > acked) break;
            store_.RemoveQuietly(store_.PathOf(entries_[last].FileName.text()));
            removed = true;
        }
        if (removed) {
            store_.Files().SyncDirectoryOf(sidePath_);
            for (std::size_t k = confirmed_; k < last; ++k)
                if (state_[k] != State::Done) MarkDone(k, false);
            side_->Sync();
        }
        confirmed_ = last;
    }

    void MarkDone(std::size_t k, bool sync = true) REQUIRES(kUiThread) {
        static const MailboxEntry sent{};
        state_[k] = State::Done;
        side_->WriteAt(static_cast<std::int64_t>(k) * kEntrySize, &sent, sizeof sent);
        if (sync) side_->Sync();
    }

    // Everything not acknowledged goes back behind what the index holds now. Whether anything
    // went back.
    bool PutBack() REQUIRES(kUiThread) {
        file_.reset();
        MailboxEntries rest;
        for (std::size_t k = 0; k < entries_.size(); ++k)
            if (state_[k] != State::Done) rest.push_back(entries_[k]);
        if (RequeueEntries(store_, host_, rest, 0)) {
            side_.reset();
            store_.RemoveQuietly(sidePath_);
        } else {
            AddLog(Msg(Row::MailSendError) + host_ + " - " + sidePath_);
        }
        return !rest.empty();
    }

    const MailboxStore& store_;
    const QString host_;
    const QString sidePath_;
    MailboxEntries entries_ GUARDED_BY(kUiThread);
    std::vector<State> state_ GUARDED_BY(kUiThread);
    // The stream offset just past each message sent.
    std::vector<std::uint64_t> end_ GUARDED_BY(kUiThread);
    std::unique_ptr<DbFile> side_ GUARDED_BY(kUiThread);
    std::unique_ptr<DbFile> file_ GUARDED_BY(kUiThread);  // the message being read
    std::int64_t pos_ GUARDED_BY(kUiThread) = 0;
    std::int64_t size_ GUARDED_BY(kUiThread) = 0;
    std::size_t next_ GUARDED_BY(kUiThread) = 0;       // the entry being read, or the next to open
    std::size_t confirmed_ GUARDED_BY(kUiThread) = 0;  // every entry before it is done with
    bool started_ GUARDED_BY(kUiThread) = false;
    bool over_ GUARDED_BY(kUiThread) = false;
    bool failing_ GUARDED_BY(kUiThread) = false;
    bool missing_ GUARDED_BY(kUiThread) = false;
    bool close_ GUARDED_BY(kUiThread) = false;
};

}  // namespace

QString MailboxSidePath(const QString& host) {
    return MailboxIndexPath(host) + ".out";
}

bool RequeueEntries(const MailboxStore& store, const QString& host, const MailboxEntries& entries,
                    std::size_t from) {
    if (from >= entries.size()) return true;
    std::unique_ptr<DbFile> index = store.OpenIndex(host);
    if (!index) return false;
    QByteArray bytes = Bytes(entries, from);
    index->WriteAt(IndexAppendOffset(*index), bytes.constData(),
                   static_cast<std::size_t>(bytes.size()));
    index->Sync();
    CountHeldIndex(store, host, *index);
    return true;
}

std::shared_ptr<SendSource> MailboxDelivery(const MailboxStore& store, const QString& host) {
    return std::make_shared<Delivery>(store, host);
}

void StartMailboxSend(const MailboxStore& store, User& user) {
    AssertUiThread();
    try {
        // Without a back-connection nothing of the mailbox is taken.
        if (!QueueSource(user, MailboxDelivery(store, user.Host)))
            AddLog(Msg(Row::MailSendError) + user.Host);
    } catch (...) {
        AddLog(Msg(Row::SendProcessError) + user.Host + " (MAIL)");
    }
}

namespace {

// The FileNames of whole entries in a file of entries (an index, a side file), into names.
void AddNamesIn(const MailboxStore& store, const QString& path, QSet<QString>& names) {
    std::unique_ptr<DbFile> f = store.Files().Open(path, OpenMode::Read);
    for (const MailboxEntry& e : ReadSide(*f))
        if (e.FileName.length() > 0) names.insert(e.FileName.text());
}

// The message files (*.mpv) that no index entry, side file or fan-out record left behind names:
// nobody's mail, since every name a fan-out makes is in its record until its entry is on the
// disk. The indexes of every mailbox in POP3 count, configured now or not. Nothing else goes:
// indexes, side files, the spare spool and whatever else lies there stay. When any of them
// cannot be read, its names are unknown and nothing goes.
void RemoveUnnamedMessages(const MailboxStore& store, const FanOutLeftovers& records) {
    if (!records.Known) return;
    const QString& pop3 = store.Dir();
    QSet<QString> named = records.Names;
    try {
        for (const char* files : {"*.bin", "*.bin.out"})
            for (const QString& f : store.Files().List(pop3, files))
                AddNamesIn(store, pop3 + "/" + f, named);
    } catch (const std::exception&) {
        return;
    }
    for (const QString& f : store.Files().List(pop3, "*.mpv"))
        if (f.endsWith(".mpv") && !named.contains(f)) store.RemoveQuietly(pop3 + "/" + f);
}

}  // namespace

void RecoverMailboxes(const MailboxStore& store) {
    AssertUiThread();
    const QString& pop3 = store.Dir();
    // Files that are never anybody's message: temporary message files of a fan-out that never
    // finished (nobody's entry names them), side files of a delivery that never emptied its
    // index (the entries are still there), fan-out records that were never renamed into place
    // (no name of theirs was linked yet, no entry appended), spool files of bodies a crash cut
    // short, and the spare spool file a run made ahead.
    for (const char* leftover :
         {"*.mpv.new~", "*.bin.out.new~", "*.fan.new~", "*.buf", kSpareSpoolName})
        for (const QString& f : store.Files().List(pop3, leftover))
            store.RemoveQuietly(pop3 + "/" + f);
    for (const QString& f : store.Files().List(pop3, "*.bin.out")) {
        const QString host = f.left(f.size() - 8);
        if (!store.Files().Exists(MailboxIndexPath(host)))
            continue;  // no such mailbox now; the side file waits
        try {
            std::unique_ptr<DbFile> index = store.OpenIndex(host);
            if (!index) continue;
            RecoverSideFile(store, pop3 + "/" + f, *index);
        } catch (const std::exception&) {
            AddLog(Msg(Row::InboxOpenError) + f.left(f.size() - 8));
        }
    }
    // After the side files: an entry a delivery had taken out is in its index again, where the
    // fan-out's roll-forward looks for it.
    RemoveUnnamedMessages(store, FinishFanOutRecords(store));
}

namespace {

// How many whole entries an index holds; 0 when it cannot be looked at.
std::int64_t IndexEntries(const MailboxStore& store, const QString& path) {
    try {
        return store.Files().Open(path, OpenMode::Read)->Size() / kEntrySize;
    } catch (const IoError&) {
        return 0;
    }
}

}  // namespace

void CountMailboxes(const MailboxStore& store, const FixedArray<Group>& groups) {
    AssertUiThread();
    for (const Group& g : groups)
        for (const User& u : g.Users)
            if (u.Valid) store.CountEntries(u.Host, IndexEntries(store, MailboxIndexPath(u.Host)));
}

}  // namespace pv
