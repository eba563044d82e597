// Connections: identification, the back-connection and what comes over it, disconnects,
// refused back-connections and socket errors.
#include "core/Messages.h"
#include "net/NetState.h"
#include "platform/File.h"
#include "support/NetFixture.h"

using namespace pvtest;

namespace {

// All but the error-table test drive a running server from simulated workstations, each on its own
// loopback address, and compare the frames those stations receive with the server's user records,
// connection count and log. Two helpers read the online flag and the host out of a status frame.
// The server reacts asynchronously, so a test first waits for a frame, a close or a log line and
// only then looks at the shared state. Where one frame too many would be the failure, it lets the
// loop spin a little longer before counting.
class Lifecycle : public NetTest {};

// A status body has its code at 0, a kind at 4 and an 86-byte directory entry from 8, 94 bytes in
// all, so the flag is the entry's first four bytes.
std::int32_t OnlineFlag(const pvws::Frame& status) {
    return status.Int(8);
}
QByteArray EntryHost(const pvws::Frame& status) {
    pv::DirectoryEntry e;
    // Copied out because the body gives no alignment guarantee for the struct. Nothing checks the
    // length here, so pass only frames that hold a whole entry after the first 8 bytes.
    std::memcpy(&e, status.Body.constData() + 8, sizeof e);
    // This constructor copies the bytes, so the result outlives the local entry.
    return QByteArray(e.Host.bytes().data(), static_cast<qsizetype>(e.Host.bytes().size()));
}

TEST_F(Lifecycle, AnOnlineUserGetsDirectoryStatusAndMailNoticeInOrder) {
    pv::AssertUiThread();
    StartServer({{"127.0.0.2::Anna", "127.0.0.3::Boris"}, {"127.0.0.4::Vera"}});
    pv::WriteFileAtomically(Pop3File("127.0.0.3.bin"), QByteArray(249, 'x'));
    pvws::Workstation& anna = NetTest::Online("127.0.0.2");
    pvws::Workstation& boris = Station("127.0.0.3");
    ASSERT_TRUE(boris.WaitFrames(3, 10000));
    SpinFor(20);

    std::vector<pvws::Frame> f = boris.Frames();
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].Code(), pv::kDirectoryCode);
    EXPECT_EQ(f[0].Length, 4 + 86 * 3);
    EXPECT_EQ(f[0].Body, pv::Net().userDirectory);
    EXPECT_EQ(f[1].Code(), pv::kStatusCode);
    EXPECT_EQ(f[1].Int(4), pv::kStatusKind);
    EXPECT_EQ(f[1].Length, 94);
    EXPECT_EQ(OnlineFlag(f[1]), 1);
    EXPECT_EQ(EntryHost(f[1]), "127.0.0.3");
    EXPECT_EQ(f[2].Code(), pv::kNewMailCode);
    EXPECT_EQ(f[2].Length, 4);

    // Anna (no mail) got directory and own status, then Boris's status.
    ASSERT_TRUE(anna.WaitFrames(3, 10000));
    f = anna.Frames();
    EXPECT_EQ(f[0].Code(), pv::kDirectoryCode);
    EXPECT_EQ(EntryHost(f[1]), "127.0.0.2");
    EXPECT_EQ(EntryHost(f[2]), "127.0.0.3");
    EXPECT_EQ(pv::Net().connectionCount, 2);
}

TEST_F(Lifecycle, ClosingTheIncomingConnectionTakesTheUserOfflineForEverybody) {
    pv::AssertUiThread();
    StartServer({{"127.0.0.2::Anna", "127.0.0.3::Boris"}});
    pvws::Workstation& anna = NetTest::Online("127.0.0.2");
    pvws::Workstation& boris = NetTest::Online("127.0.0.3");
    ASSERT_TRUE(anna.WaitFrames(3, 10000));
    ASSERT_EQ(pv::Net().connectionCount, 2);

    boris.CloseConnection();
    ASSERT_TRUE(anna.WaitFrames(4, 10000));
    pvws::Frame last = anna.Frames().back();
    EXPECT_EQ(last.Code(), pv::kStatusCode);
    EXPECT_EQ(OnlineFlag(last), 0);
    EXPECT_EQ(EntryHost(last), "127.0.0.3");
    EXPECT_TRUE(WaitUntil([&] { return !boris.BackConnected(); }))
        << "its back-connection is closed";
    EXPECT_EQ(pv::Net().connectionCount, 1);
    EXPECT_EQ(User("127.0.0.3").ServerHandle, -1);
    SpinFor(30);
    EXPECT_EQ(anna.FrameCount(), 4u) << "one offline status, not two";
}

