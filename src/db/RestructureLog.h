// The intent record of a Restructure (I in Restructure.h), and the finishing of a run that a
// crash, a power cut or a failure left behind.
//
// I lies beside the database as its path followed by ".restructure": two slots of 64 bytes,
// at 0 and at 512 (so that a torn write of one never reaches the other). Each, little-endian:
//
//   0   8 bytes  "PVRSTR1\n"
//   8   u32      stage: 1 started (scratch files only), 2 sorted (S complete and synced)
//   12  u32      1 when only the order is corrected (no day dropped at either end)
//   16  i32      MaxArchive
//   20  i32      MaxDatabase
//   24  f64      BeginDate
//   32  f64      EndDate
//   40  f64      SplitDate
//   48  i64      records in S
//   56  u64      FNV-1a of bytes 0 to 56
//
// Slot 0 is written and synced, with I's directory entry, before any scratch file is made;
// slot 1 once S, its data and its name, is durable. A slot that fails its check was never
// written. So a valid slot 1 means S holds every day and A and D may be half rewritten from it;
// anything less means A and D are still as they were.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

#include "db/DbFile.h"
#include "db/Restructure.h"

namespace pv {

// Records per read or write: about 8 MiB, the same bound the block moves use.
constexpr std::int64_t kRestructureBatchRecords = 150;

QString RestructureLogPath(const QString& databasePath);
// True when the intent record at intentPath says its S is complete: finishing it rewrites A and
// D from S, where otherwise it discards the scratch files.
bool RestructureSortedIsComplete(const QString& intentPath);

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

// Slot 0 of a new I (an old one is replaced), synced with its directory entry.
void WriteRestructureStarted(const RestructureFiles& files, const SplitParams& params);
// Slot 1: S, with sortedRecords records, is complete and durable.
void WriteRestructureSorted(const RestructureFiles& files, const SplitParams& params,
                            std::int64_t sortedRecords);

struct RewriteCounts {
    std::int64_t Archive = 0;
    std::int64_t Database = 0;
    bool Changed = false;  // a byte, a size or a name had to change: A and D were not done yet
};
// Rewrites A and D in place from S as plan says, each synced (a new A or D with its directory
// entry). db is D, open; null opens it here, or makes it when it is missing. onStage, when set, is
// told of the archive and the database stages.
RewriteCounts RewriteFromSorted(const RestructureFiles& files, DbFile* db, DbFile& sorted,
                                const SplitPlan& plan,
                                const std::function<void(RestructureStage)>& onStage);

// False when the database or its archive has the name of a scratch file (T, S or the part of C):
// such a database is never restructured, and its files are never removed as scratch.
bool ScratchNamesAreFree(const RestructureFiles& files);

// After a complete rewrite: I goes first (S is then no longer needed by anyone), then T and S,
// each removal synced.
void RemoveFinishedRestructure(const RestructureFiles& files);
// After a run that never completed S: T, S and the part of C, then I, each removal synced.
// A and D are as they were.
void DiscardRestructure(const RestructureFiles& files);

// Ends a Restructure left behind for the open database db (at start-up, and before a day is
// written, since finishing it later would put S's copy of that day over the change): with a
// complete S, A and D are rewritten from it and row 88 is logged (row 87 when they held that
// already); work files without I, which a run that had finished left, are removed with row
// 87; otherwise scratch files of an unfinished run are removed and row 89 is logged. Returns
// true when there was any. Throws IoError when S cannot be read or A or D written; I and S
// then stay.
bool FinishInterruptedRestructure(DbFile& db);
// The same for a database that is not open (the next run's first step, and a start-up that
// finds the database missing): a missing database is made anew from a complete S.
bool FinishInterruptedRestructure(const QString& databasePath);

}  // namespace pv
