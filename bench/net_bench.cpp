// Network benchmarks: an in-process server and simulated workstations on 127.0.0.2 and up. Each
// figure is printed with a baseline measured in the same run on the same machine, and the goal.
//
//   connect storm   250 workstations connect at once; time until all are online
//                   baseline: the same 250 connections and back-connections, raw, no server logic
//   broadcast       delay of a status broadcast until each of the 250 receives it (p50, p99)
//                   baseline: the same frame written raw on the same back-connections
//   throughput      frames of 390,386 bytes to one user, DirectSend on
//                   baseline: a raw loopback socket pump of the same frames into the same kind
//                   of simulated workstation
//   UI stall        longest event-loop stall while 50 users receive large frames (one every
//                   2 ms, round the users)
//                   baseline: the longest stall of the idle loop over the same time
//   login in a flood  a workstation's login while 2,000 connections from 200 unknown addresses
//                   pour in; baseline: the same login on the idle server
//   stuck reader      threads and CPU while one workstation stops reading and another logs in
//                   and out for 30 s; baseline: the same churn for 10 s with nobody stuck
//   1,000 online    1,000 workstations at 127.0.y.x come online at once: the server's CPU
//                   until every directory and status frame has arrived (N(N+1)/2 of them)
//                   baseline: a raw loopback pump writing the same frames, one call per
//                   connection per round, on 1,000 connections
//   burst           5,000 frames (notices and passed-on changes) in one turn to one reading
//                   workstation: all delivered, in order, without a disconnect
//   pending threads the server's thread count with 250 online and every send pending (nobody
//                   reads, small send buffers, 8 frames of 64 KiB each); baseline: before it
//   few descriptors   the real server under ulimit -n 64 with 200 connections held: still
//                   alive, and the time until it serves a login once they close (baseline:
//                   its first login before the load)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <tuple>
#include <vector>

#include "BenchSupport.h"
#include "app/Startup.h"
#include "core/Config.h"
#include "core/EventLog.h"
#include "core/UiThreadAccess.h"
#include "net/BackConnection.h"
#include "net/Connections.h"
#include "net/NetState.h"
#include "net/Registry.h"
#include "net/Sending.h"
#include "platform/File.h"
#include "ws/Workstation.h"

