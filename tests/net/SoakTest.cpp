// The whole server under a steady mixed load, in one process: workstations log in and out (by
// address, and by host name through the identification workers), change days, mail each other
// and fetch their mailboxes, while strangers come and are sent away. Run under the thread
// sanitizer it sees every hand-over between the UI thread and the workers; any report fails it.
// PV_SOAK_SECONDS sets its length (10 seconds unless set; the thread-sanitizer preset asks for
// minutes), and every wait in it is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "mail/MailPacket.h"
#include "proto/ProtoFixture.h"
#include "ws/Mail.h"

using namespace pvtest;

namespace {

int SoakSeconds() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before the test starts any thread
    const char* text = std::getenv("PV_SOAK_SECONDS");
    const int seconds = text ? std::atoi(text) : 0;
    return seconds > 0 ? std::min(seconds, 600) : 10;
}

struct Desk {
    QString Address;
    QString Host;  // as the user list names it: the address, or a host name
    QString Name;
};
const Desk kDesks[] = {
    {"127.0.0.2", "127.0.0.2", "Anna"}, {"127.0.0.3", "127.0.0.3", "Boris"},
    {"127.0.0.4", "127.0.0.4", "Vera"}, {"127.0.0.5", "127.0.0.5", "Gleb"},
    {"127.0.0.6", "127.0.0.6", "Dina"}, {"127.0.0.7", "127.0.0.7", "Egor"},
    {"127.0.0.8", "desk-zoya", "Zoya"}, {"127.0.0.9", "desk-ilya", "Ilya"},
};
constexpr int kDeskCount = static_cast<int>(std::size(kDesks));
constexpr int kDays = 30;
constexpr int kStrangersPerRound = 3;
// Each wait's bound: generous, since hundreds of rounds run on a machine shared with the rest of
// the suite, and a bound only catches a hang.
constexpr int kWaitMs = 30000;

// A connection from an address in no user list; the server closes it once identified.
class Stranger {
  public:
    Stranger(const QString& address, int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in local{}, server{};
        local.sin_family = server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address.toLatin1().constData(), &local.sin_addr);
        ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        connected_ = fd_ >= 0 &&
                     ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    }
    ~Stranger() {
        if (fd_ >= 0) ::close(fd_);
    }
    Stranger(const Stranger&) = delete;
    Stranger& operator=(const Stranger&) = delete;
    bool Connected() const { return connected_; }
    bool SentAway() const {
        pollfd p{fd_, POLLIN, 0};
        char c = 0;
        return ::poll(&p, 1, 0) > 0 && ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }

  private:
    int fd_;
    bool connected_ = false;
};

class Soak : public ProtoTest {
  protected:
    void StartSoakServer() {
        pv::Net().names.SetLookup([](const QString& address) {
            for (const Desk& d : kDesks)
                if (d.Address == address && d.Host != address) return d.Host;
            return QString();
        });
        WriteDatabase("soak.pvd", today_, kDays);
        QStringList users;
        for (const Desk& d : kDesks) users << d.Host + "::" + d.Name;
        StartServer({users}, {.Databases = {"soak.pvd"}});
        for (const Desk& d : kDesks) desks_.push_back(&Station(d.Address, false));
    }

    static pv::User& UserOf(int i) { return User(kDesks[i].Host); }
    bool Online(int i) const { return online_[static_cast<std::size_t>(i)]; }

    void LogInThoseOffline() {
        for (int i = 0; i < kDeskCount; ++i)
            if (!Online(i)) {
                ASSERT_TRUE(desks_[i]->Connect()) << i;
            }
        for (int i = 0; i < kDeskCount; ++i) {
            ASSERT_TRUE(WaitUntil(
                [&] {
                    pv::AssertUiThread();
                    return UserOf(i).Connected && desks_[i]->BackConnected();
                },
                kWaitMs))
                << kDesks[i].Name.toStdString() << " logs in";
            online_[static_cast<std::size_t>(i)] = true;
        }
    }

