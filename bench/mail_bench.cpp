// Mail benchmarks. Each figure is printed with a baseline measured in the same run on the same
// machine, and the goal.
//
//   fan-out     a stored 1 MiB mail (spooled) to 100 and to 500 recipients, until every index
//               holds its entry
//               baseline: that many copies of the same file written, each followed by fdatasync
//   read        another workstation's 7-day reads, one at a time, while the mail goes to 500
//               baseline: the p99 of one fdatasync of a 55,766-byte day record in the same run
//   UI stall    longest event-loop stall while 20 users fetch mail (and mail keeps arriving for
//               them) and 20 others send day reads
//               baseline: the longest stall of the idle loop over the same time
//   kills       the fan-out, a delivery and a fan-out to 70 killed at random moments, 50 trials
//               each: no message lost, none in only some of its mailboxes, no file that nothing
//               names (printed as the first trial that failed, if any)
//   flood       the real server: one workstation sends 1,000 stored mails of 500 KB to 100
//               offline users, then a day read
//               baseline: the same disk work done here directly for 100 of those mails (one
//               file written and synced, 99 links, the directory synced, 100 index appends
//               each synced), as mails per second; the server's peak memory (VmHWM) is printed
//               beside the bound on waiting mail plus its working set before the flood
//
// The simulated workstations (their threads and the threads that act for them) run on CPUs of
// their own and the server's threads on the others, as on separate machines; below 4 CPUs they
// share them, and the first line says which.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <algorithm>
#include <atomic>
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
#include "core/UiThreadAccess.h"
#include "db/Records.h"
#include "mail/MailPacket.h"
#include "mail/Mailbox.h"
#include "mail/StoredMailQueue.h"
#include "net/Connections.h"
#include "net/NetState.h"
#include "net/Reception.h"
#include "net/Registry.h"
#include "net/Sending.h"
#include "platform/File.h"
#include "proto/Requests.h"
#include "support/MailCrashHarness.h"
#include "support/ServerProcess.h"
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

// Whether every one of the first n recipients' indexes holds at least one entry: the fan-out's
// disk work is over (it may run beside the event loop, so the caller pumps while it waits).
bool AllIndexesFilled(int n, int from) {
    for (int i = from; i < from + n; ++i)
        if (pv::FileSizeOf(pv::MailboxIndexPath(QString("pc%1").arg(i))) <
            static_cast<std::int64_t>(sizeof(pv::MailboxEntry)))
            return false;
    return true;
}

// Whether the stored mail handed over last is in every mailbox and its notices are out. Cheap
// enough to ask after every event on the server's own thread: one look at the first recipient's
// index until the mail has been handed over, then the server's own count. (Looking at every
// index here put hundreds of stat calls between the server's events, on its thread.)
bool StoredMailDone(const pv::StoredMailQueue& storedMail) {
    return storedMail.Pending() == 0 && pv::FileSizeOf(pv::MailboxIndexPath("pc1")) >=
                                            static_cast<std::int64_t>(sizeof(pv::MailboxEntry));
}

