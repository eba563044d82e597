// Mail as a workstation writes and reads it: mail packets (code 4000) to send, and the decoding
// of a delivered or forwarded message. (The request that asks for the mailbox is in Protocol.h.)
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

namespace pvws {

enum class MailKind { Stored, Live };

// A mail packet body: the header (recipients as given, or "LONG@@ADDRESS" and the list behind
// it when they do not fit 255 bytes), then the content.
QByteArray MailPacket(MailKind kind, const QString& recipients, const QString& senderName,
                      const QByteArray& content);

struct MailMessage {
    bool Valid = false;     // a mail body at all (code 4000 and a whole header)
    std::int32_t Kind = 0;  // 6000 stored, 6100 or 6200 live
    QString Recipients;
    QString Sender;
    QByteArray Content;  // what follows the header and the long recipient list
};
MailMessage ParseMail(const QByteArray& body);

// One line for a person: kind, sender, recipients and size.
QString DescribeMail(const QByteArray& body);

}  // namespace pvws
