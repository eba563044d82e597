// A stored mail on its way into the mailboxes, the disk work that puts it there, and the names
// of the message files it makes; the stored-mail queue (StoredMailQueue.h) runs that work on its
// worker.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringView>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/FixedArray.h"
#include "db/DbFile.h"
#include "mail/MailboxStore.h"
#include "net/Registry.h"

namespace pv {

struct Recipient {
    int Position = 0;  // in the recipient list: the first part of the file name
    QString Host;
};

// Owned by whoever stores it: nothing in it points into the registry or the connection it came
// from, which may be gone by then.
struct StoredMail {
    QByteArray Memory;              // a body held in memory, or
    std::unique_ptr<DbFile> Spool;  // the spool file, renamed to SpoolPath by the UI thread
    QString SpoolPath;
    std::int64_t Size = 0;
    QString SenderHost;  // for row 41, and whose reading waits for this mail
    QString FromName, FromHost;
    std::vector<Recipient> To;
};

// The whole disk work of one stored mail; returns the hosts to tell, one per entry written.
// Logs its own failure (row 41), after which the recipients not reached yet get nothing. Any
// thread; it touches neither the registry nor a connection, only store.
std::vector<QString> StoreMail(const MailboxStore& store, StoredMail& m) noexcept;

// The message file name of the recipient at position: the position, the tick counter modulo
// 1000, the local time as yymmddhhnnss and ".mpv".
QString MessageFileName(int position, std::int32_t tick, const QDateTime& when);
// name itself when nothing in store's POP3 has it (nor its temporary or fan-out record name) and it
// is not among chosen, else the first such of name-1.mpv, name-2.mpv, ...: two mails in the same
// millisecond never share a file, nor two recipients of one mail whose names are chosen before
// any of their files is made.
QString UniqueMessageName(const MailboxStore& store, const QString& name,
                          const QSet<QString>& chosen = {});

// UI thread: the users of groups by name or by host, first match in registry order as
// FindUserByName and FindUserByHost give it, in one pass over the registry: a mail to hundreds
// is one pass, not hundreds (the UI thread serves everybody else between its steps). Keyed by
// views into the registry's own strings, valid while the caller's step lasts.
template <class Key>
QHash<QStringView, User*> UsersBy(FixedArray<Group>& groups, Key key) REQUIRES(kUiThread) {
    QHash<QStringView, User*> out;
    qsizetype users = 0;
    for (const Group& g : groups) users += static_cast<qsizetype>(g.Users.size());
    out.reserve(users);  // no rehash on the way
    for (Group& g : groups)
        for (User& u : g.Users)
            if (u.Valid) {
                // One look-up: an entry made here is null until this user is put in it.
                User*& first = out[key(u)];
                if (!first) first = &u;
            }
    return out;
}

}  // namespace pv
