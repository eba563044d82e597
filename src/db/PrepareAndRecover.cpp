// The start-up preparation, in the order it runs for one group:
//
//   1. cut a trailing part shorter than a record off the database file (row 29);
//   2. scan the record dates once: gaps up to today + 700, null dates, dates out of order;
//   3. lay out the filled file: the stored records in runs, each run shifted by the days
//      missing before it, and a run of template days in each gap;
//   4. count the past days of that filled file; those beyond Count go to the archive;
//   5a. nothing to archive: move the runs towards the end, last run first, then write the
//       template days into the holes (this is FillGaps);
//   5b. days to archive: append the first days of the filled file to the archive, cut the
//       archive to CountArc, then put the remaining days of the filled file in their final
//       places: runs that move towards the start first, from the front; runs that move towards
//       the end, from the back; template days last.
//
// 5b writes each record once instead of filling the file and then moving it again to cut it.
// It keeps the order that makes a crash harmless: the archive is complete before a record of
// the database is overwritten, no record is overwritten before it has reached its new place,
// and template days only go where nothing that is still needed lies. Both 5a and 5b run as a
// plan with a side file (MoveLog.h), synced step by step, so the next start finishes a move
// that a crash or a power cut interrupted before anything else looks at the files.
#include "db/PrepareAndRecover.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/EventLog.h"
#include "core/Messages.h"
#include "db/GroupDatabase.h"
#include "db/Index.h"
#include "db/MoveLog.h"
#include "db/Moves.h"
#include "db/RestructureFinish.h"
#include "platform/Clock.h"

namespace pv {
namespace {

const char* const kGapError = "Error correction of database.";
const char* const kFirstNullError = "Error correction of database.(First Null record) ";
const char* const kNullError = "Error correction of database.(Null record) ";

struct Gap {
    std::int64_t missing;
    std::int64_t total;  // missing days up to and including this gap
    std::int64_t stop;   // first record that moves with this gap (the last one of its day)
    double stopDate;     // its date; the gap's days count back from it
};

struct GapScan {
    QString text;
    std::vector<Gap> gaps;
    std::int64_t records = 0;
    std::int64_t Missing() const { return gaps.empty() ? 0 : gaps.back().total; }
};

double ReadDate(DbFile& file, std::int64_t index) {
    double date;
    file.ReadExactAt(RecordOffset(index), &date, sizeof date);
    return date;
}

// Reads every record's date once (8 bytes each). Dates past the horizon are only checked for
// order: a file whose dates go down anywhere is left alone, because the backward move relies
// on them to know where each gap's records end.
GapScan ScanGaps(DbFile& file, double today) {
    GapScan scan;
    scan.records = file.Size() / kDayRecordSize;
    const std::int64_t n = scan.records;
    if (n < 2) return scan;
    const std::int64_t horizon = WholeDay(today) + kGapHorizonDays;
    std::int64_t prev = WholeDay(ReadDate(file, 0));
    if (prev == 0) {
        scan.text = kFirstNullError;
        return scan;
    }
    bool beyond = false;
    for (std::int64_t i = 1; i < n; ++i) {
        double d = ReadDate(file, i);
        std::int64_t w = WholeDay(d);
        if (!beyond) {
            if (w == 0) {
                scan.text = kNullError;
                scan.gaps.clear();
                return scan;
            }
            beyond = w > horizon;
        }
        if (w < prev) {
            scan.text = kGapError;
            scan.gaps.clear();
            return scan;
        }
        if (!beyond) {
            if (prev + 1 < w) {
                scan.gaps.push_back({w - prev - 1, 0, i, d});
            } else if (!scan.gaps.empty() && w == WholeDay(scan.gaps.back().stopDate)) {
                // A repeated first day of a gap: the backward move stops at the last copy.
                scan.gaps.back().stop = i;
                scan.gaps.back().stopDate = d;
            }
        }
        prev = w;
    }
    std::int64_t total = 0;
    for (Gap& g : scan.gaps) g.total = total += g.missing;
    return scan;
}

GapScan SafeScan(DbFile& file, double today) {
    try {
        return ScanGaps(file, today);
    } catch (const std::exception&) {
        GapScan failed;
        failed.text = kGapError;
        return failed;
    }
}

// A piece of the filled file: a run of stored records, or a run of template days.
struct Piece {
    std::int64_t start;  // record index in the filled file
    std::int64_t count;
    bool filled;          // template days
    std::int64_t source;  // stored run: first record index in the file as it is
    double stopDate;      // template run: date of the stored day right after it
    double DateOf(std::int64_t m) const { return stopDate - static_cast<double>(count - m); }
};

std::vector<Piece> LayOut(const GapScan& scan) {
    std::vector<Piece> pieces;
    std::int64_t runStart = 0, shift = 0;
    for (const Gap& g : scan.gaps) {
        if (g.stop > runStart)
            pieces.push_back({runStart + shift, g.stop - runStart, false, runStart, 0});
        pieces.push_back({g.stop + shift, g.missing, true, 0, g.stopDate});
        shift = g.total;
        runStart = g.stop;
    }
    if (scan.records > runStart)
        pieces.push_back({runStart + shift, scan.records - runStart, false, runStart, 0});
    return pieces;
}

// Past days at the start of the filled file: counted up to the first day dated today or later.
std::int64_t CountPast(DbFile& db, const std::vector<Piece>& pieces, std::int64_t today) {
    std::int64_t past = 0;
    for (const Piece& p : pieces)
        for (std::int64_t m = 0; m < p.count; ++m) {
            double d = p.filled ? p.DateOf(m) : ReadDate(db, p.source + m);
            if (WholeDay(d) >= today) return past;
            ++past;
        }
    return past;
}

// Appends the first `days` days of the filled file to the archive from record index at on.
void PlanArchiveAppend(MovePlan& plan, const std::vector<Piece>& pieces, std::int64_t days,
                       std::int64_t at) {
    for (const Piece& p : pieces) {
        if (p.start >= days) break;
        std::int64_t k = std::min(p.count, days - p.start);
        if (p.filled)
            plan.Template(kArchiveFile, at + p.start, k, p.stopDate, p.count);
        else
            plan.Copy(kDatabaseFile, p.source, kArchiveFile, at + p.start, k);
    }
}

// Puts the days of the filled file from index cut on into place at the start of the database:
// runs that move towards the start first, from the front; runs that move towards the end,
// from the back; template days last, where nothing that is still needed lies.
void PlanRewrite(MovePlan& plan, const std::vector<Piece>& pieces, std::int64_t cut) {
    auto move = [&](const Piece& p, bool towardsStart) {
        if (p.filled) return;
        std::int64_t skip = std::max<std::int64_t>(0, cut - p.start);
        if (skip >= p.count) return;
        std::int64_t from = p.source + skip;
        std::int64_t to = p.start + skip - cut;
        if ((to < from) == towardsStart) plan.Move(kDatabaseFile, from, to, p.count - skip);
    };
    for (const Piece& p : pieces) move(p, true);
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) move(*it, false);
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        if (!it->filled) continue;
        std::int64_t m0 = std::max<std::int64_t>(0, cut - it->start);
        if (m0 >= it->count) continue;
        plan.Template(kDatabaseFile, it->start + m0 - cut, it->count - m0, it->stopDate,
                      it->count - m0);
    }
}

