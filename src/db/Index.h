// The index of one group's database: the date and position of every record, loaded at start-up,
// and the search for a day that starts from it. The index only tells the day operations where to
// start reading: the file decides, so an index older than the file costs a longer scan and never
// a wrong day.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "db/DbFile.h"
#include "db/Records.h"

namespace pv {

struct GroupDatabase;

// Rebuilds index from the database file (opened here from path, for reading, when file is
// null). Returns 1 when the dates are not strictly increasing by whole day, else 0. Throws when
// the file cannot be opened or read.
std::int32_t LoadIndex(DbFileSystem& files, DbFile* file, std::vector<IndexEntry>& index,
                       const QString& path);

// The position of the last indexed day dated on or before date; 0 when there is none. The last
// answer is kept for a repeated date.
std::int32_t LookupIndex(GroupDatabase& group, double date);

enum class DayPlace {
    Found,  // a record of the day at position
    Later,  // the day is missing and belongs in front of the record at position
    End,    // no record of the day or later; position is the end of the whole records
};

struct DayLocation {
    DayPlace place;
    std::int64_t position;
};

// Finds whole day t in an open database file, starting from the index hint. A hint that lies
// past t (the file changed since the index was built) sends the scan back to the start.
DayLocation LocateDay(GroupDatabase& group, DbFile& file, std::int64_t t);

// The date of the first whole record of the database file at path, read from the file itself
// (the index does not follow days put in front of the first one); none when the file holds no
// whole record. Throws when the file cannot be opened or read.
std::optional<double> FirstStoredDate(DbFileSystem& files, const QString& path);

// The end of the file's whole records: a trailing part shorter than a record is never a day.
std::int64_t WholeRecordsEnd(DbFile& file);

}  // namespace pv
