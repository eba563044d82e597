// An in-process server with mailboxes: helpers to send mail from a workstation, ask for the
// mailbox, and look at the POP3 directory.
#pragma once

#include <QDir>
#include <QFileInfo>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "core/Messages.h"
#include "mail/MailPacket.h"
#include "mail/Mailbox.h"
#include "proto/Requests.h"
#include "support/NetFixture.h"
#include "ws/Mail.h"
#include "ws/MailCommands.h"

namespace pvtest {

class MailTest : public NetTest {
  protected:
    // Three users in one group, a fourth in another: Anna, Boris, Vera, Gleb.
    void StartMailServer(ServerOptions opt = {}) {
        StartServer(
            {{"127.0.0.2::Anna", "127.0.0.3::Boris", "127.0.0.4::Vera"}, {"127.0.0.5::Gleb"}}, opt);
        // The mailbox request reaches the delivery whatever the request dispatcher does with the
        // other requests.
        pv::SetPacketHandlers({[](pv::TMyNameUser& u, const QString& host, const std::uint8_t* body,
                                  std::int32_t length) {
                                   std::int32_t code[2] = {0, 0};
                                   if (length >= 8) std::memcpy(code, body, 8);
                                   if (code[0] == 1000 && code[1] == 5)
                                       pv::StartMailboxSend(u);
                                   else
                                       pv::HandleDBRequest(u, host, body, length);
                               },
                               pv::HandleMailPacket});
    }

    static QByteArray Stored(const QString& to, const QByteArray& content,
                             const QString& sender = "Anna") {
        return pvws::MailPacket(pvws::MailKind::Stored, to, sender, content);
    }
    static QByteArray Live(const QString& to, const QByteArray& content,
                           const QString& sender = "Anna") {
        return pvws::MailPacket(pvws::MailKind::Live, to, sender, content);
    }

    QString Pop3() const { return dir_.Path() + "/POP3"; }
    QString IndexPath(const QString& host) const { return Pop3() + "/" + host + ".bin"; }

    std::vector<pv::TMyMailboxEntry> Entries(const QString& host) const {
        QByteArray bytes = pv::ReadWholeFile(IndexPath(host));
        std::vector<pv::TMyMailboxEntry> out(static_cast<std::size_t>(bytes.size()) /
                                             sizeof(pv::TMyMailboxEntry));
        std::memcpy(out.data(), bytes.constData(), out.size() * sizeof(pv::TMyMailboxEntry));
        return out;
    }
    QStringList Names(const QString& host) const {
        QStringList out;
        for (const pv::TMyMailboxEntry& e : Entries(host)) out << e.FileName.text();
        return out;
    }
    qint64 IndexSize(const QString& host) const { return QFileInfo(IndexPath(host)).size(); }
    QStringList MessageFiles() const {
        return QDir(Pop3()).entryList(QStringList() << "*.mpv", QDir::Files, QDir::Name);
    }
    // Everything in POP3 besides the index files.
    QStringList Leftovers() const {
        QStringList out;
        for (const QString& f : QDir(Pop3()).entryList(QDir::Files))
            if (!f.endsWith(".bin")) out << f;
        return out;
    }
    QByteArray Message(const QString& name) const { return pv::ReadWholeFile(Pop3() + "/" + name); }

    // Writes a message file and appends its entry, as a stored mail leaves them.
    void Put(const QString& host, const QString& name, const QByteArray& content) {
        if (!content.isNull()) pv::WriteFileAtomically(Pop3() + "/" + name, content);
        pv::TMyMailboxEntry e{};
        e.EntryFlag = 1;
        e.FromName.assign(QString("Anna"));
        e.FromHost.assign(QString("127.0.0.2"));
        e.FileName.assign(name);
        QByteArray bytes = pv::ReadWholeFile(IndexPath(host));
        bytes.append(reinterpret_cast<const char*>(&e), sizeof e);
        pv::WriteFileAtomically(IndexPath(host), bytes);
    }

    // Sends a frame and waits until reception has handed it on.
    void SendAndWait(pvws::Workstation& ws, const QByteArray& body) {
        int handled = 0;
        pv::SetDispatchObserver([&](const pv::TDispatchRecord&) { ++handled; });
        ASSERT_TRUE(ws.SendFrame(body));
        ASSERT_TRUE(WaitUntil([&] { return handled > 0; }));
        pv::SetDispatchObserver(nullptr);
    }

    // Asks for the mailbox and waits until the delivery worker has finished.
    void Fetch(pvws::Workstation& ws) {
        pv::TMyNameUser* u = pv::FindUserByHost(ws.Address());
        ASSERT_TRUE(u);
        const std::int32_t issued = u->TicketsIssued;
        SendAndWait(ws, pvws::MailboxRequest());
        ASSERT_TRUE(WaitUntil([&] {
                        return u->TicketsIssued > issued && u->TicketDone == u->TicketsIssued;
                    }) ||
                    !u->Connected);
        ASSERT_TRUE(WaitUntil([] { return pv::LiveWorkers() == 0; }));
        SpinFor(20);
    }

    static std::vector<QByteArray> MailBodies(const pvws::Workstation& ws) {
        std::vector<QByteArray> out;
        for (const pvws::Frame& f : ws.Frames())
            if (f.Code() == 4000) out.push_back(f.Body);
        return out;
    }

    // Runs the planvora-ws command against this server, on a thread of its own while this one
    // keeps the server served. (In this process rather than as a child: the thread sanitizer
    // does not follow the start of a child process and would report races that are not there.)
    QString Tool(const QStringList& args, int* exitCode) {
        QStringList all =
            QStringList{"planvora-ws", "--server", QString("127.0.0.1:%1").arg(port_)} + args;
        std::vector<QByteArray> bytes;
        for (const QString& a : all) bytes.push_back(a.toLocal8Bit());
        std::vector<char*> argv;
        for (QByteArray& b : bytes) argv.push_back(b.data());
        argv.push_back(nullptr);
        std::FILE* out = std::tmpfile();
        std::atomic<int> status{-2};
        // The command waits on its own; the pump belongs to this thread.
        pvws::SetPump(nullptr);
        std::thread tool([&] {
            status = pvws::RunMailCommand(static_cast<int>(all.size()), argv.data(), out, out);
        });
        EXPECT_TRUE(WaitUntil([&] { return status != -2; }, 30000));
        tool.join();
        pvws::SetPump(PumpEvents);
        *exitCode = status;
        std::fflush(out);
        std::rewind(out);
        QByteArray text;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;)
            text.append(buf, static_cast<qsizetype>(n));
        std::fclose(out);
        return QString::fromUtf8(text);
    }
};

}  // namespace pvtest
