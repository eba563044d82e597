#include "db/Restructure.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "db/DbState.h"
#include "db/MoveLog.h"
#include "db/Records.h"
#include "db/RestructureFinish.h"
#include "db/RestructureLog.h"
#include "db/RestructureRewrite.h"
#include "platform/File.h"

namespace pv {
namespace {

constexpr std::int64_t kRecord = kDayRecordSize;
constexpr std::int64_t kBatchRecords = kRestructureBatchRecords;

struct Entry {
    double date;        // as stored
    double key;         // what the sort compares: a NaN date sorts as day 0
    std::int64_t from;  // byte position in T
};

double SortKey(double date) {
    return std::isnan(date) ? 0.0 : date;
}

double DateIn(const char* record) {
    double d;
    std::memcpy(&d, record, sizeof d);
    return d;
}

void Stage(const RestructureJob& job, RestructureStage stage) {
    if (job.OnStage) job.OnStage(stage);
}

// Appends the whole records of one file to T (and C), noting each record's date and place.
class Merger {
  public:
    Merger(DbFileSystem& fs, DbFile& merge, DbFile* copy, std::vector<char>& buffer)
        : fs_(fs), merge_(merge), copy_(copy), buffer_(buffer) {}

    void Append(const QString& path, std::vector<Entry>& entries) {
        std::unique_ptr<DbFile> source = fs_.Open(path, OpenMode::Read);
        // A trailing part shorter than a record is no day; taking it along would shift every
        // record behind it.
        const std::int64_t whole = source->Size() / kRecord * kRecord;
        for (std::int64_t at = 0; at < whole;) {
            const std::int64_t n = std::min(whole - at, kBatchRecords * kRecord);
            source->ReadExactAt(at, buffer_.data(), static_cast<std::size_t>(n));
            merge_.WriteAt(end_, buffer_.data(), static_cast<std::size_t>(n));
            if (copy_) {
                copy_->WriteAt(end_, buffer_.data(), static_cast<std::size_t>(n));
                copy_->StartWriteback(end_, n);
            }
            for (std::int64_t k = 0; k < n; k += kRecord) {
                const double d = DateIn(buffer_.data() + k);
                if (!entries.empty() && !(entries.back().key < SortKey(d))) ascending_ = false;
                entries.push_back({d, SortKey(d), end_ + k});
            }
            // While the dates rise, T may become S as it stands and must reach the disk; once
            // they do not, T is deleted at the end and the disk is better left to S.
            if (ascending_) merge_.StartWriteback(end_, n);
            at += n;
            end_ += n;
        }
    }

  private:
    DbFileSystem& fs_;
    DbFile& merge_;
    DbFile* copy_;
    std::vector<char>& buffer_;
    std::int64_t end_ = 0;
    bool ascending_ = true;
};

// A move that a crash or a failed write left half done in these files is finished first: its
// side file would otherwise replay the rest of its plan over the rewritten files.
void FinishMoveLeftBehind(DbFileSystem& fs, const RestructureFiles& files) {
    if (!fs.Exists(MoveLogPath(files.Database))) return;
    std::unique_ptr<DbFile> db = fs.Open(files.Database, OpenMode::ReadWrite);
    FinishInterruptedMove(fs, *db);
}

// T, still open, with every record's date and place.
struct Merged {
    std::unique_ptr<DbFile> Merge;
    std::vector<Entry> Entries;
};

// T: the archive's records first, then the database's. C, when asked for, is written alongside
// under its temporary name, synced, and given its own name once complete.
Merged MergeFiles(DbFileSystem& fs, const RestructureJob& job, const RestructureFiles& files,
                  std::vector<char>& buffer, RestructureResult& result) {
    Merged merged{fs.Create(files.Merge, FileMode::Like(files.Database)), {}};
    std::unique_ptr<DbFile> copy;
    if (job.MakeCopy) copy = fs.Create(files.CopyPart, FileMode::Like(files.Database));
    {
        Merger merger(fs, *merged.Merge, copy.get(), buffer);
        if (fs.Exists(files.Archive)) merger.Append(files.Archive, merged.Entries);
        if (fs.Exists(files.Database)) merger.Append(files.Database, merged.Entries);
    }
    if (copy) {
        copy->Sync();
        copy.reset();
        fs.Rename(files.CopyPart, files.Copy);
        fs.SyncDirectoryOf(files.Copy);
        result.CopyPath = files.Copy;
    }
    return merged;
}

// One entry per date, in ascending order, each with the last record of its date in T.
std::vector<Entry> ChooseLastOfEachDate(std::vector<Entry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.key < b.key; });
    std::vector<Entry> chosen;
    chosen.reserve(entries.size());
    for (const Entry& e : entries) {
        if (!chosen.empty() && chosen.back().key == e.key)
            chosen.back() = e;
        else
            chosen.push_back(e);
    }
    return chosen;
}