// The gap filling alone: the file grows by the missing days.
void FillFile(DbState& state, DbFile& file, const GapScan& scan, const DayRecord& tmpl) {
    const std::int64_t filled = scan.records + scan.Missing();
    MovePlan plan(filled, 0, state.MoveBlockRecords);
    PlanRewrite(plan, LayOut(scan), 0);
    if (plan.Extent(kDatabaseFile) > filled) plan.Cut(kDatabaseFile, filled);
    RunMove(state.Files(), file, nullptr, plan, tmpl, nullptr);
}

}  // namespace

void CutPartialRecord(GroupDatabase& group, DbFile& file) {
    std::int64_t size = file.Size();
    if (size % kDayRecordSize == 0) return;
    file.SetSize(size - size % kDayRecordSize);
    AddLog(Msg(Row::DatabaseStructureError) + group.Alias);
}

QString FillGaps(DbState& state, DbFile& file, const DayRecord& tmpl, double today) {
    try {
        FinishInterruptedMove(state.Files(), file);
    } catch (const std::exception&) {
        return kGapError;
    }
    GapScan scan = SafeScan(file, today);
    if (!scan.text.isEmpty() || scan.gaps.empty()) return scan.text;
    try {
        FillFile(state, file, scan, tmpl);
    } catch (const std::exception&) {
        return kGapError;
    }
    return {};
}

