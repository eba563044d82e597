// What the benchmark programs share: timing and reporting, the event-loop pump, scratch
// directories and files, memory readings, raw loopback pieces for the baselines, and an
// in-process server with its Server.ini. Header-only: every bench is one source file.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ServerFrames.h"
#include "app/Startup.h"
#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/UiThreadAccess.h"
#include "mail/StoredMailQueue.h"
#include "net/Connections.h"
#include "net/NetState.h"
#include "net/Registry.h"
#include "net/Sending.h"
#include "platform/File.h"
#include "ws/Workstation.h"

namespace pvbench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}
inline double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}
// How long one call of f takes.
inline double Seconds(const std::function<void()>& f) {
    auto start = Clock::now();
    f();
    return Seconds(Clock::now() - start);
}

inline double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One figure beside its baseline, the ratio and the goal, in columns of the given widths.
struct Reporter {
    int nameWidth;
    int unitWidth;

    void operator()(const char* what, double value, const char* unit, double baseline,
                    const char* goal) const {
        std::printf("%-*s %10.3f %-*s baseline %10.3f %-*s ratio %6.2f   goal: %s\n", nameWidth,
                    what, value, unitWidth, unit, baseline, unitWidth, unit,
                    baseline > 0 ? value / baseline : 0.0, goal);
        std::fflush(stdout);
    }
};

// --- the event loop

inline void Pump() {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Pumps until done or the time is up; false on time-out. Sleepy: waits for the next event
// instead of spinning, so that the CPU this thread uses is the server's.
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs, bool sleepy = false) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        if (sleepy)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        else
            Pump();
    }
    return true;
}

// The longest gap between the ticks of a 1 ms timer over ms milliseconds, in ms, while
// everyTick (if set) runs every 2 ms.
inline double LongestStall(int ms, const std::function<void()>& everyTick) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed(), worst = 0;
    QTimer probe;
    probe.setInterval(1);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        qint64 now = clock.nsecsElapsed();
        worst = std::max(worst, now - last);
        last = now;
    });
    QTimer driver;
    driver.setInterval(2);
    if (everyTick) QObject::connect(&driver, &QTimer::timeout, everyTick);
    probe.start();
    driver.start();
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    probe.stop();
    driver.stop();
    return static_cast<double>(worst) / 1e6;
}

// --- the process

// Before the application object: no display, and as many descriptors as the system allows.
inline void PrepareProcess() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

// After it: this thread is the server's UI thread, headless and quiet, and the simulated
// workstations pump its events while they wait.
inline void StartHeadless() {
    pv::Core().ui.Open();
    pv::Core().headless = true;
    pv::EventLog::Instance().SetEcho(nullptr);
    pvws::SetPump(Pump);
}

// A fresh directory /tmp/<prefix>-XXXXXX; empty when it cannot be made.
inline QString MakeTempDir(const char* prefix) {
    QByteArray tmpl = QByteArray("/tmp/") + prefix + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return {};
    return QString::fromLocal8Bit(tmpl);
}

// Resident memory in KiB from /proc/self/status: the current size ("VmRSS:"), or the peak
// since the last ResetPeak() ("VmHWM:").
inline long StatusKiB(const char* field) {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(static_cast<qsizetype>(std::strlen(field)))
                .trimmed()
                .split(' ')[0]
                .toLong();
    return -1;
}

inline void ResetPeak() {
    QFile clear("/proc/self/clear_refs");
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

// A plain copy of a file into a new one, through buffer, then one fsync: the baseline of
// operations that rewrite a file.
inline void CopyAndSync(const QString& from, const QString& to, std::vector<char>& buffer) {
    pv::File in = pv::File::OpenExclusive(from, pv::OpenMode::Read);
    pv::File out = pv::File::Create(to);
    const std::int64_t size = in.Size();
    for (std::int64_t at = 0; at < size;) {
        const auto n = static_cast<std::size_t>(
            std::min<std::int64_t>(size - at, static_cast<std::int64_t>(buffer.size())));
        in.ReadExactAt(at, buffer.data(), n);
        out.WriteAt(at, buffer.data(), n);
        at += static_cast<std::int64_t>(n);
    }
    out.Sync();
}

// --- raw loopback, for the baselines

inline sockaddr_in Endpoint(const char* address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// A bare listener: nothing of the server in between.
inline int RawListener(const sockaddr_in& a, int backlog) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    ::listen(listener, backlog);
    return listener;
}

// Writes all n bytes; false when the connection fails first.
inline bool SendAll(int fd, const char* p, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        ssize_t k = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
        if (k <= 0) return false;
        done += static_cast<std::size_t>(k);
    }
    return true;
}

// --- an in-process server and its workstations

// The first simulated workstations' addresses: 127.0.0.2 and up.
inline QString StationAddress(int i) {
    return QString("127.0.0.%1").arg(i + 2);
}

// Server.ini up to the groups: the network options and one alias per group.
inline QString ServerIni(int port, const QStringList& aliases) {
    QString ini =
        QString(
            "[Options]\nLanguage=0\n\n[NetWork]\nPort=%1\nDirectSend=1\nReconnect=3\nTCPNoDelay=1\n"
            "Debug=0\n\n[DataBases]\nCount=%2\n")
            .arg(port)
            .arg(aliases.size());
    for (int i = 0; i < aliases.size(); ++i)
        ini += QString("Alias%1=%2\n").arg(i + 1).arg(aliases[i]);
    return ini;
}

