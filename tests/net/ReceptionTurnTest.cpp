// One connection's share of a turn of the event loop: a body that has wholly arrived is taken a
// share at a time, so that the loop serves the other connections between the shares, and the
// frames still come out whole and in order however many turns they take.
#include <gtest/gtest.h>

#include <vector>

#include "support/NetFixture.h"
#include "support/ReceptionHarness.h"
#include "support/TempDir.h"

namespace {

TEST(ReceptionTurn, AWaitingLargeBodyIsTakenAShareAtATimeAndComesOutWhole) {
    pvtest::TempDir dir;
    pv::CoreState core;
    pv::NetState net;
    pv::SetUiThread();
    pv::Core().pop3Dir = dir.Path();
    pv::CreateGroups(1);
    pv::CreateUsers(pv::Net().groups[0], 1);
    pv::BuildUser(0, 1, "127.0.0.2::Anna");
    pv::Net().groups[0].Users[0].ServerHandle = pvfuzz::MemorySource::kHandle;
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

}  // namespace
