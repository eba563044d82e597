#include "db/RestructureLog.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>

#include "core/EventLog.h"
#include "core/Messages.h"
#include "db/Records.h"

namespace pv {
namespace {

constexpr std::int64_t kRecord = kDayRecordSize;
constexpr std::int64_t kSlotBytes = 512;
const char kMagic[8] = {'P', 'V', 'R', 'S', 'T', 'R', '1', '\n'};
constexpr std::uint32_t kStarted = 1;
constexpr std::uint32_t kSorted = 2;

struct Slot {
    char magic[8];
    std::uint32_t stage;
    std::uint32_t reordered;
    std::int32_t maxArchive;
    std::int32_t maxDatabase;
    double beginDate;
    double endDate;
    double splitDate;
    std::int64_t sortedRecords;
    std::uint64_t check;
} __attribute__((packed));
static_assert(sizeof(Slot) == 64);
static_assert(offsetof(Slot, stage) == 8 && offsetof(Slot, maxArchive) == 16);
static_assert(offsetof(Slot, beginDate) == 24 && offsetof(Slot, sortedRecords) == 48);
static_assert(offsetof(Slot, check) == 56);

std::uint64_t Fnv(const void* data, std::size_t n) {
    std::uint64_t h = 14695981039346656037ull;
    const auto* b = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
        h ^= b[i];
        h *= 1099511628211ull;
    }
    return h;
}

Slot MakeSlot(std::uint32_t stage, const SplitParams& p, std::int64_t sortedRecords) {
    Slot s{};
    std::memcpy(s.magic, kMagic, sizeof kMagic);
    s.stage = stage;
    s.reordered = p.Reordered ? 1 : 0;
    s.maxArchive = p.MaxArchive;
    s.maxDatabase = p.MaxDatabase;
    s.beginDate = p.BeginDate;
    s.endDate = p.EndDate;
    s.splitDate = p.SplitDate;
    s.sortedRecords = sortedRecords;
    s.check = Fnv(&s, offsetof(Slot, check));
    return s;
}

bool Valid(const Slot& s) {
    return std::memcmp(s.magic, kMagic, sizeof kMagic) == 0 &&
           s.check == Fnv(&s, offsetof(Slot, check)) && (s.stage == kStarted || s.stage == kSorted);
}

// The sorted stage of I, when its slot is whole.
std::optional<Slot> ReadSorted(const QString& path) {
    std::unique_ptr<DbFile> log = DbFiles().Open(path, OpenMode::Read);
    Slot s{};
    if (log->ReadAt(kSlotBytes, &s, sizeof s) != sizeof s || !Valid(s) || s.stage != kSorted)
        return std::nullopt;
    return s;
}

void RemoveSynced(const QStringList& paths) {
    if (paths.isEmpty()) return;
    bool any = false;
    for (const QString& p : paths) {
        if (!DbFiles().Exists(p)) continue;
        DbFiles().Remove(p);
        any = true;
    }
    if (any) DbFiles().SyncDirectoryOf(paths.front());
}

// Rewrites a file in place with records taken from S. A stretch that already holds the same
// bytes is not written again: moving the split leaves most of the archive as it was, and a
// rewrite finished a second time after a crash writes only what the first one had not.
class InPlaceWriter {
  public:
    InPlaceWriter(DbFile& file, std::vector<char>& buffer, std::vector<char>& old)
        : file_(file), buffer_(buffer), old_(old), size_(file.Size()) {}

    // Copies S records [first, first + count) to the end of what was written so far.
    void CopyFrom(DbFile& sorted, std::int64_t first, std::int64_t count) {
        while (count > 0) {
            const std::int64_t k = std::min(count, kRestructureBatchRecords);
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
                changed_ = true;
            }
            written_ += static_cast<std::int64_t>(n);
            first += k;
            count -= k;
        }
    }

    std::int64_t Finish() {
        if (size_ != written_) {
            file_.SetSize(written_);
            changed_ = true;
        }
        file_.Sync();
        return written_ / kRecord;
    }

    bool Changed() const { return changed_; }

  private:
    DbFile& file_;
    std::vector<char>& buffer_;
    std::vector<char>& old_;
    std::int64_t size_ = 0;
    std::int64_t written_ = 0;
    bool changed_ = false;
};

