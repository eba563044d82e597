// The fan-out (to a few mailboxes, and to more than one batch of indexes holds) and the delivery
// killed at random moments: after the next start every message is delivered or still in its
// mailbox, no entry is left without its file, every stored mail is in all its mailboxes or in
// none, and no message file is left that nothing names. mail_bench runs more trials.
#include <gtest/gtest.h>

#include "core/CoreState.h"
#include "support/MailCrashHarness.h"
#include "support/TempDir.h"

namespace {

TEST(MailCrash, NoMessageIsLostWhenTheProcessIsKilled) {
    pv::CoreState core;
    for (pvmailcrash::Operation op :
         {pvmailcrash::Operation::FanOut, pvmailcrash::Operation::Delivery,
          pvmailcrash::Operation::WideFanOut}) {
        SCOPED_TRACE(pvmailcrash::Name(op));
        pvtest::TempDir dir;
        pvmailcrash::Harness h(op, dir.Path());
        pvmailcrash::Trials t = h.RunTrials(12, 20261221u + static_cast<unsigned>(op));
        EXPECT_TRUE(t.failure.isEmpty()) << t.failure.toStdString();
        EXPECT_EQ(t.run, 12);
    }
}

}  // namespace
