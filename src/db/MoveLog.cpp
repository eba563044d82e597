#include "db/MoveLog.h"

#include <QByteArray>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/EventLog.h"
#include "core/Messages.h"
#include "db/ProgressRecord.h"
#include "db/Records.h"

namespace pv {
namespace {

using progress::kSector;
using progress::Put;
using progress::ReadAll;
using progress::Reader;
using progress::SlotOffset;

const char kMagic[8] = {'P', 'V', 'M', 'O', 'V', 'E', '1', '\n'};
constexpr std::size_t kOpBytes = 40;
// A plan is a few operations per block moved; anything far larger is no side file of ours.
constexpr std::uint32_t kMaxBody = 64u << 20;
// The progress slots' mark of a refused operation, above any count of steps.
constexpr std::uint32_t kRefused = 0x80000000u;
// What a rewrite leaves in place of the magic.
const char kEmpty[8] = {};

// Days are mostly zero bytes: only runs of non-zero bytes are kept (runs closer than 8 bytes
// are joined).
// The first non-zero byte of b from i on (n when none), eight bytes at a time where it can:
// a day is scanned for every rewrite.
std::uint32_t NextNonZero(const char* b, std::uint32_t i, std::uint32_t n) {
    for (std::uint64_t word = 0; i + sizeof word <= n; i += sizeof word) {
        std::memcpy(&word, b + i, sizeof word);
        if (word != 0) break;
    }
    while (i < n && b[i] == 0) ++i;
    return i;
}

QByteArray Sparse(const DayRecord& day) {
    QByteArray out;
    const auto* b = reinterpret_cast<const char*>(&day);
    const std::uint32_t n = sizeof day;
    std::uint32_t i = 0;
    while (i < n) {
        i = NextNonZero(b, i, n);
        if (i == n) break;
        std::uint32_t start = i, zeros = 0;
        while (i < n && zeros < 8) {
            zeros = b[i] == 0 ? zeros + 1 : 0;
            ++i;
        }
        std::uint32_t end = i - zeros;
        Put(out, start);
        Put(out, end - start);
        out.append(b + start, static_cast<qsizetype>(end - start));
    }
    return out;
}

bool Unsparse(const char* data, std::uint32_t n, DayRecord& day) {
    std::memset(&day, 0, sizeof day);
    QByteArray bytes(data, static_cast<qsizetype>(n));
    Reader r(bytes, 0, bytes.size());
    auto* out = reinterpret_cast<char*>(&day);
    while (!r.AtEnd()) {
        std::uint32_t at = 0, len = 0;
        const char* run = nullptr;
        if (!r.Get(at) || !r.Get(len) || at > sizeof day || len > sizeof day - at ||
            !r.Take(len, run))
            return false;
        std::memcpy(out + at, run, len);
    }
    return true;
}

struct StoredOp {
    std::uint8_t kind, srcFile, dstFile, newStep;
    std::uint32_t zero;
    std::int64_t src, dst, count;
    double date;
} __attribute__((packed));
static_assert(sizeof(StoredOp) == kOpBytes);

struct Loaded {
    std::vector<MoveOp> ops;
    std::unique_ptr<DayRecord> tmpl = std::make_unique<DayRecord>();
    std::unique_ptr<DayRecord> day;
    std::uint64_t checksum = 0;
    std::int64_t planBytes = 0;
    std::uint32_t done = 0;
    bool refused = false;
};

// Room for the record of a rewrite whatever the two days hold: a day's sparse form is at most
// its size and one run header, as runs lie at least 8 zero bytes apart.
constexpr std::int64_t kSparseMax = kDayRecordSize + 8;
constexpr std::int64_t kRewriteRoom =
    SlotOffset(12 + 4 + kSparseMax + 4 + kSparseMax + 4 + kOpBytes + 8, 1) + kSector;

QByteArray Encode(const MovePlan& plan, const DayRecord& tmpl, const DayRecord* day,
                  std::uint64_t& checksum) {
    QByteArray body;
    QByteArray t = Sparse(tmpl);
    Put(body, static_cast<std::uint32_t>(t.size()));
    body += t;
    QByteArray d = day ? Sparse(*day) : QByteArray();
    // A day of zero bytes alone would read back as "no day": its sparse form is empty either
    // way, and an empty day is what the Day operation then writes.
    Put(body, static_cast<std::uint32_t>(d.size()));
    body += d;
    Put(body, static_cast<std::uint32_t>(plan.Ops().size()));
    for (const MoveOp& op : plan.Ops()) {
        StoredOp s{op.kind, op.srcFile, op.dstFile, op.newStep, 0,
                   op.src,  op.dst,     op.count,   op.date};
        Put(body, s);
    }
    QByteArray out = progress::Frame(kMagic, body, checksum);
    return out;
}

// The plan and its progress, or false when the file is no complete side file.
bool Decode(const QByteArray& bytes, Loaded& out) {
    qsizetype end = 0;
    std::uint64_t checksum = 0;
    if (!progress::Unframe(bytes, kMagic, kMaxBody, end, checksum)) return false;

    Reader r(bytes, 12, end);
    std::uint32_t n = 0, count = 0;
    const char* data = nullptr;
    if (!r.Get(n) || !r.Take(n, data) || !Unsparse(data, n, *out.tmpl)) return false;
    if (!r.Get(n) || !r.Take(n, data)) return false;
    out.day = std::make_unique<DayRecord>();
    if (!Unsparse(data, n, *out.day)) return false;
    if (!r.Get(count)) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        StoredOp s{};
        if (!r.Get(s)) return false;
        if (s.kind < MoveOp::Copy || s.kind > MoveOp::Rewrite || s.srcFile >= kMoveFiles ||
            s.dstFile >= kMoveFiles || s.src < 0 || s.dst < 0 || s.count < 0 ||
            (s.kind == MoveOp::Copy && s.count > kMoveBlockRecords) || (i == 0 && !s.newStep))
            return false;
        MoveOp op;
        op.kind = s.kind;
        op.srcFile = s.srcFile;
        op.dstFile = s.dstFile;
        op.newStep = s.newStep;
        op.src = s.src;
        op.dst = s.dst;
        op.count = s.count;
        op.date = s.date;
        out.ops.push_back(op);
    }
    if (!r.AtEnd()) return false;
    out.checksum = checksum;
    out.planBytes = end + 8;

