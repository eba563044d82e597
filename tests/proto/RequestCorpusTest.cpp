// Every input the request fuzzer keeps is replayed here, so a fault it once found stays found.
#include <gtest/gtest.h>

#include "support/Corpus.h"
#include "support/RequestHarness.h"
#include "support/TempDir.h"

TEST(RequestCorpus, EveryStoredInputKeepsTheInvariants) {
    const std::vector<pvtest::CorpusInput> inputs = pvtest::ReadCorpus("request-corpus");
    ASSERT_FALSE(inputs.empty());
    pvtest::TempDir scratch;
    for (const pvtest::CorpusInput& input : inputs)
        EXPECT_TRUE(pvfuzz::FeedRequest(scratch.Path(), input.Data(), input.Size()))
            << input.name.toStdString();
}
