#include "mail/FanOutRecord.h"

#include <QByteArray>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>

#include "core/EventLog.h"
#include "core/Messages.h"
#include "core/UiThreadAccess.h"
#include "db/DbFile.h"
#include "db/ProgressRecord.h"
#include "net/Registry.h"
#include "platform/Cp1251.h"
#include "platform/File.h"

namespace pv {
namespace {

using progress::Put;
using progress::ReadAll;
using progress::Reader;
using progress::SlotOffset;

const char kMagic[8] = {'P', 'V', 'F', 'A', 'N', 'O', '1', '\n'};
constexpr std::size_t kCopyPiece = 1 << 20;
// About 50 bytes a recipient: anything far larger is no record of ours.
constexpr std::uint32_t kMaxBody = 64u << 20;
constexpr std::size_t kMaxName = 30;  // FileName is a string[30]

struct Target {
    QString Host;
    QByteArray Name;  // the FileName bytes
};

struct Loaded {
    std::int64_t Size = 0;
    MailboxEntry Entry{};
    std::vector<Target> To;
    std::uint32_t Done = 0;
};

// The record and both progress slots at "none done", so that later progress overwrites bytes
// the file already has.
QByteArray Encode(std::int64_t size, const MailboxEntry& entry, const std::vector<FanOutTarget>& to,
                  std::uint64_t& checksum, std::int64_t& recordBytes) {
    QByteArray body;
    Put(body, size);
    MailboxEntry e = entry;
    e.FileName.clear();
    body.append(reinterpret_cast<const char*>(&e), sizeof e);
    Put(body, static_cast<std::uint32_t>(to.size()));
    for (const FanOutTarget& t : to) {
        const QByteArray host = t.Host.toUtf8();
        const QByteArray name = ToCp1251(t.Name);
        if (host.size() > 0xFFFF || static_cast<std::size_t>(name.size()) > kMaxName)
            throw IoError("no fan-out record holds " + t.Host.toStdString(), EINVAL);
        Put(body, static_cast<std::uint16_t>(host.size()));
        body += host;
        Put(body, static_cast<std::uint8_t>(name.size()));
        body += name;
    }
    if (body.size() > qsizetype(kMaxBody)) throw IoError("fan-out record too large", EFBIG);
    QByteArray out = progress::Frame(kMagic, body, checksum);
    recordBytes = out.size();
    const progress::Slot none = progress::MakeSlot(checksum, 0);
    for (int slot = 0; slot < 2; ++slot) {
        out.resize(static_cast<qsizetype>(SlotOffset(recordBytes, slot)), '\0');
        out.append(reinterpret_cast<const char*>(&none), sizeof none);
    }
    return out;
}

// The record and its progress, or false when the file is no complete record.
bool Decode(const QByteArray& bytes, Loaded& out) {
    qsizetype end = 0;
    std::uint64_t checksum = 0;
    if (!progress::Unframe(bytes, kMagic, kMaxBody, end, checksum)) return false;

    Reader r(bytes, 12, end);
    std::uint32_t count = 0;
    if (!r.Get(out.Size) || out.Size < 0 || !r.Get(out.Entry) || !r.Get(count)) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint16_t hostBytes = 0;
        std::uint8_t nameBytes = 0;
        QByteArray host;
        Target t;
        if (!r.Get(hostBytes) || !r.Take(hostBytes, host) || !r.Get(nameBytes) ||
            nameBytes > kMaxName || !r.Take(nameBytes, t.Name))
            return false;
        t.Host = QString::fromUtf8(host);
        out.To.push_back(std::move(t));
    }
    if (!r.AtEnd()) return false;

