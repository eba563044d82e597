// A database file system that reads the real files and keeps every change in memory: the
// start-up preparation can run against it and report exactly what it would do, while the files
// on disk stay as they are. The real files are opened without a lock, so a running server is
// never disturbed; a file the server changes meanwhile is read as it is at that moment.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include "db/DbFile.h"

namespace pv {

class CopyOnWriteFiles final : public DbFileSystem {
  public:
    std::unique_ptr<DbFile> Open(const QString& path, OpenMode mode) override;
    std::unique_ptr<DbFile> Create(const QString& path, FileMode mode) override;
    bool Exists(const QString& path) override;
    // A removed file is gone for this file system only; the real one stays.
    void Remove(const QString& path) override;
    void SyncDirectoryOf(const QString&) override {}

    struct Image;  // one file as changed so far, shared by every open of it

  private:
    std::map<QString, std::shared_ptr<Image>> images_;  // null: removed
};

}  // namespace pv
