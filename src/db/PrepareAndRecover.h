// Start-up preparation of one group's database.
//
// Before the server listens, every group with a database file gets: the missing days between
// stored days filled with template days, the past days beyond Count moved into the archive
// file (at most CountArc kept there), CanPrepend decided, and the index of dates and positions
// loaded (Index.h).
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include "db/DbFile.h"
#include "db/Records.h"

namespace pv {

class DbState;
struct GroupDatabase;

// Files larger than this (60 records) no longer take days in front of their first day.
constexpr std::int64_t kPrependLimitBytes = 3345960;
// Gaps are filled up to this many days after today.
constexpr std::int64_t kGapHorizonDays = 700;

// The start-up steps of one group with a database: PrepareDatabase, row 74, LoadIndex (row 71
// when out of order), FirstDate. Any failure logs row 8 with the Alias and leaves the group
// with an empty index. today is the whole local day number.
void OpenGroupDatabase(GroupDatabase& group, std::int32_t today);
// The same for the real local date.
void OpenGroupDatabase(GroupDatabase& group);

// Finishes a move that a crash left behind (MoveLog.h), then fills gaps and archives past days
// beyond Count, every move synced step by step. Throws when the database file cannot be
// opened; every later failure is logged here (row 29) and clears CanPrepend.
void PrepareDatabase(GroupDatabase& group, std::int32_t today);
void PrepareDatabase(GroupDatabase& group);

// Finishes a move left behind, then fills the missing days between stored days (up to
// today + 700) with copies of the template.
// The file's trailing part, if any, must already be cut off. Returns an empty text, or the
// text to log after the group's Alias and " -> ".
QString FillGaps(DbState& state, DbFile& file, const DayRecord& tmpl, double today);

// Cuts a trailing part shorter than a record off a file that is about to be written, and logs
// row 29 with the group's Alias when there was one: such bytes are never read as a day, and a
// write must not make them one.
void CutPartialRecord(GroupDatabase& group, DbFile& file);

}  // namespace pv
