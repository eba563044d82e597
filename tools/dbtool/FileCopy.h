// The file work of a backup: copies that keep the original's mode (and owner, when run as root),
// made with the kernel's own copy so that a file held locked for its copy is held briefly, and
// synced only after the lock has gone.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>

#include "platform/File.h"

namespace pvdb {

// Mode bits and owner of a file or directory.
struct Ownership {
    unsigned mode = 0600;
    unsigned uid = 0;
    unsigned gid = 0;
};
Ownership OwnershipOf(const pv::File& file);
Ownership OwnershipOf(const QString& path);

// A new file of the copy, created (or emptied) with the original's mode and owner.
class CopyFile {
  public:
    CopyFile(const QString& path, const Ownership& like);
    ~CopyFile();
    CopyFile(const CopyFile&) = delete;
    CopyFile& operator=(const CopyFile&) = delete;

    // Makes this file the whole of from as it is now; returns its size. Called again, it copies
    // again over what the last call wrote.
    std::int64_t CopyFrom(const pv::File& from);
    void Write(const QByteArray& bytes);
    // Data and size on the disk; then the file is closed.
    void SyncAndClose();
    const QString& Path() const { return path_; }

  private:
    QString path_;
    int fd_ = -1;
};

// Creates a directory with the given mode and owner (the umask set aside); throws IoError.
void MakeDirectoryLike(const QString& path, const Ownership& like);

// The directory a backup builds its copy in, made like `like` and held under an flock from its
// first moment to the end of the backup (the kernel lets the lock go when the process ends,
// however it ends): a staging directory whose lock nobody holds is one whose backup is gone.
// Throws IoError.
class StageDirectory {
  public:
    StageDirectory(const QString& path, const Ownership& like);
    ~StageDirectory();
    StageDirectory(const StageDirectory&) = delete;
    StageDirectory& operator=(const StageDirectory&) = delete;
    const QString& Path() const { return path_; }

  private:
    QString path_;
    int fd_ = -1;
};

// The staging directories named prefix followed by digits (a process id) in dir that a backup
// which is gone left: ours (this user's) and locked by nobody. Each is removed under its lock,
// so that a backup running now, whose lock is held, keeps its own; a process id used again by
// another process makes no difference. Returns the names removed.
QStringList RemoveAbandonedStages(const QString& dir, const QString& prefix);
// Renames a directory; an empty directory at to is replaced. Throws IoError.
void RenameDirectory(const QString& from, const QString& to);
// Removes a directory tree the backup made; quiet about what cannot go.
void RemoveTree(const QString& path);

}  // namespace pvdb
