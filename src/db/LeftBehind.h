// Which databases one of this server's own writes or restructures left half done (a move side
// file, or a Restructure intent record with its sorted file), so that a read finishes that
// first without looking for side files on every read. A start-up finishes what an earlier run
// left before anything is served, so only the failure paths of this run mark a database (the
// start-up's own among them, when it could not finish, as on a full disk). The marks are the
// db layer's state (DbState): a Restructure on a thread of its own marks what the request
// layer's reads then find.
#pragma once

#include <QSet>
#include <QString>

#include "platform/Mutex.h"

namespace pv {

class LeftBehindMarks {
  public:
    // Marks databasePath: its next read finishes what was left before it reads.
    void Mark(const QString& databasePath);
    // True when databasePath is marked.
    bool IsMarked(const QString& databasePath) const;
    // Once nothing is left for databasePath (finished, or a write finished it).
    void Clear(const QString& databasePath);

  private:
    mutable Mutex mutex_;
    QSet<QString> paths_ GUARDED_BY(mutex_);
};

}  // namespace pv