// One file rewritten from the S records listed, consecutive ones coalesced. Returns the
// records it holds; changed is set when a byte or the size had to change.
std::int64_t RewriteFile(DbFile& file, DbFile& sorted, const std::vector<std::int64_t>& list,
                         std::vector<char>& buffer, std::vector<char>& old, bool& changed) {
    InPlaceWriter out(file, buffer, old);
    for (std::size_t i = 0; i < list.size();) {
        std::size_t j = i + 1;
        while (j < list.size() && list[j] == list[j - 1] + 1) ++j;
        out.CopyFrom(sorted, list[i], static_cast<std::int64_t>(j - i));
        i = j;
    }
    const std::int64_t records = out.Finish();
    if (out.Changed()) changed = true;
    return records;
}

// A file the rewrite makes anew holds what its database holds: the archive's mode, or the
// database's when there is none (the mode of a missing file is the owner's alone).
FileMode ModeOfMissing(const RestructureFiles& files) {
    return FileMode::Like(DbFiles().Exists(files.Archive) ? files.Archive : files.Database);
}

std::vector<double> DatesOfSorted(DbFile& sorted, std::int64_t records) {
    std::vector<double> dates(static_cast<std::size_t>(records));
    for (std::int64_t i = 0; i < records; ++i)
        sorted.ReadExactAt(i * kRecord, &dates[static_cast<std::size_t>(i)], sizeof(double));
    return dates;
}

// The scratch files of a run, by name. A database whose own name is one of them (a file
// called "office.tmp") cannot be restructured, and its files are never taken for scratch.
QStringList ScratchOf(const RestructureFiles& files) {
    QStringList out;
    for (const QString& p : {files.Merge, files.Sorted, files.CopyPart})
        if (p != files.Database && p != files.Archive) out << p;
    return out;
}

bool AnyScratch(const RestructureFiles& files) {
    if (DbFiles().Exists(files.Intent)) return true;
    for (const QString& p : ScratchOf(files))
        if (DbFiles().Exists(p)) return true;
    return false;
}

}  // namespace

bool RestructureSortedIsComplete(const QString& intentPath) {
    return ReadSorted(intentPath).has_value();
}

QString RestructureLogPath(const QString& databasePath) {
    return databasePath + ".restructure";
}

SplitParams SplitParamsOf(const RestructureJob& job, bool reordered) {
    return {job.MaxArchive, job.MaxDatabase, job.BeginDate, job.EndDate, job.SplitDate, reordered};
}

SplitPlan PlanSplit(const SplitParams& params, const std::vector<double>& dates) {
    SplitPlan plan;
    double beginDate = params.BeginDate;
    double endDate = params.EndDate;
    if (params.Reordered) {
        // Only the order is corrected: nothing is dropped at either end.
        beginDate = 10;
        endDate = endDate + 20000;
    }
    const auto count = static_cast<std::int64_t>(dates.size());
    double last = beginDate - 2;
    std::int64_t next = 0;
    std::int64_t carried = -1;
    for (std::int64_t read = 0; read < params.MaxArchive && next < count; ++read) {
        const std::int64_t i = next++;
        const double d = dates[static_cast<std::size_t>(i)];
        if (!(d > last) || !IsRealDay(d)) continue;
        last = d;
        if (d < beginDate) continue;
        if (d >= params.SplitDate) {
            carried = i;
            break;
        }
        plan.ToArchive.push_back(i);
    }
    bool ended = false;
    std::int64_t readForDatabase = 0;
    if (carried >= 0) {
        plan.ToDatabase.push_back(carried);
        readForDatabase = 1;
        ended = dates[static_cast<std::size_t>(carried)] >= endDate;
    }
    while (!ended && readForDatabase < params.MaxDatabase && next < count) {
        const std::int64_t i = next++;
        ++readForDatabase;
        const double d = dates[static_cast<std::size_t>(i)];
        if (!(d > last) || !IsRealDay(d)) continue;
        last = d;
        plan.ToDatabase.push_back(i);
        if (d >= endDate) ended = true;
    }
    return plan;
}

void WriteRestructureStarted(const RestructureFiles& files, const SplitParams& params) {
    const Slot s = MakeSlot(kStarted, params, 0);
    std::unique_ptr<DbFile> log = DbFiles().Create(files.Intent, FileMode::Like(files.Database));
    log->WriteAt(0, &s, sizeof s);
    log->Sync();
    DbFiles().SyncDirectoryOf(files.Intent);
}

void WriteRestructureSorted(const RestructureFiles& files, const SplitParams& params,
                            std::int64_t sortedRecords) {
    const Slot s = MakeSlot(kSorted, params, sortedRecords);
    std::unique_ptr<DbFile> log = DbFiles().Open(files.Intent, OpenMode::ReadWrite);
    log->WriteAt(kSlotBytes, &s, sizeof s);
    log->Sync();
}

