// Every input the mail fuzzer keeps is replayed here, so a fault it once found stays found: on
// the in-memory file system the fuzzer runs on, and on the disk.
#include <gtest/gtest.h>

#include "support/Corpus.h"
#include "support/MailHarness.h"
#include "support/PowerCutSim.h"
#include "support/TempDir.h"

TEST(MailCorpus, EveryStoredInputKeepsTheInvariants) {
    const std::vector<pvtest::CorpusInput> inputs = pvtest::ReadCorpus("mail-corpus");
    ASSERT_FALSE(inputs.empty());
    pvtest::TempDir pop3;
    for (const pvtest::CorpusInput& input : inputs) {
        EXPECT_TRUE(pvfuzz::FeedMail(pop3.Path(), input.Data(), input.Size()))
            << input.name.toStdString() << " on the disk";
        pvtest::SimFiles files;
        EXPECT_TRUE(pvfuzz::FeedMail("POP3", input.Data(), input.Size(), &files))
            << input.name.toStdString() << " in memory";
    }
}
