// An in-process server with mailboxes: helpers to send mail from a workstation, ask for the
// mailbox, and look at the POP3 directory.
#pragma once

#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "cli/Cli.h"
#include "core/Messages.h"
#include "mail/MailPacket.h"
#include "mail/Mailbox.h"
#include "proto/Requests.h"
#include "support/NetFixture.h"
#include "ws/Mail.h"
#include "ws/Protocol.h"

namespace pvtest {

class MailTest : public NetTest {
  protected:
    // Three users in one group, a fourth in another: Anna, Boris, Vera, Gleb.
    void StartMailServer(ServerOptions opt = {}) {
        StartServer(
            {{"127.0.0.2::Anna", "127.0.0.3::Boris", "127.0.0.4::Vera"}, {"127.0.0.5::Gleb"}}, opt);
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

    std::vector<pv::MailboxEntry> Entries(const QString& host) const {
        QByteArray bytes = pv::ReadWholeFile(IndexPath(host));
        std::vector<pv::MailboxEntry> out(static_cast<std::size_t>(bytes.size()) /
                                             sizeof(pv::MailboxEntry));
        // An empty vector's data() may be null, which memcpy must never get.
        if (!out.empty())
            std::memcpy(out.data(), bytes.constData(), out.size() * sizeof(pv::MailboxEntry));
        return out;
    }
    QStringList Names(const QString& host) const {
        QStringList out;
        for (const pv::MailboxEntry& e : Entries(host)) out << e.FileName.text();
        return out;
    }
    qint64 IndexSize(const QString& host) const { return QFileInfo(IndexPath(host)).size(); }
    QStringList MessageFiles() const {
        return QDir(Pop3()).entryList(QStringList() << "*.mpv", QDir::Files, QDir::Name);
    }
    // Everything in POP3 besides the index files and the running server's spare spool file.
    QStringList Leftovers() const {
        QStringList out;
        for (const QString& f : QDir(Pop3()).entryList(QDir::Files))
            if (!f.endsWith(".bin") && f != pv::kSpareSpoolName) out << f;
        return out;
    }
    QByteArray Message(const QString& name) const { return pv::ReadWholeFile(Pop3() + "/" + name); }

    // Writes a message file and appends its entry, as a stored mail leaves them.
    void Put(const QString& host, const QString& name, const QByteArray& content) {
        if (!content.isNull()) pv::WriteFileAtomically(Pop3() + "/" + name, content);
        pv::MailboxEntry e{};
        e.EntryFlag = 1;
        e.FromName.assign(QString("Anna"));
        e.FromHost.assign(QString("127.0.0.2"));
        e.FileName.assign(name);
        QByteArray bytes = pv::ReadWholeFile(IndexPath(host));
        bytes.append(reinterpret_cast<const char*>(&e), sizeof e);
        pv::WriteFileAtomically(IndexPath(host), bytes);
    }

    // Sends a frame and waits until reception has handed it on and a stored mail is in its
    // mailboxes, with its notices sent.
    void SendAndWait(pvws::Workstation& ws, const QByteArray& body) {
        int handled = 0;
        WatchDispatch([&](const pv::DispatchRecord&) { ++handled; });
        ASSERT_TRUE(ws.SendFrame(body));
        ASSERT_TRUE(WaitUntil([&] { return handled > 0; }));
        dispatch_.Stop();
        WaitStored();
    }
    void WaitStored() {
        ASSERT_TRUE(WaitUntil([this] { return storedMail_.Pending() == 0; }, 70000));
    }

    // Asks for the mailbox and waits until the delivery is over: the workstation has
    // acknowledged every message, or the connection has gone.
    void Fetch(pvws::Workstation& ws) {
        pv::User* u = pv::FindUserByHost(ws.Address());
        ASSERT_TRUE(u);
        SendAndWait(ws, pvws::MailboxRequest());
        ASSERT_TRUE(WaitUntil([&] {
            pv::AssertUiThread();
            return !pv::SendsPending(*u) || !u->Connected;
        }));
        ASSERT_TRUE(WaitUntil([] { return pv::LiveWorkers() == 0; }));
        SpinFor(20);
    }

    static std::vector<QByteArray> MailBodies(const pvws::Workstation& ws) {
        std::vector<QByteArray> out;
        for (const pvws::Frame& f : ws.Frames())
            if (f.Code() == 4000) out.push_back(f.Body);
        return out;
    }

    // Runs a planvora-ws command against this server, on a thread of its own while this one
    // keeps the server served; what it prints (standard output, and the message of a failure)
    // comes back. In this process rather than as a child: the thread sanitizer does not follow
    // the start of a child process and would report races that are not there.
    QString Tool(const QString& from, const QString& command, const QStringList& args,
                 int* exitCode, bool json = false) {
        pvws::cli::Options o;
        o.ServerHost = "127.0.0.1";
        o.Port = port_;
        o.From = from;
        o.Json = json;
        auto run = command == "mail" ? pvws::cli::RunMail : pvws::cli::RunFetchMail;
        std::FILE* out = std::tmpfile();
        std::fflush(stdout);
        const int saved = ::dup(1);
        ::dup2(::fileno(out), 1);
        std::atomic<int> status{-2};
        QString failure;
        // The command waits on its own; the pump belongs to this thread.
        pvws::SetPump(nullptr);
        std::thread tool([&] {
            int rc = 0;
            try {
                pvws::cli::Session session(o);
                rc = run(session, args);
            } catch (const pvws::cli::UsageError& e) {
                failure = QString("planvora-ws: ") + e.what();
                rc = 2;
            } catch (const pvws::cli::Failure& e) {
                failure = QString("planvora-ws: ") + e.what();
                rc = 1;
            }
            status = rc;
        });
        EXPECT_TRUE(WaitUntil([&] { return status != -2; }, 30000));
        tool.join();
        pvws::SetPump(PumpEvents);
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
        *exitCode = status;
        std::rewind(out);
        QByteArray text;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;)
            text.append(buf, static_cast<qsizetype>(n));
        std::fclose(out);
        return QString::fromUtf8(text) + (failure.isEmpty() ? QString() : failure + "\n");
    }
};

}  // namespace pvtest