    // The furthest valid progress; none (torn before the first sync) means no step ran.
    for (int slot = 0; slot < 2; ++slot) {
        std::int64_t at = SlotOffset(out.planBytes, slot);
        if (bytes.size() < at + qsizetype(sizeof(progress::Slot))) continue;
        progress::Slot p;
        std::memcpy(&p, bytes.constData() + at, sizeof p);
        if (p.record != checksum || p.check != progress::MakeSlot(p.record, p.done).check) continue;
        out.done = std::max(out.done, p.done & ~kRefused);
        out.refused |= (p.done & kRefused) != 0;
    }
    return true;
}

// The plan followed by both progress slots at "no step done", so that later progress and the
// refusal mark overwrite bytes the file already has.
QByteArray Record(const MovePlan& plan, const DayRecord& tmpl, const DayRecord* day,
                  std::uint64_t& checksum, std::int64_t& planBytes) {
    QByteArray bytes = Encode(plan, tmpl, day, checksum);
    planBytes = bytes.size();
    const progress::Slot none = progress::MakeSlot(checksum, 0);
    for (int slot = 0; slot < 2; ++slot) {
        bytes.resize(static_cast<qsizetype>(SlotOffset(planBytes, slot)), '\0');
        bytes.append(reinterpret_cast<const char*>(&none), sizeof none);
    }
    return bytes;
}

bool IsOwnDay(const MoveOp& op) {
    return op.kind == MoveOp::Day || op.kind == MoveOp::Rewrite;
}

void WriteProgress(DbFile& log, std::int64_t planBytes, std::uint64_t checksum, std::size_t done,
                   bool refused = false) {
    progress::Slot p =
        progress::MakeSlot(checksum, static_cast<std::uint32_t>(done) | (refused ? kRefused : 0));
    log.WriteAt(SlotOffset(planBytes, static_cast<int>(done % 2)), &p, sizeof p);
    log.Sync();
}

void RemoveLog(DbFileSystem& files, const QString& path) {
    files.Remove(path);
    files.SyncDirectoryOf(path);
}

QByteArray ReadHead(DbFile& log) {
    QByteArray head(sizeof kEmpty, '\0');
    head.resize(static_cast<qsizetype>(log.ReadAt(0, head.data(), sizeof kEmpty)));
    return head;
}

// The side file for a rewrite: the one an earlier rewrite left, whose size already holds any
// record (so that writing one changes no size and its sync is one of data alone), or a new one
// filled to that size, its directory entry durable before a record relies on it. No move may
// be left in it.
std::unique_ptr<DbFile> OpenForRewrite(DbFileSystem& files, const QString& path,
                                       const QString& databasePath) {
    if (files.Exists(path)) {
        std::unique_ptr<DbFile> log = files.Open(path, OpenMode::ReadWrite);
        if (log->Size() >= kRewriteRoom) return log;
    }
    std::unique_ptr<DbFile> log = files.Create(path, FileMode::Like(databasePath));
    try {
        const QByteArray zeros(static_cast<qsizetype>(kRewriteRoom), '\0');
        log->WriteAt(0, zeros.constData(), static_cast<std::size_t>(zeros.size()));
        log->Sync();
    } catch (const std::exception&) {
        // Cut short, it would read as an incomplete move record.
        log.reset();
        files.Remove(path);
        throw;
    }
    files.SyncDirectoryOf(path);
    return log;
}

// The index of the first operation of step (ops.size() when there are fewer steps).
std::size_t FirstOpOfStep(const std::vector<MoveOp>& ops, std::size_t step) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < ops.size(); ++i)
        if (ops[i].newStep && seen++ == step) return i;
    return ops.size();
}

