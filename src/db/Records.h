// The fixed layouts of the group database, packed and little-endian as they stand on disk and
// on the wire.
//
//   DayRecord      55,766 bytes: one calendar day. Database and archive files are flat arrays of
//                 them in increasing Date order, no header; record k at k * 55,766.
//   IndexEntry    12 bytes: Date, Position of one database record.
//   Request  2,346 bytes: every database request, and the replies 1000, 3000, 7000.
//   DayReplyHeader 24 bytes, followed by up to 7 days: the day reply 2000.
#pragma once

#include <QString>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/WireCodes.h"
#include "platform/File.h"
#include "platform/ShortString.h"

namespace pv {

constexpr std::int32_t kTemplateVersion = 200000033;
constexpr int kScheduleRows = 70;
constexpr int kListEntries = 60;
constexpr int kReplyDays = 7;

struct DayRecord {
    double Date;
    std::int32_t Version;
    ShortString<255> Title;
    std::uint8_t Memo[2048];
    ShortString<5> SlotTimes[kScheduleRows];
    ShortString<255> SlotTexts[kScheduleRows];
    std::uint8_t Reserved1[4270];
    ShortString<255> List1[kListEntries];
    ShortString<255> List2[kListEntries];
    std::uint8_t Reserved2[120];
} __attribute__((packed));

static_assert(sizeof(DayRecord) == 55766);
static_assert(offsetof(DayRecord, Date) == 0);
static_assert(offsetof(DayRecord, Version) == 8);
static_assert(offsetof(DayRecord, Title) == 12);
static_assert(offsetof(DayRecord, Memo) == 268);
static_assert(offsetof(DayRecord, SlotTimes) == 2316);
static_assert(offsetof(DayRecord, SlotTexts) == 2736);
static_assert(offsetof(DayRecord, Reserved1) == 20656);
static_assert(offsetof(DayRecord, List1) == 24926);
static_assert(offsetof(DayRecord, List2) == 40286);
static_assert(offsetof(DayRecord, Reserved2) == 55646);

constexpr std::int64_t kDayRecordSize = sizeof(DayRecord);

// 9999-12-31 as a day number: the last day a calendar, or a person, means.
constexpr double kLastRealDay = 2958465;
// Whether a stored date names a day from 1899-12-31 to 9999-12-31. The null date (whole part 0)
// does not, nor does a negative one, NaN, an infinity or a number like 1e300, which only a
// damaged file holds.
inline bool IsRealDay(double date) {
    return std::isfinite(date) && date >= 1 && date < kLastRealDay + 1;
}

struct IndexEntry {
    double Date;
    std::int32_t Position;
} __attribute__((packed));

static_assert(sizeof(IndexEntry) == 12);
static_assert(offsetof(IndexEntry, Position) == 8);

struct Request {
    std::int32_t Code;
    std::int32_t SubCode;
    std::int32_t OrigCode;
    double Date;
    double SourceDate;
    std::uint16_t DayCount;
    std::uint8_t Tag;
    std::uint8_t CopyTitle;
    std::uint8_t CopyMemo;
    std::uint8_t CopySchedule;
    std::uint8_t CopyList1;
    std::uint8_t CopyList2;
    ShortString<5> Label;
    ShortString<255> Text;
    std::uint8_t Memo[2048];
} __attribute__((packed));

static_assert(sizeof(Request) == 2346);
static_assert(offsetof(Request, SubCode) == 4);
static_assert(offsetof(Request, OrigCode) == 8);
static_assert(offsetof(Request, Date) == 12);
static_assert(offsetof(Request, SourceDate) == 20);
static_assert(offsetof(Request, DayCount) == 28);
static_assert(offsetof(Request, Tag) == 30);
static_assert(offsetof(Request, CopyTitle) == 31);
static_assert(offsetof(Request, CopyMemo) == 32);
static_assert(offsetof(Request, CopySchedule) == 33);
static_assert(offsetof(Request, CopyList1) == 34);
static_assert(offsetof(Request, CopyList2) == 35);
static_assert(offsetof(Request, Label) == 36);
static_assert(offsetof(Request, Text) == 42);
static_assert(offsetof(Request, Memo) == 298);

struct DayReplyHeader {
    std::int32_t Code;  // 2000
    std::int32_t Kind;  // 1 days read, 2 days after a copy
    std::int32_t Reserved;
    double Date;
    std::int32_t DayCount;
} __attribute__((packed));

static_assert(sizeof(DayReplyHeader) == 24);
static_assert(offsetof(DayReplyHeader, Kind) == 4);
static_assert(offsetof(DayReplyHeader, Date) == 12);
static_assert(offsetof(DayReplyHeader, DayCount) == 20);

constexpr std::size_t kReplyBufferSize = sizeof(DayReplyHeader) + kReplyDays * sizeof(DayRecord);
static_assert(kReplyBufferSize == 390386);

// Fills the template's version and time labels (every other field emptied): a label every
// step + 1 hours from beginHour, the last one the first hour that reaches endHour, in rows
// 0, 2, 4, ... up to row 68.
void BuildTemplate(DayRecord& tmpl, std::int32_t beginHour, std::int32_t endHour,
                   std::int32_t step);

// The archive beside a database file: its extension replaced by ".arc".
inline QString ArchivePath(const QString& databasePath) {
    return ReplaceExtension(databasePath, ".arc");
}

}  // namespace pv
