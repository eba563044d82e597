/*
 * Runs a copy of the server as a child process and gathers what it writes through two pipes.
 * Settings such as the environment, umask and file limit are only stored until Start, which
 * applies them in the child between fork and exec, so they must be made before it. No thread reads
 * the pipes: output moves into the line lists only in Pump, which the waiting methods call, so the
 * lists are as fresh as the last wait. A positive pid_ means a child not yet reaped; the wait that
 * reaps it stores status_ and sets pid_ to -1.
 */
#include "support/ServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/LogTexts.h"

namespace pvtest {
namespace {

void CopyExecutable(const QString& to) {
    // QFile::copy does not overwrite an existing file, so an earlier copy has to go first.
    QFile::remove(to);
    if (!QFile::copy(PV_SERVER_EXE, to)) throw std::runtime_error("cannot copy the server");
    ::chmod(to.toLocal8Bit().constData(), 0755);
}

using Clock = std::chrono::steady_clock;

// In a forked child only: a new network namespace with its loopback interface up. Returns 0 or
// the errno of the step that failed.
int EnterOwnNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) return errno;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return errno;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, "lo", 3);
    int err = 0;
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
        err = errno;
    } else {
        // The flags were read first so that setting these two keeps the others.
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) err = errno;
    }
    ::close(s);
    return err;
}

}  // namespace

bool ConnectsNow(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

QString ServerProcess::OwnNetworkRefusal() {
    pid_t pid = ::fork();
    // The probe runs in a child because unshare would move the test itself into the new network.
    // The errno travels back as the exit status, with 0 for success.
    if (pid == 0) ::_exit(EnterOwnNetwork());
    int st = 0;
    if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return "cannot fork a probe";
    if (WEXITSTATUS(st) == 0) return {};
    return QString("no network namespace of its own: ") + std::strerror(WEXITSTATUS(st));
}

bool ServerProcess::Listening(int port) {
    int ns = -1;
    // Without a network of its own ns stays -1, and the probe connects from the test's network.
    if (ownNetwork_ && pid_ > 0) {
        ns = ::open(QByteArray("/proc/" + QByteArray::number(pid_) + "/ns/net").constData(),
                    O_RDONLY | O_CLOEXEC);
        if (ns < 0) return false;
    }
    bool listening = false;
    // A network namespace belongs to the thread: only this helper thread enters the server's,
    // and the sockets it makes stay there.
    std::thread probe([&] {
        if (ns >= 0 && ::setns(ns, CLONE_NEWNET) != 0) return;
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!(listening = ConnectsNow(port)) && Clock::now() < deadline) ::usleep(10000);
    });
    // The join comes before listening is read, so the flag needs no lock.
    probe.join();
    if (ns >= 0) ::close(ns);
    return listening;
}

ServerProcess::ServerProcess() : ownRuntime_(std::make_unique<TempDir>()) {
    runtimeDir_ = ownRuntime_->Path();
    ::chmod(runtimeDir_.toLocal8Bit().constData(), 0700);
    CopyExecutable(dir_.File("planvora-server"));
    DefaultEnv();
}

// ownRuntime_ stays null here: the directory belongs to the other server object, which must
// outlive this one's use of it.
ServerProcess::ServerProcess(const QString& runtimeDir) {
    runtimeDir_ = runtimeDir;
    CopyExecutable(dir_.File("planvora-server"));
    DefaultEnv();
}

// Reads runtimeDir_, so the constructors call it only after setting that.
void ServerProcess::DefaultEnv() {
    env_ = {{"LC_ALL", "C"},
            {"TZ", "UTC"},
            {"PATH", "/usr/bin:/bin"},
            {"XDG_RUNTIME_DIR", runtimeDir_.toLocal8Bit()},
            // Never the machine's /tmp: a lock that falls back there stays this test's own.
            {"TMPDIR", runtimeDir_.toLocal8Bit()}};
    // Sanitizer settings pass through so that a report fails the test.
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = ::getenv(keep)) env_[keep] = v;
}

void ServerProcess::SetEnv(const QByteArray& name, const QByteArray& value) {
    if (value.isEmpty())
        env_.erase(name);
    else
        env_[name] = value;
}

ServerProcess::~ServerProcess() {
    // The child is killed and reaped before the members go, so it no longer runs in dir_ when that
    // directory is removed.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
}

void ServerProcess::WriteIni(const QString& text) const {
    dir_.Write("Server.ini", text.toUtf8());
}

