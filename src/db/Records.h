// The fixed layouts of the group database, packed and little-endian as they stand on disk and
// on the wire.
//
//   TMyDBDay      55,766 bytes: one calendar day. Database and archive files are flat arrays of
//                 them in increasing Date order, no header; record k at k * 55,766.
//   TmyDBIndex    12 bytes: Date, Position of one database record.
//   TMyDBRequest  2,346 bytes: every database request, and the replies 1000, 3000, 7000.
//   TMyDBReplyHeader 24 bytes, followed by up to 7 days: the day reply 2000.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ShortString.h"

namespace pv {

constexpr std::int32_t kTemplateVersion = 200000033;
constexpr int kScheduleRows = 70;
constexpr int kListEntries = 60;
constexpr int kReplyDays = 7;

struct TMyDBDay {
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

static_assert(sizeof(TMyDBDay) == 55766);
static_assert(offsetof(TMyDBDay, Date) == 0);
static_assert(offsetof(TMyDBDay, Version) == 8);
static_assert(offsetof(TMyDBDay, Title) == 12);
static_assert(offsetof(TMyDBDay, Memo) == 268);
static_assert(offsetof(TMyDBDay, SlotTimes) == 2316);
static_assert(offsetof(TMyDBDay, SlotTexts) == 2736);
static_assert(offsetof(TMyDBDay, Reserved1) == 20656);
static_assert(offsetof(TMyDBDay, List1) == 24926);
static_assert(offsetof(TMyDBDay, List2) == 40286);
static_assert(offsetof(TMyDBDay, Reserved2) == 55646);

constexpr std::int64_t kDayRecordSize = sizeof(TMyDBDay);

struct TmyDBIndex {
    double Date;
    std::int32_t Position;
} __attribute__((packed));

static_assert(sizeof(TmyDBIndex) == 12);
static_assert(offsetof(TmyDBIndex, Position) == 8);

struct TMyDBRequest {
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

static_assert(sizeof(TMyDBRequest) == 2346);
static_assert(offsetof(TMyDBRequest, SubCode) == 4);
static_assert(offsetof(TMyDBRequest, OrigCode) == 8);
static_assert(offsetof(TMyDBRequest, Date) == 12);
static_assert(offsetof(TMyDBRequest, SourceDate) == 20);
static_assert(offsetof(TMyDBRequest, DayCount) == 28);
static_assert(offsetof(TMyDBRequest, Tag) == 30);
static_assert(offsetof(TMyDBRequest, CopyTitle) == 31);
static_assert(offsetof(TMyDBRequest, CopyMemo) == 32);
static_assert(offsetof(TMyDBRequest, CopySchedule) == 33);
static_assert(offsetof(TMyDBRequest, CopyList1) == 34);
static_assert(offsetof(TMyDBRequest, CopyList2) == 35);
static_assert(offsetof(TMyDBRequest, Label) == 36);
static_assert(offsetof(TMyDBRequest, Text) == 42);
static_assert(offsetof(TMyDBRequest, Memo) == 298);

struct TMyDBReplyHeader {
    std::int32_t Code;  // 2000
    std::int32_t Kind;  // 1 days read, 2 days after a copy
    std::int32_t Reserved;
    double Date;
    std::int32_t DayCount;
} __attribute__((packed));

static_assert(sizeof(TMyDBReplyHeader) == 24);
static_assert(offsetof(TMyDBReplyHeader, Kind) == 4);
static_assert(offsetof(TMyDBReplyHeader, Date) == 12);
static_assert(offsetof(TMyDBReplyHeader, DayCount) == 20);

constexpr std::size_t kReplyBufferSize = sizeof(TMyDBReplyHeader) + kReplyDays * sizeof(TMyDBDay);
static_assert(kReplyBufferSize == 390386);

// Fills the template's version and time labels (every other field emptied): a label every
// step + 1 hours from beginHour, the last one the first hour that reaches endHour, in rows
// 0, 2, 4, ... up to row 68.
void BuildTemplate(TMyDBDay& tmpl, std::int32_t beginHour, std::int32_t endHour, std::int32_t step);

}  // namespace pv
