// libFuzzer target: arbitrary mail bodies, in memory or spooled, through the fan-out. The files
// are in memory too: a run on the disk would spend its time in the syncs, not in the code.
#include "db/DbFile.h"
#include "support/MailHarness.h"
#include "support/PowerCutSim.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A file system of its own for each input, so that nothing one leaves is seen by the next.
    pvtest::SimFiles files;
    const bool ok = pvfuzz::FeedMail("POP3", data, size, &files);
    if (!ok) std::abort();
    return 0;
}
