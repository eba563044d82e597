#include "support/ServerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <stdexcept>
#include <vector>

namespace pvtest {
namespace {

void CopyExecutable(const QString& to) {
    QFile::remove(to);
    if (!QFile::copy(PV_SERVER_EXE, to)) throw std::runtime_error("cannot copy the server");
    ::chmod(to.toLocal8Bit().constData(), 0755);
}

using Clock = std::chrono::steady_clock;

}  // namespace

ServerProcess::ServerProcess() : ownRuntime_(std::make_unique<TempDir>()) {
    runtimeDir_ = ownRuntime_->Path();
    ::chmod(runtimeDir_.toLocal8Bit().constData(), 0700);
    CopyExecutable(dir_.File("planvora-server"));
}

ServerProcess::ServerProcess(const QString& runtimeDir) {
    runtimeDir_ = runtimeDir;
    CopyExecutable(dir_.File("planvora-server"));
}

ServerProcess::~ServerProcess() {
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

void ServerProcess::Start(const QStringList& args, const QStringList& extraEnv) {
    int o[2], e[2];
    if (::pipe(o) != 0 || ::pipe(e) != 0) throw std::runtime_error("pipe failed");
    QByteArray exe = dir_.File("planvora-server").toLocal8Bit();
    QByteArray cwd = dir_.Path().toLocal8Bit();
    QByteArray runtime = "XDG_RUNTIME_DIR=" + runtimeDir_.toLocal8Bit();
    std::vector<QByteArray> env = {"LC_ALL=C", "TZ=UTC", runtime, "PATH=/usr/bin:/bin"};
    // Sanitizer settings pass through so that a report fails the test.
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = ::getenv(keep)) env.push_back(QByteArray(keep) + "=" + v);
    for (const QString& e : extraEnv) env.push_back(e.toLocal8Bit());
    std::vector<QByteArray> argBytes{exe};
    for (const QString& a : args) argBytes.push_back(a.toLocal8Bit());
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(o[1], 1);
        ::dup2(e[1], 2);
        ::close(o[0]);
        ::close(e[0]);
        if (::chdir(cwd.constData()) != 0) ::_exit(127);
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
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    ::poll(fds, 2, timeoutMs);
    char buf[4096];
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
    while ((nl = outBuf_.indexOf('\n')) >= 0) {
        QString line = QString::fromUtf8(outBuf_.left(nl));
        outBuf_.remove(0, nl + 1);
        stdoutLines_ << line;
        qsizetype blank = line.indexOf(' ');
        logTexts_ << (blank >= 0 ? line.mid(blank + 1) : line);
    }
}

bool ServerProcess::WaitForLog(const std::function<bool(const QString&)>& pred,
                               std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    qsizetype seen = 0;
    for (;;) {
        for (; seen < logTexts_.size(); ++seen)
            if (pred(logTexts_[seen])) return true;
        if (Clock::now() >= deadline) return false;
        if (pid_ > 0) {
            int st;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                pid_ = -1;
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
        if (Clock::now() >= deadline) return -1;
        Pump(20);
    }
    Pump(0);
    return status_;
}

int ServerProcess::Stop(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
    return WaitForExit(std::chrono::seconds(20));
}

}  // namespace pvtest
