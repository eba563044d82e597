#include <gtest/gtest.h>

#include <cstdio>

#include "core/CoreState.h"
#include "core/EventLog.h"
#include "support/CrashHarness.h"
#include "support/TempDir.h"

namespace {

class CrashSafety : public ::testing::TestWithParam<pvcrash::Operation> {};

// A process killed at any moment of these operations, and one more start: the preparation's
// files are byte for byte those of an uninterrupted run, an insertion's either the old file or
// the one with the new day. No day twice, torn or dated 0.
TEST_P(CrashSafety, KilledAtAnyMomentTheNextStartFinishesTheMove) {
    pv::CoreState core;  // the texts the next start logs
    pv::EventLog::Instance().SetEcho(nullptr);
    pvtest::TempDir dir;
    pvcrash::Harness harness(GetParam(), dir.Path(), 32, 4);
    pvcrash::Trials trials = harness.RunTrials(12, 20261221u + static_cast<unsigned>(GetParam()));
    EXPECT_TRUE(trials.failure.isEmpty()) << trials.failure.toStdString();
    // The kills at chosen changes land after writes by construction; some must have left a
    // move behind, or the test shows nothing of the finishing.
    EXPECT_GE(trials.finished, 3) << pvcrash::Name(GetParam());
    std::printf(
        "%s: %d trials, %d killed during the operation, %d after it had written, %d "
        "left a move that the next start finished\n",
        pvcrash::Name(GetParam()), trials.run, trials.killedDuring, trials.killedAfterWrites,
        trials.finished);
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