namespace {

using pvbench::Clock;
using pvbench::Endpoint;
using pvbench::LongestStall;
using pvbench::Ms;
using pvbench::Percentile;
using pvbench::Pump;
using pvbench::PumpUntil;
using pvbench::RawListener;
using pvbench::Seconds;
const pvbench::Reporter Report{34, 5};
constexpr int kStations = 250;
constexpr int kStallUsers = 50;
constexpr int kFrameSize = 390386;

QString Address(int i) {
    return pvbench::StationAddress(i);
}

int FreePort() {
    QStringList stations;
    for (int i = 0; i < kStations; ++i) stations << Address(i);
    return pvws::FindFreePort(stations);
}

// Raw: each "workstation" connects from its address to a bare listener, which accepts and
// connects back to the workstation's listener; done when every back-connection is accepted.
double RawConnectStorm(int port) {
    sockaddr_in a = Endpoint("0.0.0.0", port);
    int listener = RawListener(a, SOMAXCONN);
    std::vector<std::unique_ptr<pvws::Workstation>> ws;
    for (int i = 0; i < kStations; ++i) {
        ws.push_back(pvbench::Station(Address(i), port, true));
    }
    std::vector<int> fds;
    auto start = Clock::now();
    std::thread server([&] {
        for (int i = 0; i < kStations; ++i) {
            int c = ::accept(listener, nullptr, nullptr);
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            ::getpeername(c, reinterpret_cast<sockaddr*>(&peer), &len);
            peer.sin_port = htons(static_cast<std::uint16_t>(port + 10));
            int b = ::socket(AF_INET, SOCK_STREAM, 0);
            ::connect(b, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
            fds.push_back(c);
            fds.push_back(b);
        }
    });
    for (auto& w : ws) w->Connect();
    for (auto& w : ws) w->WaitBackConnection(10000);
    double t = Seconds(Clock::now() - start);
    server.join();
    for (int fd : fds) ::close(fd);
    ::close(listener);
    return t;
}

// Raw loopback pump: a writer thread sends each frame (length and body, one call) on a bare
// connection to a simulated workstation's back port, which counts them as it counts the
// server's: the receiving end is the same, so the ratio is the server's sending alone.
double RawPumpBytesPerSecond(int frames) {
    const int port = pvws::FindFreePort({Address(0)});
    auto station = pvbench::Station(Address(0), port, false);
    sockaddr_in a = Endpoint(Address(0).toLatin1().constData(), port + 10);
    int w = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(w, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        !station->WaitBackConnection(10000)) {
        ::close(w);
        return 0;
    }
    int one = 1;
    ::setsockopt(w, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> frame(4 + kFrameSize, 'x');
    const std::int32_t n = kFrameSize;
    std::memcpy(frame.data(), &n, 4);
    const std::int64_t total = static_cast<std::int64_t>(frames) * (4 + kFrameSize);
    auto start = Clock::now();
    std::thread writer([&] {
        for (int i = 0; i < frames; ++i)
            if (!pvbench::SendAll(w, frame.data(), frame.size())) return;
    });
    station->WaitBytes(total, 60000);
    const double s = Seconds(Clock::now() - start);
    const std::int64_t got = station->BytesReceived();
    writer.join();
    ::close(w);
    return static_cast<double>(got) / s;
}

// A blocking connection from a source address; -1 when it cannot be made.
int RawConnect(const QString& from, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local = Endpoint(from.toLatin1().constData(), 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in a = Endpoint("127.0.0.1", port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int ThreadCount() {
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("Threads:")) return line.mid(8).trimmed().toInt();
    return -1;
}

double CpuSeconds() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// CPU of the calling thread: on the UI thread, the server's own work.
double ThreadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

constexpr int kThousand = 1000;

// 127.0.20.2 and up, 250 to a block: out of the way of the other sections' addresses.
QString ThousandAddress(int i) {
    return QString("127.0.%1.%2").arg(20 + i / 250).arg(2 + i % 250);
}

// The directory frame and the status frames that n workstations coming online one after
// another receive, written raw: round r sends the directory to connection r and a status frame
// to connections 0..r, one call each. Returns the writer's CPU seconds.
double RawOnlinePump(int port, int n) {
    sockaddr_in a = Endpoint("127.0.0.1", port);
    int listener = RawListener(a, SOMAXCONN);
    std::vector<int> writers, readers;
    for (int i = 0; i < n; ++i) {
        int w = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(w, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int r = ::accept(listener, nullptr, nullptr);
        int one = 1;
        ::setsockopt(w, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::fcntl(w, F_SETFL, O_NONBLOCK);
        ::fcntl(r, F_SETFL, O_NONBLOCK);
        writers.push_back(w);
        readers.push_back(r);
    }
    const int status = 4 + 94;
    const int directory = 4 + 4 + 86 * n;
    const std::int64_t total = static_cast<std::int64_t>(n) * directory +
                               static_cast<std::int64_t>(n) * (n + 1) / 2 * status;
    std::atomic<std::int64_t> got{0};
    std::thread reader([&] {
        std::vector<char> buffer(1 << 16);
        std::vector<pollfd> fds;
        for (int r : readers) fds.push_back({r, POLLIN, 0});
        while (got.load() < total) {
            if (::poll(fds.data(), fds.size(), 1000) <= 0) break;
            for (pollfd& p : fds)
                if (p.revents & POLLIN)
                    for (ssize_t k; (k = ::recv(p.fd, buffer.data(), buffer.size(), 0)) > 0;)
                        got.fetch_add(k);
        }
    });
    std::vector<char> dir(static_cast<std::size_t>(directory), 'd');
    std::vector<char> st(static_cast<std::size_t>(status), 's');
    auto sendAll = [](int fd, const char* p, std::size_t len) {
        for (std::size_t done = 0; done < len;) {
            ssize_t k = ::send(fd, p + done, len - done, MSG_NOSIGNAL);
            if (k > 0) {
                done += static_cast<std::size_t>(k);
            } else {
                pollfd w{fd, POLLOUT, 0};
                ::poll(&w, 1, 100);
            }
        }
    };
    const double cpu0 = ThreadCpuSeconds();
    for (int r = 0; r < n; ++r) {
        sendAll(writers[static_cast<std::size_t>(r)], dir.data(), dir.size());
        for (int c = 0; c <= r; ++c)
            sendAll(writers[static_cast<std::size_t>(c)], st.data(), st.size());
    }
    const double cpu = ThreadCpuSeconds() - cpu0;
    reader.join();
    for (int fd : writers) ::close(fd);
    for (int fd : readers) ::close(fd);
    ::close(listener);
    return cpu;
}

// One login of a workstation that was offline: seconds until it has its directory and status.
double Login(pvws::Workstation& w, pv::User& u, bool sleepy = false) {
    w.CloseConnection();
    PumpUntil([&] { return !u.Connected && u.ServerHandle.load() == -1; }, 10000, sleepy);
    std::size_t before = w.FrameCount();
    auto t0 = Clock::now();
    w.Connect();
    PumpUntil([&] { return u.Connected && w.FrameCount() >= before + 2; }, 30000, sleepy);
    return Seconds(Clock::now() - t0);
}

// The real server, headless, from a directory of its own, with at most `files` descriptors.
pid_t StartServerProcess(const QString& dir, int files) {
    // A copy beside its Server.ini: the server keeps its files beside the executable.
    QString built = QFile::symLinkTarget("/proc/self/exe");
    built = built.left(built.lastIndexOf('/') + 1) + "planvora-server";
    QFile::copy(built, dir + "/planvora-server");
    QByteArray exe = (dir + "/planvora-server").toLocal8Bit();
    QByteArray runtime = "XDG_RUNTIME_DIR=" + dir.toLocal8Bit();
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::close_range(3, ~0U, 0);
        rlimit limit{static_cast<rlim_t>(files), static_cast<rlim_t>(files)};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        char* argv[] = {exe.data(), nullptr};
        char* envp[] = {const_cast<char*>("LC_ALL=C"), const_cast<char*>("TZ=UTC"),
                        const_cast<char*>("QT_QPA_PLATFORM=offscreen"), runtime.data(), nullptr};
        ::execve(exe.constData(), argv, envp);
        ::_exit(127);
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    pvbench::SplitCpus("net_bench");
    pv::CoreState core;
    pvbench::PrepareProcess();
    QApplication app(argc, argv);
    pvbench::StartHeadless();

    const int port = FreePort();
    if (!port) {
        std::fprintf(stderr, "net_bench: no free port\n");
        return 1;
    }
    std::printf("net_bench: %u cores, port %d\n", std::thread::hardware_concurrency(), port);

    // --- baselines that need no server
    const double rawStorm = RawConnectStorm(port);
    const int pumpFrames = 200;
    const double rawRate = RawPumpBytesPerSecond(pumpFrames);

    // --- 1,000 workstations coming online
    {
        QStringList addresses;
        for (int i = 0; i < kThousand; ++i) addresses << ThousandAddress(i);
        const int tport = pvws::FindFreePort(addresses);
        const double rawCpu = RawOnlinePump(tport + 1, kThousand);
        const QString tdir = pvbench::MakeTempDir("pvbench");
        if (tdir.isEmpty()) return 1;
        QString tini = pvbench::ServerIni(tport, {"Office"}) + pvbench::GroupIni(1, "", kThousand);
        for (int i = 0; i < kThousand; ++i)
            tini += QString("User_%1=%2::T%1\n").arg(i + 1).arg(ThousandAddress(i));
        pvbench::InProcessServer tserver(tdir, tini, tport);
        std::vector<std::unique_ptr<pvws::Workstation>> tws;
        for (int i = 0; i < kThousand; ++i)
            tws.push_back(pvbench::Station(ThousandAddress(i), tport, false));
        const std::size_t expected = static_cast<std::size_t>(kThousand) +
                                     static_cast<std::size_t>(kThousand) * (kThousand + 1) / 2;
        auto frames = [&] {
            std::size_t n = 0;
            for (auto& w : tws) n += w->FrameCount();
            return n;
        };
        const double cpu0 = ThreadCpuSeconds();
        const double all0 = CpuSeconds();
        auto t0 = Clock::now();
        std::thread connector([&] {
            for (auto& w : tws) w->Connect();
        });
        const bool online =
            PumpUntil([&] { return pv::Net().connectionCount == kThousand; }, 120000);
        const bool arrived = PumpUntil([&] { return frames() >= expected; }, 120000);
        const double wall = Seconds(Clock::now() - t0);
        const double cpu = ThreadCpuSeconds() - cpu0;
        const double all = CpuSeconds() - all0;
        connector.join();
        Report("1,000 online: server CPU", cpu, "s", rawCpu, "2 or less");
        std::printf(
            "  %.2f s until every frame arrived, %.2f s CPU of the whole process; %zu of "
            "%zu frames%s%s\n",
            wall, all, frames(), expected, online ? "" : ", NOT all online",
            arrived ? "" : ", NOT all arrived");
        tserver.Stop([&] { tws.clear(); });
        QDir(tdir).removeRecursively();
    }

    // --- the server
    const QString dir = pvbench::MakeTempDir("pvbench");
    if (dir.isEmpty()) return 1;
    QString ini = pvbench::ServerIni(port, {"Office"}) + pvbench::GroupIni(1, "", kStations);
    for (int i = 0; i < kStations; ++i)
        ini += QString("User_%1=%2::User%1\n").arg(i + 1).arg(Address(i));
    pvbench::InProcessServer server(dir, ini, port);

    // --- connect storm
    std::vector<std::unique_ptr<pvws::Workstation>> ws;
    for (int i = 0; i < kStations; ++i) {
        ws.push_back(pvbench::Station(Address(i), port, false));
    }
    auto start = Clock::now();
    std::thread connector([&] {
        for (auto& w : ws) w->Connect();
    });
    bool allOnline = PumpUntil([] { return pv::Net().connectionCount == kStations; }, 30000);
    const double storm = Seconds(Clock::now() - start);
    connector.join();
    PumpUntil(
        [&] {
            for (auto& w : ws)
                if (w->FrameCount() < static_cast<std::size_t>(kStations) + 1) return false;
            return true;
        },
        20000);
    Report("connect storm: all online", storm, "s", rawStorm, "2 s or less");
    if (!allOnline)
        std::printf("  only %d of %d came online\n", pv::Net().connectionCount, kStations);

    // --- status broadcast delay
    std::vector<double> delays, rawDelays;
    pv::User& first = pv::Net().groups[0].Users[0];
    for (int round = 0; round < 20; ++round) {
        for (int raw = 0; raw < 2; ++raw) {
            std::vector<std::size_t> before;
            for (auto& w : ws) before.push_back(w->FrameCount());
            QByteArray status = pv::StatusBody(first);
            auto t0 = Clock::now();
            if (raw) {
                std::int32_t n = static_cast<std::int32_t>(status.size());
                QByteArray frame = QByteArray(reinterpret_cast<const char*>(&n), 4) + status;
                for (pv::Group& g : pv::Net().groups)
                    for (pv::User& u : g.Users)
                        if (auto link = u.BackSocket->Link())
                            link->Send(frame.constData(), frame.size());
            } else {
                pv::SendToUsers(&first, status.constData(),
                                static_cast<std::int32_t>(status.size()), QString(), pv::ToAll);
            }
            for (std::size_t i = 0; i < ws.size(); ++i) {
                ws[i]->WaitFrames(before[i] + 1, 5000);
                std::vector<pvws::Frame> f = ws[i]->Frames();
                if (f.size() > before[i])
                    (raw ? rawDelays : delays).push_back(Ms(f[before[i]].Arrived - t0));
            }
        }
    }
    Report("status broadcast p50", Percentile(delays, 0.5), "ms", Percentile(rawDelays, 0.5),
           "(reported)");
    Report("status broadcast p99", Percentile(delays, 0.99), "ms", Percentile(rawDelays, 0.99),
           "(reported)");

    // --- throughput to one user
    {
        pv::User& u = pv::Net().groups[0].Users[0];
        pvws::Workstation& w = *ws[0];
        std::vector<char> body(kFrameSize, 'y');
        std::int64_t base = w.BytesReceived();
        const std::int64_t total = static_cast<std::int64_t>(pumpFrames) * (4 + kFrameSize);
        auto t0 = Clock::now();
        for (int i = 0; i < pumpFrames; ++i) {
            pv::SendToUsers(&u, body.data(), kFrameSize, QString(), pv::ToUser);
            Pump();
        }
        PumpUntil([&] { return w.BytesReceived() - base >= total; }, 60000);
        double rate = static_cast<double>(w.BytesReceived() - base) / Seconds(Clock::now() - t0);
        std::printf("%-34s %10.1f MB/s  raw pump %10.1f MB/s  ratio %6.2f   goal: 0.7 or more\n",
                    "throughput, 390,386-byte frames", rate / 1e6, rawRate / 1e6, rate / rawRate);
        PumpUntil([] { return pv::LiveWorkers() == 0; }, 60000);
    }

    // --- a burst to one reading workstation
    {
        pv::User& u = pv::Net().groups[0].Users[1];
        pvws::Workstation& w = *ws[1];
        w.SetKeepBodies(true);
        PumpUntil([] { return false; }, 200);
        const std::size_t before = w.FrameCount();
        constexpr int kBurst = 5000;
        std::vector<char> change(2346, 'c');
        auto t0 = Clock::now();
        for (int i = 0; i < kBurst; ++i) {
            std::int32_t code = 100000 + i;
            if (i % 3 == 0) {
                pv::SendToUsers(&u, &code, 4, QString(), pv::ToUser);
            } else {
                std::memcpy(change.data(), &code, 4);
                pv::SendToUsers(&u, change.data(), static_cast<std::int32_t>(change.size()),
                                QString(), pv::ToUser);
            }
        }
        PumpUntil([&] { return w.FrameCount() >= before + kBurst || !u.Connected; }, 30000);
        const double wall = Seconds(Clock::now() - t0);
        std::vector<pvws::Frame> f = w.Frames();
        int inOrder = 0;
        for (std::size_t i = before; i < f.size() && inOrder < kBurst; ++i) {
            if (f[i].Code() != 100000 + inOrder) break;
            ++inOrder;
        }
        std::printf("%-34s %10d of %d in order in %.3f s, %s   goal: all, no disconnect\n",
                    "burst of 5,000 frames to a reader", inOrder, kBurst, wall,
                    u.Connected ? "still connected" : "DISCONNECTED");
        w.SetKeepBodies(false);
        if (!u.Connected) {
            w.CloseConnection();
            PumpUntil([&] { return u.ServerHandle.load() == -1; }, 10000);
            w.Connect();
            PumpUntil([&] { return u.Connected; }, 10000);
        }
    }

    // --- UI stall while 50 users receive large frames
    {
        const double idle = LongestStall(2000, nullptr);
        std::vector<char> body(kFrameSize, 'z');
        std::int64_t sent = 0;
        int next = 0;
        // One large frame every 2 ms, round the 50 users: each receives one every 100 ms.
        const double busy = LongestStall(2000, [&] {
            pv::User& u = pv::Net().groups[0].Users[static_cast<std::size_t>(next)];
            next = (next + 1) % kStallUsers;
            // Keep at most a few frames in flight per user, as a real load would.
            if (pv::SendsPending(u) && pv::QueuedBytes(u) > 4 * kFrameSize) return;
            pv::SendToUsers(&u, body.data(), kFrameSize, QString(), pv::ToUser);
            ++sent;
        });
        Report("longest UI stall, 50 users busy", busy, "ms", idle,
               "(reported; idle loop is the baseline)");
        std::printf("  %lld large frames sent during the run\n", static_cast<long long>(sent));
    }

    // --- a login while 2,000 connections from 200 unknown addresses pour in
    {
        pv::User& u = pv::Net().groups[0].Users[3];
        pvws::Workstation& w = *ws[3];
        const double idle = Login(w, u);
        std::atomic<int> opened{0};
        std::atomic<bool> stop{false};
        std::vector<int> flood;
        std::thread flooder([&] {
            for (int i = 0; i < 2000 && !stop; ++i) {
                int fd = RawConnect(QString("127.0.1.%1").arg(1 + i % 200), port);
                if (fd >= 0) flood.push_back(fd);
                opened.fetch_add(1);
            }
        });
        PumpUntil([&] { return opened.load() >= 500; }, 30000);
        const double busy = Login(w, u);
        PumpUntil([&] { return opened.load() >= 2000; }, 60000);
        stop = true;
        flooder.join();
        for (int fd : flood) ::close(fd);
        Report("login during a 2,000-connection flood", busy, "s", idle, "5 or less");
        PumpUntil(
            [&] { return server.Form().OpenConnections() <= static_cast<std::size_t>(kStations); },
            30000);
    }

    // --- one workstation stops reading while another logs in and out
    {
        auto churn = [&](int seconds, pvws::Workstation* stuck, pv::User* stuckUser) {
            pvws::Workstation& w = *ws[5];
            pv::User& u = pv::Net().groups[0].Users[5];
            if (stuck) {
                stuck->SetReading(false);
                // What a workstation put to sleep leaves behind: a connection that is full.
                std::vector<char> big(8 * 1024 * 1024, 's');
                pv::SendToUsers(stuckUser, big.data(), static_cast<std::int32_t>(big.size()),
                                QString(), pv::ToUser);
            }
            const int threadsBefore = ThreadCount();
            int threadsMax = threadsBefore;
            const double cpu0 = CpuSeconds();
            const double ui0 = ThreadCpuSeconds();
            auto until = Clock::now() + std::chrono::seconds(seconds);
            int logins = 0;
            while (Clock::now() < until) {
                Login(w, u, /*sleepy=*/true);
                ++logins;
                auto pause = Clock::now() + std::chrono::milliseconds(200);
                while (Clock::now() < pause) {
                    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
                    threadsMax = std::max(threadsMax, ThreadCount());
                }
            }
            const double cores = (CpuSeconds() - cpu0) / seconds;
            const double ui = (ThreadCpuSeconds() - ui0) / seconds;
            if (stuck) stuck->SetReading(true);
            return std::make_tuple(threadsBefore, threadsMax, cores, logins, ui);
        };
        auto [b0, bMax, bCores, bLogins, bUi] = churn(10, nullptr, nullptr);
        auto [s0, sMax, sCores, sLogins, sUi] =
            churn(30, ws[4].get(), &pv::Net().groups[0].Users[4]);
        std::printf("%-34s %10d thr   before %8d thr   nobody stuck: %d   goal: a few per user\n",
                    "stuck reader: most threads", sMax, s0, bMax);
        std::printf("%-34s %10.3f core  nobody stuck %8.3f core  ratio %6.2f\n",
                    "stuck reader: CPU, whole bench", sCores, bCores,
                    bCores > 0 ? sCores / bCores : 0.0);
        std::printf(
            "%-34s %10.3f core  (server thread %.3f, nobody stuck %.3f)   goal: under "
            "0.2 core\n",
            "  what the stuck reader adds", sCores - bCores, sUi, bUi);
        std::printf("  %d and %d logins; the simulated workstations run in this process too\n",
                    bLogins, sLogins);
    }

    // --- threads with 250 online and every send pending: nobody reads, and each back-connection
    // takes little (a small send buffer), so that most of what is sent waits in the server.
    // Last of the sections on this server: the buffers stay small.
    {
        PumpUntil([] { return false; }, 500);
        const int before = ThreadCount();
        for (auto& w : ws) w->SetReading(false);
        std::vector<std::size_t> frames0;
        for (auto& w : ws) frames0.push_back(w->FrameCount());
        for (pv::User& u : pv::Net().groups[0].Users)
            if (auto link = u.BackSocket->Link()) {
                int small = 4096;
                ::setsockopt(link->Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            }
        std::vector<char> body(65536, 'p');
        for (int k = 0; k < 8; ++k)
            for (pv::User& u : pv::Net().groups[0].Users)
                pv::SendToUsers(&u, body.data(), static_cast<std::int32_t>(body.size()), QString(),
                                pv::ToUser);
        int most = ThreadCount();
        for (int i = 0; i < 20; ++i) {
            Pump();
            most = std::max(most, ThreadCount());
        }
        for (auto& w : ws) w->SetReading(true);
        const bool arrived = PumpUntil(
            [&] {
                for (std::size_t i = 0; i < ws.size(); ++i)
                    if (ws[i]->FrameCount() < frames0[i] + 8) return false;
                return true;
            },
            60000);
        PumpUntil([] { return false; }, 500);
        std::printf("%-34s %10d thr   before %8d thr   after %d%s   goal: fixed\n",
                    "250 online, every send pending", most, before, ThreadCount(),
                    arrived ? "" : " (NOT all delivered)");
    }

    server.Stop([&] { ws.clear(); });
    pvws::SetPump(nullptr);
    QDir(dir).removeRecursively();

    // --- the real server with 64 descriptors and 200 connections held
    {
        const QString pdir = pvbench::MakeTempDir("pvbench");
        if (pdir.isEmpty()) return 1;
        QStringList known;
        for (int i = 0; i < 20; ++i) known << QString("127.0.2.%1").arg(1 + i);
        const int pport = pvws::FindFreePort(known);
        QString pini = pvbench::ServerIni(pport, {"Office"}) + pvbench::GroupIni(1, "", 20);
        for (int i = 0; i < 20; ++i) pini += QString("User_%1=%2::P%1\n").arg(i + 1).arg(known[i]);
        pv::WriteFileAtomically(pdir + "/Server.ini", pini.toUtf8());
        pid_t pid = StartServerProcess(pdir, 64);
        pvws::SetPump(nullptr);
        pvws::Workstation earliest(known[0], "127.0.0.1", pport);
        earliest.Listen();
        auto t0 = Clock::now();
        bool up = false;
        while (!up && Clock::now() - t0 < std::chrono::seconds(20)) {
            up = earliest.Connect() && earliest.WaitFrames(2, 1000);
            if (!up) earliest.CloseConnection();
        }
        const double firstLogin = Seconds(Clock::now() - t0);
        earliest.CloseConnection();
        // 200 connections, from the configured addresses and from strangers, held open.
        std::vector<int> held;
        for (int i = 0; i < 200; ++i) {
            QString from = i % 2 ? known[i % 20] : QString("127.0.3.%1").arg(1 + i % 20);
            int fd = RawConnect(from, pport);
            if (fd >= 0) held.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        int status = 0;
        const bool alive = ::waitpid(pid, &status, WNOHANG) == 0;
        for (int fd : held) ::close(fd);
        auto t1 = Clock::now();
        bool served = false;
        pvws::Workstation late(known[1], "127.0.0.1", pport);
        late.Listen();
        while (alive && !served && Clock::now() - t1 < std::chrono::seconds(20)) {
            served = late.Connect() && late.WaitFrames(2, 1000);
            if (!served) late.CloseConnection();
        }
        const double lateLogin = Seconds(Clock::now() - t1);
        std::printf("%-34s %10s       %zu held\n", "ulimit -n 64, 200 connections",
                    alive ? "survived" : "DIED", held.size());
        if (served)
            Report("  then a login once they close", lateLogin, "s", firstLogin,
                   "served (reported)");
        else
            std::printf("  no login served within 20 s\n");
        ::kill(pid, SIGTERM);
        ::waitpid(pid, &status, 0);
        QDir(pdir).removeRecursively();
    }
    return 0;
}