    // The furthest valid progress; none (a slot torn before its first sync) means none done.
    const std::int64_t recordBytes = end + 8;
    for (int slot = 0; slot < 2; ++slot) {
        const std::int64_t at = SlotOffset(recordBytes, slot);
        if (bytes.size() < at + qsizetype(sizeof(progress::Slot))) continue;
        progress::Slot p;
        std::memcpy(&p, bytes.constData() + at, sizeof p);
        if (p.record != checksum || p.check != progress::MakeSlot(p.record, p.done).check) continue;
        out.Done = std::max(out.Done, p.done);
    }
    out.Done = std::min<std::uint32_t>(out.Done, count);
    return true;
}

// Whether the index holds an entry for the file name among its whole entries.
bool Holds(DbFile& index, const QByteArray& name) {
    const std::int64_t end = IndexAppendOffset(index);
    if (end == 0) return false;
    QByteArray bytes(static_cast<qsizetype>(end), '\0');
    index.ReadExactAt(0, bytes.data(), static_cast<std::size_t>(end));
    const std::string_view wanted(name.constData(), static_cast<std::size_t>(name.size()));
    for (qsizetype at = 0; at < bytes.size(); at += qsizetype(sizeof(MailboxEntry))) {
        MailboxEntry e;
        std::memcpy(&e, bytes.constData() + at, sizeof e);
        if (e.FileName.bytes() == wanted) return true;
    }
    return false;
}

// Size of a file in POP3; -1 when it cannot be opened.
std::int64_t SizeOf(const MailboxStore& store, const QString& path) {
    std::unique_ptr<DbFile> f = store.Files().TryOpen(path, OpenMode::Read);
    return f ? f->Size() : -1;
}

// A name of the mail still on the disk, whole, to make the missing ones from: the first
// recipient's if it is there. Empty when none is left.
QString FindSource(const MailboxStore& store, const Loaded& r) {
    for (const Target& t : r.To) {
        const QString name = FromCp1251(t.Name);
        if (!IsSafeMessageName(name)) continue;
        const QString path = store.PathOf(name);
        if (store.Files().Exists(path) && SizeOf(store, path) == r.Size) return path;
    }
    return {};
}

// The recipients that the record does not count as done: those whose index lacks their entry
// get their file (made again where it is missing) and then their entry. Throws IoError; the
// record then stays, and what was appended is recognised by its name next time.
void RollForward(const MailboxStore& store, const Loaded& r) {
    std::vector<std::size_t> append;
    bool made = false, looked = false;
    QString source;
    for (std::size_t i = r.Done; i < r.To.size(); ++i) {
        const Target& t = r.To[i];
        const QString name = FromCp1251(t.Name);
        if (!IsSafeMessageName(t.Host) || !IsSafeMessageName(name)) {
            // Never opened, as for an index entry: it could name a file outside POP3.
            AddLog(Msg(Row::MailSendError) + t.Host + " - " + name);
            continue;
        }
        if (!store.Files().Exists(MailboxIndexPath(t.Host))) continue;  // no such mailbox now
        {
            std::unique_ptr<DbFile> index = store.OpenIndex(t.Host);
            if (!index) continue;  // row 27 is logged: skipped for good, as it would have been
            if (Holds(*index, t.Name)) continue;
        }
        const QString path = store.PathOf(name);
        if (store.Files().Exists(path)) {
            // Some other file under its name (names appear only whole): not given as this mail.
            if (SizeOf(store, path) != r.Size) continue;
        } else {
            if (!looked) {
                source = FindSource(store, r);
                looked = true;
            }
            // Nothing of it is left: it never got as far as an entry (or was gone by hand).
            if (source.isEmpty()) continue;
            if (!store.Files().TryLink(source, path)) {
                std::unique_ptr<DbFile> from = store.Files().Open(source, OpenMode::Read);
                WriteMessageCopy(store, nullptr, from.get(), r.Size, path);
            }
            made = true;
        }
        append.push_back(i);
    }
    // Every name is on the disk before an entry can name it.
    if (made) store.Files().SyncDirectoryOf(store.PathOf(FromCp1251(r.To[append.front()].Name)));
    for (std::size_t i : append) {
        std::unique_ptr<DbFile> index = store.OpenIndex(r.To[i].Host);
        if (!index) continue;
        MailboxEntry e = r.Entry;
        e.FileName.assignBytes(r.To[i].Name.constData(),
                               static_cast<std::size_t>(r.To[i].Name.size()));
        index->WriteAt(IndexAppendOffset(*index), &e, sizeof e);
        index->Sync();
    }
}

}  // namespace

QString FanOutRecordPath(const QString& firstMessagePath) {
    QString stem = firstMessagePath;
    if (stem.endsWith(".mpv")) stem.chop(4);
    return stem + ".fan";
}

FanOutRecord::FanOutRecord(QString path, std::unique_ptr<DbFile> file, std::int64_t recordBytes,
                           std::uint64_t checksum, DbFileSystem& files)
    : files_(files),
      path_(std::move(path)),
      file_(std::move(file)),
      recordBytes_(recordBytes),
      checksum_(checksum) {}

FanOutRecord::~FanOutRecord() = default;

