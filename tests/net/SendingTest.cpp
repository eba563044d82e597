// Sending: receivers of each mode, per-user order across the direct path and the queue, bursts,
// readers that stop, and sends on connections that go away.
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

TEST_F(Sending, WithoutDirectSendTheFramesOfOneTurnLeaveTogetherInOrder) {
    StartServer({{"127.0.0.2::Anna"}}, {.DirectSend = false});
    pvws::Workstation& anna = Online("127.0.0.2");
    pv::User& u = User("127.0.0.2");
    ASSERT_TRUE(WaitUntil([&] { return !pv::SendsPending(u); }));
    std::vector<QByteArray> bodies;
    qint64 total = 0;
    for (int i = 0; i < 20; ++i) {
        bodies.push_back(Body(9000 + i, 100 + i * 50));
        total += 4 + bodies.back().size();
        pv::SendToUsers(&u, bodies.back().constData(),
                        static_cast<std::int32_t>(bodies.back().size()), "", pv::ToUser);
    }
    EXPECT_EQ(pv::QueuedBytes(u), total) << "nothing leaves before the turn is over";
    ASSERT_TRUE(anna.WaitFrames(2 + 20, 10000));
    std::vector<pvws::Frame> f = anna.Frames();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(f[2 + i].Body, bodies[i]) << i;
}

TEST_F(Sending, ADirectSendToAnIdleUserGoesAtOnceAndTheQueueKeepsTheOrder) {
    StartServer({{"127.0.0.2::Anna"}});
    pvws::Workstation& anna = Online("127.0.0.2");
    pv::User& u = User("127.0.0.2");
    ASSERT_TRUE(WaitUntil([&] { return !pv::SendsPending(u); }));
    SpinFor(5);  // the end of the turn in which the log-in frames went
    QByteArray small = Body(1000, 64);
    pv::SendToUsers(&u, small.constData(), 64, "", pv::ToUser);
    EXPECT_FALSE(pv::SendsPending(u)) << "taken by the socket in the call itself";

    // With the workstation not reading, large frames fill the connection and wait in the
    // queue; a small frame after them must wait its turn.
    anna.SetReading(false);
    std::vector<QByteArray> bodies;
    for (int i = 0; i < 40; ++i) bodies.push_back(Body(5000 + i, 390386));
    bodies.push_back(Body(6000, 4));
    for (const QByteArray& b : bodies)
        pv::SendToUsers(&u, b.constData(), static_cast<std::int32_t>(b.size()), "", pv::ToUser);
    EXPECT_TRUE(pv::SendsPending(u));
    anna.SetReading(true);
    ASSERT_TRUE(anna.WaitFrames(3 + bodies.size(), 10000));
    std::vector<pvws::Frame> f = anna.Frames();
    EXPECT_EQ(f[2].Body, small);
    for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(f[3 + i].Body, bodies[i]) << i;
}

// A large frame is written in the call when the socket has room, but never ahead of the small
// frames of the same turn that wait for the turn's end.
TEST_F(Sending, ALargeFrameGoesAtOnceBehindTheFramesWaitingBeforeIt) {
    StartServer({{"127.0.0.2::Anna"}});
    pvws::Workstation& anna = Online("127.0.0.2");
    pv::User& u = User("127.0.0.2");
    ASSERT_TRUE(WaitUntil([&] { return !pv::SendsPending(u); }));
    SpinFor(5);
    const std::vector<QByteArray> bodies{Body(1000, 64), Body(1001, 64), Body(1002, 100000),
                                         Body(1003, 64)};
    for (const QByteArray& b : bodies)
        pv::SendToUsers(&u, b.constData(), static_cast<std::int32_t>(b.size()), "", pv::ToUser);
    EXPECT_LT(pv::QueuedBytes(u), 100000) << "the large frame was not copied into the queue whole";
    ASSERT_TRUE(anna.WaitFrames(2 + bodies.size(), 10000));
    std::vector<pvws::Frame> f = anna.Frames();
    for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(f[2 + i].Body, bodies[i]) << i;
}

// A workstation that reads as fast as it can is never cut off, whatever the burst: thousands of
// notices and passed-on changes, sent within one turn and over many, arrive whole and in order.
TEST_F(Sending, AReadingWorkstationTakesABurstOfThousandsOfFramesInOrder) {
    pv::AssertUiThread();
    StartServer({{"127.0.0.2::Anna", "127.0.0.3::Boris"}});
    pvws::Workstation& anna = Online("127.0.0.2");
    pv::User& u = User("127.0.0.2");
    Online("127.0.0.3");
    ASSERT_TRUE(anna.WaitFrames(3, 10000));
    const std::size_t before = anna.FrameCount();
    std::vector<QByteArray> bodies;
    for (int i = 0; i < 6000; ++i) {
        // A notice (4 bytes), or a passed-on change (a whole request record).
        bodies.push_back(i % 3 == 0 ? Body(3000 + i, 4) : Body(100000 + i, 2346));
        pv::SendToUsers(&u, bodies.back().constData(),
                        static_cast<std::int32_t>(bodies.back().size()), "", pv::ToGroup);
        if (i % 1000 == 999) PumpEvents();
    }
    ASSERT_TRUE(anna.WaitFrames(before + bodies.size(), 30000));
    std::vector<pvws::Frame> f = anna.Frames();
    for (std::size_t i = 0; i < bodies.size(); ++i) ASSERT_EQ(f[before + i].Body, bodies[i]) << i;
    EXPECT_TRUE(u.Connected);
    EXPECT_FALSE(LogHas("Reset send proccess"));
}