// --- fan-out of a spooled 1 MiB mail to n recipients
void FanOut(int recipients) {
    const QString dir = MakeDir();
    pv::Core().pop3Dir = dir + "/POP3";
    QDir().mkpath(pv::Core().pop3Dir);
    pv::NetState net;
    pv::MailboxStore mailboxes(pv::Core(), net);
    pv::StoredMailQueue storedMail(mailboxes, net);
    pv::CreateGroups(1);
    pv::CreateUsers(pv::Net().groups[0], recipients + 1);
    QStringList names;
    for (int i = 0; i <= recipients; ++i) {
        pv::BuildUser(0, i + 1, QString("pc%1::User%1").arg(i));
        if (i > 0) names << QString("User%1").arg(i);
    }
    const QByteArray list = names.join(",").toLatin1();
    // Long enough for a list of 500 names: it follows the header.
    QByteArray body = pvws::MailPacket(pvws::MailKind::Stored, names.join(","), "User0",
                                       QByteArray(kFanOutBytes - 1056 - 4 - list.size() - 1, 'm'));
    std::vector<double> ours, baseline;
    for (int round = 0; round < 3; ++round) {
        // Baseline: the copies alone, written and synced one by one.
        EmptyPop3();
        auto t0 = Clock::now();
        for (int i = 0; i < recipients; ++i) {
            pv::File f = pv::File::Create(pv::Core().pop3Dir + QString("/copy%1.mpv").arg(i));
            f.WriteAt(0, body.constData(), static_cast<std::size_t>(body.size()));
            f.Sync();
        }
        baseline.push_back(Seconds(Clock::now() - t0));

        // The spool file as reception leaves it: written, not synced.
        EmptyPop3();
        const QString spoolName = pv::Core().pop3Dir + "/pc0123.buf";
        std::unique_ptr<pv::DbFile> spool =
            pv::Net().db.Files().Create(spoolName, pv::FileMode::Ordinary());
        spool->WriteAt(0, body.constData(), static_cast<std::size_t>(body.size()));
        pv::MailBody mail;
        mail.Spool = &spool;
        mail.Size = body.size();
        pv::User& sender = pv::Net().groups[0].Users[0];
        t0 = Clock::now();
        pv::HandleMailPacket(storedMail, sender, sender.Host, mail, spoolName);
        PumpUntil([&storedMail] { return StoredMailDone(storedMail); }, 600000);
        ours.push_back(Seconds(Clock::now() - t0));
        storedMail.WaitForAll();
        if (!AllIndexesFilled(recipients, 1))
            std::printf("  fan-out left an index without its entry\n");
        if (QDir(pv::Core().pop3Dir).entryList(QStringList() << "*.mpv", QDir::Files).size() !=
            recipients)
            std::printf("  fan-out stored the wrong number of files\n");
    }
    std::sort(ours.begin(), ours.end());
    std::sort(baseline.begin(), baseline.end());
    const QByteArray what =
        QString("fan-out 1 MiB spooled to %1 (median)").arg(recipients).toUtf8();
    Report(what.constData(), ours[1], "s", baseline[1], "0.3 x or less");
    QDir(dir).removeRecursively();
}

// A 7-day read from day 45000, as a workstation asks for it.
QByteArray DayRead() {
    QByteArray read(sizeof(pv::Request), '\0');
    std::int32_t readCode[2] = {1000, 3};
    std::memcpy(read.data(), readCode, 8);
    double date = 45000;
    std::memcpy(read.data() + 12, &date, 8);
    std::uint16_t days = 7;
    std::memcpy(read.data() + 28, &days, 2);
    return read;
}

// p99 of one fdatasync of a day record (55,766 bytes) rewritten in place, in dir.
double DaySyncP99(const QString& dir) {
    QByteArray day(55766, 'd');
    pv::File f = pv::File::Create(dir + "/sync.probe");
    f.WriteAt(0, day.constData(), static_cast<std::size_t>(day.size()));
    f.Sync();
    std::vector<double> ms;
    for (int i = 0; i < 300; ++i) {
        day[i % day.size()] = static_cast<char>(i);
        f.WriteAt(0, day.constData(), static_cast<std::size_t>(day.size()));
        auto t0 = Clock::now();
        f.Sync();
        ms.push_back(pvbench::Ms(Clock::now() - t0));
    }
    f.Close();
    pv::DeleteFileIfExists(dir + "/sync.probe");
    return pvbench::Percentile(ms, 0.99);
}

