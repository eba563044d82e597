// Request protocol benchmarks: an in-process server with real database files and simulated
// workstations on 127.0.0.2 and up. Each figure is printed beside a baseline measured in the same
// run on the same machine, and the goal.
//
//   reads     50 workstations each reading 7 days in a loop, one request outstanding, from a
//             3,650-day database, for 10 s: day-reply bytes per second
//             baseline: one thread pumping frames of the same size raw over loopback to the same
//             50 receivers
//   change    one member of a 20-member group changes a day: time until it has its notice, and
//             until the last of the 19 others has the request passed on (p50, p99)
//             baseline: p99 of a raw 2,346-byte loopback round trip + p99 of one 55,766-byte
//             write and fdatasync in the same directory, each after an idle gap of 1-3 ms
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "app/Startup.h"
#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/UiThreadAccess.h"
#include "net/Connections.h"
#include "net/NetState.h"
#include "net/Registry.h"
#include "net/Sending.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "proto/Requests.h"
#include "ws/Protocol.h"
#include "ws/Workstation.h"

namespace {

using pvbench::Clock;
using pvbench::Ms;
using pvbench::Percentile;
using pvbench::Pump;
using pvbench::PumpUntil;
using pvbench::Seconds;
const pvbench::Reporter Report{40, 5};
constexpr int kReaders = 50;
constexpr int kMembers = 20;
constexpr int kDays = 3650;
constexpr int kChanges = 300;
constexpr int kReplySize = 24 + 7 * 55766;

QString ReaderAddress(int i) {
    return pvbench::StationAddress(i);
}
QString MemberAddress(int i) {
    return QString("127.0.1.%1").arg(i + 2);
}

void WriteDays(const QString& path, double first, int count) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    std::vector<pv::DayRecord> chunk(100);
    for (int done = 0; done < count;) {
        int n = std::min(100, count - done);
        for (int i = 0; i < n; ++i) {
            std::memset(&chunk[static_cast<std::size_t>(i)], 0, sizeof(pv::DayRecord));
            chunk[static_cast<std::size_t>(i)].Date = first + done + i;
            chunk[static_cast<std::size_t>(i)].Version = pv::kTemplateVersion;
            chunk[static_cast<std::size_t>(i)].Title.assign(QString("day %1").arg(done + i));
        }
        f.write(reinterpret_cast<const char*>(chunk.data()),
                static_cast<qint64>(static_cast<std::size_t>(n) * sizeof(pv::DayRecord)));
        done += n;
    }
}

// Raw: one thread writes day-reply-sized frames round the 50 receivers' listeners.
double RawPumpToReceivers(std::vector<std::unique_ptr<pvws::Workstation>>& ws, int port,
                          double seconds) {
    std::vector<int> fds;
    for (int i = 0; i < kReaders; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = pvbench::Endpoint(ReaderAddress(i).toLatin1().constData(), port + 10);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fds.push_back(fd);
    }
    std::vector<char> frame(4 + kReplySize, 'r');
    std::int32_t n = kReplySize;
    std::memcpy(frame.data(), &n, 4);
    std::int64_t before = 0;
    for (auto& w : ws) before += w->BytesReceived();
    auto start = Clock::now();
    auto until = start + std::chrono::duration<double>(seconds);
    std::thread writer([&] {
        for (std::size_t k = 0; Clock::now() < until; k = (k + 1) % fds.size()) {
            if (!pvbench::SendAll(fds[k], frame.data(), frame.size())) return;
        }
    });
    writer.join();
    const double elapsed = Seconds(Clock::now() - start);
    std::int64_t after = 0;
    for (auto& w : ws) after += w->BytesReceived();
    for (int fd : fds) ::close(fd);
    return static_cast<double>(after - before) / elapsed;
}