// One past the last record that the operations from first on write in file. (A rewrite
// writes only over a record that is there.)
std::int64_t WriteExtent(const std::vector<MoveOp>& ops, std::size_t first, std::uint8_t file) {
    std::int64_t end = 0;
    for (std::size_t i = first; i < ops.size(); ++i) {
        const MoveOp& op = ops[i];
        if (op.dstFile != file || op.kind == MoveOp::Cut || op.kind == MoveOp::Rewrite) continue;
        end = std::max(end, op.dst + op.count);
    }
    return end;
}

// Room behind the end of file for records up to index records, its size unchanged: what the
// day count and the trailing part go by never sees it.
void ReserveGrowth(DbFile& file, std::int64_t records) {
    const std::int64_t size = file.Size();
    const std::int64_t end = RecordOffset(records);
    if (end > size) file.Reserve(size, end - size);
}

// The targets of a loaded plan on db; the archive beside db is opened into archive (made when
// missing) when the plan uses it.
MoveTargets TargetsOf(DbFileSystem& files, const Loaded& plan, DbFile& db,
                      std::unique_ptr<DbFile>& archive) {
    MoveTargets targets;
    targets.files[kDatabaseFile] = &db;
    targets.tmpl = plan.tmpl.get();
    targets.day = plan.day.get();
    bool usesArchive = false;
    for (const MoveOp& op : plan.ops)
        usesArchive |=
            op.dstFile == kArchiveFile || (op.kind == MoveOp::Copy && op.srcFile == kArchiveFile);
    if (usesArchive) {
        const QString arc = ArchivePath(db.Path());
        if (files.Exists(arc)) {
            archive = files.Open(arc, OpenMode::ReadWrite);
        } else {
            archive = files.Create(arc, FileMode::Like(db.Path()));
            files.SyncDirectoryOf(arc);
        }
        targets.files[kArchiveFile] = archive.get();
    }
    return targets;
}

