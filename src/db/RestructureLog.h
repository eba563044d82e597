// The intent record of a Restructure (I in Restructure.h): what a run that a crash, a power cut
// or a failure stopped had reached, for RestructureFinish.h to go by.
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
#include <optional>

#include "db/DbFile.h"
#include "db/RestructurePlan.h"

namespace pv {

// What slot 1 of I holds: the division's parameters and the records in S.
struct RestructureIntent {
    SplitParams Params;
    std::int64_t SortedRecords = 0;
};
// Slot 1 of the intent record at intentPath, when it is whole; IoError when I cannot be read.
std::optional<RestructureIntent> ReadRestructureSorted(DbFileSystem& fs, const QString& intentPath);
// True when the intent record at intentPath says its S is complete: finishing it rewrites A and
// D from S, where otherwise it discards the scratch files.
bool RestructureSortedIsComplete(DbFileSystem& fs, const QString& intentPath);

// Slot 0 of a new I (an old one is replaced), synced with its directory entry.
void WriteRestructureStarted(DbFileSystem& fs, const RestructureFiles& files,
                             const SplitParams& params);
// Slot 1: S, with sortedRecords records, is complete and durable.
void WriteRestructureSorted(DbFileSystem& fs, const RestructureFiles& files,
                            const SplitParams& params, std::int64_t sortedRecords);

}  // namespace pv
