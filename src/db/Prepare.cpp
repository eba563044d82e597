/*
 * Builds a group's in-memory index from the date at the start of each stored record, in file
 * order.
 */
#include "db/Prepare.h"

#include "db/Records.h"
#include "net/Registry.h"
#include "platform/File.h"

namespace pv {

void PrepareDatabase(TMyDBUser& group) {
    File db = File::OpenExclusive(group.Name, OpenMode::ReadWrite);
    group.CanPrepend = 1;
}

bool LoadIndex(TMyDBUser& group) {
    File db = File::OpenExclusive(group.Name, OpenMode::Read);
    // Integer division leaves a trailing part shorter than a record out of the index.
    std::int64_t records = db.Size() / kDayRecordSize;
    group.Index.clear();
    group.Index.reserve(static_cast<std::size_t>(records));
    bool ordered = true;
    for (std::int64_t k = 0; k < records; ++k) {
        double date;
        db.ReadExactAt(k * kDayRecordSize, &date, sizeof date);
        // Compares whole days, so 45000.75 after 45000.25 counts as out of order; the entry is
        // still added.
        if (!group.Index.empty() && static_cast<std::int64_t>(date) <=
                                        static_cast<std::int64_t>(group.Index.back().Date))
            ordered = false;
        group.Index.push_back({date, static_cast<std::int32_t>(k * kDayRecordSize)});
    }
    return ordered;
}

}  // namespace pv