    // A day's title from every desk and a stored mail to the next desk (to the next two every
    // third round), each change acknowledged with its notice.
    void ChangeAndMail(int round) {
        std::vector<std::size_t> marks;
        for (int i = 0; i < kDeskCount; ++i) {
            marks.push_back(desks_[i]->FrameCount());
            const double day = today_ + (round + i) % kDays;
            ASSERT_TRUE(desks_[i]->SendFrame(pvws::Bytes(TitleChange(day, Title(round, i)))));
            QString to = kDesks[(i + 1) % kDeskCount].Name;
            if (round % 3 == 0) to += "," + kDesks[(i + 2) % kDeskCount].Name;
            ASSERT_TRUE(desks_[i]->SendFrame(
                pvws::MailPacket(pvws::MailKind::Stored, to, kDesks[i].Name, Content(round, i))));
        }
        for (int i = 0; i < kDeskCount; ++i) {
            std::int32_t answer = 0;
            ASSERT_TRUE(WaitUntil(
                [&] {
                    const std::vector<pvws::Frame> frames = desks_[i]->Frames();
                    for (std::size_t k = marks[i]; k < frames.size() && !answer; ++k)
                        if (frames[k].Code() == pv::kNoticeCode ||
                            frames[k].Code() == pv::kRefusalCode)
                            answer = frames[k].Code();
                    return answer != 0;
                },
                kWaitMs))
                << "round " << round << ", " << kDesks[i].Name.toStdString();
            EXPECT_EQ(answer, pv::kNoticeCode) << "round " << round;
        }
        ASSERT_TRUE(WaitUntil([this] { return storedMail_.Pending() == 0; }, 60000));
    }

    // Every desk asks for its mailbox and gets this round's mail for it, all of it.
    void Deliver(int round) {
        std::vector<std::size_t> marks;
        for (int i = 0; i < kDeskCount; ++i) {
            marks.push_back(desks_[i]->FrameCount());
            ASSERT_TRUE(desks_[i]->SendFrame(pvws::MailboxRequest()));
        }
        for (int i = 0; i < kDeskCount; ++i) {
            QList<QByteArray> expected{Content(round, (i + kDeskCount - 1) % kDeskCount)};
            if (round % 3 == 0) expected << Content(round, (i + kDeskCount - 2) % kDeskCount);
            ASSERT_TRUE(WaitUntil(
                [&] {
                    QList<QByteArray> missing = expected;
                    const std::vector<pvws::Frame> frames = desks_[i]->Frames();
                    for (std::size_t k = marks[i]; k < frames.size(); ++k)
                        if (frames[k].Code() == pv::kMailCode)
                            missing.removeOne(pvws::ParseMail(frames[k].Body).Content);
                    return missing.isEmpty();
                },
                kWaitMs))
                << "round " << round << ": mail for " << kDesks[i].Name.toStdString();
        }
    }

    // A third of the desks go, a different third each round.
    void LogOutSome(int round) {
        for (int i = 0; i < kDeskCount; ++i)
            if ((i + round) % 3 == 0) desks_[i]->CloseConnection();
        for (int i = 0; i < kDeskCount; ++i) {
            if ((i + round) % 3 != 0) continue;
            ASSERT_TRUE(WaitUntil(
                [&] {
                    pv::AssertUiThread();
                    return !UserOf(i).Connected && UserOf(i).ServerHandle == -1 &&
                           !desks_[i]->BackConnected();
                },
                kWaitMs))
                << kDesks[i].Name.toStdString() << " logs out";
            online_[static_cast<std::size_t>(i)] = false;
        }
    }

    static QString Title(int round, int desk) { return QString("r%1 d%2").arg(round).arg(desk); }
    static QByteArray Content(int round, int desk) {
        return QString("round %1 from desk %2").arg(round).arg(desk).toUtf8();
    }

    std::vector<pvws::Workstation*> desks_;
    std::vector<bool> online_ = std::vector<bool>(kDeskCount, false);
};

TEST_F(Soak, LoginsChangesMailAndDeliveriesGoOnWithEveryAnswerGiven) {
    StartSoakServer();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(SoakSeconds());
    int round = 0;
    for (; std::chrono::steady_clock::now() < end && !HasFailure(); ++round) {
        std::vector<std::unique_ptr<Stranger>> strangers;
        for (int k = 0; k < kStrangersPerRound; ++k) {
            strangers.push_back(std::make_unique<Stranger>(
                QString("127.0.1.%1").arg(1 + (round * kStrangersPerRound + k) % 250), port_));
            EXPECT_TRUE(strangers.back()->Connected());
        }
        LogInThoseOffline();
        ChangeAndMail(round);
        Deliver(round);
        LogOutSome(round);
        EXPECT_TRUE(WaitUntil(
            [&] {
                return std::all_of(strangers.begin(), strangers.end(),
                                   [](const auto& s) { return s->SentAway(); });
            },
            kWaitMs))
            << "round " << round << ": strangers are sent away";
    }
    EXPECT_GT(round, 0);
    // The last round's titles are in the database: the changes reached the file, not only the
    // notices the desks.
    const std::vector<pv::DayRecord> days = StoredDays("soak.pvd");
    ASSERT_GE(days.size(), static_cast<std::size_t>(kDays));
    for (int i = 0; i < kDeskCount; ++i) {
        const std::size_t day = static_cast<std::size_t>((round - 1 + i) % kDays);
        EXPECT_EQ(days[day].Title.text(), Title(round - 1, i)) << i;
    }
    std::printf("soak: %d rounds in %d s\n", round, SoakSeconds());
}

}  // namespace
