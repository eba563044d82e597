// The fan-out and the delivery killed at random moments: after the next start every message is
// delivered or still in its mailbox, and no entry is left without its file. mail_bench runs more
// trials.
#include <gtest/gtest.h>

#include "core/CoreState.h"
#include "support/MailCrashHarness.h"
#include "support/TempDir.h"

namespace {

TEST(MailCrash, NoMessageIsLostWhenTheProcessIsKilled) {
    pv::CoreState core;
    for (pvmailcrash::Operation op :
         {pvmailcrash::Operation::FanOut, pvmailcrash::Operation::Delivery}) {
        SCOPED_TRACE(pvmailcrash::Name(op));
        pvtest::TempDir dir;
        pvmailcrash::Harness h(op, dir.Path());
        pvmailcrash::Trials t = h.RunTrials(12, 20261221u + static_cast<unsigned>(op));
        EXPECT_TRUE(t.failure.isEmpty()) << t.failure.toStdString();
        EXPECT_EQ(t.run, 12);
    }
}

}  // namespace
