// The real server killed (SIGKILL) at random moments while a workstation floods it with stored
// mail, each mail followed by a day read: after the next start, every mail that the workstation
// had a reply after is in the mailbox of every one of its recipients, whole; no mail is stored
// for some of its recipients only; and POP3 holds no file that nothing names. The trials gather
// their findings first and then run the list of checks over them.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <random>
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

constexpr int kRecipients = 10;
constexpr int kTrials = 50;
constexpr int kMostMails = 2000;  // per trial; the kill always comes first
constexpr long kLongestDelayUs = 250000;

bool Eventually(const std::function<bool()>& done, int ms = 20000) {
    for (int i = 0; i < ms / 5 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

// Mostly small mails held in memory, every tenth one spooled.
int SizeOf(int n) {
    return n % 10 == 9 ? 600000 : 8000 + (n * 37) % 5000;
}

QString Recipients() {
    QStringList to;
    for (int i = 1; i <= kRecipients; ++i) to << QString("R%1").arg(i);
    return to.join(",");
}

QByteArray MailNumber(int n) {
    return pvtest::TaggedMail(Recipients(), "Anna", n, SizeOf(n));
}

// What one trial left, as the next start found it.
struct Findings {
    int answered = 0;  // mails 0..answered-1 had a reply after them before the kill
    std::map<QString, pvtest::Mailbox> mailboxes;  // by recipient host
    QStringList pop3;                              // every file in POP3
};

using Check = std::function<QString(const Findings&)>;

QString EveryAnsweredMailIsWhole(const Findings& f) {
    for (const auto& [host, box] : f.mailboxes) {
        if (!box.faults.isEmpty()) return box.faults.join("; ");
        for (int n = 0; n < f.answered; ++n)
            if (!box.mails.count({"Anna", n}))
                return QString("mail %1 of %2 answered is missing for %3")
                    .arg(n)
                    .arg(f.answered)
                    .arg(host);
    }
    return {};
}

// A mail that reached one mailbox reached them all: the fan-out is whole or not there.
QString NoMailForOnlySomeRecipients(const Findings& f) {
    std::set<std::pair<QString, int>> anywhere;
    for (const auto& [host, box] : f.mailboxes) anywhere.insert(box.mails.begin(), box.mails.end());
    for (const auto& [host, box] : f.mailboxes)
        for (const auto& tag : anywhere)
            if (!box.mails.count(tag))
                return QString("mail %1 is stored for some recipients but not for %2")
                    .arg(tag.second)
                    .arg(host);
    return {};
}

// Once the start is over, every message file in POP3 is one that an index names, and nothing is
// left of a fan-out, a spool or a copy under way.
QString NoFileThatNothingNames(const Findings& f) {
    std::set<QString> named;
    for (const auto& [host, box] : f.mailboxes) named.insert(box.files.begin(), box.files.end());
    for (const QString& name : f.pop3) {
        if (name.endsWith(".bin")) continue;
        if (name.endsWith(".mpv") && named.count(name)) continue;
        if (name == "spool.spare") continue;  // made ahead for the next large body
        return "a file that nothing names: " + name;
    }
    return {};
}

const std::vector<std::pair<const char*, Check>> kChecks = {
    {"every answered mail is whole for every recipient", EveryAnsweredMailIsWhole},
    {"no mail is stored for some of its recipients only", NoMailForOnlySomeRecipients},
    {"no file in POP3 that nothing names", NoFileThatNothingNames},
};

class FloodKill : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = pvws::FindFreePort({"127.0.0.2"});
        QStringList users{"127.0.0.2::Anna"};
        for (int i = 1; i <= kRecipients; ++i) users << QString("pc%1::R%1").arg(i);
        ServerIni ini;
        ini.Port(port_).AddGroup("Office", users);
        ini.Set("DataBase - 1", "Name", "office.pvd");
        server_.WriteIni(ini);
        server_.Dir().Write("office.pvd", QByteArray());
    }
    QString Pop3() const { return server_.Dir().File("POP3"); }

    // Floods until killed after delayUs; returns how many mails had a reply after them.
    int FloodAndKill(long delayUs) {
        server_.Start();
        EXPECT_TRUE(server_.Listening(port_)) << server_.Stderr().toStdString();
        pvws::Workstation anna("127.0.0.2", "127.0.0.1", port_);
        EXPECT_TRUE(anna.Listen());
        EXPECT_TRUE(anna.Connect());
        EXPECT_TRUE(anna.WaitFrames(2, 10000));
        const std::size_t login = anna.FrameCount();
        const QByteArray read = pvws::ReadRequest(45000, 7);
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            for (int n = 0; n < kMostMails && !stop; ++n)
                if (!anna.SendFrame(MailNumber(n)) || !anna.SendFrame(read)) return;
        });
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        EXPECT_EQ(server_.Stop(9), 128 + 9);
        stop = true;
        // Its sends fail now that nobody is there; only then is its connection ours to close.
        sender.join();
        // What reached the workstation before the kill is all it will ever get.
        EXPECT_TRUE(Eventually([&] { return !anna.BackConnected(); }));
        anna.CloseConnection();
        int replies = 0;
        for (const pvws::Frame& f : anna.FramesSince(login))
            replies += f.Code() == 2000 && f.Int(4) == 1;  // a day reply, not a status
        return replies;
    }

    // The next start, and what it left in POP3.
    Findings Restart(int answered) {
        Findings f;
        f.answered = answered;
        server_.Start();
        EXPECT_TRUE(server_.Listening(port_)) << server_.Stderr().toStdString();
        for (int i = 1; i <= kRecipients; ++i) {
            const QString host = QString("pc%1").arg(i);
            f.mailboxes[host] =
                pvtest::ReadMailbox(Pop3(), host, [](const std::pair<QString, int>& t) {
                    return t.first == "Anna" ? MailNumber(t.second) : QByteArray();
                });
        }
        f.pop3 = QDir(Pop3()).entryList(QDir::Files, QDir::Name);
        EXPECT_EQ(server_.Stop(), 0);
        return f;
    }

    // Empty mailboxes for the next trial.
    void Clear() {
        for (const QString& name : QDir(Pop3()).entryList(QDir::Files)) {
            if (name.endsWith(".bin"))
                QFile::resize(Pop3() + "/" + name, 0);
            else
                QFile::remove(Pop3() + "/" + name);
        }
    }

    ServerProcess server_;
    int port_ = 0;
};

TEST_F(FloodKill, EveryMailWithAReplyAfterItSurvivesAKillForAllItsRecipients) {
    std::mt19937 random(20270104u);
    std::uniform_int_distribution<long> delay(0, kLongestDelayUs);
    int answeredInAll = 0;
    for (int t = 0; t < kTrials; ++t) {
        const long us = delay(random);
        const int answered = FloodAndKill(us);
        const Findings f = Restart(answered);
        answeredInAll += answered;
        for (const auto& [what, check] : kChecks) {
            const QString fault = check(f);
            ASSERT_TRUE(fault.isEmpty()) << "trial " << t << " (killed after " << us << " us), "
                                         << what << ": " << fault.toStdString();
        }
        Clear();
    }
    // The kills came while mail was being answered, not only before the first reply.
    EXPECT_GT(answeredInAll, kTrials);
}

}  // namespace
