// Hostile load and the end of the server: name lookups that hang, crowds of connections from one
// address, descriptors running out, and workers still busy when the Sockets form goes.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/CoreState.h"
#include "core/Messages.h"
#include "net/Identification.h"
#include "net/NetState.h"
#include "support/NetFixture.h"
#include "support/NoNameLookup.h"
#include "support/ServerProcess.h"

using namespace pvtest;

namespace {

// A name lookup that hangs until the test lets it go (for the resolver that never answers, it
// never does), then answers name. It lives for the process, so a lookup still inside it after
// its test has ended touches nothing that has gone.
struct HangingLookup {
    std::mutex Mutex;
    std::condition_variable Released;
    bool Hang = false;
    int Asked = 0;
    int Answered = 0;
    QString Answer;

    void Install(const QString& name = QString()) {
        std::lock_guard<std::mutex> lock(Mutex);
        Hang = true;
        Asked = 0;
        Answered = 0;
        Answer = name;
        pv::Net().names.SetLookup([this](const QString&) {
            std::unique_lock<std::mutex> lock(Mutex);
            ++Asked;
            Released.wait(lock, [this] { return !Hang; });
            ++Answered;
            return Answer;
        });
    }
    int AskedSoFar() {
        std::lock_guard<std::mutex> lock(Mutex);
        return Asked;
    }
    int AnsweredSoFar() {
        std::lock_guard<std::mutex> lock(Mutex);
        return Answered;
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(Mutex);
            Hang = false;
        }
        Released.notify_all();
    }
};
HangingLookup& Lookup() {
    static HangingLookup* lookup = new HangingLookup;
    return *lookup;
}

// A connection from address and nothing else (no thread of its own, unlike a workstation), so
// that a flood of them costs the test a descriptor each.
class RawPeer {
  public:
    RawPeer(const QString& address, int port)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in local{}, server{};
        local.sin_family = server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<std::uint16_t>(port));
        connected_ = fd_ >= 0 &&
                     ::inet_pton(AF_INET, address.toLatin1().constData(), &local.sin_addr) == 1 &&
                     ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr) == 1 &&
                     ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    }
    ~RawPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    bool Connected() const { return connected_; }
    // The server has closed its end (it never sends a stranger anything).
    bool ServerClosed() const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char c = 0;
        return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }

  private:
    int fd_;
    bool connected_ = false;
};

using Peers = std::vector<std::unique_ptr<RawPeer>>;

// count peers from 127.0.<block>.1, .2, ...
Peers Crowd(int block, int count, int port) {
    Peers crowd;
    for (int i = 0; i < count; ++i) {
        crowd.push_back(
            std::make_unique<RawPeer>(QString("127.0.%1.%2").arg(block).arg(1 + i), port));
        EXPECT_TRUE(crowd.back()->Connected()) << i;
    }
    return crowd;
}

std::size_t ClosedByServer(const Peers& crowd) {
    return static_cast<std::size_t>(
        std::count_if(crowd.begin(), crowd.end(), [](const auto& p) { return p->ServerClosed(); }));
}

// The descriptors this process holds for connections accepted on port: whatever holds them (an
// open connection, a queued identification, a handler still to run), each is one.
int ServerSideDescriptors(int port) {
    int n = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0') continue;
        sockaddr_in local{}, peer{};
        socklen_t len = sizeof local, peerLen = sizeof peer;
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == port &&
            ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0)
            ++n;
    }
    ::closedir(dir);
    return n;
}

class HostileLoad : public NetTest {
  protected:
    void TearDown() override {
        Lookup().Release();
        NetTest::TearDown();
        pv::EventLog::Instance().SetEcho(nullptr);
    }
    // The window keeps only the last hundred lines or so; a flood needs every one counted.
    void KeepEveryLogLine() {
        pv::EventLog::Instance().SetEcho(
            [this](const QString& line) { logged_ << WithoutTime(line); });
    }
    int Logged(const QString& text) const { return static_cast<int>(logged_.count(text)); }
    QStringList logged_;
    // A bare connection from address: no listener for a back-connection.
    pvws::Workstation& Bare(const QString& address) {
        stations_.push_back(std::make_unique<pvws::Workstation>(address, "127.0.0.1", port_));
        EXPECT_TRUE(stations_.back()->Connect());
        return *stations_.back();
    }
};

