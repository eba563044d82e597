#include "mail/MailPacket.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/Messages.h"
#include "core/UiThreadAccess.h"
#include "db/DbFile.h"
#include "mail/FanOutRecord.h"
#include "mail/Mailbox.h"
#include "mail/StoredMailQueue.h"
#include "net/NetState.h"
#include "net/Registry.h"
#include "net/Sending.h"
#include "platform/Clock.h"
#include "platform/Cp1251.h"
#include "platform/File.h"
#include "platform/Mutex.h"

namespace pv {
namespace {

constexpr std::int64_t kHeaderSize = sizeof(MailHeader);

// Something about the packet itself is wrong: row 41, and nobody after this gets anything.
struct BadPacket : std::exception {
    const char* what() const noexcept override { return "bad mail packet"; }
};

void ReadBody(const MailBody& body, std::int64_t offset, void* out, std::size_t n) {
    if (offset < 0 || offset + static_cast<std::int64_t>(n) > body.Size) throw BadPacket();
    if (body.Memory) {
        if (offset + static_cast<std::int64_t>(n) > body.Memory->size()) throw BadPacket();
        std::memcpy(out, body.Memory->constData() + offset, n);
    } else if (body.Spool && *body.Spool) {
        (*body.Spool)->ReadExactAt(offset, out, n);
    } else {
        throw BadPacket();
    }
}

// The long recipient list: L bytes behind the header, up to the first zero byte.
QString ReadLongList(const MailBody& body) {
    std::int32_t length = 0;
    ReadBody(body, kHeaderSize, &length, 4);
    const std::int64_t rest = body.Size - kHeaderSize - 4;
    if (length < 0 || length > rest) throw BadPacket();
    QByteArray list;
    std::vector<char> piece(std::min<std::size_t>(static_cast<std::size_t>(length), 65536));
    for (std::int64_t at = 0; at < length;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(length - at, 65536));
        ReadBody(body, kHeaderSize + 4 + at, piece.data(), n);
        const void* zero = std::memchr(piece.data(), 0, n);
        if (zero) {
            list.append(piece.data(), static_cast<const char*>(zero) - piece.data());
            break;
        }
        list.append(piece.data(), static_cast<qsizetype>(n));
        at += static_cast<std::int64_t>(n);
    }
    return FromCp1251(list);
}

}  // namespace

