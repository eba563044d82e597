// libFuzzer target: arbitrary mail bodies, in memory or spooled, through the fan-out.
#include <QDir>
#include <cstdlib>

#include "support/MailHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const QString pop3 = [] {
        QByteArray templ = "/tmp/pvmailfuzz-XXXXXX";
        if (!::mkdtemp(templ.data())) std::abort();
        return QString::fromLocal8Bit(templ);
    }();
    if (!pvfuzz::FeedMail(pop3, data, size)) std::abort();
    return 0;
}
