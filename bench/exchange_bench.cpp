// Mail exchange: three workstations on 127.0.0.2-4 each send stored mail (with its new-mail
// notices and mailbox deliveries) and live messages to the other two as fast as the server
// takes them, for 60 seconds (the first argument gives other seconds), reading their
// back-connections. It prints the mails per second and fails (exit status 1) when a workstation
// loses its back-connection, a reset or a failed mail send is logged, or a message is lost or
// arrives twice.
//
//   exchange   stored mails and live messages per second, and the deliveries they brought
//              baseline: one fdatasync of a 55,766-byte day record after an idle gap, per
//              second (p99): what one stored mail costs at least, as its file is synced
#include <QApplication>
#include <QDir>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "support/MailExchange.h"

namespace {

// p99 of one fdatasync of a rewritten day record, each after an idle gap of 1-3 ms.
double SyncP99Ms(const QString& dir) {
    QByteArray day(55766, 'd');
    pv::File f = pv::File::Create(dir + "/sync.probe");
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + (i * 37) % 2000));
        day[i % day.size()] = static_cast<char>(i);
        f.WriteAt(0, day.constData(), static_cast<std::size_t>(day.size()));
        auto t0 = pvbench::Clock::now();
        f.Sync();
        ms.push_back(pvbench::Ms(pvbench::Clock::now() - t0));
    }
    f.Close();
    pv::DeleteFileIfExists(dir + "/sync.probe");
    return pvbench::Percentile(ms, 0.99);
}

}  // namespace

int main(int argc, char** argv) {
    pv::CoreState core;
    pvbench::PrepareProcess();
    QApplication app(argc, argv);
    pvbench::StartHeadless();
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    std::printf("exchange_bench: %u cores, %d s\n", std::thread::hardware_concurrency(), seconds);

    const QStringList names{"Anna", "Boris", "Vera"};
    QStringList addresses;
    for (int i = 0; i < names.size(); ++i) addresses << pvbench::StationAddress(i);
    const int port = pvws::FindFreePort(addresses);
    const QString dir = pvbench::MakeTempDir("pvexchange");
    if (!port || dir.isEmpty()) {
        std::fprintf(stderr, "exchange_bench: no free port or no scratch directory\n");
        return 2;
    }
    const double syncMs = SyncP99Ms(dir);
    QString ini = pvbench::ServerIni(port, {"Office"}) + pvbench::GroupIni(1, "", names.size());
    for (int i = 0; i < names.size(); ++i)
        ini += QString("User_%1=%2::%3\n").arg(i + 1).arg(addresses[i], names[i]);
    pvbench::InProcessServer server(dir, ini, port);
    std::vector<std::unique_ptr<pvws::Workstation>> ws;
    std::vector<pvtest::ExchangeStation> stations;
    for (int i = 0; i < names.size(); ++i) {
        ws.push_back(pvbench::Station(addresses[i], port, true));
        ws.back()->Connect();
        stations.push_back({ws.back().get(), addresses[i], names[i]});
    }
    const bool online = pvbench::PumpUntil(
        [&] {
            for (auto& w : ws)
                if (!w->BackConnected() || w->FrameCount() < 2) return false;
            return pv::Net().connectionCount == names.size();
        },
        30000);
    if (!online) {
        std::fprintf(stderr, "exchange_bench: the workstations did not come online\n");
        return 1;
    }

    pvtest::ExchangeLimits limits;
    limits.Seconds = seconds;
    const pvtest::ExchangeOutcome r = pvtest::RunMailExchange(stations, limits, pvbench::Pump, server.StoredMail());
    const pvbench::Reporter report{44, 6};
    report("stored mails per second (each to two)", r.StoredSent / r.SendSeconds, "1/s",
           syncMs > 0 ? 1000.0 / syncMs : 0, "(reported; baseline: syncs per second, p99)");
    report("live messages per second (each to two)", r.LiveSent / r.SendSeconds, "1/s",
           syncMs > 0 ? 1000.0 / syncMs : 0, "(reported)");
    std::printf(
        "  %ld stored and %ld live sent in %.1f s; %ld deliveries and %ld live messages "
        "received by %.1f s; lost %ld, twice %ld\n",
        r.StoredSent, r.LiveSent, r.SendSeconds, r.Delivered, r.LiveArrived, r.AllSeconds, r.Lost,
        r.Doubled);
    for (const QString& f : r.Failures) std::printf("  FAILED: %s\n", f.toUtf8().constData());
    std::printf("exchange: %s\n",
                r.Ok() ? "every workstation kept its connection, nothing lost" : "FAILED");
    std::fflush(stdout);
    server.Stop([&] { ws.clear(); });
    QDir(dir).removeRecursively();
    pvws::SetPump(nullptr);
    return r.Ok() ? 0 : 1;
}
