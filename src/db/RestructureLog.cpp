/*
 * Keeps the small two-slot record that tells a later start how far a rewrite had got.
 * WriteRestructureStarted makes the file with its first slot, and WriteRestructureSorted later
 * opens that same file and adds the second, so the calls have to come in that order. The reader
 * looks at the second slot alone: when it is whole, its parameters let the same division of
 * records be worked out again.
 */
#include "db/RestructureLog.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>

namespace pv {
namespace {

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
    // Taken after the other fields are set, since it hashes the slot's first 56 bytes as they
    // stand; a field changed later would make Valid reject the slot.
    s.check = Fnv(&s, offsetof(Slot, check));
    return s;
}

bool Valid(const Slot& s) {
    return std::memcmp(s.magic, kMagic, sizeof kMagic) == 0 &&
           s.check == Fnv(&s, offsetof(Slot, check)) && (s.stage == kStarted || s.stage == kSorted);
}

}  // namespace

std::optional<RestructureIntent> ReadRestructureSorted(DbFileSystem& fs,
                                                       const QString& intentPath) {
    std::unique_ptr<DbFile> log = fs.Open(intentPath, OpenMode::Read);
    Slot s{};
    // A file that ends before byte 576 gives a short read, as it does when only slot 0 was
    // written, and counts as not sorted rather than as an error.
    if (log->ReadAt(kSlotBytes, &s, sizeof s) != sizeof s || !Valid(s) || s.stage != kSorted)
        return std::nullopt;
    return RestructureIntent{
        {s.maxArchive, s.maxDatabase, s.beginDate, s.endDate, s.splitDate, s.reordered != 0},
        s.sortedRecords};
}

bool RestructureSortedIsComplete(DbFileSystem& fs, const QString& intentPath) {
    return ReadRestructureSorted(fs, intentPath).has_value();
}

void WriteRestructureStarted(DbFileSystem& fs, const RestructureFiles& files,
                             const SplitParams& params) {
    const Slot s = MakeSlot(kStarted, params, 0);
    std::unique_ptr<DbFile> log = fs.Create(files.Intent, FileMode::Like(files.Database));
    log->WriteAt(0, &s, sizeof s);
    log->Sync();
    fs.SyncDirectoryOf(files.Intent);
}

void WriteRestructureSorted(DbFileSystem& fs, const RestructureFiles& files,
                            const SplitParams& params, std::int64_t sortedRecords) {
    const Slot s = MakeSlot(kSorted, params, sortedRecords);
    // The file's name was synced when slot 0 was written, so syncing the contents is enough here.
    std::unique_ptr<DbFile> log = fs.Open(files.Intent, OpenMode::ReadWrite);
    log->WriteAt(kSlotBytes, &s, sizeof s);
    log->Sync();
}

}  // namespace pv
