// Hands a mail body to the fan-out the way reception does, for the harnesses that drive it.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

#include "core/CoreState.h"
#include "db/DbFile.h"
#include "mail/MailPacket.h"
#include "mail/MailboxStore.h"
#include "mail/StoredMailQueue.h"
#include "net/NetState.h"
#include "net/Reception.h"
#include "net/Registry.h"
#include "platform/File.h"

namespace pvtest {

// In memory, or (spoolName not empty) written to that spool file first; returns once the mail is
// in its mailboxes. A spool file the fan-out did not take over is removed afterwards, as
// reception removes it. The mail goes through queue.
inline void HandOverMail(pv::StoredMailQueue& queue, pv::User& sender, const QByteArray& body,
                         const QString& spoolName) {
    pv::MailBody mail;
    mail.Size = body.size();
    std::unique_ptr<pv::DbFile> spool;
    if (!spoolName.isEmpty()) {
        spool = pv::Net().db.Files().Create(spoolName, pv::FileMode::Private());
        spool->WriteAt(0, body.constData(), static_cast<std::size_t>(body.size()));
        mail.Spool = &spool;
    } else {
        mail.Memory = &body;
    }
    pv::HandleMailPacket(queue, sender, sender.Host, mail, spoolName);
    queue.WaitForAll();
    if (spool) {
        spool.reset();
        pv::Net().db.Files().Remove(spoolName);
    }
}

// The mailbox store of the live core and network state, made as the server's state makes it.
inline pv::MailboxStore LiveMailboxes() {
    return pv::MailboxStore(pv::Core(), pv::Net());
}

// The same through a queue of its own, on the live network state.
inline void HandOverMail(pv::User& sender, const QByteArray& body, const QString& spoolName) {
    pv::MailboxStore mailboxes = LiveMailboxes();
    pv::StoredMailQueue queue(mailboxes, pv::Net());
    HandOverMail(queue, sender, body, spoolName);
}

}  // namespace pvtest
