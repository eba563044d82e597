/*
 * Builds mail packets and takes them apart again, both working on the same fixed header copied as
 * raw bytes. A recipient list too long for the header field is replaced there by a marker and
 * follows the header as a 4-byte length and the text; the content comes after that. Parsing checks
 * the sizes before each copy and marks the message valid only at the end.
 */
#include "ws/Mail.h"

#include <cstring>

#include "mail/MailPacket.h"
#include "platform/Cp1251.h"

namespace pvws {

QByteArray MailPacket(MailKind kind, const QString& recipients, const QString& senderName,
                      const QByteArray& content) {
    pv::MailHeader h;
    // Zeroing first keeps unset fields and padding from carrying stray memory into the packet.
    std::memset(&h, 0, sizeof h);
    h.MailCode = 4000;
    h.MailKind = kind == MailKind::Live ? pv::kLiveMailKind1 : 0;
    QByteArray list = pv::ToCp1251(recipients);
    // The limit counts CP1251 bytes, so the list is converted before it is measured.
    const bool longList = list.size() > 255;
    if (longList)
        h.Recipients.assignBytes(pv::kLongAddress, std::strlen(pv::kLongAddress));
    else
        h.Recipients.assignBytes(list.constData(), static_cast<std::size_t>(list.size()));
    h.SenderName.assign(senderName);
    QByteArray body(reinterpret_cast<const char*>(&h), sizeof h);
    if (longList) {
        std::int32_t n = static_cast<std::int32_t>(list.size());
        body.append(reinterpret_cast<const char*>(&n), 4);
        body.append(list);
    }
    body.append(content);
    return body;
}

MailMessage ParseMail(const QByteArray& body) {
    MailMessage m;
    pv::MailHeader h;
    if (body.size() < qsizetype(sizeof h)) return m;
    std::memcpy(&h, body.constData(), sizeof h);
    if (h.MailCode != pv::kMailCode) return m;
    qsizetype contentAt = sizeof h;
    m.Kind = h.MailKind == pv::kLiveMailKind1   ? pv::kLiveKind1
             : h.MailKind == pv::kLiveMailKind2 ? pv::kLiveKind2
                                                : pv::kStoredKind;
    if (h.Recipients.bytes() == std::string_view(pv::kLongAddress)) {
        std::int32_t n = 0;
        if (body.size() < contentAt + 4) return m;
        std::memcpy(&n, body.constData() + contentAt, 4);
        // Subtracting from the body size cannot overflow for a huge n, and the check above keeps
        // the difference from being negative.
        if (n < 0 || n > body.size() - contentAt - 4) return m;
        QByteArray list = body.mid(contentAt + 4, n);
        if (qsizetype zero = list.indexOf('\0'); zero >= 0) list.truncate(zero);
        m.Recipients = pv::FromCp1251(list);
        // The content starts after all n bytes, even if the list was cut at a zero: n = 300 puts
        // it 304 bytes after the header.
        contentAt += 4 + n;
    } else {
        m.Recipients = h.Recipients.text();
    }
    m.Sender = h.SenderName.text();
    m.Content = body.mid(contentAt);
    m.Valid = true;
    return m;
}

QString DescribeMail(const QByteArray& body) {
    MailMessage m = ParseMail(body);
    if (!m.Valid) return QString("mail: not readable, %1 bytes").arg(body.size());
    QString kind = m.Kind == pv::kStoredKind ? "stored" : QString("live %1").arg(m.Kind);
    return QString("mail (%1) from %2 to %3: %4 bytes of content")
        .arg(kind, m.Sender, m.Recipients)
        .arg(m.Content.size());
}

}  // namespace pvws
