#include "db/RestructureFinish.h"

#include <cerrno>
#include <memory>
#include <optional>

#include "core/EventLog.h"
#include "core/Messages.h"
#include "db/Records.h"
#include "db/RestructureLog.h"
#include "db/RestructureRewrite.h"

namespace pv {
namespace {

constexpr std::int64_t kRecord = kDayRecordSize;

std::vector<double> DatesOfSorted(DbFile& sorted, std::int64_t records) {
    std::vector<double> dates(static_cast<std::size_t>(records));
    for (std::int64_t i = 0; i < records; ++i)
        sorted.ReadExactAt(i * kRecord, &dates[static_cast<std::size_t>(i)], sizeof(double));
    return dates;
}

bool AnyScratch(DbFileSystem& fs, const RestructureFiles& files) {
    if (fs.Exists(files.Intent)) return true;
    for (const QString& p : RestructureScratchOf(files))
        if (fs.Exists(p)) return true;
    return false;
}

// Ends what a run left behind for these files; db is D, open, or null when D is to be opened
// (or made, when it is missing) by the rewrite.
bool FinishLeftBehindRun(DbFileSystem& fs, const RestructureFiles& files, DbFile* db) {
    if (!AnyScratch(fs, files)) return false;
    if (!fs.Exists(files.Intent)) {
        // I is made before any scratch file and goes, once A and D are synced, before them: work
        // files without it are those of a run that had finished.
        RemoveRestructureScratch(fs, files);
        AddLog(Msg(Row::RestructureWorkFilesRemoved) + files.Database);
        return true;
    }
    const std::optional<RestructureIntent> sorted = ReadRestructureSorted(fs, files.Intent);
    if (!sorted) {
        DiscardRestructure(fs, files);
        AddLog(Msg(Row::RestructureDiscarded) + files.Database);
        return true;
    }
    RewriteCounts counts;
    {
        std::unique_ptr<DbFile> s = fs.Open(files.Sorted, OpenMode::Read);
        if (sorted->SortedRecords < 0 || s->Size() != sorted->SortedRecords * kRecord)
            ThrowIoError("restructure", files.Sorted, EIO);
        const SplitPlan plan = PlanSplit(sorted->Params, DatesOfSorted(*s, sorted->SortedRecords));
        counts = RewriteFromSorted(fs, files, db, *s, plan, nullptr);
    }
    RemoveFinishedRestructure(fs, files);
    // A and D already held what S gives them: the run had finished its rewrite and stopped
    // before its work files were gone.
    AddLog(Msg(counts.Changed ? Row::RestructureFinished : Row::RestructureWorkFilesRemoved) +
           files.Database);
    return true;
}

}  // namespace

bool FinishInterruptedRestructure(DbFileSystem& fs, DbFile& db) {
    return FinishLeftBehindRun(fs, RestructureFilesFor(db.Path(), QDateTime()), &db);
}

bool FinishInterruptedRestructure(DbFileSystem& fs, const QString& databasePath) {
    const RestructureFiles files = RestructureFilesFor(databasePath, QDateTime());
    if (!AnyScratch(fs, files)) return false;
    // A missing database is made by the rewrite from a complete S; without one there is nothing
    // of it to open.
    if (!fs.Exists(databasePath)) return FinishLeftBehindRun(fs, files, nullptr);
    std::unique_ptr<DbFile> db = fs.Open(databasePath, OpenMode::ReadWrite);
    return FinishLeftBehindRun(fs, files, db.get());
}

}  // namespace pv
