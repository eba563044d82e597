#include "db/RestructureRewrite.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "db/Records.h"

namespace pv {
namespace {

constexpr std::int64_t kRecord = kDayRecordSize;

void RemoveSynced(DbFileSystem& fs, const QStringList& paths) {
    if (paths.isEmpty()) return;
    bool any = false;
    for (const QString& p : paths) {
        if (!fs.Exists(p)) continue;
        fs.Remove(p);
        any = true;
    }
    if (any) fs.SyncDirectoryOf(paths.front());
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
FileMode ModeOfMissing(DbFileSystem& fs, const RestructureFiles& files) {
    return FileMode::Like(fs.Exists(files.Archive) ? files.Archive : files.Database);
}

}  // namespace

RewriteCounts RewriteFromSorted(DbFileSystem& fs, const RestructureFiles& files, DbFile* db,
                                DbFile& sorted, const SplitPlan& plan,
                                const std::function<void(RestructureStage)>& onStage) {
    std::vector<char> buffer(static_cast<std::size_t>(kRestructureBatchRecords * kRecord));
    std::vector<char> old(buffer.size());
    RewriteCounts counts;
    if (onStage) onStage(RestructureStage::Archive);
    {
        const bool existed = fs.Exists(files.Archive);
        std::unique_ptr<DbFile> archive =
            existed ? fs.Open(files.Archive, OpenMode::ReadWrite)
                    : fs.Create(files.Archive, FileMode::Like(files.Database));
        counts.Archive = RewriteFile(*archive, sorted, plan.ToArchive, buffer, old, counts.Changed);
        // Once I goes, the new archive's name is all that holds its days.
        if (!existed) {
            fs.SyncDirectoryOf(files.Archive);
            counts.Changed = true;
        }
    }
    if (onStage) onStage(RestructureStage::Database);
    std::unique_ptr<DbFile> own;
    bool made = false;
    if (!db) {
        // A database file removed by hand is made anew, as the archive is: its days are in S,
        // and a run that stopped here would otherwise stop here every time.
        made = !fs.Exists(files.Database);
        own = made ? fs.Create(files.Database, ModeOfMissing(fs, files))
                   : fs.Open(files.Database, OpenMode::ReadWrite);
        db = own.get();
    }
    counts.Database = RewriteFile(*db, sorted, plan.ToDatabase, buffer, old, counts.Changed);
    if (made) {
        fs.SyncDirectoryOf(files.Database);
        counts.Changed = true;
    }
    return counts;
}

void RemoveFinishedRestructure(DbFileSystem& fs, const RestructureFiles& files) {
    RemoveSynced(fs, {files.Intent});
    RemoveSynced(fs, RestructureScratchOf(files));
}

void RemoveRestructureScratch(DbFileSystem& fs, const RestructureFiles& files) {
    RemoveSynced(fs, RestructureScratchOf(files));
}

void DiscardRestructure(DbFileSystem& fs, const RestructureFiles& files) {
    RemoveSynced(fs, RestructureScratchOf(files));
    RemoveSynced(fs, {files.Intent});
}

}  // namespace pv