TEST_F(Lifecycle, LosingOnlyTheBackConnectionKeepsTheIncomingOneRecorded) {
    pv::AssertUiThread();
    StartServer({{"127.0.0.2::Anna", "127.0.0.3::Boris"}});
    pvws::Workstation& anna = NetTest::Online("127.0.0.2");
    pvws::Workstation& boris = NetTest::Online("127.0.0.3");
    ASSERT_TRUE(anna.WaitFrames(3, 10000));
    boris.DropBackConnection(/*reset=*/false);
    ASSERT_TRUE(anna.WaitFrames(4, 10000));
    EXPECT_EQ(OnlineFlag(anna.Frames().back()), 0);
    EXPECT_FALSE(User("127.0.0.3").Connected);
    EXPECT_NE(User("127.0.0.3").ServerHandle, -1);
    EXPECT_FALSE(boris.ServerClosed());
}

TEST_F(Lifecycle, AResetBackConnectionLogsBothLines) {
    pv::AssertUiThread();
    StartServer({{"127.0.0.2::Anna"}});
    pvws::Workstation& anna = NetTest::Online("127.0.0.2");
    anna.DropBackConnection(/*reset=*/true);
    ASSERT_TRUE(WaitUntil([] {
        pv::AssertUiThread();
        return !User("127.0.0.2").Connected;
    }));
    QStringList log = Log();
    auto reset = log.indexOf(pv::Msg(pv::Row::ResetConnection) + "127.0.0.2");
    auto named = log.indexOf(pv::Msg(pv::Row::ClientSocketError) +
                             "127.0.0.2 - WSAECONNRESET           (WSABASEERR+54)");
    ASSERT_GE(reset, 0) << log.join('\n').toStdString();
    EXPECT_EQ(named, reset + 1);
    EXPECT_EQ(pv::Net().connectionCount, 0);
}

TEST_F(Lifecycle, ARefusedBackConnectionIsRetriedUpToTheLimit) {
    pv::AssertUiThread();
    StartServer({{"127.0.0.2::Anna"}}, {.Reconnect = 3});
    pvws::Workstation& anna = Station("127.0.0.2", false);
    anna.StopListening();
    ASSERT_TRUE(anna.Connect());
    ASSERT_TRUE(anna.WaitServerClosed(10000));
    EXPECT_EQ(User("127.0.0.2").BackSocket->Activations(), 4);
    EXPECT_EQ(LogCount(pv::Msg(pv::Row::NotResponding) + "127.0.0.2"), 1);
    EXPECT_EQ(User("127.0.0.2").ReconnectCount, 0);
    EXPECT_EQ(User("127.0.0.2").ServerHandle, -1);
    EXPECT_EQ(pv::Net().connectionCount, 0);
}

TEST_F(Lifecycle, AnUnknownAddressIsLoggedAndClosed) {
    StartServer({{"127.0.0.2::Anna"}});
    pvws::Workstation& stranger = Station("127.0.0.9");
    ASSERT_TRUE(stranger.Send(Framed(Body(1000, 20))));
    ASSERT_TRUE(stranger.WaitServerClosed(10000));
    // The space after the address keeps a longer address with the same beginning from matching.
    EXPECT_TRUE(
        WaitUntil([] { return LogContains(pv::Msg(pv::Row::IllegalUserFrom) + "127.0.0.9 "); }));
    bool found = false;
    for (const QString& l : Log())
        if (l.startsWith(pv::Msg(pv::Row::IllegalUserFrom) + "127.0.0.9 ") &&
            l.endsWith(pv::Msg(pv::Row::IllegalUserSuffix)))
            found = true;
    EXPECT_TRUE(found);
    EXPECT_EQ(stranger.BackConnectionsAccepted(), 0) << "never answered";
    EXPECT_EQ(form_->OpenConnections(), 0u);
}

TEST_F(Lifecycle, AUserConfiguredByHostNameIsFoundThroughTheConfirmedReverseLookup) {
    pv::AssertUiThread();
    // The machine's own resolver is never asked: 127.0.0.1 is named here.
    pv::Net().names.SetLookup([](const QString& address) {
        return address == "127.0.0.1" ? QString("localhost") : QString();
    });
    StartServer({{"LocalHost::Loc"}});
    pvws::Workstation& loc = Station("127.0.0.1");
    ASSERT_TRUE(loc.WaitFrames(2, 10000));
    EXPECT_EQ(loc.Frames()[0].Code(), pv::kDirectoryCode);
    EXPECT_TRUE(User("localhost").Connected);
}

TEST_F(Lifecycle, ErrorNamesComeFromTheWindowsSocketsTable) {
    struct Case {
        int err;
        int wsa;
    } cases[] = {{ECONNRESET, 10054}, {ECONNREFUSED, 10061}, {EAGAIN, 10035}, {EINVAL, 10022},
                 {ETIMEDOUT, 10060},  {EHOSTUNREACH, 10065}, {ENOENT, ENOENT}};
    // Winsock numbers are 10000 plus an offset, such as 10054 for a reset, whatever the platform's
    // errno is. ENOENT has no counterpart in the table, so it passes through unchanged and gets an
    // empty name.
    for (const Case& c : cases) EXPECT_EQ(pv::WsaFromErrno(c.err), c.wsa) << c.err;
    EXPECT_EQ(pv::SockErrName(pv::WsaFromErrno(ENOENT)), "");
}

}  // namespace
