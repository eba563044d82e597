// Restructure: rewrites one group's archive and database files from all their records, sorted by
// date with one record per date (the last one stored wins), dropping the days before a start date
// and after an end date and dividing the rest between archive and database at a split date.
//
// The files, all beside the database file D:
//   A  the archive, D with ".arc"
//   T  the merge file, D with ".tmp": every whole record of A, then of D, as they were
//   S  the sorted file, D with ".tm~": one record per date, ascending
//   C  the optional copy, D + "_Copy_" + "dd-mm-yy - h-nn": a copy of T, written as D with
//      ".cp~" and renamed when complete
//   I  the intent record, D + ".restructure" (RestructureLog.h): the stage the run reached
//
// The plan and the file names are in RestructurePlan.h, the rewrite of A and D from S in
// RestructureRewrite.h, the finishing of a run left behind in RestructureFinish.h.
//
// A missing A or D is made anew (D removed by hand: its days may be in A, and in S once sorted).
//
// Safety: a run is recovered like a move. I is written before any scratch file, and again once S
// is complete and synced; only then are A and D rewritten in place from S. A run that stops
// before that leaves A and D as they were, and its scratch files are removed; one that stops
// after it is finished from S by the next start (before anything reads the files), the next
// run, or the next change of a day (before the change is written). I goes once A and D are synced,
// then T and S. An old S is never merged with the files again: the server may have changed them
// since, and the old copy of a day would undo that.
//
// The sort is a stable sort of (date, position) pairs: O(n log n), and only one batch of
// records is held in memory at a time. All file work goes through the file seam (DbFile.h).
#pragma once

#include <cstdint>
#include <vector>

#include "db/RestructurePlan.h"

namespace pv {

class DbState;

struct RestructureResult {
    // The records of the files were not in date order: only the order was corrected (no day
    // dropped at either end) and the administrator should restructure again.
    bool Reordered = false;
    std::int64_t ArchiveRecords = 0;
    std::int64_t DatabaseRecords = 0;
    QString CopyPath;  // empty when no copy was made
};

// What a run of job would leave, from the dates of the whole records of A followed by those
// of D, as the run would merge them: the dates the archive and the database would hold.
struct RestructurePreview {
    bool Reordered = false;
    std::vector<double> Archive;
    std::vector<double> Database;
};
RestructurePreview PreviewRestructure(const std::vector<double>& mergedDates,
                                      const RestructureJob& job);

// Runs the whole restructure with db's file system (a failure that leaves the rewrite to finish
// marks the database in db.LeftBehind), first finishing or discarding what an earlier run left
// behind. Throws IoError (or what OnStage throws) on failure; every file is closed then. A failure
// before S is complete leaves A and D as they were and removes the scratch files; a rewrite of
// A and D from S that fails is tried once more at once, and when that fails too, I and S stay
// for the next start to finish.
RestructureResult Restructure(DbState& db, const RestructureJob& job);

}  // namespace pv