// p99 of a 2,346-byte request and a 2,346-byte answer over loopback.
double RawRoundTripP99(int port) {
    sockaddr_in a = pvbench::Endpoint("127.0.0.1", port);
    int listener = pvbench::RawListener(a, 2);
    int one = 1;
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int s = ::accept(listener, nullptr, nullptr);
    for (int fd : {c, s}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto exact = [](int fd, char* p, std::size_t n, bool write) {
        for (std::size_t done = 0; done < n;) {
            ssize_t k = write ? ::send(fd, p + done, n - done, MSG_NOSIGNAL)
                              : ::recv(fd, p + done, n - done, 0);
            if (k <= 0) return false;
            done += static_cast<std::size_t>(k);
        }
        return true;
    };
    std::thread echo([&] {
        pvbench::OnStationCpus();  // the far end is a workstation, as for the server's changes
        std::vector<char> b(2346);
        while (exact(s, b.data(), b.size(), false) && exact(s, b.data(), b.size(), true)) {
        }
    });
    std::vector<char> b(2346, 'q');
    std::vector<double> times;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> gapUs(1000, 3000);
    for (int i = 0; i < kChanges; ++i) {
        // A change's sync comes after the request's round trip, not straight after the last
        // one: the file system has gone idle in between, as it has for a change.
        std::this_thread::sleep_for(std::chrono::microseconds(gapUs(random)));
        auto t0 = Clock::now();
        exact(c, b.data(), b.size(), true);
        exact(c, b.data(), b.size(), false);
        times.push_back(Ms(Clock::now() - t0));
    }
    ::shutdown(c, SHUT_RDWR);
    echo.join();
    ::close(c);
    ::close(s);
    ::close(listener);
    return Percentile(times, 0.99);
}

double WriteSyncP99(const QString& dir) {
    QByteArray path = (dir + "/sync.bin").toLocal8Bit();
    int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    std::vector<char> day(55766, 'd');
    std::vector<double> times;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> gapUs(1000, 3000);
    for (int i = 0; i < kChanges; ++i) {
        // A change's sync comes after the request's round trip, not straight after the last
        // one: the file system has gone idle in between, as it has for a change.
        std::this_thread::sleep_for(std::chrono::microseconds(gapUs(random)));
        auto t0 = Clock::now();
        [[maybe_unused]] ssize_t w =
            ::pwrite(fd, day.data(), day.size(), static_cast<off_t>(i % 30) * 55766);
        ::fdatasync(fd);
        times.push_back(Ms(Clock::now() - t0));
    }
    ::close(fd);
    ::unlink(path.constData());
    return Percentile(times, 0.99);
}

}  // namespace