void PrepareDatabase(GroupDatabase& group, std::int32_t today) {
    const QString archivePath = ArchivePath(group.Name);
    // Negative settings would archive more days than are past, or keep a negative archive.
    const std::int64_t keep = std::max<std::int32_t>(group.Count, 0);
    const std::int64_t maxArchive = std::max<std::int32_t>(group.CountArc, 0);
    group.CanPrepend = 1;
    // A restructure that stopped after its sorted file with the database file gone (removed by
    // hand) holds days in that file alone: it makes the database anew. Without one, a missing
    // database fails the open below as ever.
    if (!group.Files().Exists(group.Name)) FinishInterruptedRestructure(group.Files(), group.Name);
    std::unique_ptr<DbFile> db = group.Files().Open(group.Name, OpenMode::ReadWrite);
    try {
        // What a crash interrupted is finished before the files are looked at: a half-done
        // move would read as gaps, repeated days or a trailing part.
        FinishInterruptedMove(group.Files(), *db);
        FinishInterruptedRestructure(group.Files(), *db);
        CutPartialRecord(group, *db);
        GapScan scan = SafeScan(*db, today);
        const std::vector<Piece> pieces = LayOut(scan);
        const std::int64_t past = CountPast(*db, pieces, today);
        QString text = scan.text;

        if (keep >= past) {
            if (text.isEmpty() && !scan.gaps.empty()) {
                try {
                    FillFile(*group.Db, *db, scan, group.Template);
                } catch (const std::exception&) {
                    text = kGapError;
                }
            }
            if (!text.isEmpty()) AddLog(group.Alias + " -> " + text);
            if (group.Files().Exists(archivePath)) group.CanPrepend = 0;
        } else {
            if (!text.isEmpty()) AddLog(group.Alias + " -> " + text);
            if (group.Files().Exists(archivePath)) group.CanPrepend = 0;
            const std::int64_t excess = past - keep;
            const std::int64_t filled = scan.records + scan.Missing();
            std::unique_ptr<DbFile> archive;
            const bool newArchive = !group.Files().Exists(archivePath);
            if (!newArchive) {
                archive = group.Files().Open(archivePath, OpenMode::ReadWrite);
            } else {
                // The new archive must still be there after a power cut once the database
                // has given days to it.
                archive = group.Files().Create(archivePath, FileMode::Like(group.Name));
                group.Files().SyncDirectoryOf(archivePath);
            }
            // Appended behind the archive's whole records: a trailing part of one is
            // overwritten, never taken for a day.
            const std::int64_t held = archive->Size() / kDayRecordSize;
            std::int64_t total = held + excess;
            MovePlan plan(std::max(scan.records, filled), total, group.Db->MoveBlockRecords);
            PlanArchiveAppend(plan, pieces, excess, held);
            if (total > maxArchive) {
                std::int64_t drop = total - maxArchive;
                plan.Move(kArchiveFile, drop, 0, maxArchive);
                total = maxArchive;
            }
            plan.Cut(kArchiveFile, total);
            PlanRewrite(plan, pieces, excess);
            plan.Cut(kDatabaseFile, filled - excess);
            try {
                RunMove(group.Files(), *db, archive.get(), plan, group.Template, nullptr);
            } catch (const MoveNotStarted&) {
                // Refused for want of room with nothing moved: an archive made for it alone
                // goes again, or it would close the database's start from the next run on.
                archive.reset();
                if (newArchive) {
                    group.Files().Remove(archivePath);
                    group.Files().SyncDirectoryOf(archivePath);
                }
                throw;
            }
            if (total > 0) group.CanPrepend = 0;
        }
        if (db->Size() > kPrependLimitBytes) group.CanPrepend = 0;
    } catch (const std::exception&) {
        db.reset();
        AddLog(Msg(Row::DatabaseStructureError) + group.Alias);
        group.CanPrepend = 0;
        // A move of an earlier run that could not be finished now (a full disk) is still
        // there: the day operations must finish it, or read around it, before they trust
        // the files.
        group.Db->LeftBehind.Mark(group.Name);
    }
}

namespace {

// The index of the files as they are, or as the move that the preparation could not finish
// will leave them: the files as they are would show days twice and out of order.
std::int32_t LoadGroupIndex(GroupDatabase& group) {
    if (group.Db->LeftBehind.IsMarked(group.Name)) {
        std::unique_ptr<DbFile> db = group.Files().Open(group.Name, OpenMode::Read);
        if (std::unique_ptr<DbFile> view = FinishedMoveView(group.Files(), *db))
            return LoadIndex(group.Files(), view.get(), group.Index, group.Name);
    }
    return LoadIndex(group.Files(), nullptr, group.Index, group.Name);
}

}  // namespace

void OpenGroupDatabase(GroupDatabase& group, std::int32_t today) {
    try {
        PrepareDatabase(group, today);
        AddLog(Msg(Row::CorrectionOk) + group.Alias);
        if (LoadGroupIndex(group) == 1)
            AddLog(Msg(Row::StructureErrorSeeSettings) + " -> " + group.Alias);
        if (group.CanPrepend == 0 && !group.Index.empty())
            group.FirstDate = group.Index.front().Date;
    } catch (const std::exception&) {
        group.Index.clear();
        AddLog(Msg(Row::IndexOrCorrectionError) + group.Alias);
    }
}

void OpenGroupDatabase(GroupDatabase& group) {
    OpenGroupDatabase(group, TodayDayNumber());
}
void PrepareDatabase(GroupDatabase& group) {
    PrepareDatabase(group, TodayDayNumber());
}

}  // namespace pv
