// The file seam of every durable write: the group databases, their archives and side files, and
// the mail of POP3 go through here. Nobody reaches a file system of the process: each operation
// is given the one it uses (by its group, or as a parameter), so that a test can give a failing,
// counting or power-cut simulating one instead (see tests/db, tests/mail,
// tests/support/PowerCutSim.h; the server's own is owned by DbState).
//
// Files are opened unshared for one operation and closed when the object goes: the real file
// system is platform/File, whose exclusive open is an flock held for the object's life.
#pragma once

#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/File.h"

namespace pv {

class DbFile {
  public:
    virtual ~DbFile() = default;
    virtual std::int64_t Size() = 0;
    virtual void SetSize(std::int64_t size) = 0;
    // Up to n bytes at offset; fewer only at the end of the file.
    virtual std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t n) = 0;
    virtual void WriteAt(std::int64_t offset, const void* data, std::size_t n) = 0;
    // Everything written and cut so far is on the disk when this returns. (The real file
    // overrides it; a stand-in for tests that keeps nothing on a disk has nothing to sync.)
    virtual void Sync() {}
    // A hint that n bytes at offset may start on their way to the disk now, so that a later
    // Sync has less to wait for; nothing is promised until that Sync.
    virtual void StartWriteback(std::int64_t /*offset*/, std::int64_t /*n*/) {}
    // Room on the disk for later writes to [offset, offset + n), the file's size unchanged, so
    // that a move can be refused for want of room before it has moved anything (platform/File's
    // Reserve; a cut gives back what is reserved behind the new end). IoError when the room is
    // not there. A stand-in that keeps nothing on a disk has nothing to reserve.
    virtual void Reserve(std::int64_t /*offset*/, std::int64_t /*n*/) {}
    virtual const QString& Path() const = 0;

    // Exactly n bytes at offset, or IoError (a short record is a read failure).
    void ReadExactAt(std::int64_t offset, void* buffer, std::size_t n);
};

// A platform file seen as a DbFile, borrowed: the caller keeps the File (and its lock) alive
// for longer than the view, as a tool does for a file it holds through a whole run.
class FileView : public DbFile {
  public:
    explicit FileView(File& file) : file_(file) {}
    std::int64_t Size() override { return file_.Size(); }
    void SetSize(std::int64_t size) override { file_.SetSize(size); }
    std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t n) override {
        return file_.ReadAt(offset, buffer, n);
    }
    void WriteAt(std::int64_t offset, const void* data, std::size_t n) override {
        file_.WriteAt(offset, data, n);
    }
    void Sync() override { file_.Sync(); }
    void StartWriteback(std::int64_t offset, std::int64_t n) override {
        file_.StartWriteback(offset, n);
    }
    void Reserve(std::int64_t offset, std::int64_t n) override { file_.Reserve(offset, n); }
    const QString& Path() const override { return file_.Path(); }

  private:
    File& file_;
};

// A file that passes every call on to the one it holds: the base of files that change a call
// or two (another path, an injected fault, a count) and must pass every other call on.
class PassThroughDbFile : public DbFile {
  public:
    explicit PassThroughDbFile(std::unique_ptr<DbFile> inner) : inner_(std::move(inner)) {}
    std::int64_t Size() override { return inner_->Size(); }
    void SetSize(std::int64_t size) override { inner_->SetSize(size); }
    std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t n) override {
        return inner_->ReadAt(offset, buffer, n);
    }
    void WriteAt(std::int64_t offset, const void* data, std::size_t n) override {
        inner_->WriteAt(offset, data, n);
    }
    void Sync() override { inner_->Sync(); }
    void StartWriteback(std::int64_t offset, std::int64_t n) override {
        inner_->StartWriteback(offset, n);
    }
    void Reserve(std::int64_t offset, std::int64_t n) override { inner_->Reserve(offset, n); }
    const QString& Path() const override { return inner_->Path(); }

  protected:
    DbFile& Inner() const { return *inner_; }

  private:
    std::unique_ptr<DbFile> inner_;
};

class DbFileSystem {
  public:
    virtual ~DbFileSystem() = default;
    // An existing file, unshared; IoError when it is missing or held by anyone.
    virtual std::unique_ptr<DbFile> Open(const QString& path, OpenMode mode) = 0;
    // The same without waiting for a holder: nullptr when the file cannot be opened now, errno
    // saying why (for callers with a wait of their own). Unless overridden, Open's failure.
    virtual std::unique_ptr<DbFile> TryOpen(const QString& path, OpenMode mode);
    // A new, empty file opened for reading and writing, unshared; a file the call makes has
    // mode (an existing one that it empties keeps its own).
    virtual std::unique_ptr<DbFile> Create(const QString& path, FileMode mode) = 0;
    virtual bool Exists(const QString& path) = 0;
    // Removes a file; a missing one is no error. Unless overridden, the real file goes, as for
    // the wrappers around real files that tests put in place.
    virtual void Remove(const QString& path);
    // Makes the creation and removal of files in path's directory durable (unless overridden,
    // that of the real directory).
    virtual void SyncDirectoryOf(const QString& path);
    // Gives a file a new name, replacing any file of that name in one step (rename()); IoError
    // on failure. Durable once the directory is synced.
    virtual void Rename(const QString& from, const QString& to);
    // A second name for an existing file; false when the file system keeps no second names
    // there (the caller copies instead); IoError when newName exists or on another failure.
    virtual bool TryLink(const QString& existing, const QString& newName);
    // The names (not paths) of the files in directory whose names match a wildcard such as
    // "*.bin.out", sorted; an unreadable or missing directory lists nothing.
    virtual QStringList List(const QString& directory, const QString& wildcard);
};

// The file system of the disk itself: platform/File, whose exclusive open waits a moment for a
// backup that holds the file. It holds nothing; its owner makes it (DbState) and passes it on.
class RealFileSystem final : public DbFileSystem {
  public:
    std::unique_ptr<DbFile> Open(const QString& path, OpenMode mode) override;
    std::unique_ptr<DbFile> TryOpen(const QString& path, OpenMode mode) override;
    std::unique_ptr<DbFile> Create(const QString& path, FileMode mode) override;
    bool Exists(const QString& path) override;
};

}  // namespace pv