namespace {

// The entry every recipient gets, but for its FileName.
MailboxEntry EntryOf(const StoredMail& m) {
    MailboxEntry e{};
    e.EntryFlag = 1;
    e.EntryReserved = 0;
    e.FromName.assign(m.FromName);
    e.FromHost.assign(m.FromHost);
    return e;
}

// The first recipient's file: the spool file itself, or the body from memory, content synced,
// complete under its temporary name before it is renamed.
void WriteFirstFile(StoredMail& m, const QString& path) {
    if (m.Spool) {
        m.Spool->Sync();
        Net().db.Files().Rename(m.SpoolPath, path);
        m.SpoolPath.clear();
        return;
    }
    WriteMessageCopy(&m.Memory, nullptr, m.Size, path);
}

// Every recipient's file under its own unique name, in m.To's order, and the fan-out record
// that names them all (mail/FanOutRecord.h): the first file written and synced, the record
// written and synced, the others hard links to the first (copies where links are refused), then
// one sync of POP3 for all these names before an entry can name any of them. Nobody can see the
// files yet, so the first one is still only ours to link or copy from. On failure every name
// made is removed again, the record's too. A mail to one recipient has no record: its one entry
// is there or not, and a file without it is nobody's (the next start removes it).
std::vector<QString> MakeMessageFiles(StoredMail& m, std::unique_ptr<FanOutRecord>& record) {
    std::vector<QString> paths;
    std::vector<FanOutTarget> to;
    QSet<QString> chosen;  // none of them is on the disk yet to keep the next one off it
    for (const Recipient& r : m.To) {
        const QString name = UniqueMessageName(
            MessageFileName(r.Position, TickCount(), QDateTime::currentDateTime()), chosen);
        if (ToCp1251(name).size() > 30) throw BadPacket();  // it would not fit its entry
        chosen.insert(name);
        paths.push_back(Core().pop3Dir + "/" + name);
        to.push_back(FanOutTarget{r.Host, name});
    }
    if (paths.empty()) return paths;
    std::size_t made = 0;
    try {
        WriteFirstFile(m, paths.front());
        made = 1;
        if (paths.size() > 1)
            record = FanOutRecord::Write(Net().db.Files(), FanOutRecordPath(paths.front()), m.Size,
                                         EntryOf(m), to);
        for (; made < paths.size(); ++made)
            if (!Net().db.Files().TryLink(paths.front(),
                                          paths[made]))  // a copy where links are refused
                WriteMessageCopy(m.Spool ? nullptr : &m.Memory, m.Spool.get(), m.Size, paths[made]);
        // Every name is on the disk before an entry can name it.
        Net().db.Files().SyncDirectoryOf(paths.front());
    } catch (...) {
        for (std::size_t i = 0; i < made; ++i) RemoveMailFileQuietly(paths[i]);
        if (record) record->RemoveQuietly();
        record.reset();
        throw;
    }
    return paths;
}

// At most this many indexes are held open at once while their appends are synced together.
constexpr std::size_t kIndexBatch = 64;

// One index of a batch, held, with the recipients whose entries go into it, in their order.
struct OpenIndex {
    std::unique_ptr<DbFile> Index;
    std::int64_t End;  // its size before the appends: where a failed append is cut back to
    std::vector<std::size_t> Recipients;  // in m.To
};

// The entries of recipients [from, to), of at most kIndexBatch mailboxes: each index opened
// exclusively (so no delivery of that mailbox reads or empties it in between), once however
// many of its recipients the batch has, all appends written, then all synced, then the record
// told that these recipients are done, and only then let go. The hosts whose entries are on the
// disk go into stored, in order.
//
// On failure, the entries of the batch that were not synced are taken back, and the record is
// removed for good, while the indexes are still held: the recipients from the failure on get
// nothing, now or at the next start. Should the disk refuse even that, the whole batch is taken
// back and the record stays (leftForStart): the next start gives the mail to every recipient
// that the record does not count as done. Throws either way.
void AppendBatch(const StoredMail& m, const std::vector<QString>& paths, std::size_t from,
                 std::size_t to, FanOutRecord* record, std::vector<QString>& stored,
                 bool& leftForStart) {
    std::vector<OpenIndex> open;
    QHash<QString, std::size_t> slot;  // host -> its place in open; refused ones: kRefused
    constexpr std::size_t kRefused = ~std::size_t{0};
    std::size_t synced = 0;
    try {
        const MailboxEntry entry = EntryOf(m);
        for (std::size_t i = from; i < to; ++i) {
            auto at = slot.find(m.To[i].Host);
            if (at == slot.end()) {
                std::size_t place = kRefused;
                if (std::unique_ptr<DbFile> index = OpenMailboxIndex(m.To[i].Host)) {
                    const std::int64_t end = IndexAppendOffset(*index);
                    open.push_back(OpenIndex{std::move(index), end, {}});
                    place = open.size() - 1;
                }
                at = slot.insert(m.To[i].Host, place);
            }
            if (*at == kRefused) {
                // Row 27 is logged; this recipient is skipped, and its name goes with it. The
                // record counts it done with its batch: no later start tries it again.
                RemoveMailFileQuietly(paths[i]);
                continue;
            }
            OpenIndex& o = open[*at];
            const std::int64_t offset =
                o.End + static_cast<std::int64_t>(o.Recipients.size() * sizeof(MailboxEntry));
            o.Recipients.push_back(i);
            MailboxEntry e = entry;
            e.FileName.assign(paths[i].mid(Core().pop3Dir.size() + 1));
            o.Index->WriteAt(offset, &e, sizeof e);
            o.Index->StartWriteback(offset, sizeof e);
        }
        for (; synced < open.size(); ++synced) open[synced].Index->Sync();
        if (record) record->Done(to);
        // Counted while each index is still held, so the counts follow the writes in order.
        for (const OpenIndex& o : open)
            CountMailbox(m.To[o.Recipients.front()].Host,
                         o.End / static_cast<std::int64_t>(sizeof(MailboxEntry)) +
                             static_cast<std::int64_t>(o.Recipients.size()));
    } catch (...) {
        // Never a torn entry, never an entry that may not survive, never a file nobody will
        // deliver, and never a record that would bring back what was given up.
        try {
            for (std::size_t k = synced; k < open.size(); ++k) {
                open[k].Index->SetSize(open[k].End);
                open[k].Index->Sync();
            }
            if (record) record->Abandon();
        } catch (...) {
            // (A mail to one recipient has no record to finish it: its name goes, as below.)
            if (record) {
                // Nobody has seen this batch: the indexes are still held.
                for (OpenIndex& o : open) {
                    try {
                        o.Index->SetSize(o.End);
                    } catch (...) {
                    }
                }
                leftForStart = true;
                throw;
            }
        }
        // Every name of the batch but those kept, the ones not reached yet too.
        std::vector<bool> kept(to - from, false);
        for (std::size_t k = 0; k < synced; ++k)
            for (std::size_t i : open[k].Recipients) kept[i - from] = true;
        for (std::size_t i = from; i < to; ++i) {
            if (kept[i - from])
                stored.push_back(m.To[i].Host);
            else
                RemoveMailFileQuietly(paths[i]);
        }
        throw;
    }
    for (std::size_t i = from; i < to; ++i) {
        const std::size_t at = slot.value(m.To[i].Host);
        if (at != kRefused) stored.push_back(m.To[i].Host);
    }
}

}  // namespace