TEST_F(HostileLoad, WorkersTouchNothingOnceTheSocketsFormHasGone) {
    pv::AssertUiThread();
    StartServer({{"127.0.0.2::Anna"}});
    Lookup().Install();
    pvws::Workstation& anna = Online("127.0.0.2");
    // A send queued on a connection nobody reads, and a stranger's lookup that hangs.
    anna.SetReading(false);
    QByteArray big = Body(5000, 8 * 1024 * 1024);
    pv::SendToUsers(&User("127.0.0.2"), big.constData(), static_cast<std::int32_t>(big.size()), "",
                    pv::ToUser);
    ASSERT_TRUE(pv::SendsPending(User("127.0.0.2")));
    Bare("127.0.0.9");
    ASSERT_TRUE(WaitUntil([] { return Lookup().AskedSoFar() == 1; }));

    // What the end of the process does: the form goes, then the registry and the log.
    form_->OnClose();
    form_.reset();
    pv::Net().connections = nullptr;
    EXPECT_EQ(pv::LiveWorkers(), 1) << "only the worker in the lookup is still out";
    SpinFor(20);   // what the workers handed over before the end
    net_.reset();  // a worker that reached for the registry now would end the process
    pv::EventLog::Instance().Clear();

    Lookup().Release();
    EXPECT_TRUE(WaitUntil([this] { return liveWorkers_() == 0; }));
    SpinFor(20);
    EXPECT_EQ(Log(), QStringList()) << "nothing was logged after the end";
}

TEST_F(HostileLoad, AWorkstationLogsInWhileStrangersLookupsHang) {
    pv::AssertUiThread();
    StartServer({{"127.0.0.2::Anna"}});
    Lookup().Install();
    std::vector<pvws::Workstation*> strangers;
    for (int i = 0; i < pv::kIdentificationWorkers + 4; ++i)
        strangers.push_back(&Bare(QString("127.0.0.%1").arg(20 + i)));
    ASSERT_TRUE(WaitUntil([] { return Lookup().AskedSoFar() == pv::kIdentificationWorkers; }));

    Online("127.0.0.2");
    EXPECT_TRUE(User("127.0.0.2").Connected);

    Lookup().Release();
    for (pvws::Workstation* s : strangers) EXPECT_TRUE(s->WaitServerClosed(10000));
}

// A resolver that never answers, and strangers from ever new addresses, wave after wave: each
// waits no longer than its deadline, no more of them wait than the bound (so their descriptors
// stay few), the lookups that never end hold a bounded number of threads, and the configured
// workstation logs in again in the middle of every wave.
TEST_F(HostileLoad, AWorkstationLogsInThroughoutAFloodOfStrangersWhoseLookupsNeverEnd) {
    StartServer({{"127.0.0.2::Anna"}});
    KeepEveryLogLine();
    pv::Net().identification.SetLookupDeadline(std::chrono::milliseconds(100));
    Lookup().Install();
    pvws::Workstation& anna = Online("127.0.0.2");
    int most = 0;
    auto watching = [&](const std::function<bool()>& done) {
        return [&, done] {
            most = std::max(most, ServerSideDescriptors(port_));
            return done();
        };
    };
    for (int wave = 0; wave < 5; ++wave) {
        Peers crowd = Crowd(10 + wave, 2 * pv::kMaxIdentifyingStrangers, port_);
        anna.CloseConnection();
        ASSERT_TRUE(WaitUntil(watching([&] {
            pv::AssertUiThread();
            return !User("127.0.0.2").Connected;
        }))) << wave;
        ASSERT_TRUE(anna.Connect());
        EXPECT_TRUE(WaitUntil(watching([&] {
            pv::AssertUiThread();
            return User("127.0.0.2").Connected != 0;
        }))) << "logged in during wave "
             << wave;
        EXPECT_TRUE(WaitUntil(watching([&] { return ClosedByServer(crowd) == crowd.size(); })))
            << "every stranger of wave " << wave << " is closed, its lookup still pending";
    }
    EXPECT_LE(most, pv::kMaxIdentifyingStrangers + pv::kIdentificationWorkers + 2);
    EXPECT_GT(most, pv::kIdentificationWorkers) << "the strangers did wait";
    // Lookups that never end keep their threads: sixteen of them, and not one more, however
    // many strangers came.
    EXPECT_EQ(Lookup().AskedSoFar(), 16);
    EXPECT_EQ(Lookup().AnsweredSoFar(), 0);
    EXPECT_EQ(Logged(pv::Msg(pv::Row::IllegalUserFrom) + "127.0.10.1 " +
                     pv::Msg(pv::Row::IllegalUserSuffix)),
              1)
        << "a stranger past its deadline matches no user";
}

