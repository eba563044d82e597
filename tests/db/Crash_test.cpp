#include <gtest/gtest.h>

#include <cstdio>

#include "core/EventLog.h"
#include "support/CrashHarness.h"
#include "support/TempDir.h"

namespace {

class CrashSafety : public ::testing::TestWithParam<pvcrash::Operation> {};

// A process killed at any moment of these operations leaves every stored day in the database
// or the archive; a day may then be there twice.
TEST_P(CrashSafety, KilledAtRandomMomentsLosesNoDay) {
    pv::EventLog::Instance().SetEcho(nullptr);
    pvtest::TempDir dir;
    pvcrash::Harness harness(GetParam(), dir.Path(), 120);
    pvcrash::Trials trials = harness.RunTrials(60, 20261221u + static_cast<unsigned>(GetParam()));
    EXPECT_TRUE(trials.failure.isEmpty()) << trials.failure.toStdString();
    EXPECT_EQ(trials.run, 60);
    // Most kills must land while the operation runs, or the test shows nothing.
    EXPECT_GE(trials.killedAfterWrites, 3) << pvcrash::Name(GetParam());
    std::printf(
        "%s: %d of %d trials killed during the operation, %d of them after it had written\n",
        pvcrash::Name(GetParam()), trials.killedDuring, trials.run, trials.killedAfterWrites);
}

INSTANTIATE_TEST_SUITE_P(Operations, CrashSafety,
                         ::testing::Values(pvcrash::Operation::FillGaps,
                                           pvcrash::Operation::FillAndArchive,
                                           pvcrash::Operation::InsertInFront),
                         [](const auto& info) {
                             switch (info.param) {
                                 case pvcrash::Operation::FillGaps:
                                     return std::string("FillGaps");
                                 case pvcrash::Operation::FillAndArchive:
                                     return std::string("FillAndArchive");
                                 default:
                                     return std::string("InsertInFront");
                             }
                         });

}  // namespace
