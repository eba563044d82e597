#include "platform/Process.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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

QString SingleInstanceLock::LockPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return QString::fromLocal8Bit(runtime) + "/planvora-server.lock";
    return QString("/tmp/planvora-server-%1.lock").arg(::getuid());
}

SingleInstanceLock::SingleInstanceLock() {
    QByteArray path = LockPath().toLocal8Bit();
    int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

SingleInstanceLock::~SingleInstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace pv
