// Power cuts in the mail: every state a cut could leave in one run of a fan-out, a delivery or a
// put-back (tests/support/PowerCutSim.h) is checked after the next start has put back what a
// delivery left and finished what a fan-out left. A stored mail is in all its recipients'
// mailboxes or in none, each entry with its whole file and no file without an entry; a notice
// is given only for entries that no cut takes back; a delivery loses no entry and doubles none.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/UiThreadAccess.h"
#include "db/DbFile.h"
#include "mail/MailPacket.h"
#include "mail/Mailbox.h"
#include "net/NetState.h"
#include "net/Registry.h"
#include "net/SendQueue.h"
#include "support/MailHandOver.h"
#include "support/PowerCutSim.h"
#include "ws/Mail.h"

namespace {

using pvtest::SimFiles;

constexpr char kPop3[] = "POP3";
constexpr char kBoris[] = "127.0.0.3";

enum class Op { FanOut, WideFanOut, Delivery, PutBack };

// Beside Anna, Boris and Vera: the recipients of a mail to more mailboxes than one batch of
// indexes holds.
constexpr int kWide = 68;

QString WideHost(int i) {
    return QString("127.0.1.%1").arg(i + 1);
}

struct OpCase {
    const char* name;
    Op op;
};
void PrintTo(const OpCase& c, std::ostream* os) {
    *os << c.name;
}

QString PathIn(const QString& name) {
    return QString(kPop3) + "/" + name;
}

QString IndexOf(const QString& host) {
    return PathIn(host + ".bin");
}

// The names in an index that a delivery would open, in order.
QStringList NamesIn(const SimFiles& fs, const QString& host) {
    const QByteArray index = fs.Get(IndexOf(host));
    QStringList out;
    for (qsizetype at = 0; at + qsizetype(sizeof(pv::MailboxEntry)) <= index.size();
         at += sizeof(pv::MailboxEntry)) {
        pv::MailboxEntry e;
        std::memcpy(&e, index.constData() + at, sizeof e);
        if (pv::IsSafeMessageName(e.FileName.text())) out << e.FileName.text();
    }
    return out;
}

QByteArray Entry(const QString& name) {
    pv::MailboxEntry e{};
    e.EntryFlag = 1;
    e.FromName.assign(QString("Anna"));
    e.FromHost.assign(QString("127.0.0.2"));
    e.FileName.assign(name);
    return QByteArray(reinterpret_cast<const char*>(&e), sizeof e);
}

// The file seam of this test while it runs, whatever happens.
struct Installed {
    explicit Installed(pv::DbFileSystem* files) : previous(pv::Net().db.ReplaceFiles(files)) {}
    ~Installed() { pv::Net().db.ReplaceFiles(previous); }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;
    pv::DbFileSystem* previous;
};

class MailPowerCut : public ::testing::TestWithParam<OpCase> {
  protected:
    void SetUp() override {
        pv::Core().ui.Open();
        pv::EventLog::Instance().SetEcho(nullptr);
        pv::Core().pop3Dir = kPop3;
        pv::CreateGroups(1);
        pv::CreateUsers(pv::Net().groups[0], 3 + kWide);
    }
    void TearDown() override { pv::EventLog::Instance().Clear(); }

    void BuildUsers() {
        pv::BuildUser(0, 1, "127.0.0.2::Anna");
        pv::BuildUser(0, 2, "127.0.0.3::Boris");
        pv::BuildUser(0, 3, "127.0.0.4::Vera");
        for (int i = 0; i < kWide; ++i)
            pv::BuildUser(0, 4 + i, WideHost(i) + QString("::w%1").arg(i));
    }

    static QString HostOf(const QString& name) {
        if (name == "Boris") return "127.0.0.3";
        if (name == "Vera") return "127.0.0.4";
        return WideHost(name.mid(1).toInt());
    }

    // Every mailbox a mail of the run went to.
    QStringList Hosts() const {
        QStringList out;
        for (const auto& to : expected_)
            for (auto it = to.begin(); it != to.end(); ++it)
                if (!out.contains(it.key())) out << it.key();
        return out;
    }