void ServerProcess::Start(const QStringList& args) {
    int o[2], e[2];
    if (::pipe(o) != 0 || ::pipe(e) != 0) throw std::runtime_error("pipe failed");
    QByteArray exe = dir_.File("planvora-server").toLocal8Bit();
    QByteArray cwd = dir_.Path().toLocal8Bit();
    // These arrays own the bytes that envp and argv point to in the child, so they must live until
    // execve.
    std::vector<QByteArray> env;
    for (const auto& [name, value] : env_) env.push_back(name + "=" + value);
    std::vector<QByteArray> argBytes{exe};
    for (const QString& a : args) argBytes.push_back(a.toLocal8Bit());
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(o[1], 1);
        ::dup2(e[1], 2);
        ::close(o[0]);
        ::close(e[0]);
        if (::chdir(cwd.constData()) != 0) ::_exit(127);
        // Inherited descriptors from 3 up are closed so that the limit counts only the server's
        // own: with a limit of 20, descriptors 0 to 2 are taken and 17 are left.
        if (fileLimit_ > 0) {
            ::close_range(3, ~0U, 0);
            rlimit limit{static_cast<rlim_t>(fileLimit_), static_cast<rlim_t>(fileLimit_)};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
        }
        if (umask_ >= 0) ::umask(static_cast<mode_t>(umask_));
        // Standard error is already the pipe here, so the message shows up in Stderr().
        if (ownNetwork_ && EnterOwnNetwork() != 0) {
            static const char why[] = "no network namespace of its own\n";
            (void)!::write(2, why, sizeof why - 1);
            ::_exit(127);
        }
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (auto& a : argBytes) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execve(exe.constData(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(o[1]);
    ::close(e[1]);
    out_ = o[0];
    err_ = e[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
}

void ServerProcess::Pump(int timeoutMs) {
    // poll skips a negative descriptor, so this also works before Start, when it just sleeps for
    // the timeout.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    ::poll(fds, 2, timeoutMs);
    char buf[4096];
    // The pipes are non-blocking: read gives -1 once they are drained and 0 once the writers have
    // closed them, and both end the loop.
    for (;;) {
        ssize_t n = out_ >= 0 ? ::read(out_, buf, sizeof buf) : -1;
        if (n <= 0) break;
        outBuf_.append(buf, n);
    }
    for (;;) {
        ssize_t n = err_ >= 0 ? ::read(err_, buf, sizeof buf) : -1;
        if (n <= 0) break;
        stderr_ += QString::fromUtf8(buf, n);
    }
    qsizetype nl;
    // An unfinished line waits in outBuf_ for its end: "ab\ncd" yields the line "ab" and keeps
    // "cd". Decoding whole lines also keeps a character of several bytes together.
    while ((nl = outBuf_.indexOf('\n')) >= 0) {
        QString line = QString::fromUtf8(outBuf_.left(nl));
        outBuf_.remove(0, nl + 1);
        stdoutLines_ << line;
        logTexts_ << WithoutTime(line);
    }
}

bool ServerProcess::WaitForLog(const std::function<bool(const QString&)>& pred,
                               std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // Starts from the oldest line, so a line collected before this call matches too.
    qsizetype seen = 0;
    for (;;) {
        for (; seen < logTexts_.size(); ++seen)
            if (pred(logTexts_[seen])) return true;
        if (Clock::now() >= deadline) return false;
        if (pid_ > 0) {
            int st;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                // A death by signal is told as a shell does: SIGKILL, 9, gives 137.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                pid_ = -1;
                // The server's last lines may still be in the pipe after its death, so they are
                // read and tried before giving up.
                Pump(0);
                for (; seen < logTexts_.size(); ++seen)
                    if (pred(logTexts_[seen])) return true;
                return false;
            }
        }
        Pump(20);
    }
}

bool ServerProcess::WaitForLogText(const QString& text, std::chrono::milliseconds timeout) {
    return WaitForLog([&](const QString& l) { return l == text; }, timeout);
}

int ServerProcess::WaitForExit(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (pid_ > 0) {
        int st;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            pid_ = -1;
            break;
        }
        // A timeout leaves the server running and pid_ set, so a later call can wait again.
        if (Clock::now() >= deadline) return -1;
        // Reading while waiting keeps the pipes from filling up, which would block the server in a
        // write and keep it from ending.
        Pump(20);
    }
    Pump(0);
    return status_;
}

int ServerProcess::Stop(int signal) {
    // Once the server is reaped pid_ is -1, and kill with -1 would signal every process the test
    // may signal. WaitForExit then returns the stored status.
    if (pid_ > 0) ::kill(pid_, signal);
    return WaitForExit(std::chrono::seconds(20));
}

}  // namespace pvtest