// Runs the steps a loaded plan has left. A refused operation writes its fallback in place of
// its own day (the template dated as the day; for a rewrite the day it replaced, which the
// plan keeps as its template), also where a step done before the refusal wrote the day: no
// later operation of a plan reads or writes the record of its own day.
void RunRest(DbFileSystem& files, DbFile& log, DbFile& db, const Loaded& plan) {
    std::unique_ptr<DbFile> archive;
    MoveTargets targets = TargetsOf(files, plan, db, archive);
    // A move cut short by a crash of the process still has the room it reserved; one that
    // lost it (a power cut before the reservation reached the disk) gets it now, or runs no
    // step at all on a disk without it.
    const std::size_t rest = FirstOpOfStep(plan.ops, plan.done);
    for (std::uint8_t f = 0; f < kMoveFiles; ++f)
        if (targets.files[f]) ReserveGrowth(*targets.files[f], WriteExtent(plan.ops, rest, f));
    auto fallback = std::make_unique<DayRecord>(*plan.tmpl);
    fallback->Date = plan.day->Date;
    if (plan.refused) targets.day = fallback.get();
    const std::size_t steps = StepCount(plan.ops);
    RunSteps(targets, plan.ops, plan.done, [&](std::size_t done) {
        if (done < steps) WriteProgress(log, plan.planBytes, plan.checksum, done, plan.refused);
    });
    if (!plan.refused) return;
    std::vector<MoveOp> again;
    std::size_t step = 0;
    for (std::size_t i = 0; i < plan.ops.size(); ++i) {
        if (i > 0 && plan.ops[i].newStep) ++step;
        if (step < plan.done && IsOwnDay(plan.ops[i])) again.push_back(plan.ops[i]);
    }
    for (MoveOp& op : again) op.newStep = 1;
    RunSteps(targets, again, 0, [](std::size_t) {});
}

// The database as finishing a loaded plan would leave it, read without writing: each byte
// asked for is followed back through the operations still to run (the first step not done on,
// since a step cut short runs again from its sources, which it never overwrites) to where it
// lies now: a stored record, the template, the move's own day, or nothing (cut off). That is
// RunRest's outcome byte for byte, the refusal's fallback included, with no room on the disk.
class FinishedView final : public DbFile {
  public:
    FinishedView(DbFileSystem& files, DbFile& db, Loaded plan)
        : files_(files),
          db_(db),
          plan_(std::move(plan)),
          first_(FirstOpOfStep(plan_.ops, plan_.done)) {
        own_ = std::make_unique<DayRecord>(*plan_.day);
        if (plan_.refused) {
            *own_ = *plan_.tmpl;
            own_->Date = plan_.day->Date;
        }
        size_ = SizeBefore(kDatabaseFile, plan_.ops.size());
    }

    std::int64_t Size() override { return size_; }
    void SetSize(std::int64_t) override { ThrowIoError("ftruncate()", Path(), EROFS); }
    void WriteAt(std::int64_t, const void*, std::size_t) override {
        ThrowIoError("pwrite()", Path(), EROFS);
    }
    const QString& Path() const override { return db_.Path(); }

