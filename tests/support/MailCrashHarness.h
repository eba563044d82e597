// Kills the mail fan-out or a mailbox delivery at random moments and checks that no mail was
// lost. Each trial builds the POP3 directory afresh, runs the operation in a forked child, kills
// the child with SIGKILL after a random delay, runs the start-up recovery as the next start
// would, and then looks for every message: delivered whole to the workstation, or still in its
// mailbox with entry and file. No entry may be left without its file; a stored mail is in all
// its recipients' mailboxes or in none, and no message file is left that nothing names. Used by
// the mail tests and by mail_bench, which runs more trials. Header-only so that both can include
// it. The caller provides the core state; each trial has a registry of its own.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "core/CoreState.h"
#include "core/EventLog.h"
#include "mail/MailPacket.h"
#include "mail/Mailbox.h"
#include "net/BackConnection.h"
#include "net/NetState.h"
#include "net/Registry.h"
#include "net/Sending.h"
#include "platform/File.h"
#include "platform/Socket.h"
#include "support/MailHandOver.h"
#include "ws/Mail.h"

namespace pvmailcrash {

// A wide fan-out goes to more mailboxes than one batch of indexes holds.
enum class Operation { FanOut, Delivery, WideFanOut };

inline const char* Name(Operation op) {
    return op == Operation::FanOut       ? "fan-out"
           : op == Operation::WideFanOut ? "wide fan-out"
                                         : "delivery";
}

struct Trials {
    int run = 0;
    int killedDuring = 0;  // the child had not finished when it was killed
    QString failure;       // empty when no message was lost in any trial
};

constexpr int kUsers = 5;
constexpr int kMails = 6;
constexpr int kMessages = 8;
constexpr int kWideUsers = 70;
constexpr int kWideMails = 3;

class Harness {
  public:
    Harness(Operation op, QString dir) : op_(op), dir_(std::move(dir)) {}

    // A fresh POP3 and registry; for a delivery, a mailbox of kMessages messages.
    void Build() {
        pv::Core().pop3Dir = dir_ + "/POP3";
        QDir(pv::Core().pop3Dir).removeRecursively();
        QDir().mkpath(pv::Core().pop3Dir);
        pv::EventLog::Instance().SetEcho(nullptr);
        net_.reset();
        net_.emplace();
        pv::CreateGroups(1);
        pv::CreateUsers(pv::Net().groups[0], Users());
        QStringList all;
        for (int i = 0; i < Users(); ++i) {
            pv::BuildUser(0, i + 1, Host(i) + QString("::u%1").arg(i));
            all << QString("u%1").arg(i);
        }
        bodies_.clear();
        if (op_ != Operation::Delivery) {
            for (int m = 0; m < (op_ == Operation::FanOut ? kMails : kWideMails); ++m) {
                QByteArray content((m % 2) ? 600000 : 20000, static_cast<char>('A' + m));
                bodies_.push_back(Mail(all.join(","), content));
            }
        } else {
            QByteArray index;
            for (int m = 0; m < kMessages; ++m) {
                QByteArray content(50000 + 20000 * m, static_cast<char>('a' + m));
                bodies_.push_back(Mail("u0", content));
                QString name = QString("m%1.mpv").arg(m);
                pv::WriteFileAtomically(pv::Core().pop3Dir + "/" + name, bodies_.back());
                pv::MailboxEntry e{};
                e.EntryFlag = 1;
                e.FileName.assign(name);
                index.append(reinterpret_cast<const char*>(&e), sizeof e);
            }
            pv::WriteFileAtomically(pv::MailboxIndexPath("127.0.0.2"), index);
        }
    }

    // The operation itself, as the child runs it; link is the child's end of the connection.
    void Run(int link) {
        if (op_ != Operation::Delivery) {
            pv::User& sender = pv::Net().groups[0].Users[0];
            for (const QByteArray& body : bodies_)
                pvtest::HandOverMail(
                    sender, body,
                    body.size() > 0x80000
                        ? pv::Core().pop3Dir + "/127.0.0.2" + QString::number(body.size()) + ".buf"
                        : QString());
        } else {
            pv::User& u = pv::Net().groups[0].Users[0];
            // Made before the link, whose queue holds the delivery: it outlives the delivery.
            const pv::MailboxStore mailboxes = pvtest::LiveMailboxes();
            auto back = std::make_shared<pv::BackLink>(pv::Socket(link));
            pv::QueueSource(*back, pv::MailboxDelivery(mailboxes, u.Host));
            pv::DrainSendQueue(*back);
        }
    }

