#include "platform/File.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pv {
namespace {

std::string Native(const QString& path) {
    return path.toLocal8Bit().toStdString();
}

int OpenLocked(const QString& path, int flags) {
    std::string native = Native(path);
    int fd = ::open(native.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace

std::string ErrnoText(int err) {
    char buffer[256];
    // The GNU form: the text is in buffer or in a constant string of the library.
    return std::string(::strerror_r(err, buffer, sizeof buffer));
}

void ThrowIoError(const char* call, const QString& path, int err) {
    std::string what = std::string(call) + " failed for " + Native(path) + ": " + ErrnoText(err);
    throw IoError(what, err);
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

File File::OpenExclusive(const QString& path, OpenMode mode) {
    int fd = OpenLocked(path, mode == OpenMode::Read ? O_RDONLY : O_RDWR);
    if (fd < 0) ThrowIoError("open()", path, errno);
    return File(fd, path);
}

std::optional<File> File::TryOpenExclusive(const QString& path, OpenMode mode) {
    int fd = OpenLocked(path, mode == OpenMode::Read ? O_RDONLY : O_RDWR);
    if (fd < 0) return std::nullopt;
    return File(fd, path);
}

bool File::LastOpenOutOfDescriptors() {
    return errno == EMFILE || errno == ENFILE;
}

File File::OpenShared(const QString& path) {
    int fd = ::open(Native(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ThrowIoError("open()", path, errno);
    File f(fd, path);
    // A directory opens for reading too, and then reads as nothing but errors.
    struct stat st {};
    if (::fstat(fd, &st) != 0) ThrowIoError("fstat()", path, errno);
    if (!S_ISREG(st.st_mode)) ThrowIoError("open()", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return f;
}

File File::Create(const QString& path) {
    // Truncate only once the lock is ours: O_TRUNC would empty a file someone else holds.
    int fd = OpenLocked(path, O_RDWR | O_CREAT);
    if (fd < 0) ThrowIoError("open()", path, errno);
    File f(fd, path);
    f.SetSize(0);
    return f;
}

std::int64_t File::Size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) ThrowIoError("fstat()", path_, errno);
    return st.st_size;
}

void File::SetSize(std::int64_t size) {
    if (::ftruncate(fd_, size) != 0) ThrowIoError("ftruncate()", path_, errno);
}

std::size_t File::ReadAt(std::int64_t offset, void* buffer, std::size_t n) const {
    std::size_t done = 0;
    auto* p = static_cast<char*>(buffer);
    while (done < n) {
        ssize_t r = ::pread(fd_, p + done, n - done, offset + static_cast<std::int64_t>(done));
        if (r < 0) {
            if (errno == EINTR) continue;
            ThrowIoError("pread()", path_, errno);
        }
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return done;
}

void File::ReadExactAt(std::int64_t offset, void* buffer, std::size_t n) const {
    if (ReadAt(offset, buffer, n) != n) ThrowIoError("pread()", path_, EIO);
}

void File::WriteAt(std::int64_t offset, const void* data, std::size_t n) {
    std::size_t done = 0;
    const auto* p = static_cast<const char*>(data);
    while (done < n) {
        ssize_t w = ::pwrite(fd_, p + done, n - done, offset + static_cast<std::int64_t>(done));
        if (w < 0) {
            if (errno == EINTR) continue;
            ThrowIoError("pwrite()", path_, errno);
        }
        done += static_cast<std::size_t>(w);
    }
}

void File::Sync() {
    if (::fdatasync(fd_) != 0) ThrowIoError("fdatasync()", path_, errno);
}

void File::StartWriteback(std::int64_t offset, std::int64_t n) {
    // Only a hint: a file system that cannot do it still writes the data at the next Sync.
    (void)::sync_file_range(fd_, offset, n, SYNC_FILE_RANGE_WRITE);
}

void File::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool FileExists(const QString& path) {
    struct stat st {};
    return ::stat(Native(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const QString& path) {
    struct stat st {};
    return ::stat(Native(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void CreateDirectory(const QString& path) {
    if (::mkdir(Native(path).c_str(), 0755) != 0) ThrowIoError("mkdir()", path, errno);
}

bool DeleteFileIfExists(const QString& path) {
    return ::unlink(Native(path).c_str()) == 0 || errno == ENOENT;
}

void LinkFile(const QString& existing, const QString& newName) {
    if (::link(Native(existing).c_str(), Native(newName).c_str()) != 0)
        ThrowIoError("link()", newName, errno);
}

bool TryLinkFile(const QString& existing, const QString& newName) {
    if (::link(Native(existing).c_str(), Native(newName).c_str()) == 0) return true;
    const int err = errno;
    if (err == EXDEV || err == EPERM || err == EMLINK || err == EOPNOTSUPP || err == ENOSYS)
        return false;
    ThrowIoError("link()", newName, err);
}

void RenameFile(const QString& from, const QString& to) {
    if (::rename(Native(from).c_str(), Native(to).c_str()) != 0)
        ThrowIoError("rename()", from, errno);
}

void SyncDirectoryOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf('/');
    QString dir = slash < 0 ? QString(".") : slash == 0 ? QString("/") : path.left(slash);
    int fd = ::open(Native(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) ThrowIoError("open()", dir, errno);
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ThrowIoError("fsync()", dir, err);
    }
    ::close(fd);
}

void WriteFileAtomically(const QString& path, const QByteArray& data) {
    QString temp = path + ".new~";
    std::string native = Native(temp);
    int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) ThrowIoError("open()", temp, errno);
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(data.size())) {
        ssize_t w =
            ::write(fd, data.constData() + done, static_cast<std::size_t>(data.size()) - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(native.c_str());
            ThrowIoError("write()", temp, err);
        }
        done += static_cast<std::size_t>(w);
    }
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(native.c_str());
        ThrowIoError("fsync()", temp, err);
    }
    ::close(fd);
    if (::rename(native.c_str(), Native(path).c_str()) != 0) {
        int err = errno;
        ::unlink(native.c_str());
        ThrowIoError("rename()", temp, err);
    }
}

void AppendToFile(const QString& path, const QByteArray& data) {
    int fd = ::open(Native(path).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) ThrowIoError("open()", path, errno);
    std::size_t done = 0;
    const auto n = static_cast<std::size_t>(data.size());
    while (done < n) {
        ssize_t w = ::write(fd, data.constData() + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ThrowIoError("write()", path, err);
        }
        done += static_cast<std::size_t>(w);
    }
    if (::close(fd) != 0) ThrowIoError("close()", path, errno);
}

std::int64_t FileSizeOf(const QString& path) {
    struct stat st {};
    if (::stat(Native(path).c_str(), &st) != 0) return -1;
    return st.st_size;
}

QByteArray ReadWholeFile(const QString& path) {
    int fd = ::open(Native(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ThrowIoError("open()", path, errno);
    QByteArray out;
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ThrowIoError("read()", path, err);
        }
        if (r == 0) break;
        out.append(buf, r);
    }
    ::close(fd);
    return out;
}

QString ReplaceExtension(const QString& path, const QString& extension) {
    qsizetype slash = path.lastIndexOf('/');
    qsizetype dot = path.lastIndexOf('.');
    if (dot > slash) return path.left(dot) + extension;
    return path + extension;
}

}  // namespace pv
