#include "mail/MailPacket.h"

#include <QHash>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "core/EventLog.h"
#include "core/Messages.h"
#include "core/UiThreadAccess.h"
#include "db/DbFile.h"
#include "mail/MailboxStore.h"
#include "mail/StoredMailQueue.h"
#include "net/NetState.h"
#include "net/Registry.h"
#include "net/Sending.h"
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
                queue.Mailboxes().Files().Rename(spoolName, stored->SpoolPath);
            } catch (...) {
                queue.Mailboxes().RemoveQuietly(spoolName);
                throw;
            }
        }
        queue.HandOver(std::move(stored));
    } catch (...) {
        AddLog(Msg(Row::RequestError) + host);
    }
}

}  // namespace pv
