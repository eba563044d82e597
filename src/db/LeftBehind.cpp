/*
 * Keeps a set of database paths under one mutex, so that threads can share it. Marking a path
 * twice leaves one mark, which a single Clear removes.
 */
#include "db/LeftBehind.h"

namespace pv {

void LeftBehindMarks::Mark(const QString& databasePath) {
    MutexLock lock(mutex_);
    paths_.insert(databasePath);
}

bool LeftBehindMarks::IsMarked(const QString& databasePath) const {
    MutexLock lock(mutex_);
    return paths_.contains(databasePath);
}

void LeftBehindMarks::Clear(const QString& databasePath) {
    MutexLock lock(mutex_);
    paths_.remove(databasePath);
}

}  // namespace pv
