// The real server and stored mail in the order it came: the reply to a request that followed
// mails comes when every one of them is in every recipient's mailbox, and a stop stores what was
// waiting and ends the process cleanly.
#include <gtest/gtest.h>

#include <QDir>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "support/ServerProcess.h"
#include "support/StoredMailCheck.h"
#include "ws/Protocol.h"
#include "ws/Workstation.h"

using pvtest::ServerIni;
using pvtest::ServerProcess;

namespace {

bool Eventually(const std::function<bool()>& done, int ms = 30000) {
    for (int i = 0; i < ms / 10 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

std::size_t DayReplies(const pvws::Workstation& ws) {
    std::size_t n = 0;
    for (const pvws::Frame& f : ws.Frames()) n += f.Code() == 2000 && f.Int(4) == 1;
    return n;
}

// Senders at 127.0.0.2.., recipients pc1..pcN (never online), one group with a database.
struct Office {
    Office(int senders, int recipients) {
        port = pvws::FindFreePort(Senders(senders));
        QStringList users;
        for (const QString& a : Senders(senders)) users << a + "::S" + a.section('.', 3);
        for (int i = 1; i <= recipients; ++i) {
            users << QString("pc%1::R%1").arg(i);
            to << QString("R%1").arg(i);
            hosts << QString("pc%1").arg(i);
        }
        ServerIni ini;
        ini.Port(port).AddGroup("Office", users);
        ini.Set("DataBase - 1", "Name", "office.pvd");
        server.WriteIni(ini);
        server.Dir().Write("office.pvd", QByteArray());
    }
    static QStringList Senders(int n) {
        QStringList out;
        for (int i = 0; i < n; ++i) out << QString("127.0.0.%1").arg(i + 2);
        return out;
    }
    QString Pop3() const { return server.Dir().File("POP3"); }

    ServerProcess server;
    int port = 0;
    QStringList to, hosts;
};

// Anna sends mails, in memory and spooled, and then a day read: by the time its reply reaches
// her, every mail is in every recipient's index with its whole file.
TEST(SenderOrderProcess, TheReplyAfterMailsComesWhenEveryMailIsInEveryMailbox) {
    Office office(1, 20);
    office.server.Start();
    ASSERT_TRUE(office.server.Listening(office.port)) << office.server.Stderr().toStdString();
    pvws::Workstation anna("127.0.0.2", "127.0.0.1", office.port);
    ASSERT_TRUE(anna.Listen());
    ASSERT_TRUE(anna.Connect());
    ASSERT_TRUE(anna.WaitFrames(2, 10000));
    constexpr int kMails = 30;
    std::map<std::pair<QString, int>, QByteArray> sent;
    for (int i = 0; i < kMails; ++i) {
        const QByteArray mail =
            pvtest::TaggedMail(office.to.join(","), "S2", i, i % 5 == 4 ? 600000 : 20000);
        sent[{"S2", i}] = mail;
        ASSERT_TRUE(anna.SendFrame(mail));
    }
    ASSERT_TRUE(anna.SendFrame(pvws::ReadRequest(45000, 7)));
    ASSERT_TRUE(Eventually([&] { return DayReplies(anna) == 1; }))
        << office.server.LogTexts().join("\n").toStdString();
    // Looked at at once: nothing the server does after its reply counts.
    for (const QString& host : office.hosts) {
        const pvtest::Mailbox box = pvtest::ReadMailbox(
            office.Pop3(), host, [&](const std::pair<QString, int>& t) { return sent[t]; });
        EXPECT_EQ(box.faults, QStringList()) << host.toStdString();
        EXPECT_EQ(box.mails.size(), std::size_t(kMails)) << host.toStdString();
    }
    EXPECT_EQ(office.server.Stop(), 0);
}

// Three workstations keep sending mail to thirty recipients; a SIGTERM comes while mail waits to
// be stored. The server exits 0, every mail it took is whole for every recipient, each sender's
// mails are stored in the order they were sent, and nothing half-made is left in POP3.
TEST(SenderOrderProcess, AStopStoresTheMailWaitingAndExitsCleanly) {
    constexpr int kSenders = 3;
    Office office(kSenders, 30);
    office.server.Start();
    ASSERT_TRUE(office.server.Listening(office.port)) << office.server.Stderr().toStdString();
    std::vector<std::unique_ptr<pvws::Workstation>> stations;
    std::map<std::pair<QString, int>, QByteArray> sent;
    std::vector<std::vector<QByteArray>> mails(kSenders);
    for (int s = 0; s < kSenders; ++s) {
        const QString address = Office::Senders(kSenders)[s];
        stations.push_back(std::make_unique<pvws::Workstation>(address, "127.0.0.1", office.port));
        ASSERT_TRUE(stations.back()->Listen());
        ASSERT_TRUE(stations.back()->Connect());
        const QString name = "S" + address.section('.', 3);
        for (int i = 0; i < 40; ++i) {
            mails[s].push_back(pvtest::TaggedMail(office.to.join(","), name, i, 200000));
            sent[{name, i}] = mails[s].back();
        }
    }
    for (auto& ws : stations) ASSERT_TRUE(ws->WaitFrames(2, 10000));
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            for (const QByteArray& m : mails[s])
                if (stop || !stations[s]->SendFrame(m)) return;
        });
    // Storing is under way, and more is coming in behind it.
    ASSERT_TRUE(Eventually([&] {
        return pv::FileSizeOf(office.Pop3() + "/pc30.bin") >=
               static_cast<std::int64_t>(2 * sizeof(pv::MailboxEntry));
    }));
    const int status = office.server.Stop(15);
    stop = true;
    for (std::thread& t : senders) t.join();  // their sends fail with the server gone
    stations.clear();
    EXPECT_EQ(status, 0) << office.server.Stderr().toStdString();

    std::map<QString, int> stored;  // per sender, the mails of the first mailbox
    for (const QString& host : office.hosts) {
        const pvtest::Mailbox box = pvtest::ReadMailbox(
            office.Pop3(), host, [&](const std::pair<QString, int>& t) { return sent[t]; });
        EXPECT_EQ(box.faults, QStringList()) << host.toStdString();
        std::map<QString, int> count;
        for (const auto& [sender, n] : box.mails) ++count[sender];
        // In order: a sender's mails 0..k-1, no gap.
        for (const auto& [sender, n] : box.mails) EXPECT_LT(n, count[sender]) << host.toStdString();
        if (host == office.hosts.front()) stored = count;
        EXPECT_EQ(count, stored) << host.toStdString()
                                 << ": a mail stored for some recipients only";
    }
    int total = 0;
    for (const auto& [sender, n] : stored) total += n;
    EXPECT_GE(total, 2);
    const QStringList half = QDir(office.Pop3()).entryList({"*.new~", "*.buf"}, QDir::Files);
    EXPECT_EQ(half, QStringList());
}

// The limit comes from Server.ini ([NetWork] MailSizeLimit, KiB): a mail over it is refused at
// its length with the row and the host, and the connection closed; one under it is stored.
TEST(SenderOrderProcess, TheMailSizeLimitIsTheOneServerIniSets) {
    Office office(1, 2);
    ServerIni ini;
    ini.Port(office.port).Set("NetWork", "MailSizeLimit", "600");
    ini.AddGroup("Office", {"127.0.0.2::S2", "pc1::R1", "pc2::R2"});
    ini.Set("DataBase - 1", "Name", "office.pvd");
    office.server.WriteIni(ini);
    office.server.Start();
    ASSERT_TRUE(office.server.Listening(office.port)) << office.server.Stderr().toStdString();
    std::map<std::pair<QString, int>, QByteArray> sent;
    for (int size : {600 * 1024, 600 * 1024 + 1}) {
        pvws::Workstation ws("127.0.0.2", "127.0.0.1", office.port);
        ASSERT_TRUE(ws.Listen());
        ASSERT_TRUE(ws.Connect());
        ASSERT_TRUE(ws.WaitFrames(2, 10000));
        QByteArray mail = pvtest::TaggedMail("R1,R2", "S2", size, size);
        mail += QByteArray(size - mail.size(), 'z');
        ASSERT_EQ(mail.size(), size);
        sent[{"S2", size}] = mail;
        // Refused at its length, a frame may find the connection closed before it is all sent.
        const bool whole = ws.SendFrame(mail) && ws.SendFrame(pvws::ReadRequest(45000, 7));
        if (size > 600 * 1024) {
            EXPECT_TRUE(office.server.WaitForLogText(
                "Refused a frame over the mail size limit from 127.0.0.2"));
            EXPECT_TRUE(ws.WaitServerClosed(10000));
        } else {
            ASSERT_TRUE(whole);
            ASSERT_TRUE(Eventually([&] { return DayReplies(ws) == 1; }));
        }
        ws.CloseConnection();
        // Offline again before the next connection from the same address.
        ASSERT_TRUE(Eventually([&] { return !ws.BackConnected(); }));
    }
    for (const QString& host : {QString("pc1"), QString("pc2")}) {
        const pvtest::Mailbox box = pvtest::ReadMailbox(
            office.Pop3(), host, [&](const std::pair<QString, int>& t) { return sent[t]; });
        EXPECT_EQ(box.faults, QStringList());
        EXPECT_EQ(box.mails, (std::set<std::pair<QString, int>>{{"S2", 600 * 1024}}));
    }
    EXPECT_EQ(QDir(office.Pop3()).entryList({"*.buf", "*.new~"}, QDir::Files), QStringList());
    EXPECT_EQ(office.server.Stop(), 0);
}

}  // namespace