    // A notice given, and how many events of the run had happened by then.
    struct Notice {
        QString host;
        int mail;
        std::size_t after;
    };

    // Start-up (the registry made on the disk as it finds it) and three mails, in memory,
    // spooled, and to one recipient alone, each told before the next arrives. A wide run is
    // one mail to Boris, every w and Vera, and Boris once more: 71 recipients, two batches of
    // indexes.
    void RunFanOut(SimFiles& live, bool wide) {
        BuildUsers();
        struct Notices final : pv::NoticeObserver {
            Notices(MailPowerCut& run, SimFiles& live) : run(run), live(live) {}
            void NoticeDue(const QString& host) override {
                run.notices_.push_back(Notice{host, run.mail_, live.Events().size()});
            }
            MailPowerCut& run;
            SimFiles& live;
        } watch(*this, live);
        pv::MailboxStore mailboxes = pvtest::LiveMailboxes();
        pv::AssertUiThread();
        mailboxes.SetNoticeObserver(&watch);
        pv::StoredMailQueue queue(mailboxes, pv::Net());
        pv::User& anna = pv::Net().groups[0].Users[0];
        QStringList many{"Boris"};
        for (int i = 0; i < kWide; ++i) many << QString("w%1").arg(i);
        many << "Vera"
             << "Boris";
        const struct {
            QString to;
            char fill;
            bool spooled;
        } narrow[] = {{"Boris,Vera,Boris", 'a', false},
                      {"Vera,Boris", 'b', true},
                      {"Vera", 'd', false}},
          broad[] = {{many.join(","), 'c', true}};
        for (const auto& m : wide ? std::vector(std::begin(broad), std::end(broad))
                                  : std::vector(std::begin(narrow), std::end(narrow))) {
            QMap<QString, int> to;
            for (const QString& n : m.to.split(',')) ++to[HostOf(n)];
            expected_.push_back(to);
            bodies_.push_back(
                pvws::MailPacket(pvws::MailKind::Stored, m.to, "Anna", QByteArray(1500, m.fill)));
            pvtest::HandOverMail(queue, anna, bodies_.back(),
                                 m.spooled ? PathIn("127.0.0.2123.buf") : QString());
            ++mail_;
        }
        mailboxes.SetNoticeObserver(nullptr);
    }

    // Boris's mailbox: three entries in the index and one a cut delivery left in the side
    // file, all with their files.
    void PutMailbox(SimFiles& before) {
        const QStringList inIndex{"m1.mpv", "m2.mpv", "m3.mpv"};
        QByteArray index;
        for (const QString& n : inIndex) index += Entry(n);
        before.Put(IndexOf(kBoris), index);
        before.Put(IndexOf("127.0.0.2"), QByteArray());
        before.Put(IndexOf("127.0.0.4"), QByteArray());
        before.Put(pv::MailboxSidePath(kBoris), Entry("m0.mpv"));
        for (const QString& n : inIndex + QStringList{"m0.mpv"}) {
            content_[n] = pvws::MailPacket(pvws::MailKind::Stored, "Boris", "Anna",
                                           ("message " + n).toUtf8().repeated(40));
            before.Put(PathIn(n), content_[n]);
        }
    }

