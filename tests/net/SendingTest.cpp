// Sending: receivers of each mode, per-user order across the direct path and the workers, and
// sends on connections that go away.
#include <sys/file.h>

#include "core/Messages.h"
#include "platform/File.h"
#include "support/NetFixture.h"

using namespace pvtest;

namespace {

class Sending : public NetTest {};

TEST_F(Sending, EachModeReachesItsReceivers) {
    StartServer(
        {{"127.0.0.2::Anna", "127.0.0.3::Boris", "127.0.0.4::Offline"}, {"127.0.0.5::Vera"}});
    pvws::Workstation& anna = Online("127.0.0.2");
    pvws::Workstation& boris = Online("127.0.0.3");
    pvws::Workstation& vera = Online("127.0.0.5");
    // Anna has seen Boris and Vera come online, Boris has seen Vera: nothing else is on its way.
    ASSERT_TRUE(anna.WaitFrames(4, 10000));
    ASSERT_TRUE(boris.WaitFrames(3, 10000));
    struct Case {
        int mode;
        QString host;
        std::vector<bool> reached;  // anna, boris, vera
    } cases[] = {
        {pv::ToGroup, "", {true, true, false}},
        {pv::ToUser, "", {true, false, false}},
        {pv::ToGroupExceptHost, "127.0.0.3", {true, false, false}},
        {pv::ToGroupExceptHost, "127.0.0.9", {true, true, false}},
        {pv::ToAll, "", {true, true, true}},
        {7, "", {false, false, false}},
    };
    pvws::Workstation* st[] = {&anna, &boris, &vera};
    std::int32_t code = 77000;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        std::size_t before[3];
        for (int i = 0; i < 3; ++i) before[i] = st[i]->FrameCount();
        QByteArray body = Body(++code, 40);
        pv::SendToUsers(&User("127.0.0.2"), body.constData(), 40, k.host, k.mode);
        for (int i = 0; i < 3; ++i) {
            if (k.reached[i]) {
                EXPECT_TRUE(st[i]->WaitFrames(before[i] + 1, 10000)) << i;
            }
        }
        SpinFor(30);  // time for a frame that should not come
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(st[i]->FrameCount(), before[i] + (k.reached[i] ? 1 : 0)) << i;
            if (k.reached[i]) {
                EXPECT_EQ(st[i]->Frames().back().Body, body);
            }
        }
    }
}

TEST_F(Sending, WithoutDirectSendLengthAndBodyGoThroughTwoWorkersInOrder) {
    StartServer({{"127.0.0.2::Anna"}}, {.DirectSend = false});
    pvws::Workstation& anna = Online("127.0.0.2");
    pv::User& u = User("127.0.0.2");
    ASSERT_TRUE(WaitUntil([&] { return u.TicketDone == u.TicketsIssued; }));
    const std::int32_t issued = u.TicketsIssued;
    std::vector<QByteArray> bodies;
    for (int i = 0; i < 20; ++i) {
        bodies.push_back(Body(9000 + i, 100 + i * 5000));
        pv::SendToUsers(&u, bodies.back().constData(),
                        static_cast<std::int32_t>(bodies.back().size()), "", pv::ToUser);
    }
    EXPECT_EQ(u.TicketsIssued, issued + 40);
    ASSERT_TRUE(anna.WaitFrames(2 + 20, 10000));
    std::vector<pvws::Frame> f = anna.Frames();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(f[2 + i].Body, bodies[i]) << i;
}

TEST_F(Sending, ADirectSendToAnIdleUserStartsNoWorkerAndWorkersKeepTheOrder) {
    StartServer({{"127.0.0.2::Anna"}});
    pvws::Workstation& anna = Online("127.0.0.2");
    pv::User& u = User("127.0.0.2");
    QByteArray small = Body(1000, 64);
    pv::SendToUsers(&u, small.constData(), 64, "", pv::ToUser);
    EXPECT_EQ(u.TicketsIssued, 0);

    // With the workstation not reading, large frames fill the connection and go to workers; a
    // small frame after them must wait its turn.
    anna.SetReading(false);
    std::vector<QByteArray> bodies;
    for (int i = 0; i < 40; ++i) bodies.push_back(Body(5000 + i, 390386));
    bodies.push_back(Body(6000, 4));
    for (const QByteArray& b : bodies)
        pv::SendToUsers(&u, b.constData(), static_cast<std::int32_t>(b.size()), "", pv::ToUser);
    EXPECT_GT(u.TicketsIssued, 0);
    anna.SetReading(true);
    ASSERT_TRUE(anna.WaitFrames(3 + bodies.size(), 10000));
    std::vector<pvws::Frame> f = anna.Frames();
    EXPECT_EQ(f[2].Body, small);
    for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(f[3 + i].Body, bodies[i]) << i;
}

