#include "db/Moves.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pv {

std::int64_t WholeDay(double date) {
    if (!std::isfinite(date)) return 0;
    double whole = std::trunc(date);
    if (whole < std::numeric_limits<std::int32_t>::min() ||
        whole > std::numeric_limits<std::int32_t>::max())
        return 0;
    return static_cast<std::int64_t>(whole);
}

char* MoveBuffer::Records(std::int64_t count) {
    auto bytes = static_cast<std::size_t>(std::min(count, kMoveBlockRecords) * kDayRecordSize);
    if (bytes_.size() < bytes) bytes_.resize(bytes);
    return bytes_.data();
}

void MoveRecords(DbFile& file, std::int64_t from, std::int64_t to, std::int64_t count,
                 MoveBuffer& buffer) {
    const std::int64_t shift = to - from;
    if (shift == 0 || count <= 0) return;
    const std::int64_t piece = std::min(shift > 0 ? shift : -shift, kMoveBlockRecords);
    char* buf = buffer.Records(count);

    if (shift > 0) {
        // Towards the end: blocks from the last record backwards, each written from its end.
        // Every write lands on records that were already moved or behind the old end.
        for (std::int64_t end = from + count; end > from;) {
            std::int64_t start = std::max(from, end - kMoveBlockRecords);
            file.ReadExactAt(RecordOffset(start), buf,
                             static_cast<std::size_t>(RecordOffset(end - start)));
            for (std::int64_t e = end; e > start;) {
                std::int64_t s = std::max(start, e - piece);
                file.WriteAt(RecordOffset(s + shift), buf + RecordOffset(s - start),
                             static_cast<std::size_t>(RecordOffset(e - s)));
                e = s;
            }
            end = start;
        }
    } else {
        // Towards the start: blocks from the first record on, each written from its start.
        for (std::int64_t start = from; start < from + count;) {
            std::int64_t end = std::min(from + count, start + kMoveBlockRecords);
            file.ReadExactAt(RecordOffset(start), buf,
                             static_cast<std::size_t>(RecordOffset(end - start)));
            for (std::int64_t s = start; s < end;) {
                std::int64_t e = std::min(end, s + piece);
                file.WriteAt(RecordOffset(s + shift), buf + RecordOffset(s - start),
                             static_cast<std::size_t>(RecordOffset(e - s)));
                s = e;
            }
            start = end;
        }
    }
}

void CopyRecords(DbFile& source, std::int64_t from, DbFile& target, std::int64_t to,
                 std::int64_t count, MoveBuffer& buffer) {
    char* buf = buffer.Records(count);
    for (std::int64_t done = 0; done < count;) {
        std::int64_t k = std::min(kMoveBlockRecords, count - done);
        auto bytes = static_cast<std::size_t>(RecordOffset(k));
        source.ReadExactAt(RecordOffset(from + done), buf, bytes);
        target.WriteAt(RecordOffset(to + done), buf, bytes);
        done += k;
    }
}

}  // namespace pv
