#include "db/DbFile.h"

#include <QDir>
#include <cerrno>
#include <optional>

#include "platform/Clock.h"

namespace pv {
namespace {

// Besides the server, only an administrator's backup takes these files' lock, and it keeps it
// for the copy of one database and its archive, a moment at page-cache speed. An open waits
// that long rather than failing at once, which would refuse a change that arrives meanwhile.
// A holder that keeps the file longer (another program) still makes the open fail.
constexpr std::uint32_t kHolderWaitMs = 1000;

// The file is a base so that it is made before the view that refers to it.
struct OwnedFile {
    File Own;
};
class RealFile final : private OwnedFile, public FileView {
  public:
    explicit RealFile(File f) : OwnedFile{std::move(f)}, FileView(Own) {}
};

}  // namespace

void DbFile::ReadExactAt(std::int64_t offset, void* buffer, std::size_t n) {
    if (ReadAt(offset, buffer, n) != n) ThrowIoError("pread()", Path(), EIO);
}

std::unique_ptr<DbFile> DbFileSystem::TryOpen(const QString& path, OpenMode mode) {
    try {
        return Open(path, mode);
    } catch (const IoError& e) {
        errno = e.error();
        return nullptr;
    }
}

void DbFileSystem::Remove(const QString& path) {
    if (!DeleteFileIfExists(path)) ThrowIoError("unlink()", path, errno);
}

void DbFileSystem::SyncDirectoryOf(const QString& path) {
    pv::SyncDirectoryOf(path);
}

void DbFileSystem::Rename(const QString& from, const QString& to) {
    RenameFile(from, to);
}

bool DbFileSystem::TryLink(const QString& existing, const QString& newName) {
    return TryLinkFile(existing, newName);
}

QStringList DbFileSystem::List(const QString& directory, const QString& wildcard) {
    return QDir(directory).entryList(QStringList() << wildcard, QDir::Files, QDir::Name);
}

std::unique_ptr<DbFile> RealFileSystem::Open(const QString& path, OpenMode mode) {
    const std::int32_t start = TickCount();
    for (;;) {
        if (std::optional<File> f = File::TryOpenExclusive(path, mode))
            return std::make_unique<RealFile>(std::move(*f));
        if (errno != EWOULDBLOCK || TicksSince(start) >= kHolderWaitMs) break;
        SleepMs(1);
    }
    return std::make_unique<RealFile>(File::OpenExclusive(path, mode));
}

std::unique_ptr<DbFile> RealFileSystem::TryOpen(const QString& path, OpenMode mode) {
    std::optional<File> f = File::TryOpenExclusive(path, mode);
    return f ? std::make_unique<RealFile>(std::move(*f)) : nullptr;
}

std::unique_ptr<DbFile> RealFileSystem::Create(const QString& path, FileMode mode) {
    return std::make_unique<RealFile>(File::Create(path, mode));
}

bool RealFileSystem::Exists(const QString& path) {
    return FileExists(path);
}

}  // namespace pv
