#include "db/Restructure.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "db/MoveLog.h"
#include "db/Prepare.h"
#include "db/Records.h"
#include "platform/File.h"

namespace pv {
namespace {

constexpr std::int64_t kRecord = kDayRecordSize;
// Records per read or write: about 8 MiB, the same bound the block moves use.
constexpr std::int64_t kBatchRecords = 150;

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

// A free name for a file set aside: never one that exists, so nothing is ever overwritten.
QString AsideName(const QString& path, const QString& stamp) {
    QString base = path + "_Copy_" + stamp;
    QString name = base;
    for (int n = 2; FileExists(name); ++n) name = base + "-" + QString::number(n);
    return name;
}

// Appends the whole records of one file to T (and C), noting each record's date and place.
class Merger {
  public:
    Merger(File& merge, File* copy, std::vector<char>& buffer)
        : merge_(merge), copy_(copy), buffer_(buffer) {}

    void Append(const QString& path, std::vector<Entry>& entries) {
        File source = File::OpenExclusive(path, OpenMode::Read);
        // A trailing part shorter than a record is no day; taking it along would shift every
        // record behind it.
        const std::int64_t whole = source.Size() / kRecord * kRecord;
        for (std::int64_t at = 0; at < whole;) {
            const std::int64_t n = std::min(whole - at, kBatchRecords * kRecord);
            source.ReadExactAt(at, buffer_.data(), static_cast<std::size_t>(n));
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
    std::int64_t End() const { return end_; }

  private:
    File& merge_;
    File* copy_;
    std::vector<char>& buffer_;
    std::int64_t end_ = 0;
    bool ascending_ = true;
};

// Rewrites a file in place with records taken from S. A stretch that already holds the same
// bytes is not written again: moving the split leaves most of the archive as it was.
class InPlaceWriter {
  public:
    InPlaceWriter(const QString& path, FileMode mode, std::vector<char>& buffer,
                  std::vector<char>& old)
        : file_(FileExists(path) ? File::OpenExclusive(path, OpenMode::ReadWrite)
                                 : File::Create(path, mode)),
          buffer_(buffer),
          old_(old) {
        size_ = file_.Size();
    }

    // Copies S records [first, first + count) to the end of what was written so far.
    void CopyFrom(const File& sorted, std::int64_t first, std::int64_t count) {
        while (count > 0) {
            const std::int64_t k = std::min(count, kBatchRecords);
            const auto n = static_cast<std::size_t>(k * kRecord);
            sorted.ReadExactAt(first * kRecord, buffer_.data(), n);
            bool same = false;
            if (written_ + static_cast<std::int64_t>(n) <= size_) {
                file_.ReadExactAt(written_, old_.data(), n);
                same = std::memcmp(old_.data(), buffer_.data(), n) == 0;
            }
            if (!same) {
                file_.WriteAt(written_, buffer_.data(), n);
                file_.StartWriteback(written_, static_cast<std::int64_t>(n));
            }
            written_ += static_cast<std::int64_t>(n);
            first += k;
            count -= k;
        }
    }

    std::int64_t Finish() {
        file_.SetSize(written_);
        file_.Sync();
        return written_ / kRecord;
    }

  private:
    File file_;
    std::vector<char>& buffer_;
    std::vector<char>& old_;
    std::int64_t size_ = 0;
    std::int64_t written_ = 0;
};

// Writes the S records listed (ascending S indices), coalescing consecutive ones.
void WriteRecords(InPlaceWriter& out, const File& sorted, const std::vector<std::int64_t>& list) {
    for (std::size_t i = 0; i < list.size();) {
        std::size_t j = i + 1;
        while (j < list.size() && list[j] == list[j - 1] + 1) ++j;
        out.CopyFrom(sorted, list[i], static_cast<std::int64_t>(j - i));
        i = j;
    }
}

// A move that a crash or a failed write left half done in these files is finished first: its
// side file would otherwise replay the rest of its plan over the rewritten files.
void FinishMoveLeftBehind(const RestructureFiles& files) {
    if (!FileExists(MoveLogPath(files.Database))) return;
    std::unique_ptr<DbFile> db = DbFiles().Open(files.Database, OpenMode::ReadWrite);
    FinishInterruptedMove(*db);
}

// The T and S of an earlier run, under the names they were set aside under (empty when none).
struct Leftovers {
    QString Merge;
    QString Sorted;
};

// What an earlier run left behind goes aside under a new name and takes part in this run.
Leftovers SetAsideLeftovers(const RestructureFiles& files, const QString& stamp,
                            RestructureResult& result) {
    Leftovers left;
    if (FileExists(files.Merge)) {
        left.Merge = AsideName(files.Merge, stamp);
        RenameFile(files.Merge, left.Merge);
        result.SetAside << left.Merge;
    }
    if (FileExists(files.Sorted)) {
        left.Sorted = AsideName(files.Sorted, stamp);
        RenameFile(files.Sorted, left.Sorted);
        result.SetAside << left.Sorted;
    }
    return left;
}

// T, still open, with every record's date and place, and where in T the current files' records
// lie.
struct Merged {
    File Merge;
    std::vector<Entry> Entries;
    std::int64_t RegionBegin = 0;
    std::int64_t RegionEnd = 0;
};

// T: the archive's records first, then the database's. An earlier run's T goes in front (the
// current files hold newer versions of its days) and its S behind: a complete S is the one copy
// of days whose files it was rewriting when it stopped, and beats what that rewrite left half
// done. C, when asked for, is written alongside and closed synced.
Merged MergeFiles(const RestructureJob& job, const RestructureFiles& files, const Leftovers& left,
                  std::vector<char>& buffer, RestructureResult& result) {
    Merged merged{File::Create(files.Merge, FileMode::Like(files.Database)), {}, 0, 0};
    std::optional<File> copy;
    if (job.MakeCopy) {
        copy.emplace(File::Create(files.Copy, FileMode::Like(files.Database)));
        result.CopyPath = files.Copy;
    }
    {
        Merger merger(merged.Merge, copy ? &*copy : nullptr, buffer);
        if (!left.Merge.isEmpty()) merger.Append(left.Merge, merged.Entries);
        merged.RegionBegin = merger.End();
        if (FileExists(files.Archive)) merger.Append(files.Archive, merged.Entries);
        if (FileExists(files.Database)) merger.Append(files.Database, merged.Entries);
        merged.RegionEnd = merger.End();
        if (!left.Sorted.isEmpty()) merger.Append(left.Sorted, merged.Entries);
    }
    if (copy) {
        copy->Sync();
        copy->Close();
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
// in order. Only the records of the current files count: the leftovers of an earlier run lie
// before and after them by construction.
bool FilesWereOutOfOrder(const std::vector<Entry>& chosen, const Merged& merged) {
    bool reordered = false;
    std::int64_t lastEnd = -1;
    for (const Entry& e : chosen) {
        if (e.from < merged.RegionBegin || e.from >= merged.RegionEnd) continue;
        if (e.from < lastEnd) reordered = true;
        lastEnd = e.from + kRecord;
    }
    return reordered;
}

// S, complete and synced before A or D is touched. When every record of T is chosen, in the
// order it lies (files in order, no date twice: the usual case), S holds the very bytes of T,
// and T, synced, gets S as its second name instead of being copied again. T is closed after.
File WriteSortedFile(const RestructureFiles& files, const Leftovers& left, File& merge,
                     std::size_t mergedCount, const std::vector<Entry>& chosen,
                     std::vector<char>& buffer) {
    bool identical = left.Merge.isEmpty() && left.Sorted.isEmpty() && chosen.size() == mergedCount;
    for (std::size_t i = 0; identical && i < chosen.size(); ++i)
        identical = chosen[i].from == static_cast<std::int64_t>(i) * kRecord;
    if (identical) {
        merge.Sync();
        merge.Close();
        LinkFile(files.Merge, files.Sorted);
    }
    File sorted = identical ? File::OpenExclusive(files.Sorted, OpenMode::Read)
                            : File::Create(files.Sorted, FileMode::Like(files.Database));
    for (std::size_t i = 0; !identical && i < chosen.size();) {
        std::size_t j = i + 1;
        while (j < chosen.size() && j - i < static_cast<std::size_t>(kBatchRecords) &&
               chosen[j].from == chosen[j - 1].from + kRecord)
            ++j;
        const auto n = static_cast<std::size_t>((j - i) * kRecord);
        merge.ReadExactAt(chosen[i].from, buffer.data(), n);
        sorted.WriteAt(static_cast<std::int64_t>(i) * kRecord, buffer.data(), n);
        sorted.StartWriteback(static_cast<std::int64_t>(i) * kRecord, static_cast<std::int64_t>(n));
        i = j;
    }
    if (!identical) {
        sorted.Sync();
        merge.Close();
    }
    return sorted;
}

// S, open for reading, and which of its records go to A and which to D (ascending S indices).
struct SortedFile {
    File Sorted;
    std::vector<std::int64_t> ToArchive;
    std::vector<std::int64_t> ToDatabase;
};

// Which S records go where: the days from the begin date up to the split date to A, at most
// MaxArchive read for it, then up to the end date to D, at most MaxDatabase read; a date that
// does not rise is skipped, and so is one that is no day (1e300 would pass every test of
// order and end the database).
void PlanSplit(const RestructureJob& job, bool reordered, const std::vector<Entry>& chosen,
               SortedFile& sorted) {
    double beginDate = job.BeginDate;
    double endDate = job.EndDate;
    if (reordered) {
        // Only the order is corrected: nothing is dropped at either end.
        beginDate = 10;
        endDate = endDate + 20000;
    }
    const auto count = static_cast<std::int64_t>(chosen.size());
    double last = beginDate - 2;
    std::int64_t next = 0;
    std::int64_t carried = -1;
    for (std::int64_t read = 0; read < job.MaxArchive && next < count; ++read) {
        const std::int64_t i = next++;
        const double d = chosen[static_cast<std::size_t>(i)].date;
        if (!(d > last) || !IsRealDay(d)) continue;
        last = d;
        if (d < beginDate) continue;
        if (d >= job.SplitDate) {
            carried = i;
            break;
        }
        sorted.ToArchive.push_back(i);
    }
    bool ended = false;
    std::int64_t readForDatabase = 0;
    if (carried >= 0) {
        sorted.ToDatabase.push_back(carried);
        readForDatabase = 1;
        ended = chosen[static_cast<std::size_t>(carried)].date >= endDate;
    }
    while (!ended && readForDatabase < job.MaxDatabase && next < count) {
        const std::int64_t i = next++;
        ++readForDatabase;
        const double d = chosen[static_cast<std::size_t>(i)].date;
        if (!(d > last) || !IsRealDay(d)) continue;
        last = d;
        sorted.ToDatabase.push_back(i);
        if (d >= endDate) ended = true;
    }
}

// The sort stage: the chosen record of each date, S written from T, and the split planned.
SortedFile SortMerged(const RestructureJob& job, const RestructureFiles& files,
                      const Leftovers& left, Merged& merged, std::vector<char>& buffer,
                      RestructureResult& result) {
    std::vector<Entry> chosen = ChooseLastOfEachDate(merged.Entries);
    result.Reordered = FilesWereOutOfOrder(chosen, merged);
    const std::size_t mergedCount = merged.Entries.size();
    std::vector<Entry>().swap(merged.Entries);
    SortedFile sorted{
        WriteSortedFile(files, left, merged.Merge, mergedCount, chosen, buffer), {}, {}};
    PlanSplit(job, result.Reordered, chosen, sorted);
    return sorted;
}

// The archive and the database stages: the file rewritten in place from the S records listed.
// Returns the records it holds.
std::int64_t RewriteFile(const QString& path, FileMode mode, const File& sorted,
                         const std::vector<std::int64_t>& list, std::vector<char>& buffer,
                         std::vector<char>& old) {
    InPlaceWriter out(path, mode, buffer, old);
    WriteRecords(out, sorted, list);
    return out.Finish();
}

void RemoveMergeAndSorted(const RestructureFiles& files) {
    DeleteFileIfExists(files.Merge);
    DeleteFileIfExists(files.Sorted);
}

}  // namespace

QString RestructureStamp(const QDateTime& when) {
    return when.toString("dd-MM-yy - H-mm");
}

RestructureFiles RestructureFilesFor(const QString& databasePath, const QDateTime& when) {
    return {databasePath, ArchivePath(databasePath), ReplaceExtension(databasePath, ".tmp"),
            ReplaceExtension(databasePath, ".tm~"),
            databasePath + "_Copy_" + RestructureStamp(when)};
}

RestructureResult Restructure(const RestructureJob& job) {
    const RestructureFiles files = RestructureFilesFor(job.DBPath, job.Now);
    RestructureResult result;
    FinishMoveLeftBehind(files);
    const Leftovers leftovers = SetAsideLeftovers(files, RestructureStamp(job.Now), result);
    std::vector<char> buffer(static_cast<std::size_t>(kBatchRecords * kRecord));

    Stage(job, RestructureStage::Merge);
    Merged merged = MergeFiles(job, files, leftovers, buffer, result);
    Stage(job, RestructureStage::Sort);
    SortedFile sorted = SortMerged(job, files, leftovers, merged, buffer, result);
    std::vector<char> old(buffer.size());
    Stage(job, RestructureStage::Archive);
    result.ArchiveRecords = RewriteFile(files.Archive, FileMode::Like(files.Database),
                                        sorted.Sorted, sorted.ToArchive, buffer, old);
    Stage(job, RestructureStage::Database);
    result.DatabaseRecords = RewriteFile(files.Database, FileMode::Like(files.Database),
                                         sorted.Sorted, sorted.ToDatabase, buffer, old);
    sorted.Sorted.Close();
    // A and D are synced: T and S are no longer the only copy of anything.
    Stage(job, RestructureStage::Cleanup);
    RemoveMergeAndSorted(files);
    return result;
}

}  // namespace pv
