// The suite's network: every test program runs through scripts/in-netns.sh, so that it and every
// server, tool and workstation it starts see a loopback interface and nothing else. A lookup or a
// connection that slips past the seams then fails on the machine instead of leaving it.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <cstdlib>
#include <cstring>

#include "OpsSupport.h"

namespace {

// The interface names of a /proc/net/dev listing (two heading lines, then "name: counters").
QStringList InterfacesOf(const QString& listing) {
    QStringList names;
    const QStringList lines = listing.split('\n', Qt::SkipEmptyParts);
    for (int i = 2; i < lines.size(); ++i) names << lines[i].section(':', 0, 0).trimmed();
    return names;
}

bool LoopbackIsUp() {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, "lo", 3);
    bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) != 0;
    ::close(s);
    return up;
}

TEST(Network, TheSuiteAndWhatItStartsSeeOnlyLoopback) {
    const char* where = std::getenv("PV_NETNS");
    if (where && std::strcmp(where, "host") == 0)
        GTEST_SKIP() << "network namespaces are not permitted here; the suite runs in the host's "
                        "network and relies on the lookup seam alone";
    // Started by hand, outside the wrapper, the test program has the host's network by choice.
    if (!where && !std::getenv("PV_IN_SUITE"))
        GTEST_SKIP() << "not started through scripts/in-netns.sh";
    EXPECT_STREQ(where, "own") << "the suite's test programs run through scripts/in-netns.sh";

    QFile dev("/proc/net/dev");
    ASSERT_TRUE(dev.open(QIODevice::ReadOnly));
    EXPECT_EQ(InterfacesOf(QString::fromLatin1(dev.readAll())), QStringList{"lo"});
    EXPECT_TRUE(LoopbackIsUp());

    // A program the test starts inherits the namespace.
    auto child = opstest::RunProgram("cat", {"/proc/net/dev"});
    ASSERT_EQ(child.status, 0) << child.err.toStdString();
    EXPECT_EQ(InterfacesOf(child.out), QStringList{"lo"});
}

}  // namespace
