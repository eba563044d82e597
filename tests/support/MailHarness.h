// Feeds one mail body to the fan-out, in memory or as a spool file, and checks what must hold
// whatever the bytes were: every index is whole entries, every entry names a message file that
// exists and holds the body byte for byte, and nothing else is left in POP3.
//
// Input: byte 0 chooses in memory (even) or spooled (odd); the rest is the body. Shared by the
// fuzzer and by the test that replays the stored corpus.
#pragma once

#include <QSet>
#include <QString>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/UiThreadAccess.h"
#include "db/DbFile.h"
#include "mail/MailPacket.h"
#include "mail/Mailbox.h"
#include "net/NetState.h"
#include "net/Reception.h"
#include "net/Registry.h"
#include "platform/File.h"
#include "support/MailHandOver.h"

namespace pvfuzz {

// A whole file, read through the file seam.
inline QByteArray ReadThroughSeam(const QString& path) {
    std::unique_ptr<pv::DbFile> f = pv::Net().db.Files().Open(path, pv::OpenMode::Read);
    QByteArray bytes(static_cast<qsizetype>(f->Size()), '\0');
    f->ReadExactAt(0, bytes.data(), static_cast<std::size_t>(bytes.size()));
    return bytes;
}

// Returns false when an invariant broke (the fuzzer aborts on it, the corpus test fails). The
// files are those of files (a file system in memory), or of the disk when it is null.
inline bool FeedMail(const QString& pop3, const std::uint8_t* data, std::size_t size,
                     pv::DbFileSystem* files = nullptr) {
    // Each input starts from a server state of its own.
    pv::CoreState core;
    pv::NetState net;
    if (files) net.db.ReplaceFiles(files);
    pv::Core().ui.Open();
    pv::EventLog::Instance().SetEcho(nullptr);
    pv::Core().pop3Dir = pop3;
    pv::CreateGroups(1);
    pv::CreateUsers(pv::Net().groups[0], 3);
    pv::BuildUser(0, 1, "127.0.0.2::a");
    pv::BuildUser(0, 2, "127.0.0.3::b");
    pv::BuildUser(0, 3, "127.0.0.4::Fuzz");
    pv::User& sender = pv::Net().groups[0].Users[2];

    const bool spooled = size > 0 && (data[0] & 1);
    QByteArray body = size > 0 ? QByteArray(reinterpret_cast<const char*>(data + 1),
                                            static_cast<qsizetype>(size - 1))
                               : QByteArray();
    pvtest::HandOverMail(sender, body, spooled ? pop3 + "/127.0.0.4123.buf" : QString());

    bool ok = true;
    pv::DbFileSystem& seam = pv::Net().db.Files();
    QSet<QString> named;
    for (const QString& f : seam.List(pop3, "*.bin")) {
        QByteArray index = ReadThroughSeam(pop3 + "/" + f);
        if (index.size() % qsizetype(sizeof(pv::MailboxEntry)) != 0) ok = false;
        for (qsizetype at = 0; at + qsizetype(sizeof(pv::MailboxEntry)) <= index.size();
             at += sizeof(pv::MailboxEntry)) {
            pv::MailboxEntry e;
            std::memcpy(&e, index.constData() + at, sizeof e);
            const QString name = e.FileName.text();
            if (!pv::IsSafeMessageName(name) || named.contains(name)) ok = false;
            named.insert(name);
            if (!seam.Exists(pop3 + "/" + name) || ReadThroughSeam(pop3 + "/" + name) != body)
                ok = false;
        }
        seam.Open(pop3 + "/" + f, pv::OpenMode::ReadWrite)->SetSize(0);
    }
    for (const QString& f : seam.List(pop3, "*")) {
        if (f.endsWith(".bin")) continue;
        if (!named.contains(f)) ok = false;  // a file nobody's entry names, or a temporary one
        seam.Remove(pop3 + "/" + f);
    }
    pv::EventLog::Instance().Clear();
    return ok;
}

}  // namespace pvfuzz