    std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t n) override {
        if (offset >= size_) return 0;
        n = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(n), size_ - offset));
        auto* out = static_cast<char*>(buffer);
        for (std::size_t done = 0; done < n;) {
            const std::int64_t at = offset + static_cast<std::int64_t>(done);
            const std::int64_t rec = at / kDayRecordSize, in = at % kDayRecordSize;
            const auto take = static_cast<std::size_t>(
                std::min<std::int64_t>(kDayRecordSize - in, static_cast<std::int64_t>(n - done)));
            Final(rec, in, take, out + done);
            done += take;
        }
        return n;
    }

  private:
    // The size of file once the operations before op k have run.
    std::int64_t SizeBefore(std::uint8_t file, std::size_t k) {
        std::int64_t size = Physical(file).Size();
        for (std::size_t i = first_; i < k; ++i) {
            const MoveOp& op = plan_.ops[i];
            if (op.dstFile != file) continue;
            if (op.kind == MoveOp::Cut)
                size = RecordOffset(op.dst);
            else if (op.kind != MoveOp::Rewrite)
                size = std::max(size, RecordOffset(op.dst + op.count));
        }
        return size;
    }

    DbFile& Physical(std::uint8_t file) {
        if (file == kDatabaseFile) return db_;
        if (!archive_) {
            const QString arc = ArchivePath(db_.Path());
            // A missing archive is made empty by the move's first step that needs it.
            if (files_.Exists(arc))
                archive_ = files_.Open(arc, OpenMode::Read);
            else
                archive_ = std::make_unique<EmptyFile>(arc);
        }
        return *archive_;
    }

    // Bytes [in, in + n) of record rec of the finished database. The refusal's second pass
    // writes the fallback over the own days of the steps done before it, after all the rest.
    void Final(std::int64_t rec, std::int64_t in, std::size_t n, char* out) {
        if (plan_.refused) {
            for (std::size_t i = 0; i < first_; ++i) {
                const MoveOp& op = plan_.ops[i];
                if (!IsOwnDay(op) || op.dstFile != kDatabaseFile || op.dst != rec) continue;
                if (op.kind == MoveOp::Day ||
                    StoredDayIsOwn(kDatabaseFile, rec, plan_.ops.size())) {
                    Own(in, n, out);
                    return;
                }
            }
        }
        Resolve(kDatabaseFile, rec, plan_.ops.size(), in, n, out, false);
    }

    void Own(std::int64_t in, std::size_t n, char* out) const {
        std::memcpy(out, reinterpret_cast<const char*>(own_.get()) + in, n);
    }

    // Whether a rewrite before op k would find the day of its own date at record rec.
    bool StoredDayIsOwn(std::uint8_t file, std::int64_t rec, std::size_t k) {
        if (RecordOffset(rec) + std::int64_t{sizeof(double)} > SizeBefore(file, k)) return false;
        double stored = 0;
        Resolve(file, rec, k, 0, sizeof stored, reinterpret_cast<char*>(&stored), false);
        return WholeDay(stored) == WholeDay(plan_.day->Date);
    }

    // Bytes [in, in + n) of record rec of file as they are before op k runs. A copy reads its
    // source whole (must: the roll-forward fails on a short source, and so does this).
    void Resolve(std::uint8_t file, std::int64_t rec, std::size_t k, std::int64_t in, std::size_t n,
                 char* out, bool must) {
        for (std::size_t i = k; i-- > first_;) {
            const MoveOp& op = plan_.ops[i];
            if (op.dstFile != file) continue;
            if (op.kind == MoveOp::Cut) {
                if (rec < op.dst) continue;
                if (must) ThrowIoError("pread()", Path(), EIO);
                std::memset(out, 0, n);  // cut off, or zero bytes of a file grown since
                return;
            }
            if (rec < op.dst || rec >= op.dst + op.count) continue;
            switch (op.kind) {
                case MoveOp::Copy:
                    Resolve(op.srcFile, op.src + (rec - op.dst), i, in, n, out, true);
                    return;
                case MoveOp::Template: {
                    auto day = std::make_unique<DayRecord>(*plan_.tmpl);
                    day->Date = op.date - static_cast<double>(op.src - (rec - op.dst));
                    std::memcpy(out, reinterpret_cast<const char*>(day.get()) + in, n);
                    return;
                }
                case MoveOp::Day:
                    Own(in, n, out);
                    return;
                case MoveOp::Rewrite:
                    if (StoredDayIsOwn(file, rec, i)) {
                        Own(in, n, out);
                        return;
                    }
                    continue;  // left alone: the record is what it was before
                default:
                    continue;
            }
        }
        DbFile& f = Physical(file);
        const std::int64_t at = RecordOffset(rec) + in;
        const std::size_t got = f.ReadAt(at, out, n);
        if (must && f.Size() < RecordOffset(rec + 1)) ThrowIoError("pread()", f.Path(), EIO);
        std::memset(out + got, 0, n - got);
    }

    // The archive a move has not made yet: no records.
    class EmptyFile final : public DbFile {
      public:
        explicit EmptyFile(QString path) : path_(std::move(path)) {}
        std::int64_t Size() override { return 0; }
        void SetSize(std::int64_t) override { ThrowIoError("ftruncate()", path_, EROFS); }
        std::size_t ReadAt(std::int64_t, void*, std::size_t) override { return 0; }
        void WriteAt(std::int64_t, const void*, std::size_t) override {
            ThrowIoError("pwrite()", path_, EROFS);
        }
        const QString& Path() const override { return path_; }

      private:
        QString path_;
    };

    DbFileSystem& files_;
    DbFile& db_;
    Loaded plan_;
    std::size_t first_;
    std::unique_ptr<DayRecord> own_;
    std::unique_ptr<DbFile> archive_;
    std::int64_t size_ = 0;
};

