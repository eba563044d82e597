// libFuzzer target: arbitrary byte streams, in arbitrary chunkings, through reception.
#include <QDir>
#include <cstdlib>

#include "support/ReceptionHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const QString pop3 = [] {
        QByteArray templ = "/tmp/pvfuzz-XXXXXX";
        if (!::mkdtemp(templ.data())) std::abort();
        return QString::fromLocal8Bit(templ);
    }();
    if (!pvfuzz::FeedReception(pop3, data, size)) std::abort();
    return 0;
}