    // Boris fetches his mailbox: everything goes out at once and is acknowledged message by
    // message, all of it (a delivery) or the first two before the connection ends (a put-back).
    void RunDelivery(SimFiles& live, bool cutShort) {
        BuildUsers();
        const pv::MailboxStore mailboxes = pvtest::LiveMailboxes();
        std::shared_ptr<pv::SendSource> d = pv::MailboxDelivery(mailboxes, kBoris);
        QByteArray out;
        std::uint64_t base = 0;
        auto pump = [&](std::uint64_t acked) {
            const pv::SendSource::Step s = d->Pump(out, 1 << 20, base, acked);
            base += static_cast<std::uint64_t>(out.size());
            sent_ += out;
            out.clear();
            return s;
        };
        pump(0);
        // The stream as it went out: one frame per message, in the order they went.
        std::vector<std::uint64_t> ends;
        for (qsizetype at = 0; at + 4 <= sent_.size();) {
            std::int32_t length = 0;
            std::memcpy(&length, sent_.constData() + at, 4);
            const QByteArray body = sent_.mid(at + 4, length);
            order_ << content_.key(body);
            at += 4 + length;
            ends.push_back(static_cast<std::uint64_t>(at));
        }
        ASSERT_EQ(order_.size(), 4) << "every message went out";
        const std::size_t confirmedCount = cutShort ? 2 : ends.size();
        for (std::size_t k = 0; k < confirmedCount; ++k) {
            confirmed_[order_[static_cast<qsizetype>(k)]] = live.Events().size();
            pump(ends[k]);
        }
        if (cutShort)
            d->Abandon();
        else
            EXPECT_EQ(pump(ends.back()), pv::SendSource::Step::Finished);
    }

    std::string CheckFanOut(const SimFiles& fs, std::size_t point, bool done) const {
        QStringList named;
        std::vector<int> whole(static_cast<std::size_t>(mail_), 0), none = whole;
        for (const QString& qhost : Hosts()) {
            const std::string host = qhost.toStdString();
            const QStringList names = NamesIn(fs, qhost);
            named += names;
            for (const QString& n : names)
                if (!fs.Has(PathIn(n)) ||
                    std::find(bodies_.begin(), bodies_.end(), fs.Get(PathIn(n))) == bodies_.end())
                    return "an entry of " + host + " without its whole file";
            for (int m = 0; m < mail_; ++m) {
                int told = 0, stored = 0;
                for (const Notice& t : notices_)
                    if (t.host == qhost && t.mail == m && t.after <= point) ++told;
                for (const QString& n : names)
                    if (fs.Get(PathIn(n)) == bodies_[m]) ++stored;
                if (stored < told)
                    return host + " was told of mail " + std::to_string(m + 1) +
                           " that the cut took back";
                const int wanted = expected_[static_cast<std::size_t>(m)].value(qhost);
                if (stored != 0 && stored != wanted)
                    return host + " holds mail " + std::to_string(m + 1) + " " +
                           std::to_string(stored) + " times of " + std::to_string(wanted);
                if (wanted == 0) continue;
                ++(stored ? whole : none)[static_cast<std::size_t>(m)];
            }
        }
        for (int m = 0; m < mail_; ++m) {
            const auto k = static_cast<std::size_t>(m);
            if (whole[k] && none[k])
                return "mail " + std::to_string(m + 1) + " is in " + std::to_string(whole[k]) +
                       " of its mailboxes only, not in " + std::to_string(none[k]);
            if (done && none[k]) return "mail " + std::to_string(m + 1) + " was lost";
        }
        for (const QString& p : fs.Paths()) {
            if (p.endsWith(".new~")) return "a temporary file outlived the start";
            if (p.endsWith(".fan")) return "a fan-out record outlived the start";
            if (p.endsWith(".mpv") && !named.contains(p.mid(p.lastIndexOf('/') + 1)))
                return p.toStdString() + " is left, and nothing names it";
        }
        return CheckNextMail(fs);
    }

