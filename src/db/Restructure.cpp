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
    InPlaceWriter(const QString& path, std::vector<char>& buffer, std::vector<char>& old)
        : file_(FileExists(path) ? File::OpenExclusive(path, OpenMode::ReadWrite)
                                 : File::Create(path)),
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
    const QString stamp = RestructureStamp(job.Now);
    RestructureResult result;

    // A move that a crash or a failed write left half done in these files is finished first:
    // its side file would otherwise replay the rest of its plan over the rewritten files.
    if (FileExists(MoveLogPath(files.Database))) {
        std::unique_ptr<DbFile> db = DbFiles().Open(files.Database, OpenMode::ReadWrite);
        FinishInterruptedMove(*db);
    }

    // What an earlier run left behind goes aside under a new name and takes part in this run.
    QString asideMerge, asideSorted;
    if (FileExists(files.Merge)) {
        asideMerge = AsideName(files.Merge, stamp);
        RenameFile(files.Merge, asideMerge);
        result.SetAside << asideMerge;
    }
    if (FileExists(files.Sorted)) {
        asideSorted = AsideName(files.Sorted, stamp);
        RenameFile(files.Sorted, asideSorted);
        result.SetAside << asideSorted;
    }

    std::vector<char> buffer(static_cast<std::size_t>(kBatchRecords * kRecord));
    std::vector<Entry> entries;
    std::int64_t regionBegin = 0, regionEnd = 0;

    // T: the archive's records first, then the database's. An earlier run's T goes in front
    // (the current files hold newer versions of its days) and its S behind: a complete S is
    // the one copy of days whose files it was rewriting when it stopped, and beats what that
    // rewrite left half done.
    Stage(job, RestructureStage::Merge);
    File merge = File::Create(files.Merge);
    std::optional<File> copy;
    if (job.MakeCopy) {
        copy.emplace(File::Create(files.Copy));
        result.CopyPath = files.Copy;
    }
    {
        Merger merger(merge, copy ? &*copy : nullptr, buffer);
        if (!asideMerge.isEmpty()) merger.Append(asideMerge, entries);
        regionBegin = merger.End();
        if (FileExists(files.Archive)) merger.Append(files.Archive, entries);
        if (FileExists(files.Database)) merger.Append(files.Database, entries);
        regionEnd = merger.End();
        if (!asideSorted.isEmpty()) merger.Append(asideSorted, entries);
    }
    if (copy) {
        copy->Sync();
        copy->Close();
    }

    // One entry per date, in ascending order, each with the last record of its date in T.
    Stage(job, RestructureStage::Sort);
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

    // Reading the chosen records in date order has to go back in T exactly when the files were
    // not in order. Only the records of the current files count: the leftovers of an earlier
    // run lie before and after them by construction.
    std::int64_t lastEnd = -1;
    for (const Entry& e : chosen) {
        if (e.from < regionBegin || e.from >= regionEnd) continue;
        if (e.from < lastEnd) result.Reordered = true;
        lastEnd = e.from + kRecord;
    }

    // S, complete and synced before A or D is touched. When every record of T is chosen, in
    // the order it lies (files in order, no date twice: the usual case), S holds the very
    // bytes of T, and T, synced, gets S as its second name instead of being copied again.
    const std::size_t merged = entries.size();
    std::vector<Entry>().swap(entries);
    bool identical = asideMerge.isEmpty() && asideSorted.isEmpty() && chosen.size() == merged;
    for (std::size_t i = 0; identical && i < chosen.size(); ++i)
        identical = chosen[i].from == static_cast<std::int64_t>(i) * kRecord;
    if (identical) {
        merge.Sync();
        merge.Close();
        LinkFile(files.Merge, files.Sorted);
    }
    File sorted =
        identical ? File::OpenExclusive(files.Sorted, OpenMode::Read) : File::Create(files.Sorted);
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

    double beginDate = job.BeginDate;
    double endDate = job.EndDate;
    if (result.Reordered) {
        // Only the order is corrected: nothing is dropped at either end.
        beginDate = 10;
        endDate = endDate + 20000;
    }

    // Which S records go where.
    std::vector<std::int64_t> toArchive, toDatabase;
    const auto count = static_cast<std::int64_t>(chosen.size());
    double last = beginDate - 2;
    std::int64_t next = 0;
    std::int64_t carried = -1;
    for (std::int64_t read = 0; read < job.MaxArchive && next < count; ++read) {
        const std::int64_t i = next++;
        const double d = chosen[static_cast<std::size_t>(i)].date;
        if (!(d > last)) continue;
        last = d;
        if (d < beginDate) continue;
        if (d >= job.SplitDate) {
            carried = i;
            break;
        }
        toArchive.push_back(i);
    }
    bool ended = false;
    std::int64_t readForDatabase = 0;
    if (carried >= 0) {
        toDatabase.push_back(carried);
        readForDatabase = 1;
        ended = chosen[static_cast<std::size_t>(carried)].date >= endDate;
    }
    while (!ended && readForDatabase < job.MaxDatabase && next < count) {
        const std::int64_t i = next++;
        ++readForDatabase;
        const double d = chosen[static_cast<std::size_t>(i)].date;
        if (!(d > last)) continue;
        last = d;
        toDatabase.push_back(i);
        if (d >= endDate) ended = true;
    }
    std::vector<Entry>().swap(chosen);

    std::vector<char> old(buffer.size());
    Stage(job, RestructureStage::Archive);
    {
        InPlaceWriter archive(files.Archive, buffer, old);
        WriteRecords(archive, sorted, toArchive);
        result.ArchiveRecords = archive.Finish();
    }
    Stage(job, RestructureStage::Database);
    {
        InPlaceWriter database(files.Database, buffer, old);
        WriteRecords(database, sorted, toDatabase);
        result.DatabaseRecords = database.Finish();
    }
    sorted.Close();

    // A and D are synced: T and S are no longer the only copy of anything.
    Stage(job, RestructureStage::Cleanup);
    DeleteFileIfExists(files.Merge);
    DeleteFileIfExists(files.Sorted);
    return result;
}

}  // namespace pv
