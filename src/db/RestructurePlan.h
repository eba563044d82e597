// What one Restructure run is to do, decided before it touches a file: the names of its files,
// the job and the dates the administrator's choice gives it, and the division of the sorted
// records between the archive and the database (Restructure.h says what the files are for).
// Pure logic: nothing here opens a file.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <vector>

namespace pv {

// Records per read or write: about 8 MiB, the same bound the block moves use.
constexpr std::int64_t kRestructureBatchRecords = 150;

// "dd-mm-yy - h-nn": the copy file's stamp.
QString RestructureStamp(const QDateTime& when);

struct RestructureFiles {
    QString Database;  // D
    QString Archive;   // A
    QString Merge;     // T
    QString Sorted;    // S
    QString Copy;      // C
    QString CopyPart;  // C while it is written
    QString Intent;    // I
};
// I: the database's path followed by ".restructure" (RestructureLog.h).
QString RestructureLogPath(const QString& databasePath);
RestructureFiles RestructureFilesFor(const QString& databasePath, const QDateTime& when);

// The scratch files of a run, by name. A database whose own name is one of them (a file
// called "office.tmp") cannot be restructured, and its files are never taken for scratch.
QStringList RestructureScratchOf(const RestructureFiles& files);
// False when the database or its archive has the name of a scratch file (T, S or the part of C):
// such a database is never restructured, and its files are never removed as scratch.
bool ScratchNamesAreFree(const RestructureFiles& files);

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
    QDateTime Now = QDateTime::currentDateTime();  // names the copy
    std::function<void(RestructureStage)> OnStage;
};

// What the administrator chose for a run, in whole days: from the DB Structure dialog's
// pickers and slider, or from planvora-db restructure's options.
struct RestructureChoice {
    double Begin = 0;     // the first day to keep
    double End = 0;       // the last day to keep
    double Split = 0;     // the first date for the database (the record the slider is on)
    double FirstDay = 0;  // the first day shown: a Begin left on it cuts nothing in front
    double LastDay = 0;   // the last day shown: an End left on it cuts nothing behind
};
// The dates a run takes from a choice, by the rules the dialog keeps: a start after the end
// takes the end's date; the split lies from the start up to the day before the end; a start
// or end left where it was shown cuts nothing (days added since in front of the first day or
// behind the last one are kept).
struct RestructureDates {
    double Begin = 0;
    double End = 0;
    double Split = 0;
    bool BeginTookEnd = false;  // the start was after the end
};
RestructureDates RestructureDatesFor(const RestructureChoice& choice);

// What the division of S between A and D depends on, kept in I.
struct SplitParams {
    std::int32_t MaxArchive = 0;
    std::int32_t MaxDatabase = 0;
    double BeginDate = 0;
    double EndDate = 0;
    double SplitDate = 0;
    bool Reordered = false;
};
SplitParams SplitParamsOf(const RestructureJob& job, bool reordered);

// Which S records go where (ascending S indices).
struct SplitPlan {
    std::vector<std::int64_t> ToArchive;
    std::vector<std::int64_t> ToDatabase;
};
// dates: the date of each S record, in S's order. The days from the begin date up to the split
// date go to A, at most MaxArchive read for it, then up to the end date to D, at most
// MaxDatabase read; a date that does not rise is skipped, and so is one that is no day (1e300
// would pass every test of order and end the database).
SplitPlan PlanSplit(const SplitParams& params, const std::vector<double>& dates);

}  // namespace pv
