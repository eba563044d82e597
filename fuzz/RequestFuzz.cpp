// libFuzzer target: arbitrary request bodies through the dispatcher, against a small database.
#include <QDir>
#include <cstdlib>

#include "support/RequestHarness.h"

namespace {

QString g_scratch;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (g_scratch.isEmpty()) {
        QByteArray templ = "/tmp/pvfuzz-requests-XXXXXX";
        if (!::mkdtemp(templ.data())) std::abort();
        g_scratch = QString::fromLocal8Bit(templ);
        // The database, its journal and the mailbox files go with the run.
        std::atexit([] { QDir(g_scratch).removeRecursively(); });
    }
    if (!pvfuzz::FeedRequest(g_scratch, data, size)) std::abort();
    return 0;
}
