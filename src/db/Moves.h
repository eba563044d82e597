// Day numbers as the database compares them, and record moves inside and between database
// files that never leave a stored day without a copy on disk.
//
// A move goes through a bounded buffer (kMoveBufferBytes) in large reads, whatever the file's
// size. Writes go out in pieces of at most |shift| records, in the direction of the move (from
// the end backwards when records move towards the end), so that no write ever covers a record
// that has not reached its new place yet: a process killed at any moment leaves every record
// at least once in the file, at worst twice. This is the order of a move one record at a time;
// for a shift of one record it is exactly that sequence of writes.
#pragma once

#include <cstdint>
#include <vector>

#include "db/DbFile.h"
#include "db/Records.h"

namespace pv {

constexpr std::int64_t kMoveBufferBytes = 8 * 1024 * 1024;
constexpr std::int64_t kMoveBlockRecords = kMoveBufferBytes / kDayRecordSize;
static_assert(kMoveBlockRecords >= 1);

// The whole day of a date, truncated toward zero. NaN, infinities and values outside int32
// count as day 0, which the database treats as no valid date.
std::int64_t WholeDay(double date);

inline std::int64_t RecordOffset(std::int64_t index) {
    return index * kDayRecordSize;
}

// Reused by the moves of one operation; grows up to kMoveBufferBytes.
class MoveBuffer {
  public:
    char* Records(std::int64_t count);

  private:
    std::vector<char> bytes_;
};

// Moves count records from record index from to record index to within one file.
void MoveRecords(DbFile& file, std::int64_t from, std::int64_t to, std::int64_t count,
                 MoveBuffer& buffer);
// Copies count records from one file to another (an append or any place that holds nothing
// that is still needed).
void CopyRecords(DbFile& source, std::int64_t from, DbFile& target, std::int64_t to,
                 std::int64_t count, MoveBuffer& buffer);

}  // namespace pv