// Nobody sets a deadline here: the server's own gives up a lookup that never answers after 3 s,
// and the peer is closed as matching no user long before a workstation would give up on it.
TEST_F(HostileLoad, ALookupThatNeverAnswersIsGivenUpAtTheDefaultDeadline) {
    StartServer({{"127.0.0.2::Anna"}});
    pv::Net().identification.SetLookupDeadline(
        std::chrono::milliseconds(0));  // the default, whatever came before
    Lookup().Install();
    const auto start = std::chrono::steady_clock::now();
    RawPeer stranger("127.0.0.9", port_);
    ASSERT_TRUE(stranger.Connected());
    ASSERT_TRUE(WaitUntil([] { return Lookup().AskedSoFar() == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return stranger.ServerClosed(); }, 10000))
        << "given up well before 10 s";
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(3000)) << "not given up before 3 s";
    EXPECT_EQ(Lookup().AnsweredSoFar(), 0) << "the lookup never answered";
    EXPECT_TRUE(LogHas(pv::Msg(pv::Row::IllegalUserFrom) + "127.0.0.9 " +
                       pv::Msg(pv::Row::IllegalUserSuffix)));
}

// Strangers beyond the bound are closed at once, logged once until the wait has emptied, and a
// configured workstation is served meanwhile (its lane asks no resolver).
TEST_F(HostileLoad, StrangersBeyondTheBoundAreClosedAtOnceAndLoggedOncePerEpisode) {
    pv::AssertUiThread();
    StartServer({{"127.0.0.2::Anna"}});
    KeepEveryLogLine();
    pv::Net().identification.SetLookupDeadline(
        std::chrono::minutes(10));  // nobody runs out of time here
    const QString refusal = pv::Msg(pv::Row::IdentifyWaitFull);
    for (int episode = 1; episode <= 2; ++episode) {
        Lookup().Install();
        const std::size_t beyond = 5;
        Peers crowd =
            Crowd(20 + episode, pv::kMaxIdentifyingStrangers + static_cast<int>(beyond), port_);
        ASSERT_TRUE(WaitUntil([&] {
            return pv::Net().identification.StrangersWaiting() == pv::kMaxIdentifyingStrangers &&
                   ClosedByServer(crowd) == beyond;
        })) << episode;
        EXPECT_TRUE(WaitUntil([&] { return Logged(refusal) == episode; })) << episode;
        if (episode == 1) {
            Online("127.0.0.2");
            EXPECT_TRUE(User("127.0.0.2").Connected);
        }

        Lookup().Release();
        ASSERT_TRUE(WaitUntil([&] {
            return ClosedByServer(crowd) == crowd.size() &&
                   pv::Net().identification.StrangersWaiting() == 0;
        })) << episode;
        EXPECT_EQ(Logged(refusal), episode) << "one line for the whole episode";
    }
}

// The lookup answers, with a configured name, only after its asker has given up: the peer was
// closed as matching no user, and the late answer is dropped.
TEST_F(HostileLoad, ALookupThatAnswersAfterItsDeadlineIsDropped) {
    pv::AssertUiThread();
    StartServer({{"127.0.0.2::Anna", "late.example::Late"}});
    pv::Net().identification.SetLookupDeadline(std::chrono::milliseconds(50));
    Lookup().Install("late.example");
    RawPeer stranger("127.0.0.9", port_);
    ASSERT_TRUE(WaitUntil([&] { return stranger.ServerClosed(); }));
    EXPECT_TRUE(LogHas(pv::Msg(pv::Row::IllegalUserFrom) + "127.0.0.9 " +
                       pv::Msg(pv::Row::IllegalUserSuffix)));
    ASSERT_EQ(Lookup().AskedSoFar(), 1);
    ASSERT_EQ(Lookup().AnsweredSoFar(), 0);

    Lookup().Release();
    ASSERT_TRUE(WaitUntil([] { return Lookup().AnsweredSoFar() == 1; }));
    SpinFor(50);
    EXPECT_EQ(User("late.example").ServerHandle, -1);
    EXPECT_FALSE(User("late.example").Connected);
    EXPECT_EQ(pv::Net().identification.StrangersWaiting(), 0);
}

TEST_F(HostileLoad, ConnectionsWaitingForIdentificationFromOneAddressAreBounded) {
    StartServer({{"127.0.0.2::Anna"}});
    Lookup().Install();
    std::vector<pvws::Workstation*> crowd;
    for (int i = 0; i < pv::kMaxIdentifyingPerAddress + 3; ++i) {
        crowd.push_back(&Bare("127.0.0.9"));
        // One at a time, so that the server takes them in this order.
        ASSERT_TRUE(WaitUntil([&] {
            return form_->OpenConnections() >= crowd.size() || crowd.back()->ServerClosed();
        }));
    }
    pvws::Workstation& other = Bare("127.0.0.10");
    for (std::size_t i = pv::kMaxIdentifyingPerAddress; i < crowd.size(); ++i)
        EXPECT_TRUE(crowd[i]->WaitServerClosed(10000)) << i;
    SpinFor(50);
    for (int i = 0; i < pv::kMaxIdentifyingPerAddress; ++i)
        EXPECT_FALSE(crowd[static_cast<std::size_t>(i)]->ServerClosed()) << i;
    EXPECT_FALSE(other.ServerClosed()) << "another address is not affected";

    Lookup().Release();
    for (pvws::Workstation* w : crowd) EXPECT_TRUE(w->WaitServerClosed(10000));
    EXPECT_TRUE(other.WaitServerClosed(10000));
    // Once they are identified, the address may come again.
    Lookup().Install();
    pvws::Workstation& again = Bare("127.0.0.9");
    EXPECT_TRUE(WaitUntil([] { return Lookup().AskedSoFar() == 1; }));
    EXPECT_FALSE(again.ServerClosed());
}

