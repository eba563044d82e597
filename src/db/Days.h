// The four day operations that the request dispatcher runs on a group's database file: read up
// to 7 days into the reply buffer, apply one change to one day, copy parts of one day onto
// another, and the write behind the copy. Each opens the file unshared, finds its day from the
// index hint by a forward scan of dates, and closes the file before it returns. A day that is
// not stored is made from the group's template: a read only shows it, a write inserts it in
// date order. A failed read or write is tried once more.
//
// The writes (ApplyChange, StoreDay and so CopyDay) first finish a move that a crash or an
// earlier failure left behind, and return only when the changed day is on the disk: a stored
// day is rewritten in place after its record is synced in the side file; a new day goes in
// (insertion or append) as a move with a side file, synced step by step, whose room on the
// disk is reserved before anything moves (a full disk refuses it as a failed write, with the
// files as they were). The request layer
// acknowledges a change after they return. A write that fails twice marks what it left in the
// side file refused, so that finishing it later leaves the refused day out.
#pragma once

#include <cstdint>

#include "db/DbFile.h"
#include "db/Records.h"

namespace pv {

struct GroupDatabase;

// Fills day blocks 0 to min(count, 7) - 1 of the ReplyBuffer (block 0 always) with the days
// from date on. Throws when the database file cannot be opened; later failures are retried once
// and then logged. Returns false when the second try failed too: the blocks then hold whatever
// the failed reads left, and must not be shown to anybody. When a failed write, start-up or
// restructure of this server left a move or a Restructure behind for the database, it is
// finished first. A move that cannot be finished now (no room on the disk for its rest) is read
// as it will be once finished; a Restructure that cannot be makes the read return false (row 30
// logged) rather than show the half-done files.
bool ReadDays(GroupDatabase& group, std::int32_t count, double date);

// What ApplyChange and StoreDay return besides 0 (kWriteFailed: ApplyChange only).
constexpr std::int32_t kInsertRefused = -1;  // in front of the first day while CanPrepend is 0
constexpr std::int32_t kWriteFailed = -2;    // the write failed twice (row 32 logged)

// Applies change code / subCode of request to day request.Date and saves what the code says in
// the group's Notice. Returns kInsertRefused when the day would have to go in front of the first
// day while CanPrepend is 0, kWriteFailed when the day could not be written, else 0.
std::int32_t ApplyChange(GroupDatabase& group, std::int32_t code, std::int32_t subCode,
                         const Request& request);

// Copies the sections flagged in the group's CopyRequest from day SourceDate onto day Date.
// Returns StoreDay's result, or 0 when the source day could not be read.
std::int32_t CopyDay(GroupDatabase& group);

// Writes the sections of day that CopyRequest flags into the stored day of date, creating it
// when missing. Returns kInsertRefused as ApplyChange does (row 34 logged), else 0: also when
// date is day 0 (row 33, nothing written) and when the write failed twice (row 32). Only
// ChangeWritten, false then, tells those apart from a day that reached the disk.
std::int32_t StoreDay(GroupDatabase& group, const DayRecord& day, double date);

// The day block i (0 to 6) of a reply buffer.
inline std::uint8_t* DayBlock(std::uint8_t* replyBuffer, int i) {
    return replyBuffer + sizeof(DayReplyHeader) + static_cast<std::size_t>(i) * sizeof(DayRecord);
}

}  // namespace pv
