// The side file of a move: what a move of records is about to do, and how far it has got, so
// that the next start (or the next write of the database) finishes a move that a crash or a
// power cut interrupted, instead of leaving days twice, torn or zero-dated in the files. An
// in-place rewrite of a stored day is recorded the same way, as a plan of one Rewrite.
//
// It lies beside the database as its path followed by ".move". Layout, little-endian:
//
//   0   8 bytes  "PVMOVE1\n" (8 zero bytes: no record, see below)
//   8   u32      body length B
//   12  B bytes  body: u32 length + the template (sparse, see below; for a rewrite the day it
//                replaces); u32 length + the operation's own day (sparse; length 0 when it has
//                none); u32 operation count; the operations, 40 bytes each (kind, source file,
//                target file, step mark, 4 zero bytes, source, target, count as i64, date as
//                double)
//   12+B u64     FNV-1a of bytes 0 to 12+B
//   then, at the next two multiples of 512: two progress slots of 16 bytes (u64 the plan's
//   checksum, u32 steps done, u32 check), written in turn so that a torn write of one leaves
//   the other; both are written with the plan. The top bit of "steps done" marks a refused
//   operation: the rest of the plan then writes the template dated as the operation's day (for
//   a rewrite the day it replaced) wherever the plan writes its own day.
// A day is stored sparse as runs of (u32 offset, u32 length, bytes) over its non-zero bytes.
//
// The plan is complete and synced, and its directory entry too, before the move writes any
// record; so a side file that fails its checksum belongs to a move that never started, and is
// removed. After each step the files it wrote are synced before its progress is recorded, and
// the side file goes (its removal synced) only after the last step. A rewrite costs two syncs:
// it keeps its side file, filled to the size of any rewrite's record, and after its day is
// synced in place overwrites the magic with zero bytes without a sync; the next rewrite writes
// its record over it. A record that a power cut kept after all writes its day over itself.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

#include "db/DbFile.h"
#include "db/Moves.h"

namespace pv {

QString MoveLogPath(const QString& databasePath);

// What RunMove throws when the move could not start: the disk has not the room it needs
// (or its side file could not be made). No file has changed and no side file is left.
class MoveNotStarted : public IoError {
  public:
    using IoError::IoError;
};

// Runs plan on the open database db (and archive, open, when the plan uses it) with its side
// file. The room the move needs is reserved first (MoveNotStarted when it is not there).
// Throws IoError; the side file then stays and the next FinishInterruptedMove ends the move.
void RunMove(DbFileSystem& files, DbFile& db, DbFile* archive, const MovePlan& plan,
             const DayRecord& tmpl, const DayRecord* day);

// Writes after over the stored day before at record index of the open database db, with its
// record synced in the side file first: after a power cut at any moment that day is either
// before or after once the side file has been finished. No move may be left behind
// (FinishInterruptedMove has run). Throws IoError; a complete record then stays.
void RunRewrite(DbFileSystem& files, DbFile& db, std::int64_t index, const DayRecord& before,
                const DayRecord& after);

// Ends a move left behind for the open database db: runs the rest of its plan (the archive
// beside db is opened here when the plan needs it), logs Row::MoveFinished and the database's
// path, and removes the side file. A side file that fails its check is removed and logged as
// Row::MoveDiscarded and its own path. Returns true when a move was finished. Throws
// IoError when the rest cannot be run; the side file then stays. An emptied side file (no
// record) is kept for the next rewrite: false.
bool FinishInterruptedMove(DbFileSystem& files, DbFile& db);

// The open database db as finishing the move left behind for it would leave it, for reading
// only: each byte read is taken from where the rest of the move would take it (the files as
// they are, the template, the move's own day; the fallback of a refused one). For readers while
// the move cannot be finished, on a disk without the room for its rest: it writes nothing and
// needs no room. Reads db, and the archive when asked for bytes that come from it. nullptr when
// no move record is left (an emptied rewrite's side file, or one that fails its check). Throws
// IoError.
std::unique_ptr<DbFile> FinishedMoveView(DbFileSystem& files, DbFile& db);

// For an operation refused after its write failed: marks the move or rewrite left behind for
// the open database db so that finishing it writes, in place of the operation's own day, the
// template dated as that day (a rewrite: the day it replaced). The refused day then never
// reaches the files. A side file without such a day is left as it is. Throws IoError.
void RefuseMoveLeftBehind(DbFileSystem& files, DbFile& db);

// head: the first 8 bytes of a side file. True when they say it holds no record: zero bytes,
// what a rewrite leaves for the next one.
bool MoveLogIsEmpty(const QByteArray& head);
// True when databasePath's side file holds a record that the next operation would finish.
bool MoveLeftBehind(DbFileSystem& files, const QString& databasePath);

}  // namespace pv
