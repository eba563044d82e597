// Every input the reception fuzzer keeps is replayed here, so a fault it once found stays found.
#include <gtest/gtest.h>

#include "support/Corpus.h"
#include "support/ReceptionHarness.h"
#include "support/TempDir.h"

TEST(ReceptionCorpus, EveryStoredInputKeepsTheInvariants) {
    const std::vector<pvtest::CorpusInput> inputs = pvtest::ReadCorpus("corpus");
    ASSERT_FALSE(inputs.empty());
    pvtest::TempDir pop3;
    for (const pvtest::CorpusInput& input : inputs)
        EXPECT_TRUE(pvfuzz::FeedReception(pop3.Path(), input.Data(), input.Size()))
            << input.name.toStdString();
}
