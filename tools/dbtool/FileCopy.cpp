#include "dbtool/FileCopy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <algorithm>
#include <cerrno>
#include <vector>

namespace pvdb {
namespace {

// Returns an owning string, so c_str() on the temporary stays valid until the end of the system
// call it is passed to.
std::string Native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// The mask drops the file type and keeps the permission, set-id and sticky bits: 0100640 becomes
// 0640.
Ownership FromStat(const struct stat& st) {
    return {static_cast<unsigned>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

// As root the copy belongs to whoever owned the original, so that a restore puts back files
// the service user can open; anybody else cannot give files away and keeps them.
void TakeOwnership(int fd, const QString& path, const Ownership& like) {
    // fchmod() is not subject to the umask, unlike the mode given to open() or mkdir(), so the
    // copy gets exactly the original's bits.
    if (::fchmod(fd, like.mode) != 0) pv::ThrowIoError("fchmod()", path, errno);
    if (::geteuid() == 0 && ::fchown(fd, like.uid, like.gid) != 0)
        pv::ThrowIoError("fchown()", path, errno);
}

}  // namespace

Ownership OwnershipOf(const pv::File& file) {
    struct stat st {};
    if (::fstat(file.Descriptor(), &st) != 0) pv::ThrowIoError("fstat()", file.Path(), errno);
    return FromStat(st);
}

Ownership OwnershipOf(const QString& path) {
    struct stat st {};
    if (::stat(Native(path).c_str(), &st) != 0) pv::ThrowIoError("stat()", path, errno);
    return FromStat(st);
}

CopyFile::CopyFile(const QString& path, const Ownership& like) : path_(path) {
    // Created with 0600, so that nobody but the owner can open the new file before TakeOwnership
    // gives it its final mode.
    fd_ = ::open(Native(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) pv::ThrowIoError("open()", path, errno);
    TakeOwnership(fd_, path, like);
}

// Closes a file that was not finished, for instance when an exception cut the copy short. Nothing
// is synced here and errors go unreported, so a complete copy needs SyncAndClose.
CopyFile::~CopyFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::int64_t CopyFile::CopyFrom(const pv::File& from) {
    // copy_file_range moves the bytes inside the kernel (or shares the blocks, where the file
    // system can), far faster than a read and a write through this process.
    loff_t in = 0, out = 0;
    // Starts with the kernel copy and changes over at most once per call. Both ways use the
    // offsets in and out and leave the descriptors' own positions alone, so the fallback goes on
    // exactly where the kernel stopped.
    bool kernelCopy = true;
    std::vector<char> buffer;
    for (;;) {
        if (kernelCopy) {
            // One call moves at most 1 GiB and may move less, so the loop runs until 0 reports the
            // end of the file. A 2.5 GiB file takes at least three calls that copy and one that
            // returns 0.
            ssize_t n = ::copy_file_range(from.Descriptor(), &in, fd_, &out, 1 << 30, 0);
            if (n > 0) continue;
            if (n == 0) break;
            if (errno == EINTR) continue;
            // These errors mean that the kernel or file system cannot do this kind of copy, not
            // that the data is bad; any other error ends the copy.
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
                pv::ThrowIoError("copy_file_range()", path_, errno);
            kernelCopy = false;
            buffer.resize(1 << 20);
        }
        ssize_t n = ::pread(from.Descriptor(), buffer.data(), buffer.size(), in);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) pv::ThrowIoError("pread()", from.Path(), errno);
        if (n == 0) break;
        // pwrite() may take fewer bytes than offered, so the rest is offered again, at out + done.
        for (ssize_t done = 0; done < n;) {
            ssize_t w =
                ::pwrite(fd_, buffer.data() + done, static_cast<std::size_t>(n - done), out + done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) pv::ThrowIoError("pwrite()", path_, errno);
            done += w;
        }
        in += n;
        out += n;
    }
    // A second copy over a longer first one must not keep the first one's end.
    if (::ftruncate(fd_, out) != 0) pv::ThrowIoError("ftruncate()", path_, errno);
    return out;
}

void CopyFile::Write(const QByteArray& bytes) {
    // Emptied first, so that a shorter text leaves no end of a longer earlier one. With no bytes
    // to write the file stays empty.
    if (::ftruncate(fd_, 0) != 0) pv::ThrowIoError("ftruncate()", path_, errno);
    for (qsizetype done = 0; done < bytes.size();) {
        ssize_t w = ::pwrite(fd_, bytes.constData() + done,
                             static_cast<std::size_t>(bytes.size() - done), done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) pv::ThrowIoError("pwrite()", path_, errno);
        done += w;
    }
}

void CopyFile::SyncAndClose() {
    if (::fsync(fd_) != 0) pv::ThrowIoError("fsync()", path_, errno);
    int fd = fd_;
    // Cleared before close(), because Linux gives up the descriptor even when close() fails, and
    // the destructor must not close the number a second time. If fsync() throws, fd_ is still set
    // and the destructor closes it.
    fd_ = -1;
    if (::close(fd) != 0) pv::ThrowIoError("close()", path_, errno);
}

// An existing path is an error, not reused. If a later step throws, the new directory stays and
// the caller has to remove it.
void MakeDirectoryLike(const QString& path, const Ownership& like) {
    if (::mkdir(Native(path).c_str(), 0700) != 0) pv::ThrowIoError("mkdir()", path, errno);
    int fd = ::open(Native(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) pv::ThrowIoError("open()", path, errno);
    try {
        TakeOwnership(fd, path, like);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether fd is still the directory at path (a cleaner may have removed it meanwhile).
bool StillAt(int fd, const QString& path) {
    struct stat held {
    }, named{};
    return ::fstat(fd, &held) == 0 && ::lstat(Native(path).c_str(), &named) == 0 &&
           SameFile(held, named);
}

// A file system that keeps no flock on a directory: nobody's lock can be told apart from a
// running backup's, and such a stage is never removed by another backup.
bool NoLocksHere(int err) {
    return err == ENOLCK || err == EOPNOTSUPP || err == EINVAL || err == EBADF;
}

}  // namespace

StageDirectory::StageDirectory(const QString& path, const Ownership& like) : path_(path) {
    // A cleaner that found the directory between its mkdir and its lock may hold the lock and
    // remove it: the lock is awaited, and a directory that went is made again.
    for (int attempt = 1;; ++attempt) {
        if (::mkdir(Native(path).c_str(), 0700) != 0) pv::ThrowIoError("mkdir()", path, errno);
        fd_ = ::open(Native(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0) {
            if (errno == ENOENT && attempt < 3) continue;
            pv::ThrowIoError("open()", path, errno);
        }
        int locked;
        do {
            locked = ::flock(fd_, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0 && !NoLocksHere(errno)) {
            const int err = errno;
            ::close(fd_);
            fd_ = -1;
            pv::ThrowIoError("flock()", path, err);
        }
        if (StillAt(fd_, path)) break;
        ::close(fd_);
        fd_ = -1;
        if (attempt >= 3) pv::ThrowIoError("mkdir()", path, ENOENT);
    }
    TakeOwnership(fd_, path, like);
}

StageDirectory::~StageDirectory() {
    if (fd_ >= 0) ::close(fd_);
}

QStringList RemoveAbandonedStages(const QString& dir, const QString& prefix) {
    QStringList removed;
    // By the name's start, not a name filter: a destination's name may hold wildcard characters.
    const QStringList names = QDir(dir).entryList(
        QDir::Dirs | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names) {
        if (!name.startsWith(prefix)) continue;
        const QString tail = name.mid(prefix.size());
        if (tail.isEmpty() ||
            !std::all_of(tail.begin(), tail.end(), [](QChar c) { return c >= '0' && c <= '9'; }))
            continue;
        const QString path = dir + "/" + name;
        const int fd =
            ::open(Native(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        // Another user's directory is none of this backup's business, even as root.
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && StillAt(fd, path)) {
            RemoveTree(path);
            removed << name;
        }
        ::close(fd);
    }
    return removed;
}

// Both paths must be on one file system, and a directory with entries at the target makes the call
// fail.
void RenameDirectory(const QString& from, const QString& to) {
    if (::rename(Native(from).c_str(), Native(to).c_str()) != 0)
        pv::ThrowIoError("rename()", from, errno);
}

void RemoveTree(const QString& path) {
    QDir(path).removeRecursively();
}

}  // namespace pvdb
