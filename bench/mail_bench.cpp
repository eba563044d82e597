// Mail benchmarks. Each figure is printed with a baseline measured in the same run on the same
// machine, and the goal.
//
//   fan-out     a stored 1 MiB mail (spooled) to 100 recipients
//               baseline: 100 copies of the same file written, each followed by fdatasync
//   UI stall    longest event-loop stall while 20 users fetch mail (and mail keeps arriving for
//               them) and 20 others send day reads
//               baseline: the longest stall of the idle loop over the same time
//   kills       the fan-out and a delivery killed at random moments, 50 trials each: no message
//               lost (printed as a count of trials that lost one)
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "app/Startup.h"
#include "core/CoreState.h"
#include "core/EventLog.h"
#include "db/Records.h"
#include "mail/MailPacket.h"
#include "mail/Mailbox.h"
#include "net/Reception.h"
#include "net/Registry.h"
#include "net/Sending.h"
#include "net/Connections.h"
#include "net/NetState.h"
#include "platform/File.h"
#include "platform/UiThread.h"
#include "proto/Requests.h"
#include "support/MailCrashHarness.h"
#include "ws/Mail.h"
#include "ws/Protocol.h"
#include "ws/Workstation.h"

namespace {

using pvbench::Clock;
using pvbench::LongestStall;
using pvbench::Pump;
using pvbench::PumpUntil;
using pvbench::Seconds;
const pvbench::Reporter Report{40, 3};
constexpr int kRecipients = 100;
constexpr int kFanOutBytes = 1 << 20;
constexpr int kFetchers = 20;
constexpr int kReaders = 20;

QString Address(int i) {
    return pvbench::StationAddress(i);
}

QString MakeDir() {
    QString dir = pvbench::MakeTempDir("pvmailbench");
    if (dir.isEmpty()) std::abort();
    return dir;
}

void EmptyPop3() {
    QDir pop3(pv::Core().pop3Dir);
    for (const QString& f : pop3.entryList(QDir::Files)) {
        if (f.endsWith(".bin"))
            pv::WriteFileAtomically(pv::Core().pop3Dir + "/" + f, QByteArray());
        else
            pv::DeleteFileIfExists(pv::Core().pop3Dir + "/" + f);
    }
}

// --- fan-out of a spooled 1 MiB mail to 100 recipients
void FanOut() {
    const QString dir = MakeDir();
    pv::Core().pop3Dir = dir + "/POP3";
    QDir().mkpath(pv::Core().pop3Dir);
    pv::NetState net;
    pv::CreateGroups(1);
    pv::CreateUsers(pv::Net().groups[0], kRecipients + 1);
    QStringList names;
    for (int i = 0; i <= kRecipients; ++i) {
        pv::BuildUser(0, i + 1, QString("pc%1::User%1").arg(i));
        if (i > 0) names << QString("User%1").arg(i);
    }
    QByteArray body = pvws::MailPacket(pvws::MailKind::Stored, names.join(","), "User0",
                                       QByteArray(kFanOutBytes - 1056 - 4 - 1100, 'm'));
    std::vector<double> ours, baseline;
    for (int round = 0; round < 5; ++round) {
        // Baseline: the copies alone, written and synced one by one.
        EmptyPop3();
        auto t0 = Clock::now();
        for (int i = 0; i < kRecipients; ++i) {
            pv::File f = pv::File::Create(pv::Core().pop3Dir + QString("/copy%1.mpv").arg(i));
            f.WriteAt(0, body.constData(), static_cast<std::size_t>(body.size()));
            f.Sync();
        }
        baseline.push_back(Seconds(Clock::now() - t0));

        // The spool file as reception leaves it: written, not synced.
        EmptyPop3();
        const QString spoolName = pv::Core().pop3Dir + "/pc0123.buf";
        std::optional<pv::File> spool = pv::File::Create(spoolName);
        spool->WriteAt(0, body.constData(), static_cast<std::size_t>(body.size()));
        pv::MailBody mail;
        mail.Spool = &spool;
        mail.Size = body.size();
        pv::User& sender = pv::Net().groups[0].Users[0];
        t0 = Clock::now();
        pv::HandleMailPacket(sender, sender.Host, mail, spoolName);
        ours.push_back(Seconds(Clock::now() - t0));
        if (QDir(pv::Core().pop3Dir).entryList(QStringList() << "*.mpv", QDir::Files).size() !=
            kRecipients)
            std::printf("  fan-out stored the wrong number of files\n");
    }
    std::sort(ours.begin(), ours.end());
    std::sort(baseline.begin(), baseline.end());
    Report("fan-out 1 MiB spooled to 100 (median)", ours[2], "s", baseline[2], "2 x or less");
    QDir(dir).removeRecursively();
}

// --- UI stall while mail is fetched
void Stall() {
    const int users = 1 + kFetchers + kReaders;
    QStringList stations;
    for (int i = 0; i < users; ++i) stations << Address(i);
    const int port = pvws::FindFreePort(stations);
    if (!port) {
        std::printf("  UI stall: no free port\n");
        return;
    }
    const QString dir = MakeDir();
    QString ini =
        pvbench::ServerIni(port, {"Office"}) + pvbench::GroupIni(1, dir + "/office.pvd", users);
    for (int i = 0; i < users; ++i) ini += QString("User_%1=%2::User%1\n").arg(i).arg(Address(i));
    pv::WriteFileAtomically(dir + "/office.pvd", QByteArray());  // day reads give template days
    pvbench::InProcessServer server(dir, ini, port);
    std::vector<std::unique_ptr<pvws::Workstation>> ws;
    for (int i = 0; i < users; ++i) {
        ws.push_back(pvbench::Station(Address(i), port, false));
        ws.back()->Connect();
    }
    PumpUntil([&] { return pv::Net().connectionCount == users; }, 30000);

    QByteArray read(sizeof(pv::Request), '\0');
    std::int32_t readCode[2] = {1000, 3};
    std::memcpy(read.data(), readCode, 8);
    double date = 45000;
    std::memcpy(read.data() + 12, &date, 8);
    std::uint16_t days = 7;
    std::memcpy(read.data() + 28, &days, 2);
    const QByteArray request = pvws::MailboxRequest();
    std::vector<QByteArray> mails;
    for (int i = 0; i < kFetchers; ++i)
        mails.push_back(pvws::MailPacket(pvws::MailKind::Stored, QString("User%1").arg(i + 1),
                                         "User0", QByteArray(100000, 'c')));

    const double idle = LongestStall(3000, nullptr);
    int next = 0;
    long stored = 0, fetches = 0, reads = 0;
    // The mix, then each half alone to show where a stall comes from.
    auto load = [&](bool mail, bool days) {
        return [&, mail, days] {
            // Round the fetchers: a mail for one of them, then its request; a day read from a
            // reader.
            const int f = next % kFetchers;
            pv::User& u = pv::Net().groups[0].Users[static_cast<std::size_t>(1 + f)];
            if (mail && pv::DeliveriesWaiting(u) < 3) {
                ws[0]->SendFrame(mails[static_cast<std::size_t>(f)]);
                ws[static_cast<std::size_t>(1 + f)]->SendFrame(request);
                ++stored;
                ++fetches;
            }
            if (days) {
                ws[static_cast<std::size_t>(1 + kFetchers + next % kReaders)]->SendFrame(read);
                ++reads;
            }
            ++next;
        };
    };
    const double busy = LongestStall(3000, load(true, true));
    Report("longest UI stall, 20 fetch + 20 read", busy, "ms", idle,
           "(reported; idle loop is the baseline)");
    std::size_t readerFrames = 0;
    for (int i = 0; i < kReaders; ++i)
        readerFrames += ws[static_cast<std::size_t>(1 + kFetchers + i)]->FrameCount();
    std::printf(
        "  %ld mails stored, %ld fetches, %ld day reads sent during the run; %zu frames "
        "reached the readers\n",
        stored, fetches, reads, readerFrames);
    PumpUntil([] { return pv::LiveWorkers() == 0; }, 60000);
    Report("  the same, mail alone", LongestStall(3000, load(true, false)), "ms", idle, "");
    PumpUntil([] { return pv::LiveWorkers() == 0; }, 60000);
    Report("  the same, day reads alone", LongestStall(3000, load(false, true)), "ms", idle, "");

    server.Stop([&] { ws.clear(); });
    QDir(dir).removeRecursively();
}

void Kills() {
    for (pvmailcrash::Operation op :
         {pvmailcrash::Operation::FanOut, pvmailcrash::Operation::Delivery}) {
        const QString dir = MakeDir();
        pvmailcrash::Harness h(op, dir);
        pvmailcrash::Trials t = h.RunTrials(50, 7u + static_cast<unsigned>(op));
        std::printf("%-40s %d trials, %d killed during the run, lost: %s\n",
                    (QString("kills during the ") + pvmailcrash::Name(op)).toUtf8().constData(),
                    t.run, t.killedDuring,
                    t.failure.isEmpty() ? "none" : t.failure.toUtf8().constData());
        std::fflush(stdout);
        QDir(dir).removeRecursively();
    }
}

}  // namespace

int main(int argc, char** argv) {
    pv::CoreState core;
    pvbench::PrepareProcess();
    QApplication app(argc, argv);
    pvbench::StartHeadless();
    std::printf("mail_bench: %u cores\n", std::thread::hardware_concurrency());

    FanOut();
    Stall();
    Kills();
    pvws::SetPump(nullptr);
    return 0;
}
