// libFuzzer target: arbitrary request bodies through the dispatcher, against a small database.
#include <cstdlib>

#include "support/RequestHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const QString scratch = [] {
        QByteArray templ = "/tmp/pvfuzz-requests-XXXXXX";
        if (!::mkdtemp(templ.data())) std::abort();
        return QString::fromLocal8Bit(templ);
    }();
    if (!pvfuzz::FeedRequest(scratch, data, size)) std::abort();
    return 0;
}