TEST_F(Sending, AConnectionDroppedDuringASendIsAbandonedAndLaterSendsGoAhead) {
    StartServer({{"127.0.0.2::Anna"}});
    pvws::Workstation& anna = Online("127.0.0.2");
    pv::User& u = User("127.0.0.2");
    anna.SetReading(false);
    QByteArray big = Body(5000, 390386);
    for (int i = 0; i < 40; ++i)
        pv::SendToUsers(&u, big.constData(), static_cast<std::int32_t>(big.size()), "", pv::ToUser);
    ASSERT_TRUE(pv::SendsPending(u));
    anna.DropBackConnection(/*reset=*/true);
    ASSERT_TRUE(WaitUntil([] { return LogHas("Reset send proccess"); }));
    ASSERT_TRUE(WaitUntil([&] {
        pv::AssertUiThread();
        return !u.Connected;
    }));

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

TEST_F(Sending, AFrameWhoseCopyFailsHandsTheDisconnectOn) {
    StartServer({{"127.0.0.2::Anna"}}, {.DirectSend = false});
    pvws::Workstation& anna = Online("127.0.0.2");
    pv::User& u = User("127.0.0.2");
    pv::SetSendCopyFault([](std::int32_t length) { return length == 4 + 77; });
    QByteArray doomed = Body(1000, 77);
    pv::SendToUsers(&u, doomed.constData(), 77, "", pv::ToUser);
    EXPECT_TRUE(WaitUntil([] { return LogHas(pv::Msg(pv::Row::DataSendError) + "127.0.0.2"); }));
    EXPECT_TRUE(WaitUntil([&] {
        pv::AssertUiThread();
        return !u.Connected;
    })) << "the disconnect reached the UI thread";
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

// A workstation that stops reading: what the server holds for it is bounded by bytes and by
// time. Past either its back-connection counts as gone, once, and the others are served on.
class StoppedReader : public NetTest {
  protected:
    void SetUp() override { pv::SetSendStallLimitMs(300); }
    void TearDown() override {
        NetTest::TearDown();
        pv::SetSendStallLimitMs(60000);
    }

    // Sends frames of size to Anna, who reads nothing, until her connection is given up or
    // `frames` have gone; returns the bytes queued by then.
    std::int64_t Flood(int frames, int size) {
        StartServer({{"127.0.0.2::Anna", "127.0.0.3::Boris"}});
        pvws::Workstation& anna = Online("127.0.0.2");
        pv::User& u = User("127.0.0.2");
        link_ = u.BackSocket->Link();
        anna.SetReading(false);
        QByteArray body = Body(5001, size);
        std::int64_t queued = 0;
        for (int i = 0; i < frames && !link_->Down(); ++i) {
            pv::SendToUsers(&u, body.constData(), size, "", pv::ToUser);
            queued = std::max(queued, pv::QueuedBytes(u));
        }
        return queued;
    }
    void ExpectCutOnceAndOthersServed() {
        pv::User& u = User("127.0.0.2");
        EXPECT_TRUE(WaitUntil([&] {
            pv::AssertUiThread();
            return !u.Connected;
        }));
        EXPECT_TRUE(link_->Down());
        EXPECT_EQ(LogCount("Reset send proccess"), 1);
        pvws::Workstation& boris = Online("127.0.0.3");
        QByteArray hello = Body(1234, 10);
        pv::SendToUsers(&User("127.0.0.3"), hello.constData(), 10, "", pv::ToUser);
        ASSERT_TRUE(boris.WaitFrames(3, 10000));
        EXPECT_EQ(boris.Frames().back().Body, hello);
    }
    std::shared_ptr<pv::BackLink> link_;
};

TEST_F(StoppedReader, IsCutOnceTheStallLimitPasses) {
    const std::int64_t queued = Flood(50, 390386);
    EXPECT_LE(queued, pv::kMaxQueuedBytes);
    EXPECT_FALSE(link_->Down()) << "fifty frames are far below the bound of bytes";
    ExpectCutOnceAndOthersServed();
}

TEST_F(StoppedReader, IsCutPastTheBoundOfBytes) {
    pv::SetSendStallLimitMs(60000);
    const std::int64_t queued = Flood(400, 390386);
    EXPECT_TRUE(link_->Down()) << "the bound was reached";
    EXPECT_LE(queued, pv::kMaxQueuedBytes);
    EXPECT_GT(queued, pv::kMaxQueuedBytes - 390386 - 4);
    ExpectCutOnceAndOthersServed();
}

TEST_F(StoppedReader, ManySmallFramesNeverCountAgainstIt) {
    pv::AssertUiThread();
    pv::SetSendStallLimitMs(60000);
    Flood(20000, 40);
    EXPECT_FALSE(link_->Down()) << "a count of frames is no bound";
    EXPECT_TRUE(User("127.0.0.2").Connected);
}

// A workstation that pauses: it reads again before the limit, so nothing is cut, however long
// the connection was quiet before the pause began. The stall counts from the first byte that
// waits, not from the last byte the connection took.
class PausingReader : public StoppedReader {
  protected:
    void SetUp() override { pv::SetSendStallLimitMs(kLimitMs); }

    // Anna stops reading until frames wait in the queue behind a full socket (each further
    // large frame then tries the socket first and finds it full), and reads again at once.
    // Returns the frames sent.
    int PauseWhileFramesWait(pvws::Workstation& anna, pv::User& u, const QByteArray& body) {
        anna.SetReading(false);
        int sent = 0;
        while (pv::QueuedBytes(u) <= 2 * body.size() && sent < 100 && !link_->Down()) {
            pv::SendToUsers(&u, body.constData(), static_cast<std::int32_t>(body.size()), "",
                            pv::ToUser);
            ++sent;
        }
        anna.SetReading(true);
        return sent;
    }

    static constexpr int kLimitMs = 1000;
};

TEST_F(PausingReader, AfterAQuietSpellLongerThanTheLimitIsNotCut) {
    pv::AssertUiThread();
    StartServer({{"127.0.0.2::Anna"}});
    pvws::Workstation& anna = Online("127.0.0.2");
    pv::User& u = User("127.0.0.2");
    link_ = u.BackSocket->Link();
    const QByteArray body = Body(5001, 390386);
    std::size_t expected = anna.FrameCount();
    // A first pause: the queue drains, and its bytes taken are the connection's last progress.
    expected += static_cast<std::size_t>(PauseWhileFramesWait(anna, u, body));
    ASSERT_FALSE(link_->Down());
    ASSERT_TRUE(anna.WaitFrames(expected, 20000));
    ASSERT_TRUE(WaitUntil([&] { return pv::QueuedBytes(u) == 0; }));
    SpinFor(kLimitMs * 3 / 2);  // quiet, longer than the limit
    expected += static_cast<std::size_t>(PauseWhileFramesWait(anna, u, body));
    EXPECT_GT(pv::QueuedBytes(u), 0) << "frames waited behind a full socket";
    ASSERT_FALSE(link_->Down());
    EXPECT_TRUE(anna.WaitFrames(expected, 20000));
    EXPECT_FALSE(link_->Down());
    EXPECT_TRUE(u.Connected);
    EXPECT_EQ(LogCount("Reset send proccess"), 0);
    EXPECT_EQ(anna.Frames().back().Body, body);
}

// The bound of bytes at its edge: a queue may hold 64 MiB, and one byte more cuts the
// connection. Each frame is sized from what the queue holds just before it.
TEST_F(StoppedReader, HoldsExactlyTheBoundOfBytesAndIsCutOneByteBeyond) {
    constexpr std::int64_t kBound = std::int64_t{64} * 1024 * 1024;
    pv::SetSendStallLimitMs(60000);
    Flood(50, 390386);
    pv::User& u = User("127.0.0.2");
    ASSERT_FALSE(link_->Down());
    ASSERT_GT(pv::QueuedBytes(u), 0) << "the socket is full and frames wait";
    // A frame that brings the queue to queueEnd (or, when that is less than a length field and
    // one byte, past it); its length field counts against the bound as well.
    auto sendTo = [&](std::int64_t queueEnd) {
        const std::int64_t frame = std::max<std::int64_t>(queueEnd - pv::QueuedBytes(u), 5);
        const QByteArray body = Body(5001, static_cast<int>(frame - 4));
        pv::SendToUsers(&u, body.constData(), static_cast<std::int32_t>(body.size()), "",
                        pv::ToUser);
    };
    sendTo(kBound);
    EXPECT_FALSE(link_->Down()) << "a queue of exactly the bound is kept";
    EXPECT_LE(pv::QueuedBytes(u), kBound);
    EXPECT_EQ(LogCount("Reset send proccess"), 0);
    sendTo(kBound + 1);
    EXPECT_TRUE(link_->Down()) << "one byte beyond the bound";
    ExpectCutOnceAndOthersServed();
}

TEST_F(Sending, OpenFileRetryWaitsForTheOtherHolder) {
    pvtest::TempDir d;
    pv::WriteFileAtomically(d.File("box.bin"), "abc");
    pv::File held = pv::File::OpenExclusive(d.File("box.bin"), pv::OpenMode::Read);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        held.Close();
    });
    std::optional<pv::File> f =
        pv::OpenFileRetry(d.File("box.bin"), pv::OpenMode::ReadWrite, pv::Net().workers);
    releaser.join();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Size(), 3);
    EXPECT_FALSE(pv::File::TryOpenExclusive(d.File("box.bin"), pv::OpenMode::Read))
        << "held exclusively";
}

}  // namespace