TEST_F(Sending, AConnectionDroppedDuringASendIsAbandonedAndLaterSendsGoAhead) {
    StartServer({{"127.0.0.2::Anna"}});
    pvws::Workstation& anna = Online("127.0.0.2");
    pv::User& u = User("127.0.0.2");
    anna.SetReading(false);
    QByteArray big = Body(5000, 390386);
    for (int i = 0; i < 40; ++i)
        pv::SendToUsers(&u, big.constData(), static_cast<std::int32_t>(big.size()), "", pv::ToUser);
    ASSERT_GT(u.TicketsIssued, 0);
    anna.DropBackConnection(/*reset=*/true);
    ASSERT_TRUE(WaitUntil([] { return LogHas("Reset send proccess"); }));
    ASSERT_TRUE(WaitUntil([&] { return !u.Connected; }));

    // The same workstation comes back: a new back-connection, and nothing of the old one on it.
    anna.CloseConnection();
    ASSERT_TRUE(WaitUntil([&] { return u.ServerHandle == -1; }));
    anna.SetReading(true);
    std::size_t before = anna.FrameCount();
    ASSERT_TRUE(anna.Connect());
    ASSERT_TRUE(anna.WaitFrames(before + 2, 10000));
    QByteArray after = Body(1234, 100);
    pv::SendToUsers(&u, after.constData(), 100, "", pv::ToUser);
    ASSERT_TRUE(anna.WaitFrames(before + 3, 10000));
    SpinFor(100);
    std::vector<pvws::Frame> f = anna.Frames();
    ASSERT_EQ(f.size(), before + 3);
    EXPECT_EQ(f[before].Code(), pv::kDirectoryCode);
    EXPECT_EQ(f[before + 2].Body, after);
}

TEST_F(Sending, AWorkerWhoseCopyFailsEndsItsTurnAndHandsTheDisconnectOn) {
    StartServer({{"127.0.0.2::Anna"}}, {.DirectSend = false});
    pvws::Workstation& anna = Online("127.0.0.2");
    pv::User& u = User("127.0.0.2");
    ASSERT_TRUE(WaitUntil([&] { return u.TicketDone == u.TicketsIssued; }));
    pv::SetSendCopyFault([](std::int32_t length) { return length == 77; });
    QByteArray doomed = Body(1000, 77);
    pv::SendToUsers(&u, doomed.constData(), 77, "", pv::ToUser);
    EXPECT_TRUE(WaitUntil([] { return LogHas(pv::Msg(pv::Row::DataSendError) + "127.0.0.2"); }));
    EXPECT_TRUE(WaitUntil([&] { return !u.Connected; })) << "the disconnect reached the UI thread";
    EXPECT_TRUE(WaitUntil([&] { return u.TicketDone == u.TicketsIssued; }))
        << "its turn is over: nothing of the user waits behind it";
    pv::SetSendCopyFault(nullptr);

    // The workstation comes back and is served as before.
    anna.CloseConnection();
    ASSERT_TRUE(WaitUntil([&] { return u.ServerHandle == -1; }));
    std::size_t before = anna.FrameCount();
    ASSERT_TRUE(anna.Connect());
    ASSERT_TRUE(anna.WaitFrames(before + 2, 10000));
    QByteArray after = Body(1234, 100);
    pv::SendToUsers(&u, after.constData(), 100, "", pv::ToUser);
    ASSERT_TRUE(anna.WaitFrames(before + 3, 10000));
    EXPECT_EQ(anna.Frames().back().Body, after);
}

// A workstation that stops reading: what the server holds for it is bounded, and past the bound
// its back-connection counts as gone. Every worker queued for it then gives up at once, without
// a line of its own.
class PendingBound : public NetTest {
  protected:
    void Flood(int frames, int size) {
        StartServer({{"127.0.0.2::Anna", "127.0.0.3::Boris"}});
        pvws::Workstation& anna = Online("127.0.0.2");
        pv::User& u = User("127.0.0.2");
        std::shared_ptr<pv::BackLink> link = u.BackSocket->Link();
        anna.SetReading(false);
        // A frame larger than the connection holds first, so that what follows goes to workers.
        QByteArray filler = Body(5000, 12 * 1024 * 1024);
        pv::SendToUsers(&u, filler.constData(), static_cast<std::int32_t>(filler.size()), "",
                        pv::ToUser);
        QByteArray body = Body(5001, size);
        for (int i = 0; i < frames && !link->Down(); ++i) {
            pv::SendToUsers(&u, body.constData(), size, "", pv::ToUser);
            EXPECT_LE(link->PendingSends.load(), pv::kMaxPendingSends);
            EXPECT_LE(link->PendingBytes.load(), pv::kMaxPendingBytes);
        }
        EXPECT_TRUE(link->Down()) << "the bound was reached";
        EXPECT_TRUE(WaitUntil([] { return pv::LiveWorkers() == 0; }));
        EXPECT_TRUE(WaitUntil([&] { return !u.Connected; }));
        EXPECT_EQ(LogCount("Reset send proccess"), 1);
        EXPECT_LT(u.TicketDone, u.TicketsIssued) << "the queued workers gave up their turns";
        // The others are served on.
        pvws::Workstation& boris = Online("127.0.0.3");
        QByteArray hello = Body(1234, 10);
        pv::SendToUsers(&User("127.0.0.3"), hello.constData(), 10, "", pv::ToUser);
        ASSERT_TRUE(boris.WaitFrames(3, 10000));
        EXPECT_EQ(boris.Frames().back().Body, hello);
    }
};

