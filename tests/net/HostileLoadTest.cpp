// Hostile load and the end of the server: name lookups that hang, crowds of connections from one
// address, descriptors running out, and workers still busy when the Sockets form goes.
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>

#include "core/CoreState.h"
#include "core/Messages.h"
#include "net/Identification.h"
#include "net/NetState.h"
#include "support/NetFixture.h"
#include "support/ServerProcess.h"

using namespace pvtest;

namespace {

// A reverse lookup that hangs until the test lets it go. It lives for the process, so a worker
// still inside it after its test has ended touches nothing that has gone.
struct HangingLookup {
    std::mutex Mutex;
    std::condition_variable Released;
    bool Hang = false;
    int Asked = 0;

    void Install() {
        std::lock_guard<std::mutex> lock(Mutex);
        Hang = true;
        Asked = 0;
        pv::SetHostNameLookup([this](const QString&) {
            std::unique_lock<std::mutex> lock(Mutex);
            ++Asked;
            Released.wait(lock, [this] { return !Hang; });
            return QString();
        });
    }
    int AskedSoFar() {
        std::lock_guard<std::mutex> lock(Mutex);
        return Asked;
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

class HostileLoad : public NetTest {
  protected:
    void TearDown() override {
        Lookup().Release();
        NetTest::TearDown();
        pv::SetHostNameLookup(nullptr);
    }
    // A bare connection from address: no listener for a back-connection.
    pvws::Workstation& Bare(const QString& address) {
        stations_.push_back(std::make_unique<pvws::Workstation>(address, "127.0.0.1", port_));
        EXPECT_TRUE(stations_.back()->Connect());
        return *stations_.back();
    }
};

TEST_F(HostileLoad, WorkersTouchNothingOnceTheSocketsFormHasGone) {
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
    SpinFor(20);  // what the workers handed over before the end
    net_.reset();  // a worker that reached for the registry now would end the process
    pv::EventLog::Instance().Clear();

    Lookup().Release();
    EXPECT_TRUE(WaitUntil([] { return pv::LiveWorkers() == 0; }));
    SpinFor(20);
    EXPECT_EQ(Log(), QStringList()) << "nothing was logged after the end";
}

TEST_F(HostileLoad, AWorkstationLogsInWhileStrangersLookupsHang) {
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