// Everything a move will need on the disk, before it writes anything: the records its plan
// writes behind the end of each file (scratch areas included, which the plan cuts off again)
// and its side file. Then a full disk refuses the move with every file as it was, instead of
// leaving it half done for whoever comes next to finish. What was reserved is given back when
// the rest does not fit, and a side file made here goes again.
// Returns the side file, made and reserved.
std::unique_ptr<DbFile> ReserveMove(DbFileSystem& fs, DbFile& db, DbFile* archive,
                                    const MovePlan& plan, const QString& path,
                                    const QByteArray& bytes) {
    DbFile* files[kMoveFiles] = {&db, archive};
    std::int64_t sizes[kMoveFiles] = {-1, -1};
    auto giveBack = [&] {
        for (int f = 0; f < kMoveFiles; ++f) {
            if (sizes[f] < 0) continue;
            try {
                files[f]->SetSize(sizes[f]);
            } catch (const std::exception&) {
                // Only room stays taken behind the end, which the next move uses or cuts.
            }
        }
    };
    std::unique_ptr<DbFile> log;
    try {
        for (std::uint8_t f = 0; f < kMoveFiles; ++f) {
            if (!files[f]) continue;
            sizes[f] = files[f]->Size();
            ReserveGrowth(*files[f], plan.Extent(f));
        }
        log = fs.Create(path, FileMode::Like(db.Path()));
        log->Reserve(0, bytes.size());
    } catch (const IoError& e) {
        giveBack();
        if (log) {
            log.reset();
            try {
                RemoveLog(fs, path);
            } catch (const std::exception&) {
                // An empty side file fails its check: the next operation removes it.
            }
        }
        throw MoveNotStarted(e.what(), e.error());
    }
    return log;
}

}  // namespace

QString MoveLogPath(const QString& databasePath) {
    return databasePath + ".move";
}

bool MoveLogIsEmpty(const QByteArray& head) {
    return head.size() >= qsizetype(sizeof kEmpty) &&
           std::memcmp(head.constData(), kEmpty, sizeof kEmpty) == 0;
}

bool MoveLeftBehind(DbFileSystem& files, const QString& databasePath) {
    const QString path = MoveLogPath(databasePath);
    if (!files.Exists(path)) return false;
    std::unique_ptr<DbFile> log = files.Open(path, OpenMode::Read);
    return !MoveLogIsEmpty(ReadHead(*log));
}

