// Restructure: rewrites one group's archive and database files from all their records, sorted by
// date with one record per date (the last one stored wins), dropping the days before a start date
// and after an end date and dividing the rest between archive and database at a split date.
//
// The files, all beside the database file D:
//   A  the archive, D with ".arc"
//   T  the merge file, D with ".tmp": every whole record of A, then of D, as they were
//   S  the sorted file, D with ".tm~": one record per date, ascending
//   C  the optional copy, D + "_Copy_" + "dd-mm-yy - h-nn": a copy of T
//
// Safety: A and D are rewritten in place only once S is complete and synced, and T and S are
// removed only once A and D are synced, so at every moment each day is in A + D or in S. A T or
// S that an earlier run left behind (it failed, or the process died) may hold the only copy of
// some days: it is renamed aside, never deleted, and its records join this run's merge, so
// running again after a failure finishes the job. A failure leaves T and S where they are.
//
// The sort is a stable sort of (date, position) pairs: O(n log n), and only one batch of
// records is held in memory at a time.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

namespace pv {

// "dd-mm-yy - h-nn": the copy file's and the set-aside files' stamp.
QString RestructureStamp(const QDateTime& when);

struct RestructureFiles {
    QString Database;  // D
    QString Archive;   // A
    QString Merge;     // T
    QString Sorted;    // S
    QString Copy;      // C
};
RestructureFiles RestructureFilesFor(const QString& databasePath, const QDateTime& when);

// Where a run has got to; tests fail or stop a run at a chosen point through OnStage.
enum class RestructureStage { Merge, Sort, Archive, Database, Cleanup };

struct RestructureJob {
    QString DBPath;
    std::int32_t MaxArchive = 0;
    std::int32_t MaxDatabase = 2000000;
    double BeginDate = 0;  // whole day: earlier days are dropped
    double EndDate = 0;    // whole day: the last day the database keeps
    double SplitDate = 0;  // the first date that goes to the database
    bool MakeCopy = false;
    QDateTime Now = QDateTime::currentDateTime();  // names the copy and the set-aside files
    std::function<void(RestructureStage)> OnStage;
};

struct RestructureResult {
    // The records of the files were not in date order: only the order was corrected (no day
    // dropped at either end) and the administrator should restructure again.
    bool Reordered = false;
    std::int64_t ArchiveRecords = 0;
    std::int64_t DatabaseRecords = 0;
    QString CopyPath;      // empty when no copy was made
    QStringList SetAside;  // leftovers of an earlier run, under their new names
};

// Runs the whole restructure. Throws IoError (or what OnStage throws) on failure; every file is
// closed then, and T and S stay on disk.
RestructureResult Restructure(const RestructureJob& job);

}  // namespace pv
