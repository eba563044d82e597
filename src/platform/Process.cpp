#include "platform/Process.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QStringList>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/File.h"

namespace pv {

QString ExecutableDirectory() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    QString path = QString::fromLocal8Bit(buf, n);
    qsizetype slash = path.lastIndexOf('/');
    QString dir = slash < 0 ? QString(".") : path.left(slash);
    // The directory part keeps no trailing separator: the root directory is "" and its data
    // directory then reads "/POP3".
    return dir;
}

void ChangeDirectory(const QString& path) {
    QByteArray native = path.isEmpty() ? QByteArray("/") : path.toLocal8Bit();
    if (::chdir(native.constData()) != 0) ThrowIoError("chdir()", path, errno);
}

QString AbsoluteDirectory(const QString& path) {
    char resolved[PATH_MAX];
    if (path.isEmpty() || !::realpath(path.toLocal8Bit().constData(), resolved)) return QString();
    if (!DirectoryExists(QString::fromLocal8Bit(resolved))) return QString();
    QString dir = QString::fromLocal8Bit(resolved);
    return dir == "/" ? QString("") : dir;
}

namespace {

QString TemporaryDirectory() {
    // The lock is taken by the entry before any other thread exists.
    const char* tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    return tmp && *tmp ? QString::fromLocal8Bit(tmp) : QString("/tmp");
}

}  // namespace

SingleInstanceLock::SingleInstanceLock() {
    QStringList candidates;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the entry takes the lock before any thread starts
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime)
        candidates << QString::fromLocal8Bit(runtime) + "/planvora-server.lock";
    candidates << TemporaryDirectory() + QString("/planvora-server-%1.lock").arg(::getuid());
    for (const QString& candidate : candidates) {
        path_ = candidate;
        QByteArray path = candidate.toLocal8Bit();
        int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            error_ = errno;
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            state_ = State::Acquired;
            return;
        }
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            state_ = State::HeldElsewhere;
            return;
        }
        // A file system without flock is no lock either: try the next place.
        error_ = err;
    }
    state_ = State::Failed;
}

SingleInstanceLock::~SingleInstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

void RaiseDescriptorLimit() {
    rlimit limit{};
    if (::prlimit(0, RLIMIT_NOFILE, nullptr, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    // prlimit, not setrlimit: the service's system-call filter refuses setrlimit with the other
    // resource calls (@resources) and leaves prlimit64 to every service.
    (void)::prlimit(0, RLIMIT_NOFILE, &limit, nullptr);
}

}  // namespace pv
