// Day numbers as the database compares them, and record moves inside and between the database
// and archive files that survive a crash or a power cut at any moment.
//
// A move is first written down as a plan: a list of operations (copy records, write template
// days, write one given day, cut a file), grouped into steps. Within a step no operation writes
// over what the same or an earlier operation of the step reads, so a step can be run again
// from its start after it was interrupted, and it gives the same bytes. After each step every
// file it wrote is synced, and only then may a later step overwrite the records it copied.
// That is what lets the side file of MoveLog.h finish an interrupted move from its last step.
//
// Records that move by less than half a block (and by fewer records than they are) go through
// a scratch area of two blocks behind the file's end: a block written in place would cover
// part of its own source, and a torn write of it could lose days. Records that move further go
// directly, in pieces of at most the shift, in the direction of the move (each piece its own
// step, which costs a sync, hence the scratch for short shifts). Every copy goes through one
// bounded buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "db/DbFile.h"
#include "db/Records.h"

namespace pv {

constexpr std::int64_t kMoveBufferBytes = std::int64_t{8} * 1024 * 1024;
constexpr std::int64_t kMoveBlockRecords = kMoveBufferBytes / kDayRecordSize;
static_assert(kMoveBlockRecords >= 1);

// The whole day of a date, truncated toward zero. NaN, infinities and values outside int32
// count as day 0, which the database treats as no valid date.
std::int64_t WholeDay(double date);

inline std::int64_t RecordOffset(std::int64_t index) {
    return index * kDayRecordSize;
}

// Reused by the copies of one operation; grows up to one block.
class MoveBuffer {
  public:
    char* Records(std::int64_t count);

  private:
    std::vector<char> bytes_;
};

// The files a plan works on.
enum MoveFile : std::uint8_t { kDatabaseFile = 0, kArchiveFile = 1, kMoveFiles = 2 };

struct MoveOp {
    // Rewrite: the operation's own day over a stored day of the same date, left alone when
    // that record holds another date by then (a later operation has moved it).
    enum Kind : std::uint8_t { Copy = 1, Template = 2, Day = 3, Cut = 4, Rewrite = 5 };
    std::uint8_t kind = 0;
    std::uint8_t srcFile = 0;
    std::uint8_t dstFile = 0;
    std::uint8_t newStep = 0;  // the first operation of a step
    std::int64_t src = 0;      // Copy: first record read; Template: see below
    std::int64_t dst = 0;      // first record written; Cut: the records kept
    std::int64_t count = 0;    // records written
    double date = 0;           // Template: day j is dated date - (src - j)
};

class MovePlan {
  public:
    // Scratch areas start at these record indexes, behind every record the operation uses.
    // Copies and moves go in blocks of blockRecords (DbState::MoveBlockRecords; at most
    // kMoveBlockRecords, the size of the buffers, and that when it is not positive).
    explicit MovePlan(std::int64_t databaseScratch, std::int64_t archiveScratch = 0,
                      std::int64_t blockRecords = kMoveBlockRecords);

    // Count records from one place to another that does not overlap it.
    void Copy(std::uint8_t srcFile, std::int64_t from, std::uint8_t dstFile, std::int64_t to,
              std::int64_t count);
    // Count records from record index from to index to within one file (they may overlap).
    void Move(std::uint8_t file, std::int64_t from, std::int64_t to, std::int64_t count);
    // Count template days from record to on; day j is dated stopDate - (back - j).
    void Template(std::uint8_t file, std::int64_t to, std::int64_t count, double stopDate,
                  std::int64_t back);
    // The operation's own day (kept in the side file) at record to.
    void Day(std::uint8_t file, std::int64_t to);
    // The operation's own day over the stored day of its date at record to.
    void Rewrite(std::uint8_t file, std::int64_t to);
    // The file cut (or grown) to records whole records.
    void Cut(std::uint8_t file, std::int64_t records);

    const std::vector<MoveOp>& Ops() const { return ops_; }
    // One past the last record the plan writes in file, its scratch included.
    std::int64_t Extent(std::uint8_t file) const { return extent_[file]; }

  private:
    void Add(MoveOp op);
    std::int64_t scratch_[kMoveFiles];
    std::int64_t extent_[kMoveFiles] = {0, 0};
    std::vector<MoveOp> ops_;
    std::size_t stepStart_ = 0;
    std::int64_t block_;
};

// How many steps ops make (ops[0] always starts one).
std::size_t StepCount(const std::vector<MoveOp>& ops);

// What a plan runs on: files[k] for every MoveFile the plan uses, the template for template
// days and the operation's own day (may be null when the plan has no Day).
struct MoveTargets {
    DbFile* files[kMoveFiles] = {nullptr, nullptr};
    const DayRecord* tmpl = nullptr;
    const DayRecord* day = nullptr;
};

// Runs the steps from step first on. After each step the files it wrote are synced, then
// afterStep(steps done) is called (the side file records its progress there).
void RunSteps(const MoveTargets& targets, const std::vector<MoveOp>& ops, std::size_t first,
              const std::function<void(std::size_t)>& afterStep);

// A move within one file, with no side file: for tests of the plan itself.
void MoveRecords(DbFile& file, std::int64_t from, std::int64_t to, std::int64_t count);

}  // namespace pv