    // Whatever the cut left at the end of an index, the next mail is one whole entry behind
    // the entries there.
    static std::string CheckNextMail(const SimFiles& fs) {
        SimFiles next = fs;
        // The start makes a mailbox index that is missing, as the registry does.
        for (const char* host : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
            if (!next.Has(IndexOf(host))) next.Put(IndexOf(host), QByteArray());
        Installed scoped(&next);
        const QByteArray later = pvws::MailPacket(pvws::MailKind::Stored, "Boris,Vera", "Anna",
                                                  QByteArray("after the start"));
        pvtest::HandOverMail(pv::Net().groups[0].Users[0], later, QString());
        for (const char* host : {"127.0.0.3", "127.0.0.4"}) {
            const QStringList names = NamesIn(next, host);
            if (next.Get(IndexOf(host)).size() % qsizetype(sizeof(pv::MailboxEntry)) != 0 ||
                names.isEmpty() || next.Get(PathIn(names.back())) != later)
                return "the next mail to " + std::string(host) + " is not a whole entry";
        }
        return {};
    }

    std::string CheckDelivery(const SimFiles& fs, std::size_t point, bool done) const {
        // (A side file that never got its name is nobody's entries; the next delivery removes it.)
        if (fs.Has(pv::MailboxSidePath(kBoris))) return "the side file outlived the start";
        const QStringList names = NamesIn(fs, kBoris);
        for (const QString& n : names) {
            if (names.count(n) > 1) return n.toStdString() + " is in the index twice";
            if (fs.Get(PathIn(n)) != content_.value(n))
                return n.toStdString() + " is in the index without its whole file";
        }
        for (auto it = content_.begin(); it != content_.end(); ++it) {
            const bool unconfirmed =
                !confirmed_.contains(it.key()) || point <= confirmed_.value(it.key());
            if (unconfirmed && !names.contains(it.key()))
                return it.key().toStdString() + ", not confirmed, is lost";
            if (done && !unconfirmed && names.contains(it.key()))
                return it.key().toStdString() + " was confirmed, yet is still in the index";
            if (fs.Has(PathIn(it.key())) && !names.contains(it.key()))
                return it.key().toStdString() + " was delivered, yet its file is left";
        }
        return {};
    }

    pv::CoreState core;
    pv::NetState net;
    std::vector<QByteArray> bodies_;
    std::vector<QMap<QString, int>> expected_;  // per mail: how many entries each host gets
    std::vector<Notice> notices_;
    int mail_ = 0;
    QMap<QString, QByteArray> content_;
    QMap<QString, std::size_t> confirmed_;  // the events before each acknowledgement came
    QStringList order_;
    QByteArray sent_;
};

TEST_P(MailPowerCut, EveryStateACutCanLeaveKeepsEveryPromise) {
    const Op op = GetParam().op;
    const bool fanOut = op == Op::FanOut || op == Op::WideFanOut;
    SimFiles before;
    if (!fanOut) PutMailbox(before);
    SimFiles live = before;
    live.StartRecording();
    {
        Installed scoped(&live);
        if (fanOut)
            RunFanOut(live, op == Op::WideFanOut);
        else
            RunDelivery(live, op == Op::PutBack);
    }
    live.StopRecording();
    if (fanOut) {
        ASSERT_EQ(notices_.size(), op == Op::FanOut ? 6u : 71u) << "every recipient was told";
    } else {
        ASSERT_EQ(sent_.isEmpty(), false);
    }

    const std::vector<SimFiles::Event> events = live.Events();
    const pvtest::CutStatesResult result = pvtest::ForEachCutStateAt(
        pv::Net().db, before, events,
        [&](SimFiles& state) {
            // The start makes a mailbox index that is missing, as the registry does, before
            // the recovery.
            for (const pv::User& u : pv::Net().groups[0].Users)
                if (!state.Has(pv::MailboxIndexPath(u.Host)))
                    state.Put(pv::MailboxIndexPath(u.Host), QByteArray());
            pv::RecoverMailboxes(pvtest::LiveMailboxes());
        },
        [&](const SimFiles& state, std::size_t point) {
            return fanOut ? CheckFanOut(state, point, point == events.size())
                          : CheckDelivery(state, point, point == events.size());
        });
    EXPECT_TRUE(result.failure.empty()) << result.failure;
    std::printf("%s: %d states from %zu cut points\n", GetParam().name, result.states,
                SimFiles::CutPoints(events).size());
}

INSTANTIATE_TEST_SUITE_P(Operations, MailPowerCut,
                         ::testing::Values(OpCase{"FanOut", Op::FanOut},
                                           OpCase{"WideFanOut", Op::WideFanOut},
                                           OpCase{"Delivery", Op::Delivery},
                                           OpCase{"PutBack", Op::PutBack}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