std::unique_ptr<FanOutRecord> FanOutRecord::Write(DbFileSystem& files, const QString& path,
                                                  std::int64_t size, const MailboxEntry& entry,
                                                  const std::vector<FanOutTarget>& to) {
    std::uint64_t checksum = 0;
    std::int64_t recordBytes = 0;
    const QByteArray bytes = Encode(size, entry, to, checksum, recordBytes);
    const QString temp = path + ".new~";
    try {
        std::unique_ptr<DbFile> file = files.Create(temp, FileMode::Private());
        file->WriteAt(0, bytes.constData(), static_cast<std::size_t>(bytes.size()));
        file->Sync();
        files.Rename(temp, path);
        return std::unique_ptr<FanOutRecord>(
            new FanOutRecord(path, std::move(file), recordBytes, checksum, files));
    } catch (...) {
        try {
            files.Remove(temp);
        } catch (const std::exception&) {
            // A temporary name is removed by the next start's roll-forward.
        }
        throw;
    }
}

void FanOutRecord::Done(std::size_t done) {
    const progress::Slot p = progress::MakeSlot(checksum_, static_cast<std::uint32_t>(done));
    file_->WriteAt(SlotOffset(recordBytes_, ++writes_ % 2), &p, sizeof p);
    file_->Sync();
}

void FanOutRecord::Abandon() {
    file_.reset();
    files_.Remove(path_);
    files_.SyncDirectoryOf(path_);
}

void FanOutRecord::RemoveQuietly() noexcept {
    file_.reset();
    try {
        files_.Remove(path_);
    } catch (const std::exception&) {
        // Left: the next start's roll-forward finds every recipient done and removes it.
    }
}

void WriteMessageCopy(const MailboxStore& store, const QByteArray* memory, DbFile* from,
                      std::int64_t size, const QString& path) {
    const QString temp = path + ".new~";
    try {
        std::unique_ptr<DbFile> out = store.Files().Create(temp, FileMode::Private());
        if (memory) {
            out->WriteAt(0, memory->constData(), static_cast<std::size_t>(size));
        } else {
            std::vector<char> buffer(static_cast<std::size_t>(std::min<std::int64_t>(
                std::max<std::int64_t>(size, 1), static_cast<std::int64_t>(kCopyPiece))));
            for (std::int64_t at = 0; at < size;) {
                std::size_t n = static_cast<std::size_t>(
                    std::min<std::int64_t>(size - at, static_cast<std::int64_t>(buffer.size())));
                from->ReadExactAt(at, buffer.data(), n);
                out->WriteAt(at, buffer.data(), n);
                at += static_cast<std::int64_t>(n);
            }
        }
        out->Sync();
        out.reset();
        store.Files().Rename(temp, path);
    } catch (...) {
        store.RemoveQuietly(temp);
        throw;
    }
}

FanOutLeftovers FinishFanOutRecords(const MailboxStore& store) {
    AssertUiThread();
    FanOutLeftovers out;
    const QString& pop3 = store.Dir();
    QString removed;
    for (const QString& f : store.Files().List(pop3, "*.fan")) {
        if (!f.endsWith(".fan")) continue;  // the listing ignores case; our names do not
        const QString path = pop3 + "/" + f;
        std::optional<Loaded> record;
        try {
            QByteArray bytes;
            {
                std::unique_ptr<DbFile> file = store.Files().Open(path, OpenMode::Read);
                bytes = ReadAll(*file);
            }
            Loaded loaded;
            if (!Decode(bytes, loaded)) {
                // Only a complete record is ever renamed into place: this one is none of ours,
                // or the disk lost it. Nothing of a mail depends on it.
                store.Files().Remove(path);
                removed = path;
                AddLog(Msg(Row::FanOutDiscarded) + path);
                continue;
            }
            record = std::move(loaded);
            const bool unfinished = record->Done < record->To.size();
            if (unfinished) RollForward(store, *record);
            store.Files().Remove(path);
            removed = path;
            if (unfinished) AddLog(Msg(Row::FanOutFinished) + path);
        } catch (const std::exception&) {
            // It stays for the next start, and so does every file it names.
            AddLog(Msg(Row::FanOutFinishError) + path);
            if (record)
                for (const Target& t : record->To) out.Names.insert(FromCp1251(t.Name));
            else
                out.Known = false;
        }
    }
    // Before any delivery: a record that came back would put a delivered mail back.
    if (!removed.isEmpty()) {
        try {
            store.Files().SyncDirectoryOf(removed);
        } catch (const std::exception&) {
            AddLog(Msg(Row::FanOutFinishError) + removed);
        }
    }
    return out;
}

}  // namespace pv