TEST_F(PendingBound, ByBytes) {
    Flood(100, 390386);
}

TEST_F(PendingBound, ByCount) {
    Flood(pv::kMaxPendingSends * 2, 40);
}

TEST_F(Sending, AFileGoesOutAsOneFrame) {
    StartServer({{"127.0.0.2::Anna"}});
    pvws::Workstation& anna = Online("127.0.0.2");
    std::shared_ptr<pv::BackLink> link = User("127.0.0.2").BackSocket->Link();
    for (int size : {0, 65537, 200000}) {
        SCOPED_TRACE(size);
        QByteArray content = Body(4000, size);
        pv::WriteFileAtomically(dir_.File("m.mpv"), content);
        std::size_t before = anna.FrameCount();
        pv::SendFile(link.get(), dir_.File("m.mpv"));
        ASSERT_TRUE(anna.WaitFrames(before + 1, 10000));
        EXPECT_EQ(anna.Frames().back().Length, size);
        EXPECT_EQ(anna.Frames().back().Body, content);
    }
    EXPECT_THROW(pv::SendFile(link.get(), dir_.File("missing.mpv")), pv::IoError);
}

TEST_F(Sending, OpenFileRetryWaitsForTheOtherHolder) {
    pvtest::TempDir d;
    pv::WriteFileAtomically(d.File("box.bin"), "abc");
    pv::File held = pv::File::OpenExclusive(d.File("box.bin"), pv::OpenMode::Read);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        held.Close();
    });
    std::optional<pv::File> f = pv::OpenFileRetry(d.File("box.bin"), pv::OpenMode::ReadWrite);
    releaser.join();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Size(), 3);
    EXPECT_FALSE(pv::File::TryOpenExclusive(d.File("box.bin"), pv::OpenMode::Read))
        << "held exclusively";
}

}  // namespace

namespace {

class SendTurns : public NetTest {};

// A back-connection coming up again ends the turns of the earlier one: a worker waiting for its
// turn gives up, and the one that was sending does not count among the new tickets.
TEST_F(SendTurns, ABackConnectionComingUpEndsTheTurnsOfTheEarlierOne) {
    StartServer({{"127.0.0.2::Anna"}});
    pvws::Workstation& anna = Online("127.0.0.2");
    pv::User& u = User("127.0.0.2");
    ASSERT_TRUE(WaitUntil([&] { return u.TicketDone == u.TicketsIssued; }));

    pv::SendTurn first = pv::NextTurn(u);
    u.TicketsIssued.fetch_add(1);
    ASSERT_TRUE(pv::WaitForTurn(first));
    pv::SendTurn second = pv::NextTurn(u);
    u.TicketsIssued.fetch_add(1);
    std::atomic<int> result{-1};
    std::thread worker([&] { result = pv::WaitForTurn(second) ? 1 : 0; });
    SpinFor(30);
    EXPECT_EQ(result, -1) << "waits while the first sends";

    std::size_t before = anna.FrameCount();
    pv::BackConnectionUp(u);
    bool gaveUp = WaitUntil([&] { return result != -1; }, 5000);
    pv::EndTurn(first);
    if (!gaveUp) {
        // Lets a worker that never gave up go, so that the test can report it.
        {
            pv::MutexLock lock(u.TurnMutex);
            u.Generation.fetch_add(1);
        }
        u.TurnChanged.NotifyAll();
    }
    worker.join();
    EXPECT_TRUE(gaveUp);
    EXPECT_EQ(result, 0);
    if (result == 1) pv::EndTurn(second);

    // Directory and status of the new connection, then a frame that must not wait for anybody.
    QByteArray hello = Body(1234, 10);
    pv::SendToUsers(&u, hello.constData(), 10, "", pv::ToUser);
    ASSERT_TRUE(anna.WaitFrames(before + 3, 5000));
    EXPECT_EQ(anna.Frames().back().Body, hello);
}

}  // namespace
