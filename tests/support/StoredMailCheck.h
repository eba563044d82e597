// What a real server's POP3 directory holds of the mails workstations sent: each mail is tagged
// by its sender and number at the start of its content, and the checks here say, per recipient,
// which whole mails its index names. Used by the process tests of stored mail (the order of a
// sender's frames, a stop, kill trials), each of which adds its own checks of these findings.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QStringList>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "mail/Mailbox.h"
#include "platform/File.h"
#include "ws/Mail.h"

namespace pvtest {

// A stored mail of sender's, number n, of about size bytes in all, for to.
inline QByteArray TaggedMail(const QString& to, const QString& sender, int n, int size) {
    QByteArray content = QString("mail %1 %2 ").arg(sender).arg(n).toLatin1();
    content += QByteArray(std::max(0, size - 1100 - static_cast<int>(content.size())),
                          static_cast<char>('a' + n % 26));
    return pvws::MailPacket(pvws::MailKind::Stored, to, sender, content);
}

// The mail one recipient's index names: (sender, number) of each whole tagged mail, and what was
// wrong besides (an entry without its file, a file that is no whole mail).
struct Mailbox {
    std::set<std::pair<QString, int>> mails;
    std::set<QString> files;  // every file name an entry holds, whole mail or not
    QStringList faults;
};

// What the index of host in pop3 names. bodyOf gives the body a tag was sent with, to compare
// the file with.
template <class BodyOf>
Mailbox ReadMailbox(const QString& pop3, const QString& host, const BodyOf& bodyOf) {
    Mailbox out;
    const QByteArray index = pv::ReadWholeFile(pop3 + "/" + host + ".bin");
    if (index.size() % qsizetype(sizeof(pv::MailboxEntry)) != 0)
        out.faults << "a torn index of " + host;
    for (qsizetype at = 0; at + qsizetype(sizeof(pv::MailboxEntry)) <= index.size();
         at += sizeof(pv::MailboxEntry)) {
        pv::MailboxEntry e;
        std::memcpy(&e, index.constData() + at, sizeof e);
        const QString path = pop3 + "/" + e.FileName.text();
        out.files.insert(e.FileName.text());
        if (!pv::FileExists(path)) {
            out.faults << host + ": an entry without its file " + e.FileName.text();
            continue;
        }
        const pvws::MailMessage m = pvws::ParseMail(pv::ReadWholeFile(path));
        const QList<QByteArray> words = m.Content.left(64).split(' ');
        bool ok = false;
        const int n = words.size() >= 3 ? words[2].toInt(&ok) : -1;
        const std::pair<QString, int> tag{QString::fromLatin1(words.value(1)), n};
        if (!m.Valid || !ok || pv::ReadWholeFile(path) != bodyOf(tag)) {
            out.faults << host + ": a file that is no whole mail " + e.FileName.text();
            continue;
        }
        out.mails.insert(tag);
    }
    return out;
}

}  // namespace pvtest