// Reading the chosen records in date order has to go back in T exactly when the files were not
// in order.
bool FilesWereOutOfOrder(const std::vector<Entry>& chosen) {
    std::int64_t lastEnd = -1;
    for (const Entry& e : chosen) {
        if (e.from < lastEnd) return true;
        lastEnd = e.from + kRecord;
    }
    return false;
}

// S, complete and synced, its name too, before A or D is touched. When every record of T is
// chosen, in the order it lies (files in order, no date twice: the usual case), S holds the
// very bytes of T, and T, synced, gets S as its second name instead of being copied again
// (where the file system keeps second names). T is closed after.
std::unique_ptr<DbFile> WriteSortedFile(DbFileSystem& fs, const RestructureFiles& files,
                                        Merged& merged, std::size_t mergedCount,
                                        const std::vector<Entry>& chosen,
                                        std::vector<char>& buffer) {
    bool identical = chosen.size() == mergedCount;
    for (std::size_t i = 0; identical && i < chosen.size(); ++i)
        identical = chosen[i].from == static_cast<std::int64_t>(i) * kRecord;
    if (identical) {
        merged.Merge->Sync();
        if (fs.TryLink(files.Merge, files.Sorted)) {
            merged.Merge.reset();
            fs.SyncDirectoryOf(files.Sorted);
            return fs.Open(files.Sorted, OpenMode::Read);
        }
    }
    std::unique_ptr<DbFile> sorted = fs.Create(files.Sorted, FileMode::Like(files.Database));
    for (std::size_t i = 0; i < chosen.size();) {
        std::size_t j = i + 1;
        while (j < chosen.size() && j - i < static_cast<std::size_t>(kBatchRecords) &&
               chosen[j].from == chosen[j - 1].from + kRecord)
            ++j;
        const auto n = static_cast<std::size_t>((j - i) * kRecord);
        merged.Merge->ReadExactAt(chosen[i].from, buffer.data(), n);
        sorted->WriteAt(static_cast<std::int64_t>(i) * kRecord, buffer.data(), n);
        sorted->StartWriteback(static_cast<std::int64_t>(i) * kRecord,
                               static_cast<std::int64_t>(n));
        i = j;
    }
    sorted->Sync();
    fs.SyncDirectoryOf(files.Sorted);
    merged.Merge.reset();
    return sorted;
}

// S, open for reading, with the dates of its records in order.
struct SortedFile {
    std::unique_ptr<DbFile> Sorted;
    std::vector<double> Dates;
};

// The sort stage: the chosen record of each date, and S written from T.
SortedFile SortMerged(DbFileSystem& fs, const RestructureFiles& files, Merged& merged,
                      std::vector<char>& buffer, RestructureResult& result) {
    std::vector<Entry> chosen = ChooseLastOfEachDate(merged.Entries);
    result.Reordered = FilesWereOutOfOrder(chosen);
    const std::size_t mergedCount = merged.Entries.size();
    std::vector<Entry>().swap(merged.Entries);
    SortedFile sorted{WriteSortedFile(fs, files, merged, mergedCount, chosen, buffer), {}};
    sorted.Dates.reserve(chosen.size());
    for (const Entry& e : chosen) sorted.Dates.push_back(e.date);
    return sorted;
}