// --- another workstation's 7-day reads while a 1 MiB mail goes to 500 recipients
void ReadDuringFanOut() {
    constexpr int kTo = 500;
    // 0 sends, 1 reads, 2.. are the recipients (offline, never connected).
    const int users = 2 + kTo;
    QStringList stations{Address(0), Address(1)};
    const int port = pvws::FindFreePort(stations);
    if (!port) {
        std::printf("  read during fan-out: no free port\n");
        return;
    }
    const QString dir = MakeDir();
    QString ini =
        pvbench::ServerIni(port, {"Office"}) + pvbench::GroupIni(1, dir + "/office.pvd", users);
    ini += QString("User_1=%1::Sender\nUser_2=%2::Reader\n").arg(Address(0), Address(1));
    QStringList names;
    for (int i = 0; i < kTo; ++i) {
        ini += QString("User_%1=pc%2::User%2\n").arg(i + 3).arg(i + 1);
        names << QString("User%1").arg(i + 1);
    }
    pv::WriteFileAtomically(dir + "/office.pvd", QByteArray());
    pvbench::InProcessServer server(dir, ini, port);
    // Two machines in an office: the sender's kernel work on its 1 MiB never delays the reader.
    using pvbench::StationSide;
    std::unique_ptr<pvws::Workstation> sender =
        pvbench::Station(Address(0), port, false, StationSide::First);
    std::unique_ptr<pvws::Workstation> reader =
        pvbench::Station(Address(1), port, false, StationSide::Rest);
    sender->Connect();
    reader->Connect();
    PumpUntil([&] { return pv::Net().connectionCount == 2; }, 30000);
    PumpUntil([&] { return reader->BackConnected() && sender->BackConnected(); }, 30000);

    const double syncP99 = DaySyncP99(dir);
    const QByteArray list = names.join(",").toLatin1();
    const QByteArray mail =
        pvws::MailPacket(pvws::MailKind::Stored, names.join(","), "Sender",
                         QByteArray(kFanOutBytes - 1056 - 4 - list.size() - 1, 'm'));
    const QByteArray read = DayRead();

    // The reader asks from a thread of its own, one read at a time, and times each until its
    // reply has arrived: the event loop of this thread is the server's.
    std::atomic<bool> stop{false}, during{false}, askerDone{false};
    std::atomic<int> idleReads{0};
    std::vector<double> waits, idle;
    std::thread asker([&] {
        pvbench::OnStationCpus(StationSide::Rest);
        while (!stop) {
            const std::size_t before = reader->FrameCount();
            const bool counted = during;
            auto t0 = Clock::now();
            if (!reader->SendFrame(read)) break;
            // A read sent is waited for to its reply, however long the fan-out holds it up.
            auto giveUp = t0 + std::chrono::seconds(120);
            std::optional<Clock::time_point> arrived;
            while (!(arrived = reader->FrameArrived(before)) && Clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            // Until the workstation had the reply, not until this thread looked: its own
            // wake-ups are no part of the server's answer.
            const double ms = pvbench::Ms(arrived.value_or(Clock::now()) - t0);
            if (counted) {
                waits.push_back(ms);
            } else {
                idle.push_back(ms);
                ++idleReads;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        askerDone = true;
    });
    PumpUntil([&] { return idleReads >= 50; }, 30000);
    auto t0 = Clock::now();
    during = true;
    // Sent from a thread of its own: a frame larger than the socket takes at once would have
    // this thread, the server's, wait between its pieces.
    std::thread mailer([&] {
        pvbench::OnStationCpus(StationSide::First);
        sender->SendFrame(mail);
    });
    PumpUntil([&server] { return StoredMailDone(server.StoredMail()); }, 600000);
    const double took = Seconds(Clock::now() - t0);
    mailer.join();
    during = false;
    stop = true;
    PumpUntil([&] { return askerDone.load(); }, 130000);
    asker.join();
    if (!AllIndexesFilled(kTo, 1)) std::printf("  fan-out left an index without its entry\n");
    const double worst = waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end());
    std::printf(
        "  fan-out to %d took %.3f s; %zu reads answered during it; idle p50 %.3f ms, longest "
        "%.3f ms\n",
        kTo, took, waits.size(), pvbench::Percentile(idle, 0.5),
        idle.empty() ? 0 : *std::max_element(idle.begin(), idle.end()));
    Report("longest 7-day read during fan-out to 500", worst, "ms", syncP99,
           "2 x or less (baseline: p99 fdatasync of 55,766 B)");
    Report("  p99 of those reads", pvbench::Percentile(waits, 0.99), "ms", syncP99, "");
    server.Stop([&] {
        sender.reset();
        reader.reset();
    });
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

// --- the flood: 1,000 stored mails of 500 KB from one workstation to 100 offline users
constexpr int kFloodMails = 1000;
constexpr int kFloodTo = 100;
constexpr int kFloodBytes = 500000;
constexpr long kFloodBoundKiB = 64 * 1024;  // the default bound on mail waiting in memory

// A field of /proc/<pid>/status in KiB; -1 when it cannot be read.
long ProcessKiB(pid_t pid, const char* field) {
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(static_cast<qsizetype>(std::strlen(field)))
                .trimmed()
                .split(' ')[0]
                .toLong();
    return -1;
}

void SyncPath(const QString& path, bool directory) {
    const int fd = ::open(path.toLocal8Bit().constData(),
                          (directory ? O_RDONLY | O_DIRECTORY : O_WRONLY) | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::close(fd);
}

// Mails per second for the disk work alone, mails of body to n recipients, in dir.
double FloodBaseline(const QString& dir, const QByteArray& body, int mails) {
    const QString pop3 = dir + "/base";
    QDir().mkpath(pop3);
    std::vector<QString> indexes;
    for (int r = 0; r < kFloodTo; ++r) {
        indexes.push_back(pop3 + QString("/pc%1.bin").arg(r));
        pv::WriteFileAtomically(indexes.back(), QByteArray());
    }
    const QByteArray entry(249, 'e');
    const auto t0 = Clock::now();
    for (int m = 0; m < mails; ++m) {
        const QString first = pop3 + QString("/0-%1.mpv").arg(m);
        {
            pv::File f = pv::File::Create(first);
            f.WriteAt(0, body.constData(), static_cast<std::size_t>(body.size()));
            f.Sync();
        }
        for (int r = 1; r < kFloodTo; ++r)
            if (::link(first.toLocal8Bit().constData(),
                       (pop3 + QString("/%1-%2.mpv").arg(r).arg(m)).toLocal8Bit().constData()) != 0)
                std::printf("  flood baseline: link failed: %s\n", std::strerror(errno));
        SyncPath(pop3, true);
        for (const QString& index : indexes) {
            const int fd = ::open(index.toLocal8Bit().constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd < 0) continue;
            if (::write(fd, entry.constData(), static_cast<std::size_t>(entry.size())) < 0) {
            }
            ::fdatasync(fd);
            ::close(fd);
        }
    }
    const double took = Seconds(Clock::now() - t0);
    QDir(pop3).removeRecursively();
    return mails / took;
}

void Flood() {
    const int port = pvws::FindFreePort({Address(0)});
    if (!port) {
        std::printf("  flood: no free port\n");
        return;
    }
    pvtest::ServerProcess server;
    const QString dir = server.Dir().Path();
    pvtest::ServerIni ini;
    ini.Port(port);
    QStringList users{Address(0) + "::Sender"}, names;
    for (int i = 1; i <= kFloodTo; ++i) {
        users << QString("pc%1::User%1").arg(i);
        names << QString("User%1").arg(i);
    }
    ini.AddGroup("Office", users);
    ini.Set("DataBase - 1", "Name", dir + "/office.pvd");
    server.WriteIni(ini);
    pv::WriteFileAtomically(dir + "/office.pvd", QByteArray());
    server.Start();
    if (!server.Listening(port)) {
        std::printf("  flood: the server did not start: %s\n",
                    server.Stderr().toUtf8().constData());
        return;
    }
    std::unique_ptr<pvws::Workstation> sender =
        pvbench::Station(Address(0), port, false, pvbench::StationSide::First);
    sender->SetKeepBodies(false);
    sender->Connect();
    if (!sender->WaitFrames(2, 30000)) {
        std::printf("  flood: the sender was not answered\n");
        return;
    }
    const long working = ProcessKiB(server.Pid(), "VmHWM:");
    const QByteArray list = names.join(",").toLatin1();
    const QByteArray mail = pvws::MailPacket(pvws::MailKind::Stored, names.join(","), "Sender",
                                             QByteArray(kFloodBytes - 1060 - list.size(), 'f'));
    const QByteArray read = DayRead();

    std::atomic<bool> sent{false};
    std::optional<Clock::time_point> replied;
    const auto t0 = Clock::now();
    std::thread mailer([&] {
        pvbench::OnStationCpus(pvbench::StationSide::First);
        for (int i = 0; i < kFloodMails; ++i)
            if (!sender->SendFrame(mail)) break;
        const std::size_t before = sender->FrameCount();
        sender->SendFrame(read);
        sent = true;
        const auto giveUp = Clock::now() + std::chrono::seconds(600);
        while (!(replied = sender->FrameArrived(before)) && Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    const auto storedAll = [&] {
        for (int i = 1; i <= kFloodTo; ++i)
            if (pv::FileSizeOf(dir + QString("/POP3/pc%1.bin").arg(i)) <
                static_cast<std::int64_t>(kFloodMails * sizeof(pv::MailboxEntry)))
                return false;
        return true;
    };
    long peak = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(900);
    while (!storedAll() && Clock::now() < deadline) {
        peak = std::max(peak, ProcessKiB(server.Pid(), "VmHWM:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double stored = Seconds(Clock::now() - t0);
    mailer.join();
    peak = std::max(peak, ProcessKiB(server.Pid(), "VmHWM:"));
    const double reply = replied ? Seconds(*replied - t0) : -1;
    const double baseline = FloodBaseline(dir, mail, 100);
    std::printf(
        "  flood: the reply after the mails came at %.2f s, every copy stored at %.2f s%s\n", reply,
        stored, storedAll() ? "" : " (NOT ALL STORED)");
    Report("flood 1000 x 500 KB to 100: mails/s", kFloodMails / stored, "/s", baseline,
           "(ratio to the disk work alone; >= 0.8 x the ratio before)");
    std::printf("%-40s %10.1f MiB   bound + working set %.1f MiB (working set %.1f MiB)\n",
                "  flood: server peak memory (VmHWM)", peak / 1024.0,
                (kFloodBoundKiB + working) / 1024.0, working / 1024.0);
    std::fflush(stdout);
    sender.reset();
    server.Stop();
}

void Kills() {
    for (pvmailcrash::Operation op :
         {pvmailcrash::Operation::FanOut, pvmailcrash::Operation::Delivery,
          pvmailcrash::Operation::WideFanOut}) {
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
    pvbench::SplitCpus("mail_bench");
    pv::CoreState core;
    pvbench::PrepareProcess();
    QApplication app(argc, argv);
    pvbench::StartHeadless();
    std::printf("mail_bench: %u cores\n", std::thread::hardware_concurrency());

    // Any arguments name the parts to run (fanout, read, stall, kills, flood); none runs them all.
    auto wanted = [&](const char* part) {
        if (argc < 2) return true;
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], part) == 0) return true;
        return false;
    };
    if (wanted("fanout")) {
        FanOut(100);
        FanOut(500);
    }
    if (wanted("read")) ReadDuringFanOut();
    if (wanted("stall")) Stall();
    if (wanted("kills")) Kills();
    if (wanted("flood")) Flood();
    pvws::SetPump(nullptr);
    return 0;
}
