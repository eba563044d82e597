// A stored mail on its way into the mailboxes, and the disk work that puts it there
// (MailPacket.cpp); the stored-mail queue (StoredMailQueue.h) runs that work on its worker.
#pragma once

#include <QByteArray>
#include <QHash>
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

// UI thread: the users of groups by name or by host, first match in registry order as
// FindUserByName and FindUserByHost give it, in one pass over the registry: a mail to hundreds
// is one pass, not hundreds (the UI thread serves everybody else between its steps). Keyed by
// views into the registry's own strings, valid while the caller's step lasts.
template <class Key>
QHash<QStringView, User*> UsersBy(FixedArray<Group>& groups, Key key) {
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