int main(int argc, char** argv) {
    pvbench::SplitCpus("proto_bench");
    pv::CoreState core;
    pvbench::PrepareProcess();
    QApplication app(argc, argv);
    pvbench::StartHeadless();

    QStringList addresses;
    for (int i = 0; i < kReaders; ++i) addresses << ReaderAddress(i);
    for (int i = 0; i < kMembers; ++i) addresses << MemberAddress(i);
    const int port = pvws::FindFreePort(addresses);
    if (!port) {
        std::fprintf(stderr, "proto_bench: no free port\n");
        return 1;
    }
    std::printf("proto_bench: %u cores, port %d\n", std::thread::hardware_concurrency(), port);

    const QString dir = pvbench::MakeTempDir("pvbench");
    if (dir.isEmpty()) return 1;
    const double today = pv::TodayDayNumber();
    WriteDays(dir + "/readers.pvd", today, kDays);
    WriteDays(dir + "/members.pvd", today, 60);
    QString ini = pvbench::ServerIni(port, {"Readers", "Members"});
    auto group = [&](int n, const QString& db, int users, QString (*address)(int)) {
        ini += pvbench::GroupIni(n, db, users);
        for (int i = 0; i < users; ++i)
            ini += QString("User_%1=%2::G%3U%1\n").arg(i + 1).arg(address(i)).arg(n);
    };
    group(1, dir + "/readers.pvd", kReaders, ReaderAddress);
    group(2, dir + "/members.pvd", kMembers, MemberAddress);
    pvbench::InProcessServer server(dir, ini, port);

    std::vector<std::unique_ptr<pvws::Workstation>> readers, members;
    for (int i = 0; i < kReaders; ++i) {
        readers.push_back(pvbench::Station(ReaderAddress(i), port, false));
        readers.back()->Connect();
    }
    for (int i = 0; i < kMembers; ++i) {
        members.push_back(pvbench::Station(MemberAddress(i), port, true));
        members.back()->Connect();
    }
    const int everybody = kReaders + kMembers;
    if (!PumpUntil([&] { return pv::Net().connectionCount == everybody; }, 60000)) {
        std::fprintf(stderr, "proto_bench: only %d of %d came online\n", pv::Net().connectionCount,
                     everybody);
        return 1;
    }
    // Every status of everybody has come.
    PumpUntil(
        [&] {
            for (auto* list : {&readers, &members})
                for (auto& w : *list)
                    if (w->FrameCount() < static_cast<std::size_t>(everybody) + 1) return false;
            return true;
        },
        30000);

    // --- reads: one request outstanding per workstation, answered on the UI thread here
    {
        std::vector<std::size_t> expected(kReaders);
        std::mt19937 random(7);
        std::uniform_int_distribution<int> day(0, kDays - 7);
        const auto start = Clock::now();
        const auto until = start + std::chrono::seconds(10);
        std::int64_t before = 0;
        for (auto& w : readers) before += w->BytesReceived();
        for (int i = 0; i < kReaders; ++i) {
            expected[static_cast<std::size_t>(i)] =
                readers[static_cast<std::size_t>(i)]->FrameCount() + 1;
            readers[static_cast<std::size_t>(i)]->SendFrame(
                pvws::ReadRequest(today + day(random), 7));
        }
        std::int64_t replies = 0;
        while (Clock::now() < until) {
            Pump();
            for (int i = 0; i < kReaders; ++i) {
                pvws::Workstation& w = *readers[static_cast<std::size_t>(i)];
                if (w.FrameCount() < expected[static_cast<std::size_t>(i)]) continue;
                ++replies;
                expected[static_cast<std::size_t>(i)] = w.FrameCount() + 1;
                w.SendFrame(pvws::ReadRequest(today + day(random), 7));
            }
        }
        const double elapsed = Seconds(Clock::now() - start);
        std::int64_t after = 0;
        for (auto& w : readers) after += w->BytesReceived();
        const double rate = static_cast<double>(after - before) / elapsed;
        // Let the last answers drain before the raw pump uses the same receivers.
        PumpUntil([&] { return pv::LiveWorkers() == 0; }, 30000);
        for (int i = 0; i < 50; ++i) Pump();
        const double raw = RawPumpToReceivers(readers, port, 3.0);
        std::printf("%-40s %10.1f MB/s  raw pump %10.1f MB/s  ratio %6.2f   goal: 0.5 or more\n",
                    "day replies, 50 readers, 7 days", rate / 1e6, raw / 1e6, rate / raw);
        std::printf("  %lld day replies in %.1f s\n", static_cast<long long>(replies), elapsed);
    }

    // --- change latency in a group of 20
    {
        std::vector<double> toSender, toLast;
        pvws::Workstation& sender = *members[0];
        for (int k = 0; k < kChanges; ++k) {
            std::vector<std::size_t> marks;
            for (auto& w : members) marks.push_back(w->FrameCount());
            pv::Request r = pvws::NewRequest(2);
            r.Date = today + k % 60;
            r.Text.assign(QString("change %1").arg(k));
            const auto t0 = Clock::now();
            sender.SendFrame(pvws::Bytes(r));
            bool all = PumpUntil(
                [&] {
                    for (std::size_t i = 0; i < members.size(); ++i)
                        if (members[i]->FrameCount() <= marks[i]) return false;
                    return true;
                },
                10000);
            if (!all) break;
            Clock::time_point last = t0;
            for (std::size_t i = 1; i < members.size(); ++i)
                last = std::max(last, members[i]->Frames()[marks[i]].Arrived);
            toSender.push_back(Ms(sender.Frames()[marks[0]].Arrived - t0));
            toLast.push_back(Ms(last - t0));
        }
        const double rt = RawRoundTripP99(port + 1);
        const double sync = WriteSyncP99(dir);
        const double baseline = rt + sync;
        std::printf("  baseline parts: round trip p99 %.3f ms, write + fdatasync p99 %.3f ms\n", rt,
                    sync);
        Report("change: notice to sender p50", Percentile(toSender, 0.5), "ms", baseline,
               "(reported)");
        Report("change: notice to sender p99", Percentile(toSender, 0.99), "ms", baseline,
               "2 or less");
        Report("change: last of 19 others p50", Percentile(toLast, 0.5), "ms", baseline,
               "(reported)");
        Report("change: last of 19 others p99", Percentile(toLast, 0.99), "ms", baseline,
               "2 or less");
    }

    server.Stop([&] {
        readers.clear();
        members.clear();
    });
    pvws::SetPump(nullptr);
    QDir(dir).removeRecursively();
    return 0;
}
