#include "db/Days.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/EventLog.h"
#include "core/Messages.h"
#include "db/GroupDatabase.h"
#include "db/Index.h"
#include "db/MoveLog.h"
#include "db/Moves.h"
#include "db/PrepareAndRecover.h"
#include "db/RestructureFinish.h"

namespace pv {
namespace {

void MakeTemplateDay(GroupDatabase& group, std::int64_t t) {
    group.WorkDay = group.Template;
    group.WorkDay.Date = static_cast<double>(t);
}

// Writes WorkDay into a new record slot at position: every record from there to the end moves
// one record towards the end, the last record first, and WorkDay takes the slot. All of it is
// one move with a side file, so a crash leaves either the old file or, once the next write or
// start has finished the move, the new one.
void InsertAt(GroupDatabase& group, DbFile& file, std::int64_t position, std::int64_t end) {
    const std::int64_t first = position / kDayRecordSize;
    const std::int64_t records = end / kDayRecordSize;
    MovePlan plan(records + 1, 0, group.Db->MoveBlockRecords);
    plan.Move(kDatabaseFile, first, first + 1, records - first);
    plan.Day(kDatabaseFile, first);
    if (plan.Extent(kDatabaseFile) > records + 1) plan.Cut(kDatabaseFile, records + 1);
    group.OwnMovePending = true;
    RunMove(group.Files(), file, nullptr, plan, group.Template, &group.WorkDay);
    group.OwnMovePending = false;
}

// Appends WorkDay as a new last record. Also through a side file: a power cut during a plain
// append could leave the size grown but the record's first bytes unwritten, a day dated 0.
void AppendAt(GroupDatabase& group, DbFile& file, std::int64_t end) {
    MovePlan plan(end / kDayRecordSize + 1, 0, group.Db->MoveBlockRecords);
    plan.Day(kDatabaseFile, end / kDayRecordSize);
    group.OwnMovePending = true;
    RunMove(group.Files(), file, nullptr, plan, group.Template, &group.WorkDay);
    group.OwnMovePending = false;
}

// In front of the first day only while the database's start is open (row 34 otherwise).
bool MayInsertAt(const GroupDatabase& group, std::int64_t position) {
    return position > 0 || group.CanPrepend == 1;
}

// Rows k+1..last := rows k..last-1, from the end; the last entry's old text is lost.
template <typename Row>
void ShiftDown(Row* rows, int r, int last) {
    for (int k = last; k > r; --k) rows[k].assign(rows[k - 1]);
}
template <typename Row>
void ShiftUp(Row* rows, int r, int last) {
    for (int k = r; k < last; ++k) rows[k].assign(rows[k + 1]);
}

bool IsOneMark(const ShortString<5>& label) {
    return label.length() == 1 && label.chars[0] == '1';
}

// One change to WorkDay. A row or entry number outside its table makes a change that changes
// nothing, not even in the Notice: such a request must not reach past the addressed table.
void ChangeDay(GroupDatabase& group, std::int32_t code, std::int32_t r, const Request& request) {
    DayRecord& day = group.WorkDay;
    Request& notice = group.Notice;
    const bool row = r >= 0 && r < kScheduleRows;
    const bool entry = r >= 0 && r < kListEntries;
    constexpr std::size_t kMemoChanged = sizeof day.Memo - 1;  // the last byte is never changed
    constexpr int kLastRow = kScheduleRows - 1, kLastEntry = kListEntries - 1;

    auto insertIntoList = [&](ShortString<255>* list) {
        notice.Label.assign(request.Label);
        notice.Text.assign(list[r]);
        if (IsOneMark(request.Label)) ShiftDown(list, r, kLastEntry);
        list[r].assign(request.Text);
    };
    auto deleteFromList = [&](ShortString<255>* list) {
        notice.Text.assign(list[r]);
        ShiftUp(list, r, kLastEntry);
        list[kLastEntry].clear();
    };
    auto restoreIntoList = [&](ShortString<255>* list) {
        ShiftDown(list, r, kLastEntry);
        list[r].assign(notice.Text);
    };

    switch (code) {
        case kChangeTitle:
            notice.Text.assign(day.Title);
            day.Title.assign(request.Text);
            break;
        case kChangeNotes:
            std::memcpy(notice.Memo, day.Memo, kMemoChanged);
            std::memcpy(day.Memo, request.Memo, kMemoChanged);
            break;
        case kChangeRow:
            if (!row) break;
            notice.Label.assign(day.SlotTimes[r]);
            notice.Text.assign(day.SlotTexts[r]);
            day.SlotTimes[r].assign(request.Label);
            day.SlotTexts[r].assign(request.Text);
            break;
        case kChangeEntry1:
            if (entry) insertIntoList(day.List1);
            break;
        case kChangeEntry2:
            if (entry) insertIntoList(day.List2);
            break;
        case kDeleteEntry1:
            if (entry) deleteFromList(day.List1);
            break;
        case kDeleteEntry2:
            if (entry) deleteFromList(day.List2);
            break;
        case kRestoreEntry1:
            if (entry) restoreIntoList(day.List1);
            break;
        case kRestoreEntry2:
            if (entry) restoreIntoList(day.List2);
            break;
        case kInsertRow:
            if (!row || day.SlotTimes[kLastRow].length() != 0 ||
                day.SlotTexts[kLastRow].length() != 0)
                break;
            ShiftDown(day.SlotTimes, r, kLastRow);
            ShiftDown(day.SlotTexts, r, kLastRow);
            day.SlotTimes[r].assign(request.Label);
            day.SlotTexts[r].assign(request.Text);
            break;
        case kDeleteRow:
            if (!row) break;
            ShiftUp(day.SlotTimes, r, kLastRow);
            ShiftUp(day.SlotTexts, r, kLastRow);
            day.SlotTimes[kLastRow].clear();
            day.SlotTexts[kLastRow].clear();
            break;
        default:
            break;
    }
}

// The sections of source that CopyRequest flags, copied into WorkDay. Date, Version and the
// reserved blocks of the stored day stay its own.
void MergeDay(GroupDatabase& group, const DayRecord& source) {
    const Request& flags = group.CopyRequest;
    DayRecord& day = group.WorkDay;
    if (flags.CopyTitle) day.Title.assign(source.Title);
    if (flags.CopyMemo) std::memcpy(day.Memo, source.Memo, sizeof day.Memo);
    if (flags.CopySchedule) {
        std::memcpy(day.SlotTimes, source.SlotTimes, sizeof day.SlotTimes);
        std::memcpy(day.SlotTexts, source.SlotTexts, sizeof day.SlotTexts);
    }
    if (flags.CopyList1) std::memcpy(day.List1, source.List1, sizeof day.List1);
    if (flags.CopyList2) std::memcpy(day.List2, source.List2, sizeof day.List2);
}

// Writes the edited WorkDay over the stored day at position through the side file, so that a
// power cut leaves that day old or new, never a mix of both.
void RewriteAt(GroupDatabase& group, DbFile& file, std::int64_t position) {
    group.OwnMovePending = true;
    RunRewrite(group.Files(), file, position / kDayRecordSize, group.ChangeBefore, group.WorkDay);
    group.OwnMovePending = false;
}

// The common write path of ApplyChange and StoreDay: find day t, bring it into WorkDay (read,
// or made from the template), let edit change it, and write it back in date order.

template <typename Edit>
std::int32_t WriteDay(GroupDatabase& group, DbFile& file, std::int64_t t, Edit edit) {
    // Only a retry (RewriteFlag 1) can find a move of its own first attempt left behind. It
    // stays this write's own until it is finished: refused, it must not be finished as it is.
    const bool ownMoveLeft = group.RewriteFlag == 1 && group.OwnMovePending;
    group.OwnMovePending = ownMoveLeft;
    const bool finished = FinishInterruptedMove(group.Files(), file);
    group.OwnMovePending = false;
    if (finished && ownMoveLeft) return 0;  // that move was this write
    // A restructure that failed after its sorted file would be finished from it later, over
    // this change: it is finished first (or the change fails, and is refused).
    FinishInterruptedRestructure(group.Files(), file);
    DayLocation at = LocateDay(group, file, t);
    const std::int64_t end = WholeRecordsEnd(file);
    // Each path has the changed day on the disk before it returns: the request layer
    // acknowledges the change when this returns 0.
    switch (at.place) {
        case DayPlace::Found:
            file.ReadExactAt(at.position, &group.WorkDay, sizeof group.WorkDay);
            group.ChangeBefore = group.WorkDay;
            edit();
            CutPartialRecord(group, file);
            RewriteAt(group, file, at.position);
            return 0;
        case DayPlace::Later:
            if (!MayInsertAt(group, at.position)) {
                AddLog(Msg(Row::CannotInsertAtBeginning) + group.Alias);
                return kInsertRefused;
            }
            CutPartialRecord(group, file);
            MakeTemplateDay(group, t);
            group.ChangeBefore = group.WorkDay;
            edit();
            InsertAt(group, file, at.position, end);
            return 0;
        case DayPlace::End:
            CutPartialRecord(group, file);
            MakeTemplateDay(group, t);
            group.ChangeBefore = group.WorkDay;
            edit();
            AppendAt(group, file, end);
            return 0;
    }
    return 0;
}

// After the second failure of a write: a move or rewrite of the write's own left behind is
// marked so that finishing it leaves the refused day out.
void RefuseOwnMove(GroupDatabase& group) {
    if (!group.OwnMovePending) return;
    group.OwnMovePending = false;
    try {
        std::unique_ptr<DbFile> file = group.Files().Open(group.Name, OpenMode::ReadWrite);
        RefuseMoveLeftBehind(group.Files(), *file);
    } catch (const std::exception&) {
        // The mark did not reach the side file either: the next operation finishes the move
        // as it was recorded. The write has been logged as failed; there is no more to do.
    }
}

void ReadDaysFrom(GroupDatabase& group, DbFile& file, std::int32_t count, double date) {
    const std::int64_t t = WholeDay(date);
    const std::int64_t end = WholeRecordsEnd(file);
    DayLocation at = LocateDay(group, file, t);
    std::int64_t position = at.position;
    const int days = std::max(count, 1);
    std::uint8_t* block = nullptr;
    // Stored days are read straight into their blocks; WorkDay ends as the last day, as if
    // each day had passed through it.
    for (int i = 0; i < days; ++i) {
        block = DayBlock(group.ReplyBuffer, i);
        bool stored = false;
        if (i == 0) {
            if (at.place == DayPlace::Found) {
                file.ReadExactAt(position, block, sizeof(DayRecord));
                position += kDayRecordSize;
                stored = true;
            }
        } else if (position < end) {
            file.ReadExactAt(position, block, sizeof(DayRecord));
            double d;
            std::memcpy(&d, block, sizeof d);
            if (WholeDay(d) == t + i) {
                position += kDayRecordSize;
                stored = true;
            }
        }
        if (!stored) {
            std::memcpy(block, &group.Template, sizeof(DayRecord));
            double d = static_cast<double>(t + i);
            std::memcpy(block, &d, sizeof d);
        }
    }
    std::memcpy(&group.WorkDay, block, sizeof(DayRecord));
}

// What a failed write or restructure of this server left half done is finished before a read,
// as the next write would: read as it is, a half-done move shows days twice or out of order, a
// refused day in place, and days that are in S alone as empty. A move that cannot be finished
// now (the disk has not the room for its rest) is read as finished instead: view is then the
// database as the move will leave it, which needs no room, so the office still sees its plan
// on a full disk; the next write, or a read with room, finishes it. A Restructure with a
// complete S cannot be read that way: while it cannot be finished this returns false, and the
// read is refused rather than served from the half-done files.
bool FinishLeftBehind(const GroupDatabase& group, DbFile& file, std::unique_ptr<DbFile>& view) {
    if (!group.Db->LeftBehind.IsMarked(group.Name)) return true;
    try {
        FinishInterruptedMove(group.Files(), file);
        FinishInterruptedRestructure(group.Files(), file);
    } catch (const std::exception&) {
        try {
            const QString intent = RestructureLogPath(group.Name);
            if (!group.Files().Exists(intent) ||
                !RestructureSortedIsComplete(group.Files(), intent))
                view = FinishedMoveView(group.Files(), file);
        } catch (const std::exception&) {
            view.reset();
        }
        return view != nullptr;
    }
    group.Db->LeftBehind.Clear(group.Name);
    return true;
}

}  // namespace

bool ReadDays(GroupDatabase& group, std::int32_t count, double date) {
    count = std::min(count, kReplyDays);
    std::unique_ptr<DbFile> file = group.Files().Open(group.Name, OpenMode::ReadWrite);
    try {
        std::unique_ptr<DbFile> view;
        if (!FinishLeftBehind(group, *file, view)) {
            AddLog(Msg(Row::FileReadError) + group.Name);
            return false;
        }
        ReadDaysFrom(group, view ? *view : *file, count, date);
    } catch (const std::exception&) {
        file.reset();
        if (group.RereadFlag == 0) {
            AddLog(Msg(Row::FileReread) + group.Name);
            group.RereadFlag = 1;
            return ReadDays(group, count, date);
        }
        group.RereadFlag = 0;
        AddLog(Msg(Row::FileReadError) + group.Name);
        return false;
    }
    file.reset();
    group.RereadFlag = 0;
    return true;
}

std::int32_t ApplyChange(GroupDatabase& group, std::int32_t code, std::int32_t subCode,
                         const Request& request) {
    std::int32_t result = 0;
    group.ChangeWritten = false;
    try {
        std::unique_ptr<DbFile> file = group.Files().Open(group.Name, OpenMode::ReadWrite);
        const std::int64_t t = WholeDay(request.Date);
        if (t == 0) {
            AddLog(Msg(Row::IncorrectDate));
            return 0;
        }
        result = WriteDay(group, *file, t, [&] { ChangeDay(group, code, subCode, request); });
        group.ChangeWritten = result == 0;
    } catch (const std::exception&) {
        if (group.RewriteFlag == 0) {
            AddLog(Msg(Row::FileRewrite) + group.Name);
            group.RewriteFlag = 1;
            return ApplyChange(group, code, subCode, request);
        }
        group.RewriteFlag = 0;
        RefuseOwnMove(group);
        group.Db->LeftBehind.Mark(group.Name);
        group.LastWriteFailed = true;
        AddLog(Msg(Row::FileWriteError) + group.Name);
        // Not 0: whoever acknowledges a change must know that it is not on disk.
        return kWriteFailed;
    }
    group.RewriteFlag = 0;
    group.LastWriteFailed = false;
    if (result == 0)
        group.Db->LeftBehind.Clear(group.Name);  // the write finished whatever was left
    return result;
}

std::int32_t StoreDay(GroupDatabase& group, const DayRecord& day, double date) {
    // The caller passes WorkDay itself, which the write reuses for the stored day; a retry
    // starts again from this copy, not from what the failed attempt left in WorkDay.
    auto source = std::make_unique<DayRecord>(day);
    std::int32_t result = 0;
    group.ChangeWritten = false;
    try {
        std::unique_ptr<DbFile> file = group.Files().Open(group.Name, OpenMode::ReadWrite);
        const std::int64_t t = WholeDay(date);
        if (t == 0) {
            // Day 0 is no date: a record of it would break the file's order.
            AddLog(Msg(Row::IncorrectDate));
            return 0;
        }
        result = WriteDay(group, *file, t, [&] { MergeDay(group, *source); });
        group.ChangeWritten = result == 0;
    } catch (const std::exception&) {
        if (group.RewriteFlag == 0) {
            group.RewriteFlag = 1;
            return StoreDay(group, *source, date);
        }
        group.RewriteFlag = 0;
        RefuseOwnMove(group);
        group.Db->LeftBehind.Mark(group.Name);
        group.LastWriteFailed = true;
        AddLog(Msg(Row::FileWriteError) + group.Name);
        return 0;
    }
    group.RewriteFlag = 0;
    group.LastWriteFailed = false;
    if (result == 0)
        group.Db->LeftBehind.Clear(group.Name);  // the write finished whatever was left
    return result;
}

std::int32_t CopyDay(GroupDatabase& group) {
    group.ChangeWritten = false;
    try {
        std::unique_ptr<DbFile> file = group.Files().Open(group.Name, OpenMode::ReadWrite);
        // The source day as a read would show it, not as a half-done move left the files.
        std::unique_ptr<DbFile> view;
        if (!FinishLeftBehind(group, *file, view)) ThrowIoError("pread()", group.Name, EIO);
        DbFile& from = view ? *view : *file;
        DayLocation at = LocateDay(group, from, WholeDay(group.CopyRequest.SourceDate));
        if (at.place == DayPlace::Found)
            from.ReadExactAt(at.position, &group.WorkDay, sizeof group.WorkDay);
        else
            group.WorkDay = group.Template;
    } catch (const std::exception&) {
        if (group.RereadFlag == 1) {
            group.RereadFlag = 0;
            AddLog(Msg(Row::FileReadError) + group.Name);
        } else {
            group.RereadFlag = 1;
        }
        return 0;
    }
    group.RereadFlag = 0;
    const double target = static_cast<double>(WholeDay(group.CopyRequest.Date));
    group.WorkDay.Date = target;
    return StoreDay(group, group.WorkDay, target);
}

}  // namespace pv
