#include "platform/File.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pv {
namespace {

std::string Native(const QString& path) {
    return path.toLocal8Bit().toStdString();
}

// A file this call makes has mode's bits from the start. The umask can only take bits away from
// what open() is given, so the file is never wider than mode; the descriptor then gets exactly
// mode before anyone can have written to it. (Should that fail, on a file system without modes,
// the file stays as narrow as the umask left it.)
int CreateNew(const std::string& native, int flags, FileMode mode) {
    int fd = ::open(native.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, mode.Bits());
    if (fd >= 0 && mode.Exact()) (void)::fchmod(fd, mode.Bits());
    return fd;
}

// Opens path, creating it with mode when it is missing; an existing file is opened as it is and
// keeps its mode. O_CREAT alone cannot tell the two cases apart, O_EXCL can. A name that keeps
// vanishing and reappearing (or a symbolic link to nowhere, which O_EXCL refuses and a plain
// open cannot follow) gives up after a few turns with EEXIST.
int OpenOrCreate(const std::string& native, int flags, FileMode mode) {
    for (int turn = 0; turn < 8; ++turn) {
        int fd = ::open(native.c_str(), flags | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = CreateNew(native, flags, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

int OpenLocked(const QString& path, int flags, const FileMode* create = nullptr) {
    std::string native = Native(path);
    int fd =
        create ? OpenOrCreate(native, flags, *create) : ::open(native.c_str(), flags | O_CLOEXEC);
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

FileMode FileMode::Like(const QString& modelPath) {
    struct stat st {};
    if (::stat(Native(modelPath).c_str(), &st) != 0) return Private();
    return Exactly(st.st_mode & 0777u);
}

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

File File::Create(const QString& path, FileMode mode) {
    // Truncate only once the lock is ours: O_TRUNC would empty a file someone else holds.
    int fd = OpenLocked(path, O_RDWR, &mode);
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

void File::Reserve(std::int64_t offset, std::int64_t n) {
    if (n <= 0) return;
    int err;
    do {
        if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, offset, n) == 0) return;
        err = errno;
    } while (err == EINTR);
    if (err != EOPNOTSUPP && err != ENOSYS) ThrowIoError("fallocate()", path_, err);
    // Writing zeros in its place would make the file longer, and a reservation must never look
    // like records. What is left is to refuse what plainly cannot fit now; a writer that fills
    // the disk meanwhile still makes the write itself fail.
    struct statvfs st {};
    if (::fstatvfs(fd_, &st) == 0 && static_cast<unsigned long long>(st.f_bavail) * st.f_frsize <
                                         static_cast<unsigned long long>(n))
        ThrowIoError("fallocate()", path_, ENOSPC);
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

void CreatePrivateDirectory(const QString& path) {
    const std::string native = Native(path);
    if (::mkdir(native.c_str(), 0700) != 0) ThrowIoError("mkdir()", path, errno);
    // Only an odd umask that takes the owner's own bits leaves it narrower than 0700; the
    // directory is the one just made, so giving them back widens nothing for anyone else.
    (void)::chmod(native.c_str(), 0700);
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

void WriteFileAtomically(const QString& path, const QByteArray& data, FileMode mode) {
    QString temp = path + ".new~";
    std::string native = Native(temp);
    // The file that takes path's place has path's mode, or mode for a new one. The temporary
    // file is always a new one: one left by a crash would keep whatever mode it had.
    if (FileExists(path)) mode = FileMode::Like(path);
    int fd = -1;
    for (int turn = 0; fd < 0 && turn < 8; ++turn) {
        ::unlink(native.c_str());
        fd = CreateNew(native, O_WRONLY, mode);
        if (fd < 0 && errno != EEXIST) break;
    }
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

void AppendToFile(const QString& path, const QByteArray& data, FileMode mode) {
    int fd = OpenOrCreate(Native(path), O_WRONLY | O_APPEND, mode);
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

int WriteAccessError(const QString& path) {
    const int dirAccess = DirectoryExists(path) ? X_OK : 0;
    if (::faccessat(AT_FDCWD, Native(path).c_str(), W_OK | dirAccess, AT_EACCESS) == 0) return 0;
    return errno;
}

}  // namespace pv
