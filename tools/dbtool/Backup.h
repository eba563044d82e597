// A copy of a data directory taken while the server runs and writes: Server.ini, every group's
// database, archive and change journal, and the mailboxes (indexes and message files), each in a
// state the live server had.
//
// How each kind of file is caught whole:
//   1. A database and its archive are copied together under the server's own lock (the flock
//      each of its operations holds from open to close), taken on the database first, then the
//      archive, as the server takes them. No day write, append or move runs meanwhile, and a move
//      between the two files is either not begun or recorded in the database's side file. A
//      side file found under the lock (left by a crash or a failed write) is copied too, and the
//      move is finished on the copy by the server's own roll-forward.
//   2. A mailbox index is copied under its lock, then the message files it names, which never
//      change once they have their name. A delivery that takes the index's entries meanwhile
//      deletes some of those files: the index is copied again. A delivery side file is copied
//      with the files it still has; a restore then delivers those at most twice, as after a
//      crash.
//   3. A journal is appended to whole lines and set aside by renames: the copy ends at its last
//      whole line, and the journal is copied before its aside file, so a line can show twice
//      but none is lost.
// Locks are held for one copy each, in the kernel and from the page cache (the file is read
// once before the lock is taken); the copies are synced after the lock has gone.
//
// A database that lies outside the data directory (an absolute name in Server.ini) is copied
// under external/ and its real path, with its archive, journal and side files beside it, and the
// same locks held: two of one file name in two places never meet in the copy.
//
// Everything is written into a directory beside dest under a temporary name (".DEST.partial-"
// and the process id), locked while the backup runs, synced, and renamed to dest at the end: a
// backup that is interrupted leaves no dest that looks complete, and the next backup to the same
// dest removes what a killed one left (a lock nobody holds), never what a running one has.
// dest and the data directory are compared by their real paths.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <stdexcept>

namespace pvdb {

// The copy could not be made (dest unusable, a file that cannot be read or written, a lock the
// server did not give up); nothing was left at dest.
struct BackupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct BackupReport {
    QStringList copied;    // one line per file or group of files: name, size, days
    QStringList notes;     // worth knowing: a move finished on the copy, a delivery under way
    QStringList problems;  // what checking the copy found, each prefixed by its file
};

// Copies dataDir into dest (which must not exist, or be an empty directory) and checks the copy
// as `planvora-db check` checks each file. Throws BackupError or pv::IoError when it cannot copy.
BackupReport Backup(const QString& dataDir, const QString& dest);

// How long a lock the server should give up in milliseconds is waited for before the backup
// gives up (0: the 10 s it waits unless told); for tests that hold a lock on purpose.
void SetLockPatience(std::uint32_t ms);

}  // namespace pvdb
