#include "db/MoveLog.h"

#include <QByteArray>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/EventLog.h"
#include "db/Prepare.h"

namespace pv {
namespace {

const char kMagic[8] = {'P', 'V', 'M', 'O', 'V', 'E', '1', '\n'};
constexpr std::int64_t kSector = 512;
constexpr std::size_t kOpBytes = 40;
// A plan is a few operations per block moved; anything far larger is no side file of ours.
constexpr std::uint32_t kMaxBody = 64u << 20;

std::uint64_t Fnv(const char* data, std::size_t n, std::uint64_t h = 14695981039346656037ull) {
    for (std::size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(data[i]);
        h *= 1099511628211ull;
    }
    return h;
}

template <typename T>
void Put(QByteArray& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Reads what Put wrote; false when the bytes run out.
class Reader {
  public:
    Reader(const QByteArray& bytes, qsizetype at, qsizetype end)
        : bytes_(bytes), at_(at), end_(end) {}
    template <typename T>
    bool Get(T& value) {
        if (end_ - at_ < qsizetype(sizeof value)) return false;
        std::memcpy(&value, bytes_.constData() + at_, sizeof value);
        at_ += sizeof value;
        return true;
    }
    bool Take(qsizetype n, const char*& data) {
        if (n < 0 || end_ - at_ < n) return false;
        data = bytes_.constData() + at_;
        at_ += n;
        return true;
    }
    bool AtEnd() const { return at_ == end_; }

  private:
    const QByteArray& bytes_;
    qsizetype at_, end_;
};

// Days are mostly zero bytes: only runs of non-zero bytes are kept (runs closer than 8 bytes
// are joined).
QByteArray Sparse(const DayRecord& day) {
    QByteArray out;
    const auto* b = reinterpret_cast<const char*>(&day);
    const std::uint32_t n = sizeof day;
    std::uint32_t i = 0;
    while (i < n) {
        while (i < n && b[i] == 0) ++i;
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

struct Progress {
    std::uint64_t plan;
    std::uint32_t done;
    std::uint32_t check;
} __attribute__((packed));
static_assert(sizeof(Progress) == 16);

Progress MakeProgress(std::uint64_t plan, std::uint32_t done) {
    Progress p{plan, done, 0};
    p.check = static_cast<std::uint32_t>(Fnv(reinterpret_cast<const char*>(&p), 12));
    return p;
}

std::int64_t SlotOffset(std::int64_t planBytes, int slot) {
    return (planBytes + kSector - 1) / kSector * kSector + slot * kSector;
}

struct Loaded {
    std::vector<MoveOp> ops;
    std::unique_ptr<DayRecord> tmpl = std::make_unique<DayRecord>();
    std::unique_ptr<DayRecord> day;
    std::uint64_t checksum = 0;
    std::int64_t planBytes = 0;
    std::uint32_t done = 0;
};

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
    QByteArray out(kMagic, sizeof kMagic);
    Put(out, static_cast<std::uint32_t>(body.size()));
    out += body;
    checksum = Fnv(out.constData(), static_cast<std::size_t>(out.size()));
    Put(out, checksum);
    return out;
}

// The plan and its progress, or false when the file is no complete side file.
bool Decode(const QByteArray& bytes, Loaded& out) {
    std::uint32_t bodyBytes = 0;
    if (bytes.size() < 12 || std::memcmp(bytes.constData(), kMagic, sizeof kMagic) != 0)
        return false;
    std::memcpy(&bodyBytes, bytes.constData() + 8, sizeof bodyBytes);
    if (bodyBytes > kMaxBody || bytes.size() < 12 + qsizetype(bodyBytes) + 8) return false;
    const qsizetype end = 12 + bodyBytes;
    std::uint64_t checksum;
    std::memcpy(&checksum, bytes.constData() + end, sizeof checksum);
    if (checksum != Fnv(bytes.constData(), static_cast<std::size_t>(end))) return false;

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
        if (s.kind < MoveOp::Copy || s.kind > MoveOp::Cut || s.srcFile >= kMoveFiles ||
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
        if (bytes.size() < at + qsizetype(sizeof(Progress))) continue;
        Progress p;
        std::memcpy(&p, bytes.constData() + at, sizeof p);
        if (p.plan == checksum && p.check == MakeProgress(p.plan, p.done).check &&
            p.done > out.done)
            out.done = p.done;
    }
    return true;
}

QByteArray ReadAll(DbFile& file) {
    QByteArray bytes(static_cast<qsizetype>(file.Size()), '\0');
    file.ReadExactAt(0, bytes.data(), static_cast<std::size_t>(bytes.size()));
    return bytes;
}

void WriteProgress(DbFile& log, std::int64_t planBytes, std::uint64_t checksum, std::size_t done) {
    Progress p = MakeProgress(checksum, static_cast<std::uint32_t>(done));
    log.WriteAt(SlotOffset(planBytes, static_cast<int>(done % 2)), &p, sizeof p);
    log.Sync();
}

void RemoveLog(const QString& path) {
    DbFiles().Remove(path);
    DbFiles().SyncDirectoryOf(path);
}

}  // namespace

QString MoveLogPath(const QString& databasePath) {
    return databasePath + ".move";
}

void RunMove(DbFile& db, DbFile* archive, const MovePlan& plan, const DayRecord& tmpl,
             const DayRecord* day) {
    if (plan.Ops().empty()) return;
    const QString path = MoveLogPath(db.Path());
    std::uint64_t checksum = 0;
    QByteArray bytes = Encode(plan, tmpl, day, checksum);
    const std::int64_t planBytes = bytes.size();
    const std::size_t steps = StepCount(plan.Ops());
    {
        std::unique_ptr<DbFile> log = DbFiles().Create(path, FileMode::Like(db.Path()));
        Progress none = MakeProgress(checksum, 0);
        bytes.resize(static_cast<qsizetype>(SlotOffset(planBytes, 0)), '\0');
        bytes.append(reinterpret_cast<const char*>(&none), sizeof none);
        log->WriteAt(0, bytes.constData(), static_cast<std::size_t>(bytes.size()));
        log->Sync();
        DbFiles().SyncDirectoryOf(path);

        MoveTargets targets;
        targets.files[kDatabaseFile] = &db;
        targets.files[kArchiveFile] = archive;
        targets.tmpl = &tmpl;
        targets.day = day;
        RunSteps(targets, plan.Ops(), 0, [&](std::size_t done) {
            if (done < steps) WriteProgress(*log, planBytes, checksum, done);
        });
    }
    RemoveLog(path);
}

bool FinishInterruptedMove(DbFile& db) {
    const QString path = MoveLogPath(db.Path());
    if (!DbFiles().Exists(path)) return false;
    Loaded plan;
    bool valid;
    {
        std::unique_ptr<DbFile> log = DbFiles().Open(path, OpenMode::ReadWrite);
        valid = Decode(ReadAll(*log), plan);
        if (valid) {
            std::unique_ptr<DbFile> archive;
            MoveTargets targets;
            targets.files[kDatabaseFile] = &db;
            targets.tmpl = plan.tmpl.get();
            targets.day = plan.day.get();
            bool usesArchive = false;
            for (const MoveOp& op : plan.ops)
                usesArchive |= op.dstFile == kArchiveFile ||
                               (op.kind == MoveOp::Copy && op.srcFile == kArchiveFile);
            if (usesArchive) {
                const QString arc = ArchivePath(db.Path());
                if (DbFiles().Exists(arc)) {
                    archive = DbFiles().Open(arc, OpenMode::ReadWrite);
                } else {
                    archive = DbFiles().Create(arc, FileMode::Like(db.Path()));
                    DbFiles().SyncDirectoryOf(arc);
                }
                targets.files[kArchiveFile] = archive.get();
            }
            const std::size_t steps = StepCount(plan.ops);
            RunSteps(targets, plan.ops, plan.done, [&](std::size_t done) {
                if (done < steps) WriteProgress(*log, plan.planBytes, plan.checksum, done);
            });
        }
    }
    RemoveLog(path);
    if (!valid) {
        AddLog("Discarded incomplete move record " + path);
        return false;
    }
    AddLog("Finished interrupted move in " + db.Path());
    return true;
}

}  // namespace pv
