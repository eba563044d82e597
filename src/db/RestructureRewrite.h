// The last stage of a Restructure, shared by a run and by the finishing of one left behind: A
// and D rewritten in place from S, and the removal of the run's files once they are not needed
// (the order of each removal is what keeps a crash harmless; Restructure.h).
#pragma once

#include <cstdint>
#include <functional>

#include "db/DbFile.h"
#include "db/RestructurePlan.h"

namespace pv {

struct RewriteCounts {
    std::int64_t Archive = 0;
    std::int64_t Database = 0;
    bool Changed = false;  // a byte, a size or a name had to change: A and D were not done yet
};
// Rewrites A and D in place from S as plan says, each synced (a new A or D with its directory
// entry). db is D, open; null opens it here, or makes it when it is missing. onStage, when set, is
// told of the archive and the database stages.
RewriteCounts RewriteFromSorted(DbFileSystem& fs, const RestructureFiles& files, DbFile* db,
                                DbFile& sorted, const SplitPlan& plan,
                                const std::function<void(RestructureStage)>& onStage);

// After a complete rewrite: I goes first (S is then no longer needed by anyone), then T and S,
// each removal synced.
void RemoveFinishedRestructure(DbFileSystem& fs, const RestructureFiles& files);
// The scratch files alone (T, S and the part of C), the removal synced: what a run that had
// finished left when it stopped after I was gone.
void RemoveRestructureScratch(DbFileSystem& fs, const RestructureFiles& files);
// After a run that never completed S: T, S and the part of C, then I, each removal synced.
// A and D are as they were.
void DiscardRestructure(DbFileSystem& fs, const RestructureFiles& files);

}  // namespace pv
