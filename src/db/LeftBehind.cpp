#include "db/LeftBehind.h"

#include <QSet>

#include "platform/Mutex.h"

namespace pv {
namespace {

// A Restructure runs on a thread of its own while the request layer reads and writes.
struct Marks {
    Mutex mutex;
    QSet<QString> paths GUARDED_BY(mutex);
};

Marks& TheMarks() {
    static Marks marks;
    return marks;
}

}  // namespace

void MarkLeftBehind(const QString& databasePath) {
    Marks& m = TheMarks();
    MutexLock lock(m.mutex);
    m.paths.insert(databasePath);
}

bool IsLeftBehind(const QString& databasePath) {
    Marks& m = TheMarks();
    MutexLock lock(m.mutex);
    return m.paths.contains(databasePath);
}

void ClearLeftBehind(const QString& databasePath) {
    Marks& m = TheMarks();
    MutexLock lock(m.mutex);
    m.paths.remove(databasePath);
}

}  // namespace pv