// Up to S complete and recorded in I. A failure on the way removes what it wrote: A and D are
// untouched until I says S is complete.
SortedFile MergeAndSort(DbFileSystem& fs, const RestructureJob& job, const RestructureFiles& files,
                        RestructureResult& result) {
    try {
        WriteRestructureStarted(fs, files, SplitParamsOf(job, false));
        std::vector<char> buffer(static_cast<std::size_t>(kBatchRecords * kRecord));
        Stage(job, RestructureStage::Merge);
        Merged merged = MergeFiles(fs, job, files, buffer, result);
        Stage(job, RestructureStage::Sort);
        SortedFile sorted = SortMerged(fs, files, merged, buffer, result);
        WriteRestructureSorted(fs, files, SplitParamsOf(job, result.Reordered),
                               static_cast<std::int64_t>(sorted.Dates.size()));
        return sorted;
    } catch (...) {
        try {
            DiscardRestructure(fs, files);
        } catch (const std::exception&) {
            // The next start removes them: I does not say that S is complete.
        }
        throw;
    }
}

}  // namespace

RestructurePreview PreviewRestructure(const std::vector<double>& mergedDates,
                                      const RestructureJob& job) {
    std::vector<Entry> entries;
    entries.reserve(mergedDates.size());
    for (std::size_t i = 0; i < mergedDates.size(); ++i)
        entries.push_back(
            {mergedDates[i], SortKey(mergedDates[i]), static_cast<std::int64_t>(i) * kRecord});
    const std::vector<Entry> chosen = ChooseLastOfEachDate(entries);
    RestructurePreview out;
    out.Reordered = FilesWereOutOfOrder(chosen);
    std::vector<double> sorted;
    sorted.reserve(chosen.size());
    for (const Entry& e : chosen) sorted.push_back(e.date);
    const SplitPlan plan = PlanSplit(SplitParamsOf(job, out.Reordered), sorted);
    for (std::int64_t i : plan.ToArchive)
        out.Archive.push_back(sorted[static_cast<std::size_t>(i)]);
    for (std::int64_t i : plan.ToDatabase)
        out.Database.push_back(sorted[static_cast<std::size_t>(i)]);
    return out;
}

RestructureResult Restructure(DbState& db, const RestructureJob& job) {
    DbFileSystem& fs = db.Files();
    const RestructureFiles files = RestructureFilesFor(job.DBPath, job.Now);
    RestructureResult result;
    // Its merge file would be the database itself, emptied by its creation.
    if (!ScratchNamesAreFree(files)) ThrowIoError("restructure", job.DBPath, EINVAL);
    FinishInterruptedRestructure(fs, job.DBPath);
    FinishMoveLeftBehind(fs, files);

    SortedFile sorted = MergeAndSort(fs, job, files, result);
    const SplitPlan plan = PlanSplit(SplitParamsOf(job, result.Reordered), sorted.Dates);
    std::vector<double>().swap(sorted.Dates);
    RewriteCounts counts;
    try {
        counts = RewriteFromSorted(fs, files, nullptr, *sorted.Sorted, plan, job.OnStage);
    } catch (const std::exception&) {
        // The server serves these files again as soon as this returns, and some days may be in
        // S alone: the rewrite is tried once more before giving up (a backup holding the lock
        // for a moment, say). When that fails too, I stays and the next start finishes it.
        try {
            counts = RewriteFromSorted(fs, files, nullptr, *sorted.Sorted, plan, nullptr);
        } catch (const std::exception&) {
            // Reads of these files until the next write finish it first.
            db.LeftBehind.Mark(job.DBPath);
            throw;
        }
    }
    sorted.Sorted.reset();
    result.ArchiveRecords = counts.Archive;
    result.DatabaseRecords = counts.Database;
    // A and D are synced: T and S are no longer the only copy of anything.
    Stage(job, RestructureStage::Cleanup);
    RemoveFinishedRestructure(fs, files);
    return result;
}

}  // namespace pv
