// Which databases one of this server's own writes or restructures left half done (a move side
// file, or a Restructure intent record with its sorted file), so that a read finishes that
// first without looking for side files on every read. A start-up finishes what an earlier run
// left before anything is served, so only the failure paths of this run mark a database (the
// start-up's own among them, when it could not finish, as on a full disk).
#pragma once

#include <QString>

namespace pv {

// Marks databasePath: its next read finishes what was left before it reads.
void MarkLeftBehind(const QString& databasePath);
// True when databasePath is marked.
bool IsLeftBehind(const QString& databasePath);
// Once nothing is left for databasePath (finished, or a write finished it).
void ClearLeftBehind(const QString& databasePath);

}  // namespace pv
