// The db layer's part of the server's state: the file system its operations use, the marks of
// the databases this run left half done, and the size of a move's blocks. The server's one is
// made with the network layer's state (NetState, after CoreState, before any group is read) and
// lives as long as the server; a tool or a test makes its own, with its own file system seam.
// Nothing in db reaches it: a group holds it (GroupDatabase::Db), and an operation that has no
// group is given it or its file system.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "db/DbFile.h"
#include "db/LeftBehind.h"
#include "platform/Mutex.h"

namespace pv {

class DbState {
  public:
    // The disk's own file system, which this state owns.
    DbState();
    // files in place of it (a test's seam, or planvora-server --check's copy-on-write view); it
    // must outlive this state.
    explicit DbState(DbFileSystem& files);
    // Waits until every Use has ended: a worker may still be in one when its owner goes.
    ~DbState();
    DbState(const DbState&) = delete;
    DbState& operator=(const DbState&) = delete;

    // The file system in place now.
    DbFileSystem& Files() const { return *current_.load(); }
    // Puts another file system in place (nullptr: the one this state was made with) for every
    // operation given this state from now on; returns the one it replaced, once every Use of it
    // has ended, so that it may be destroyed.
    DbFileSystem* ReplaceFiles(DbFileSystem* files);
    // Counts the replacements so far. A file opened through a replacement that has been
    // replaced since may belong to a file system that is gone: a holder that outlives
    // replacements compares this before it touches such a file again.
    std::uint64_t FileChanges() const { return changes_.load(); }
    // The file system this state was made with.
    DbFileSystem& OwnFiles() const { return own_; }

    // A use of the file system in place by a worker that the one who replaces it does not wait
    // for otherwise: ReplaceFiles waits until it has ended.
    class Use {
      public:
        explicit Use(DbState& state);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        DbFileSystem& Files() const { return *files_; }
        // FileChanges() when the use began.
        std::uint64_t Changes() const { return changes_; }

      private:
        DbState& state_;
        DbFileSystem* files_;
        std::uint64_t changes_;
    };

    // Which databases a write or a restructure of this run left half done.
    LeftBehindMarks LeftBehind;
    // Records per block of a move (MovePlan): 0 for kMoveBlockRecords, the size of the move
    // buffers and the most it takes; a test makes it smaller to see many steps in a small file.
    // Set before any operation is given this state.
    std::int64_t MoveBlockRecords = 0;

  private:
    RealFileSystem real_;
    DbFileSystem& own_;
    // Read by the stored-mail worker too; replaced only while no worker runs outside a Use.
    std::atomic<DbFileSystem*> current_;
    std::atomic<std::uint64_t> changes_{0};
    Mutex usesLock_;
    CondVar usesEnded_;
    std::vector<DbFileSystem*> uses_ GUARDED_BY(usesLock_);
};

}  // namespace pv