TEST_F(HostileLoad, AConfiguredAddressKeepsOneConnectionTheOneItReplacesClosesAtOnce) {
    StartServer({{"127.0.0.2::Anna"}});
    pvws::Workstation& anna = Online("127.0.0.2");
    anna.CloseConnection();
    ASSERT_TRUE(WaitUntil([] { return User("127.0.0.2").ServerHandle == -1; }));
    // Connections that only identify themselves and never let go: each replaces the last.
    std::vector<pvws::Workstation*> held;
    for (int i = 0; i < 20; ++i) {
        held.push_back(&Bare("127.0.0.2"));
        if (i > 0) {
            EXPECT_TRUE(held[held.size() - 2]->WaitServerClosed(10000)) << i;
        }
    }
    EXPECT_LE(form_->OpenConnections(), 2u);
}

// The real server with few descriptors: connections beyond what it can hold are accepted and
// closed at once, and it serves again as soon as descriptors come back.
TEST(HostileLoadProcess, RunningOutOfDescriptorsIsSurvivedAndServedAgain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtime needs descriptors of its own (it checks memory through a pipe):
    // with none left it reports sound code as faulty.
    GTEST_SKIP() << "needs a build without sanitizers";
#endif
    pv::CoreState core;  // for the texts the log is matched against
    const int users = 40;
    QStringList addresses;
    for (int i = 0; i < users; ++i) addresses << QString("127.0.0.%1").arg(2 + i);
    addresses << "127.0.0.1";
    const int port = pvws::FindFreePort(addresses);
    ASSERT_NE(port, 0);
    ServerProcess server;
    QString ini = QString(
                      "[Options]\nLanguage=0\n\n[NetWork]\nPort=%1\nDirectSend=1\nReconnect=3\n"
                      "TCPNoDelay=1\nDebug=0\n\n[DataBases]\nCount=1\nAlias1=Group\n\n"
                      "[DataBase - 1]\nName=\nCount=7\nCountArc=0\nTime Begin=9\nTime End=20\n"
                      "Step=0\nUserCount=%2\nArchive Link=0\n")
                      .arg(port)
                      .arg(users);
    for (int i = 0; i < users; ++i)
        ini += QString("User_%1=%2::U%1\n").arg(i + 1).arg(addresses[i]);
    server.WriteIni(ini);
    server.SetFileLimit(64);
    server.Start();
    ASSERT_TRUE(server.WaitForLog([](const QString& l) { return l.startsWith("Initialization"); }));
    // The verdict is logged before the port opens.
    ASSERT_TRUE(server.Listening(port));

    // Every workstation comes online, as far as descriptors go (two for each); then more
    // connections come than the server can take.
    std::vector<std::unique_ptr<pvws::Workstation>> stations;
    for (int i = 0; i < users; ++i) {
        stations.push_back(std::make_unique<pvws::Workstation>(addresses[i], "127.0.0.1", port));
        ASSERT_TRUE(stations.back()->Listen());
        stations.back()->Connect();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<std::unique_ptr<pvws::Workstation>> more;
    for (int i = 0; i < users; ++i) {
        more.push_back(std::make_unique<pvws::Workstation>(addresses[i], "127.0.0.1", port));
        more.back()->Connect();
    }
    ASSERT_TRUE(server.WaitForLog([](const QString& l) {
        return l.startsWith(pv::Msg(pv::Row::ListenerClientError) + "WSAEMFILE");
    })) << "the descriptors ran out\n"
        << server.LogTexts().join('\n').toStdString() << server.Stderr().toStdString();
    bool closed = false;
    for (auto& s : more) closed = closed || s->WaitServerClosed(100);
    EXPECT_TRUE(closed) << "what it cannot hold is closed, not left waiting";

    more.clear();
    stations.clear();
    pvws::Workstation late(addresses[0], "127.0.0.1", port);
    ASSERT_TRUE(late.Listen());
    bool online = false;
    for (int attempt = 0; attempt < 20 && !online; ++attempt) {
        // The server may not have seen every earlier connection go yet.
        if (late.Connect()) online = late.WaitFrames(2, 1000);
        if (!online) late.CloseConnection();
    }
    EXPECT_TRUE(online) << "served again once the descriptors came back";
    EXPECT_EQ(server.Stop(), 0) << server.Stderr().toStdString();
}

}  // namespace
