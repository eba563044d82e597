#include "mail/MailPacket.h"

#include <QDateTime>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/Messages.h"
#include "mail/Mailbox.h"
#include "net/Registry.h"
#include "net/Sending.h"
#include "platform/Clock.h"
#include "platform/Cp1251.h"
#include "platform/File.h"
#include "platform/UiThread.h"

namespace pv {
namespace {

constexpr std::int64_t kHeaderSize = sizeof(MailHeader);
constexpr std::size_t kCopyPiece = 1 << 20;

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

bool PathTaken(const QString& path) {
    return FileExists(path) || DirectoryExists(path);
}

}  // namespace

// Only the UI thread makes message files, so a name found free stays free until it is used.
QString UniqueMessageName(const QString& name) {
    if (!PathTaken(Core().pop3Dir + "/" + name) &&
        !PathTaken(Core().pop3Dir + "/" + name + ".new~"))
        return name;
    const QString stem = name.left(name.size() - 4);
    for (int n = 1;; ++n) {
        QString candidate = stem + "-" + QString::number(n) + ".mpv";
        if (!PathTaken(Core().pop3Dir + "/" + candidate) &&
            !PathTaken(Core().pop3Dir + "/" + candidate + ".new~"))
            return candidate;
    }
}

namespace {

// A copy of the spooled body under a temporary name, synced, then renamed into place.
void CopySpool(const File& spool, std::int64_t size, const QString& path) {
    const QString temp = path + ".new~";
    try {
        File out = File::Create(temp, FileMode::Private());
        std::vector<char> buffer(static_cast<std::size_t>(std::min<std::int64_t>(
            std::max<std::int64_t>(size, 1), static_cast<std::int64_t>(kCopyPiece))));
        for (std::int64_t at = 0; at < size;) {
            std::size_t n = static_cast<std::size_t>(
                std::min<std::int64_t>(size - at, static_cast<std::int64_t>(buffer.size())));
            spool.ReadExactAt(at, buffer.data(), n);
            out.WriteAt(at, buffer.data(), n);
            at += static_cast<std::int64_t>(n);
        }
        out.Sync();
        out.Close();
        RenameFile(temp, path);
    } catch (...) {
        DeleteFileIfExists(temp);
        throw;
    }
}

struct FanOut {
    User& Sender;
    MailBody& Body;
    const QString& SpoolName;
    int StoredLeft = 0;  // stored recipients still to come that could take the spool file
};

// The message file for one stored recipient, complete under its final name. A spooled body is
// copied for every recipient but the last, which gets the spool file itself by renaming; so
// nobody ever copies from a message file that a delivery may be sending or deleting.
void WriteMessageFile(FanOut& f, const QString& path) {
    if (f.Body.Memory) {
        WriteFileAtomically(path, *f.Body.Memory, FileMode::Private());
        return;
    }
    if (!f.Body.Spool || !*f.Body.Spool) throw BadPacket();
    File& spool = **f.Body.Spool;
    if (f.StoredLeft > 1) {
        CopySpool(spool, f.Body.Size, path);
        return;
    }
    spool.Sync();
    f.Body.Spool->reset();
    RenameFile(f.SpoolName, path);
}

void StoreFor(FanOut& f, User& recipient, int position) {
    std::optional<File> index =
        OpenFileRetry(MailboxIndexPath(recipient.Host), OpenMode::ReadWrite);
    if (!index) return;  // row 27 is logged; this recipient is skipped
    const QString name =
        UniqueMessageName(MessageFileName(position, TickCount(), QDateTime::currentDateTime()));
    if (ToCp1251(name).size() > 30) throw BadPacket();  // it would not fit its entry
    const QString path = Core().pop3Dir + "/" + name;

    // The file is complete before its entry can be seen: a delivery reading the index in between
    // must never find an entry without its file.
    WriteMessageFile(f, path);

    MailboxEntry e{};
    e.EntryFlag = 1;
    e.EntryReserved = 0;
    e.FromName.assign(f.Sender.UserName);
    e.FromHost.assign(f.Sender.Host);
    e.FileName.assign(name);
    const std::int64_t end = index->Size();
    try {
        index->WriteAt(end, &e, sizeof e);
        index->Sync();
    } catch (...) {
        // Never a torn entry, never a file nobody will deliver.
        try {
            index->SetSize(end);
        } catch (...) {
        }
        DeleteFileIfExists(path);
        throw;
    }
    CountMailbox(recipient.Host, index->Size() / static_cast<std::int64_t>(sizeof e));
    index->Close();

    if (recipient.Connected) {
        std::int32_t notice = kNewMailCode;
        SendToUsers(&recipient, &notice, 4, recipient.Host, ToUser);
    }
}

}  // namespace

QString TrimChar(QChar c, const QString& text) {
    qsizetype begin = 0, end = text.size();
    while (begin < end && text[begin] == c) ++begin;
    while (end > begin && text[end - 1] == c) --end;
    return text.mid(begin, end - begin);
}

void SplitList(QChar separator, const QString& text, QStringList& list) {
    QStringList pieces = text.split(separator);
    if (text.endsWith(separator)) pieces.removeLast();
    for (const QString& p : pieces) list << TrimChar(' ', p);
}

QString MessageFileName(int position, std::int32_t tick, const QDateTime& when) {
    return QString::number(position) + QString::number(tick % 1000) +
           when.toString("yyMMddHHmmss") + ".mpv";
}

void HandleMailPacket(User& sender, const QString& host, MailBody& body,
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
        QStringList names;
        try {
            SplitList(',', text, names);
        } catch (const std::exception&) {
            AddLog(("ERROR SPLIT " + Msg(Row::IncorrectRecipient)).left(103));
        }

        std::vector<User*> found(static_cast<std::size_t>(names.size()), nullptr);
        FanOut f{sender, body, spoolName};
        for (qsizetype i = 0; i < names.size(); ++i) {
            if (names[i].isEmpty()) continue;
            found[static_cast<std::size_t>(i)] = FindUserByName(names[i]);
            if (found[static_cast<std::size_t>(i)]) ++f.StoredLeft;
        }

        const QString senderName = header.SenderName.text();
        for (qsizetype i = 0; i < names.size(); ++i) {
            User* r = found[static_cast<std::size_t>(i)];
            if (!r) continue;
            if (kind == kStoredKind) {
                StoreFor(f, *r, static_cast<int>(i));
                --f.StoredLeft;
            } else if (r->Connected && r->UserName != senderName && body.Memory) {
                SendToUsers(r, body.Memory->constData(), static_cast<std::int32_t>(body.Size),
                            r->Host, ToUser);
            }
        }
    } catch (...) {
        AddLog(Msg(Row::RequestError) + host);
    }
}

}  // namespace pv