RewriteCounts RewriteFromSorted(const RestructureFiles& files, DbFile* db, DbFile& sorted,
                                const SplitPlan& plan,
                                const std::function<void(RestructureStage)>& onStage) {
    std::vector<char> buffer(static_cast<std::size_t>(kRestructureBatchRecords * kRecord));
    std::vector<char> old(buffer.size());
    RewriteCounts counts;
    if (onStage) onStage(RestructureStage::Archive);
    {
        const bool existed = DbFiles().Exists(files.Archive);
        std::unique_ptr<DbFile> archive =
            existed ? DbFiles().Open(files.Archive, OpenMode::ReadWrite)
                    : DbFiles().Create(files.Archive, FileMode::Like(files.Database));
        counts.Archive = RewriteFile(*archive, sorted, plan.ToArchive, buffer, old, counts.Changed);
        // Once I goes, the new archive's name is all that holds its days.
        if (!existed) {
            DbFiles().SyncDirectoryOf(files.Archive);
            counts.Changed = true;
        }
    }
    if (onStage) onStage(RestructureStage::Database);
    std::unique_ptr<DbFile> own;
    bool made = false;
    if (!db) {
        // A database file removed by hand is made anew, as the archive is: its days are in S,
        // and a run that stopped here would otherwise stop here every time.
        made = !DbFiles().Exists(files.Database);
        own = made ? DbFiles().Create(files.Database, ModeOfMissing(files))
                   : DbFiles().Open(files.Database, OpenMode::ReadWrite);
        db = own.get();
    }
    counts.Database = RewriteFile(*db, sorted, plan.ToDatabase, buffer, old, counts.Changed);
    if (made) {
        DbFiles().SyncDirectoryOf(files.Database);
        counts.Changed = true;
    }
    return counts;
}

void RemoveFinishedRestructure(const RestructureFiles& files) {
    RemoveSynced({files.Intent});
    RemoveSynced(ScratchOf(files));
}

void DiscardRestructure(const RestructureFiles& files) {
    RemoveSynced(ScratchOf(files));
    RemoveSynced({files.Intent});
}

bool ScratchNamesAreFree(const RestructureFiles& files) {
    return ScratchOf(files).size() == 3;
}

namespace {

// Ends what a run left behind for these files; db is D, open, or null when D is to be opened
// (or made, when it is missing) by the rewrite.
bool FinishLeftBehindRun(const RestructureFiles& files, DbFile* db) {
    if (!AnyScratch(files)) return false;
    if (!DbFiles().Exists(files.Intent)) {
        // I is made before any scratch file and goes, once A and D are synced, before them: work
        // files without it are those of a run that had finished.
        RemoveSynced(ScratchOf(files));
        AddLog(Msg(Row::RestructureWorkFilesRemoved) + files.Database);
        return true;
    }
    const std::optional<Slot> sorted = ReadSorted(files.Intent);
    if (!sorted) {
        DiscardRestructure(files);
        AddLog(Msg(Row::RestructureDiscarded) + files.Database);
        return true;
    }
    RewriteCounts counts;
    {
        std::unique_ptr<DbFile> s = DbFiles().Open(files.Sorted, OpenMode::Read);
        if (sorted->sortedRecords < 0 || s->Size() != sorted->sortedRecords * kRecord)
            ThrowIoError("restructure", files.Sorted, EIO);
        SplitParams params{sorted->maxArchive, sorted->maxDatabase, sorted->beginDate,
                           sorted->endDate,    sorted->splitDate,   sorted->reordered != 0};
        const SplitPlan plan = PlanSplit(params, DatesOfSorted(*s, sorted->sortedRecords));
        counts = RewriteFromSorted(files, db, *s, plan, nullptr);
    }
    RemoveFinishedRestructure(files);
    // A and D already held what S gives them: the run had finished its rewrite and stopped
    // before its work files were gone.
    AddLog(Msg(counts.Changed ? Row::RestructureFinished : Row::RestructureWorkFilesRemoved) +
           files.Database);
    return true;
}

}  // namespace

bool FinishInterruptedRestructure(DbFile& db) {
    return FinishLeftBehindRun(RestructureFilesFor(db.Path(), QDateTime()), &db);
}

bool FinishInterruptedRestructure(const QString& databasePath) {
    const RestructureFiles files = RestructureFilesFor(databasePath, QDateTime());
    if (!AnyScratch(files)) return false;
    // A missing database is made by the rewrite from a complete S; without one there is nothing
    // of it to open.
    if (!DbFiles().Exists(databasePath)) return FinishLeftBehindRun(files, nullptr);
    std::unique_ptr<DbFile> db = DbFiles().Open(databasePath, OpenMode::ReadWrite);
    return FinishLeftBehindRun(files, db.get());
}

}  // namespace pv
