/*
 * Builds the in-memory index of day positions and uses it as a starting hint for a search in the
 * file. LookupIndex picks the last entry on or before a date, and LocateDay checks that hint
 * against the file before it scans forward. Only whole records count, and the scan relies on
 * ascending dates.
 */
#include "db/Index.h"

#include <memory>

#include "db/GroupDatabase.h"
#include "db/Moves.h"

namespace pv {
namespace {

double DateAt(DbFile& file, std::int64_t position) {
    double date;
    file.ReadExactAt(position, &date, sizeof date);
    return date;
}

}  // namespace

std::int32_t LoadIndex(DbFileSystem& files, DbFile* file, std::vector<IndexEntry>& index,
                       const QString& path) {
    std::unique_ptr<DbFile> own;
    if (!file) {
        own = files.Open(path, OpenMode::Read);
        file = own.get();
    }
    const std::int64_t n = file->Size() / kDayRecordSize;
    index.assign(static_cast<std::size_t>(n), IndexEntry{});
    // Starting from 0 means that a first record whose whole day is 0 or less also sets result to
    // 1.
    std::int64_t prev = 0;
    std::int32_t result = 0;
    for (std::int64_t k = 0; k < n; ++k) {
        double date = DateAt(*file, RecordOffset(k));
        index[static_cast<std::size_t>(k)] = {date, static_cast<std::int32_t>(RecordOffset(k))};
        std::int64_t w = WholeDay(date);
        if (w <= prev) result = 1;
        prev = w;
    }
    return result;
}

std::int32_t LookupIndex(GroupDatabase& group, double date) {
    if (date == group.CachedDate) return group.CachedPosition;
    std::int32_t result = 0;
    // With days 10, 12 and 15 indexed, a lookup of 13 stops at 15 and returns the position of 12.
    for (const IndexEntry& e : group.Index) {
        if (e.Date > date) break;
        result = e.Position;
    }
    group.CachedPosition = result;
    group.CachedDate = date;
    return result;
}

DayLocation LocateDay(GroupDatabase& group, DbFile& file, std::int64_t t) {
    const std::int64_t end = WholeRecordsEnd(file);
    std::int64_t position = LookupIndex(group, static_cast<double>(t));
    // From a hint off a record boundary the scan would misread dates, and from one dated after t
    // it would miss the day, so both start over at 0.
    if (position <= 0 || position >= end || position % kDayRecordSize != 0 ||
        WholeDay(DateAt(file, position)) > t)
        position = 0;
    for (; position < end; position += kDayRecordSize) {
        std::int64_t w = WholeDay(DateAt(file, position));
        if (w == t) return {DayPlace::Found, position};
        if (w > t) return {DayPlace::Later, position};
    }
    return {DayPlace::End, end};
}

std::optional<double> FirstStoredDate(DbFileSystem& files, const QString& path) {
    std::unique_ptr<DbFile> file = files.Open(path, OpenMode::Read);
    if (WholeRecordsEnd(*file) == 0) return std::nullopt;
    return DateAt(*file, 0);
}

std::int64_t WholeRecordsEnd(DbFile& file) {
    std::int64_t size = file.Size();
    return size - size % kDayRecordSize;
}

}  // namespace pv
