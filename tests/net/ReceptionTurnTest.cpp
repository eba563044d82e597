// One connection's share of a turn of the event loop: a body that has wholly arrived is taken a
// share at a time, so that the loop serves the other connections between the shares, and the
// frames still come out whole and in order however many turns they take.
#include <gtest/gtest.h>

#include <vector>

#include "support/NetFixture.h"
#include "support/ReceptionHarness.h"
#include "support/TempDir.h"

namespace {

// One user, Anna, whose connection is the memory source of the test.
class ReceptionTurn : public ::testing::Test {
  protected:
    ReceptionTurn() {
        pv::Core().ui.Open();
        pv::AssertUiThread();
        pv::Core().pop3Dir = dir.Path();
        pv::CreateGroups(1);
        pv::CreateUsers(pv::Net().groups[0], 1);
        pv::BuildUser(0, 1, "127.0.0.2::Anna");
        pv::Net().groups[0].Users[0].ServerHandle = pvfuzz::MemorySource::kHandle;
    }

    pvtest::TempDir dir;
    pv::CoreState core;
    pv::NetState net;
};

TEST_F(ReceptionTurn, AWaitingLargeBodyIsTakenAShareAtATimeAndComesOutWhole) {
    pv::AssertUiThread();
    std::vector<pv::DispatchRecord> seen;
    pvtest::DispatchSpy spy(net.reception, [&](const pv::DispatchRecord& r) { seen.push_back(r); });

    // In memory, spooled, then a small request: all of it waiting at once.
    const QByteArray inMemory = pvtest::Body(pv::kMailCode, 300000);
    const QByteArray spooled = pvtest::Body(pv::kMailCode, pv::kInMemoryLimit + 200000);
    const QByteArray request = pvtest::Body(1000, 40);
    const QByteArray stream =
        pvtest::Framed(inMemory) + pvtest::Framed(spooled) + pvtest::Framed(request);
    pvfuzz::MemorySource source(reinterpret_cast<const std::uint8_t*>(stream.constData()),
                                static_cast<std::size_t>(stream.size()));
    source.Arrive(static_cast<std::size_t>(stream.size()));

    int turns = 0;
    while (source.Available() > 0 && turns < 1000) {
        const int before = source.Available();
        ASSERT_EQ(net.reception.ReadIncoming(source), pv::ReadOutcome::Drained);
        const int took = before - source.Available();
        ASSERT_GT(took, 0);
        // The length words of the frames a turn starts come on top of its share.
        EXPECT_LE(took, pv::kTurnBudget + 3 * 4) << "turn " << turns;
        ++turns;
    }
    spy.Stop();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].Body, inMemory);
    EXPECT_TRUE(seen[1].Spooled);
    EXPECT_EQ(seen[1].Length, spooled.size());
    EXPECT_EQ(seen[2].Body, request);
    EXPECT_GE(turns, static_cast<int>(stream.size() / pv::kTurnBudget));
    net.reception.ClearReceiveState(pv::Net().groups[0].Users[0]);
    EXPECT_TRUE(pvfuzz::NoSpoolFiles(dir.Path()));
}

// A frame's length that comes a byte or two at a time is taken as it comes: bytes left unread in
// the kernel's buffer can keep the peer's next segment out, and then the rest of the length never
// arrives. Each piece is taken off the socket at once, the stall is noted once, and the frame
// still comes out whole.
TEST_F(ReceptionTurn, ALengthThatComesInPiecesIsTakenAsItComes) {
    pv::AssertUiThread();
    const QByteArray request = pvtest::Body(1000, 40);
    const QByteArray stream = pvtest::Framed(request) + pvtest::Framed(request);
    const std::vector<std::vector<std::size_t>> cases = {{1, 1, 1}, {2, 1}, {3}, {1, 2}};
    for (const std::vector<std::size_t>& pieces : cases) {
        std::vector<pv::DispatchRecord> seen;
        pvtest::DispatchSpy spy(net.reception,
                                [&](const pv::DispatchRecord& r) { seen.push_back(r); });
        pv::EventLog::Instance().Clear();
        pvfuzz::MemorySource source(reinterpret_cast<const std::uint8_t*>(stream.constData()),
                                    static_cast<std::size_t>(stream.size()));
        // The first frame whole, then the second one's length piece by piece.
        source.Arrive(static_cast<std::size_t>(request.size()) + 4);
        EXPECT_EQ(net.reception.ReadIncoming(source), pv::ReadOutcome::Drained);
        for (std::size_t piece : pieces) {
            source.Arrive(piece);
            EXPECT_EQ(net.reception.ReadIncoming(source), pv::ReadOutcome::Stalled);
            EXPECT_EQ(source.Available(), 0) << "what came of the length waits in the socket";
        }
        source.Arrive(static_cast<std::size_t>(stream.size()));
        EXPECT_EQ(net.reception.ReadIncoming(source), pv::ReadOutcome::Drained);
        spy.Stop();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].Body, request);
        EXPECT_EQ(pvtest::LogTexts().size(), 1) << "the stall is noted once";
        net.reception.ClearReceiveState(pv::Net().groups[0].Users[0]);
    }
}

}  // namespace