// The section of group n (from 1), without its User_ lines.
inline QString GroupIni(int n, const QString& database, int users) {
    return QString(
               "\n[DataBase - %1]\nName=%2\nCount=7\nCountArc=0\nTime Begin=9\nTime End=20\n"
               "Step=0\nUserCount=%3\nArchive Link=0\n")
        .arg(n)
        .arg(database)
        .arg(users);
}

// --- where the simulated workstations run

// In an office every workstation is a machine of its own. On one machine a workstation's reader
// woken onto the CPU where a server thread is in kernel code waits for that thread's time slice
// (no kernel preemption here), which no real workstation would; so the workstations get CPUs
// of their own and the server's threads the others. Threads inherit the set of the thread that
// starts them: the server's workers start from this thread, a workstation's from AsStation.
struct CpuSplit {
    bool split = false;
    cpu_set_t server{};
    cpu_set_t stations{};
};

inline CpuSplit& Cpus() {
    static CpuSplit cpus;
    return cpus;
}

// Call first in main, before any thread starts. Below 4 CPUs nothing is split.
inline void SplitCpus(const char* bench) {
    cpu_set_t all;
    CPU_ZERO(&all);
    if (::sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 4) {
        std::printf(
            "%s: fewer than 4 CPUs, affinity left alone (workstations share the "
            "server's CPUs)\n",
            bench);
        return;
    }
    std::vector<int> ids;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) ids.push_back(c);
    const std::size_t forStations = std::max<std::size_t>(1, ids.size() / 4);
    CpuSplit& s = Cpus();
    CPU_ZERO(&s.server);
    CPU_ZERO(&s.stations);
    std::string serverIds, stationIds;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const bool station = i >= ids.size() - forStations;
        CPU_SET(ids[i], station ? &s.stations : &s.server);
        (station ? stationIds : serverIds) += " " + std::to_string(ids[i]);
    }
    if (::sched_setaffinity(0, sizeof s.server, &s.server) != 0) {
        std::printf("%s: affinity refused, left alone\n", bench);
        return;
    }
    s.split = true;
    std::printf("%s: server on CPUs%s; simulated workstations on CPUs%s\n", bench,
                serverIds.c_str(), stationIds.c_str());
}

// Which of the workstations' CPUs a thread may use: all of them, or one side of them, the
// first CPU alone or the others, for two workstations that must not share a CPU (one sending a
// large frame in kernel code would delay the other's reads). With a single CPU for the
// workstations both sides are that one.
enum class StationSide { All, First, Rest };

inline cpu_set_t StationSet(StationSide side) {
    const cpu_set_t& all = Cpus().stations;
    if (side == StationSide::All || CPU_COUNT(&all) < 2) return all;
    cpu_set_t set;
    CPU_ZERO(&set);
    bool first = true;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &all)) continue;
        if (first == (side == StationSide::First)) CPU_SET(c, &set);
        first = false;
    }
    return set;
}

// Puts the calling thread on the workstations' CPUs (a thread that acts as a workstation).
inline void OnStationCpus(StationSide side = StationSide::All) {
    if (!Cpus().split) return;
    const cpu_set_t set = StationSet(side);
    ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

// Runs f with this thread on the workstations' CPUs, so that the threads f starts stay there.
inline void AsStation(const std::function<void()>& f, StationSide side = StationSide::All) {
    if (!Cpus().split) return f();
    OnStationCpus(side);
    f();
    ::pthread_setaffinity_np(::pthread_self(), sizeof Cpus().server, &Cpus().server);
}

// A simulated workstation at address, listening for the server's back-connection.
inline std::unique_ptr<pvws::Workstation> Station(const QString& address, int port, bool keepBodies,
                                                  StationSide side = StationSide::All) {
    std::unique_ptr<pvws::Workstation> w;
    AsStation([&] { w = std::make_unique<pvws::Workstation>(address, "127.0.0.1", port); }, side);
    w->SetKeepBodies(keepBodies);
    w->Listen();
    return w;
}

// The server of this process, started from dir with the given Server.ini and listening on port.
class InProcessServer {
  public:
    InProcessServer(const QString& dir, const QString& ini, int port) {
        pv::WriteFileAtomically(dir + "/Server.ini", ini.toUtf8());
        pv::Core().exeDir = dir;
        pv::InitServer(frames_, nullptr);
        form_ = std::make_unique<pv::Connections>(net_);
        pv::Net().connections = form_.get();
        form_->Listen(port);
    }
    ~InProcessServer() {
        if (form_) pv::Net().connections = nullptr;
    }
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;

    pv::Connections& Form() { return *form_; }
    const pv::StoredMailQueue& StoredMail() const { return storedMail_; }

    // Closes the server, lets dropStations end the workstations and waits for the workers to
    // end; the registry goes with this object.
    void Stop(const std::function<void()>& dropStations) {
        form_->OnClose();
        dropStations();
        PumpUntil([] { return pv::LiveWorkers() == 0; }, 70000);
        for (int i = 0; i < 20; ++i) Pump();
        form_.reset();
        pv::Net().connections = nullptr;
    }

  private:
    // Made first and destroyed last: the connections use the registry until they are gone.
    pv::NetState net_;
    pv::MailboxStore mailboxes_{pv::Core(), net_};
    pv::StoredMailQueue storedMail_{mailboxes_, net_};
    pv::ServerFrames frames_{storedMail_};
    std::unique_ptr<pv::Connections> form_;
};

}  // namespace pvbench