void RunMove(DbFileSystem& files, DbFile& db, DbFile* archive, const MovePlan& plan,
             const DayRecord& tmpl, const DayRecord* day) {
    if (plan.Ops().empty()) return;
    const QString path = MoveLogPath(db.Path());
    std::uint64_t checksum = 0;
    std::int64_t planBytes = 0;
    const QByteArray bytes = Record(plan, tmpl, day, checksum, planBytes);
    const std::size_t steps = StepCount(plan.Ops());
    {
        std::unique_ptr<DbFile> log = ReserveMove(files, db, archive, plan, path, bytes);
        log->WriteAt(0, bytes.constData(), static_cast<std::size_t>(bytes.size()));
        log->Sync();
        files.SyncDirectoryOf(path);

        MoveTargets targets;
        targets.files[kDatabaseFile] = &db;
        targets.files[kArchiveFile] = archive;
        targets.tmpl = &tmpl;
        targets.day = day;
        RunSteps(targets, plan.Ops(), 0, [&](std::size_t done) {
            if (done < steps) WriteProgress(*log, planBytes, checksum, done);
        });
    }
    RemoveLog(files, path);
}

void RunRewrite(DbFileSystem& files, DbFile& db, std::int64_t index, const DayRecord& before,
                const DayRecord& after) {
    MovePlan plan(0);
    plan.Rewrite(kDatabaseFile, index);
    std::uint64_t checksum = 0;
    std::int64_t planBytes = 0;
    const QByteArray bytes = Record(plan, before, &after, checksum, planBytes);
    std::unique_ptr<DbFile> log = OpenForRewrite(files, MoveLogPath(db.Path()), db.Path());
    log->WriteAt(0, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    log->Sync();
    MoveTargets targets;
    targets.files[kDatabaseFile] = &db;
    targets.tmpl = &before;
    targets.day = &after;
    RunSteps(targets, plan.Ops(), 0, [](std::size_t) {});
    // Not synced: a record that a power cut keeps only writes the same day over itself once
    // more (or nothing, once a later operation has moved it), and the next record's sync
    // makes this one go for good.
    log->WriteAt(0, kEmpty, sizeof kEmpty);
}

bool FinishInterruptedMove(DbFileSystem& files, DbFile& db) {
    const QString path = MoveLogPath(db.Path());
    if (!files.Exists(path)) return false;
    bool valid;
    {
        std::unique_ptr<DbFile> log = files.Open(path, OpenMode::ReadWrite);
        if (MoveLogIsEmpty(ReadHead(*log))) return false;
        Loaded plan;
        valid = Decode(ReadAll(*log), plan);
        if (valid) RunRest(files, *log, db, plan);
    }
    RemoveLog(files, path);
    if (!valid) {
        AddLog(Msg(Row::MoveDiscarded) + path);
        return false;
    }
    AddLog(Msg(Row::MoveFinished) + db.Path());
    return true;
}

std::unique_ptr<DbFile> FinishedMoveView(DbFileSystem& files, DbFile& db) {
    const QString path = MoveLogPath(db.Path());
    if (!files.Exists(path)) return nullptr;
    std::unique_ptr<DbFile> log = files.Open(path, OpenMode::Read);
    Loaded plan;
    if (!Decode(ReadAll(*log), plan)) return nullptr;
    return std::make_unique<FinishedView>(files, db, std::move(plan));
}

void RefuseMoveLeftBehind(DbFileSystem& files, DbFile& db) {
    const QString path = MoveLogPath(db.Path());
    if (!files.Exists(path)) return;
    std::unique_ptr<DbFile> log = files.Open(path, OpenMode::ReadWrite);
    Loaded plan;
    if (!Decode(ReadAll(*log), plan) || std::none_of(plan.ops.begin(), plan.ops.end(), IsOwnDay))
        return;
    WriteProgress(*log, plan.planBytes, plan.checksum, plan.done, true);
}

}  // namespace pv