    // Empty when every message is delivered or still in its mailbox, and every entry has its file.
    QString Verify(const std::vector<QByteArray>& delivered) const {
        pv::RecoverMailboxes(pvtest::LiveMailboxes());
        QStringList names;
        std::vector<int> holders(bodies_.size(), 0);  // per mail: the mailboxes it is in
        for (int i = 0; i < Users(); ++i) {
            const QString host = Host(i);
            QByteArray index = pv::ReadWholeFile(pv::MailboxIndexPath(host));
            if (index.size() % qsizetype(sizeof(pv::MailboxEntry)) != 0)
                return "a torn index of " + host;
            std::vector<QByteArray> stored;
            for (qsizetype at = 0; at < index.size(); at += sizeof(pv::MailboxEntry)) {
                pv::MailboxEntry e;
                std::memcpy(&e, index.constData() + at, sizeof e);
                const QString path = pv::Core().pop3Dir + "/" + e.FileName.text();
                if (!pv::FileExists(path)) return "an entry without its file: " + e.FileName.text();
                names << e.FileName.text();
                stored.push_back(pv::ReadWholeFile(path));
            }
            if (op_ == Operation::Delivery && i == 0) {
                for (int m = 0; m < kMessages; ++m) {
                    const QByteArray& b = bodies_[static_cast<std::size_t>(m)];
                    if (std::find(delivered.begin(), delivered.end(), b) == delivered.end() &&
                        std::find(stored.begin(), stored.end(), b) == stored.end())
                        return QString("message %1 was lost").arg(m);
                }
            }
            if (op_ != Operation::Delivery) {
                // Whatever a recipient got is one of the mails, whole; and the mails it got came
                // in the order they were sent.
                int last = -1;
                for (const QByteArray& s : stored) {
                    auto at = std::find(bodies_.begin(), bodies_.end(), s);
                    if (at == bodies_.end()) return "a message file that is no whole mail";
                    int m = static_cast<int>(at - bodies_.begin());
                    if (m <= last) return "mails out of order for " + host;
                    last = m;
                    ++holders[static_cast<std::size_t>(m)];
                }
            }
        }
        for (std::size_t m = 0; m < holders.size(); ++m)
            if (holders[m] != 0 && holders[m] != Users())
                return QString("mail %1 is in %2 of %3 mailboxes")
                    .arg(m)
                    .arg(holders[m])
                    .arg(Users());
        for (const QString& f : QDir(pv::Core().pop3Dir).entryList(QDir::Files)) {
            if (f.endsWith(".mpv") && !names.contains(f))
                return f + " is left, and nothing names it";
            if (f.endsWith(".fan") || f.endsWith(".new~")) return f + " outlived the start";
        }
        return {};
    }

    // Runs the operation once in a child; kills it after delayUs (never when negative).
    // Returns whether it was killed before it finished, and what reached the workstation.
    bool Trial(long delayUs, std::vector<QByteArray>& delivered) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return false;
        int ready[2];
        if (::pipe(ready) != 0) return false;
        pid_t child = ::fork();
        if (child == 0) {
            ::close(pair[0]);
            ::close(ready[0]);
            char go = 1;
            if (::write(ready[1], &go, 1) != 1) ::_exit(3);
            Run(pair[1]);
            ::_exit(0);
        }
        ::close(pair[1]);
        ::close(ready[1]);
        QByteArray stream;
        std::thread reader([&] {
            char buf[65536];
            for (;;) {
                ssize_t n = ::read(pair[0], buf, sizeof buf);
                if (n <= 0) break;
                stream.append(buf, n);
            }
        });
        char go;
        bool started = child > 0 && ::read(ready[0], &go, 1) == 1;
        ::close(ready[0]);
        if (started && delayUs >= 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
            ::kill(child, SIGKILL);
        }
        int status = 0;
        if (child > 0) ::waitpid(child, &status, 0);
        reader.join();
        ::close(pair[0]);
        delivered.clear();
        for (qsizetype at = 0; at + 4 <= stream.size();) {
            std::int32_t n = 0;
            std::memcpy(&n, stream.constData() + at, 4);
            if (n < 0 || at + 4 + n > stream.size()) break;  // cut short: not delivered
            delivered.push_back(stream.mid(at + 4, n));
            at += 4 + n;
        }
        return child > 0 && WIFSIGNALED(status);
    }

    // Microseconds the whole operation takes in a child: the kills are spread over this time.
    long Measure() {
        std::vector<long> runs;
        for (int i = 0; i < 3; ++i) {
            Build();
            std::vector<QByteArray> delivered;
            auto start = std::chrono::steady_clock::now();
            Trial(-1, delivered);
            runs.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
        }
        std::sort(runs.begin(), runs.end());
        return std::max<long>(1, runs[1]);
    }

    Trials RunTrials(int trials, unsigned seed) {
        Trials out;
        const long duration = Measure();
        {
            Build();
            std::vector<QByteArray> delivered;
            Trial(-1, delivered);
            if (QString v = Verify(delivered); !v.isEmpty()) {
                out.failure = "uninterrupted run: " + v;
                return out;
            }
            if (op_ == Operation::Delivery && delivered.size() != std::size_t(kMessages)) {
                out.failure = "uninterrupted run: not every message was delivered";
                return out;
            }
        }
        std::mt19937 random(seed);
        std::uniform_int_distribution<long> delay(0, duration);
        for (int t = 0; t < trials; ++t) {
            Build();
            std::vector<QByteArray> delivered;
            if (Trial(delay(random), delivered)) ++out.killedDuring;
            ++out.run;
            if (QString v = Verify(delivered); !v.isEmpty()) {
                out.failure = QString("trial %1: ").arg(t) + v;
                return out;
            }
        }
        return out;
    }

  private:
    int Users() const { return op_ == Operation::WideFanOut ? kWideUsers : kUsers; }
    static QString Host(int i) { return QString("127.0.%1.%2").arg(i / 200).arg(i % 200 + 2); }

    // The list follows the header when it is longer than the header's field.
    static QByteArray Mail(const QString& to, const QByteArray& content) {
        return pvws::MailPacket(pvws::MailKind::Stored, to, "u0", content);
    }

    Operation op_;
    QString dir_;
    std::optional<pv::NetState> net_;
    std::vector<QByteArray> bodies_;
};

}  // namespace pvmailcrash
