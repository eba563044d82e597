// Three workstations exchanging a few hundred stored mails and live messages with each other as
// fast as the server takes them (the benchmark runs the same for a minute): every workstation
// keeps its back-connection, nothing is lost and nothing arrives twice.
#include "MailFixture.h"
#include "support/MailExchange.h"

using namespace pvtest;

namespace {

class Exchange : public MailTest {};

TEST_F(Exchange, ThreeWorkstationsKeepTheirConnectionsAndEveryMessageArrivesOnce) {
    StartMailServer();
    std::vector<ExchangeStation> stations;
    const QStringList names{"Anna", "Boris", "Vera"};
    for (int i = 0; i < names.size(); ++i) {
        const QString host = QString("127.0.0.%1").arg(i + 2);
        stations.push_back({&Online(host), host, names[i]});
    }
    ExchangeLimits limits;
    limits.MailsPerStation = 100;
    limits.Seconds = 60;  // only a bound: the count ends it
    const ExchangeOutcome r = RunMailExchange(stations, limits, PumpEvents, storedMail_);
    EXPECT_TRUE(r.Ok()) << r.Failures.join("\n").toStdString();
    EXPECT_EQ(r.StoredSent, 300);
    EXPECT_EQ(r.Delivered, 2 * r.StoredSent);
    EXPECT_EQ(r.LiveArrived, 2 * r.LiveSent);
}

}  // namespace
