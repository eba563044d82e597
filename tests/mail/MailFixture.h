// An in-process server with mailboxes: helpers to send mail from a workstation, ask for the
// mailbox, and look at the POP3 directory.
#pragma once

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <cstring>
#include <vector>

#include "core/Messages.h"
#include "mail/MailPacket.h"
#include "mail/Mailbox.h"
#include "proto/Requests.h"
#include "support/NetFixture.h"
#include "ws/Mail.h"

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

    // Runs planvora-ws against this server while it keeps being served.
    QString Tool(const QStringList& args, int* exitCode) {
        QString exe = QFileInfo(PV_SERVER_EXE).absolutePath() + "/planvora-ws";
        QProcess p;
        QStringList all = {"--server", QString("127.0.0.1:%1").arg(port_)};
        p.start(exe, all + args);
        EXPECT_TRUE(p.waitForStarted(5000));
        EXPECT_TRUE(WaitUntil(
            [&] {
                p.waitForFinished(1);
                return p.state() == QProcess::NotRunning;
            },
            30000));
        if (p.state() != QProcess::NotRunning) p.kill();
        p.waitForFinished(2000);
        *exitCode = p.exitCode();
        return QString::fromUtf8(p.readAllStandardOutput()) +
               QString::fromUtf8(p.readAllStandardError());
    }
};

}  // namespace pvtest