std::vector<QString> StoreMail(StoredMail& m) noexcept {
    std::vector<QString> stored;
    std::vector<QString> paths;
    std::unique_ptr<FanOutRecord> record;
    std::size_t done = 0;
    bool leftForStart = false;
    try {
        paths = MakeMessageFiles(m, record);
        while (done < m.To.size()) {
            // The recipients of the next kIndexBatch mailboxes, in their order.
            std::size_t end = done;
            QSet<QString> hosts;
            while (end < m.To.size() &&
                   (hosts.contains(m.To[end].Host) || hosts.size() < qsizetype(kIndexBatch)))
                hosts.insert(m.To[end++].Host);
            const std::size_t from = done;
            done = end;
            AppendBatch(m, paths, from, end, record.get(), stored, leftForStart);
        }
        // Its last progress counts every recipient done: should the removal not reach the disk,
        // the next start finds nothing to do in it.
        if (record) record->RemoveQuietly();
    } catch (...) {
        // Names the record still needs stay with it.
        if (!leftForStart)
            for (std::size_t i = done; i < paths.size(); ++i) RemoveMailFileQuietly(paths[i]);
        AddLog(Msg(Row::RequestError) + m.SenderHost);
    }
    if (!m.SpoolPath.isEmpty()) RemoveMailFileQuietly(m.SpoolPath);  // never became a message
    return stored;
}

void HandleMailPacket(StoredMailQueue& queue, User& sender, const QString& host, MailBody& body,
                      const QString& spoolName) noexcept {
    AssertUiThread();
    try {
        MailHeader header;
        if (body.Size < kHeaderSize) throw BadPacket();
        ReadBody(body, 0, &header, sizeof header);
        const std::int32_t kind = header.MailKind == kLiveMailKind1   ? kLiveKind1
                                  : header.MailKind == kLiveMailKind2 ? kLiveKind2
                                                                      : kStoredKind;
        const bool longList = header.Recipients.bytes() == std::string_view(kLongAddress);
        const QString text = longList ? ReadLongList(body) : header.Recipients.text();
        if (text.isEmpty()) {
            AddLog(Msg(Row::IncorrectRecipient));
            return;
        }
        QList<QStringView> names;  // into text
        try {
            names = SplitListViews(',', text);
        } catch (const std::exception&) {
            AddLog(("ERROR SPLIT " + Msg(Row::IncorrectRecipient)).left(103));
        }

        const QString senderName = header.SenderName.text();
        auto stored = std::make_unique<StoredMail>();
        const QHash<QStringView, User*> byName =
            UsersBy(queue.Network().groups, [](const User& u) { return QStringView(u.UserName); });
        if (kind == kStoredKind) stored->To.reserve(static_cast<std::size_t>(names.size()));
        for (qsizetype i = 0; i < names.size(); ++i) {
            if (names[i].isEmpty()) continue;
            User* r = byName.value(names[i], nullptr);
            if (!r) continue;
            if (kind == kStoredKind) {
                stored->To.push_back(Recipient{static_cast<int>(i), r->Host});
            } else if (r->Connected && r->UserName != senderName && body.Memory) {
                SendToUsers(r, body.Memory->constData(), static_cast<std::int32_t>(body.Size),
                            r->Host, ToUser);
            }
        }
        if (kind != kStoredKind || stored->To.empty()) return;

        stored->Size = body.Size;
        stored->SenderHost = host;
        stored->FromName = sender.UserName;
        stored->FromHost = sender.Host;
        if (body.Memory) {
            stored->Memory = body.Memory->left(body.Size);
        } else {
            if (!body.Spool || !*body.Spool) throw BadPacket();
            // Taken over here, so reception neither closes nor deletes it; renamed at once, so
            // that its name is free for the next frame and start-up removes it with the other
            // message files that never finished if the server stops before it is stored.
            stored->Spool = std::move(*body.Spool);
            stored->SpoolPath = spoolName + ".mpv.new~";
            // Spool names go by host and millisecond: a second large mail in the same one has
            // this name while the first may still wait for the worker under it.
            for (int n = 1; FileExists(stored->SpoolPath); ++n)
                stored->SpoolPath = spoolName + "-" + QString::number(n) + ".mpv.new~";
            try {
                Net().db.Files().Rename(spoolName, stored->SpoolPath);
            } catch (...) {
                RemoveMailFileQuietly(spoolName);
                throw;
            }
        }
        queue.HandOver(std::move(stored));
    } catch (...) {
        AddLog(Msg(Row::RequestError) + host);
    }
}

}  // namespace pv
