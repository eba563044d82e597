/*
 * Checks data files without changing them and picks out days for the other commands. Inspect
 * chooses a checker by file name; each checker opens the file shared, walks its records or lines
 * once and sorts what it sees into facts, notes and problems. The server may write meanwhile, so
 * sizes are taken at the start and a read that comes up short ends the walk instead of failing.
 * Days are whole numbers counted from one epoch, which DayFromIso, IsoFromDay and the range of
 * ReadDayRange share.
 */
#include "Inspect.h"

#include <QDate>
#include <QFileInfo>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <set>

#include "db/Journal.h"
#include "platform/File.h"

namespace pvdb {

using pv::File;
using pv::kDayRecordSize;
using pv::DayRecord;

namespace {

// Day 0. Day 1 is 1899-12-31 and day 45292 is 2024-01-01; earlier dates come out negative.
const QDate kEpoch(1899, 12, 30);

QString Bytes(std::int64_t n) {
    return QString("%1 bytes").arg(n);
}

}  // namespace

// Goes by the name alone and does not open the file. Whatever is neither a mailbox nor a journal
// counts as a day file, so a wrong name leads to the wrong checker. The ".bin" ending matches in
// any case, the journal endings only in lower case.
FileKind KindOf(const QString& path) {
    if (path.endsWith(".bin", Qt::CaseInsensitive)) return FileKind::Mailbox;
    if (path.endsWith(".journal") || path.endsWith(".journal.1")) return FileKind::Journal;
    return FileKind::Days;
}

// Text that is no calendar date, such as "2023-02-30", gives nullopt, so the caller can tell it
// from day 0.
std::optional<std::int64_t> DayFromIso(const QString& iso) {
    QDate d = QDate::fromString(iso, Qt::ISODate);
    if (!d.isValid()) return std::nullopt;
    return kEpoch.daysTo(d);
}

QString IsoFromDay(std::int64_t day) {
    return kEpoch.addDays(day).toString(Qt::ISODate);
}

// Compares each record with the one before it. For days 10, 11, 11, 15, 12 it reports a repeat at
// record 2, a gap of three days before 15, and record 4 out of order.
Findings InspectDays(const QString& path) {
    Findings f;
    File file = File::OpenShared(path);
    const std::int64_t size = file.Size();
    const std::int64_t records = size / kDayRecordSize;
    const std::int64_t tail = size % kDayRecordSize;
    f.facts << "file size: " + Bytes(size);
    f.facts << QString("records: %1").arg(records);

    std::int64_t first = 0, last = 0, previous = 0;
    int gaps = 0, outOfOrder = 0, duplicates = 0, zero = 0;
    for (std::int64_t k = 0; k < records; ++k) {
        double date = 0;
        // Reads only the date, which stands at the start of each record, so a large file is
        // checked without loading its texts.
        if (file.ReadAt(k * kDayRecordSize, &date, sizeof date) != sizeof date) {
            f.notes << QString("the file became shorter while it was read (at record %1)").arg(k);
            break;
        }
        const std::int64_t t = WholeDay(date);
        // A record without a date still takes part in the order test below, so after a real day it
        // is reported as out of order as well.
        if (t == 0) {
            ++zero;
            f.problems << QString("record %1 has no date (day 0)").arg(k);
        }
        if (k == 0) {
            first = t;
        } else if (t == previous) {
            ++duplicates;
            f.problems << QString("record %1 repeats %2").arg(k).arg(IsoFromDay(t));
        } else if (t < previous) {
            ++outOfOrder;
            f.problems << QString("record %1 (%2) comes after %3: dates out of order")
                              .arg(k)
                              .arg(IsoFromDay(t), IsoFromDay(previous));
        } else if (t > previous + 1) {
            // A gap is a note and not a problem: missing days do not break the order of the file.
            ++gaps;
            f.notes << QString("gap: %1 days missing between %2 and %3")
                           .arg(t - previous - 1)
                           .arg(IsoFromDay(previous), IsoFromDay(t));
        }
        // Moves on even after a record out of order, so the next one is measured against its
        // direct neighbour, and one misplaced record does not make all later ones look wrong.
        previous = t;
        last = t;
    }
    if (records > 0) {
        f.facts << "first date: " + IsoFromDay(first);
        f.facts << "last date: " + IsoFromDay(last);
    }
    f.facts << QString("gaps: %1").arg(gaps);
    f.facts << QString("dates out of order: %1").arg(outOfOrder);
    f.facts << QString("duplicates: %1").arg(duplicates);
    if (tail != 0) {
        f.facts << "partial tail: " + Bytes(tail);
        f.problems << QString(
                          "partial record of %1 at the end (the server cuts it at its next "
                          "write)")
                          .arg(Bytes(tail));
    } else {
        f.facts << "partial tail: none";
    }
    if (duplicates > 0)
        f.notes << "a day the server is moving right now can show twice: run again to confirm";
    // Compared with the size read at the start. Records added since then were not visited, because
    // the loop's count was fixed before it began.
    if (file.Size() != size) f.notes << "the file changed while it was read: run again";
    return f;
}

// Lists the entries of a mailbox index and looks for each message file in the index's own
// directory.
Findings InspectMailbox(const QString& path) {
    Findings f;
    File file = File::OpenShared(path);
    const std::int64_t size = file.Size();
    const std::int64_t count = size / static_cast<std::int64_t>(sizeof(MailboxEntry));
    const std::int64_t tail = size % static_cast<std::int64_t>(sizeof(MailboxEntry));
    const QString dir = QFileInfo(path).absolutePath();
    f.facts << "file size: " + Bytes(size);
    f.facts << QString("entries: %1").arg(count);
    for (std::int64_t k = 0; k < count; ++k) {
        MailboxEntry e{};
        if (file.ReadAt(k * sizeof e, &e, sizeof e) != sizeof e) {
            f.notes << "the index became shorter while it was read (delivered meanwhile)";
            break;
        }
        const QString name = e.FileName.text();
        // The name comes out of the file, so it must be a single name inside this directory. Names
        // that are empty, dots or contain a slash are refused before FileExists is asked, which
        // keeps the lookup from leaving the directory.
        const bool safe = !name.isEmpty() && name != "." && name != ".." && !name.contains('/');
        const bool exists = safe && pv::FileExists(dir + "/" + name);
        // The number goes in first and the texts together in one arg() call, so a percent sign in
        // a sender or file name is not taken for a placeholder.
        f.facts << QString("entry %1: from %2 (%3), file %4%5")
                       .arg(k)
                       .arg(e.FromName.text(), e.FromHost.text(), name.isEmpty() ? "(none)" : name,
                            exists ? ""
                            : safe ? " (missing)"
                                   : " (not a file name)");
        if (!safe)
            f.problems << QString("entry %1 names no message file: \"%2\"").arg(k).arg(name);
        else if (!exists)
            f.problems << QString("entry %1: message file %2 is missing").arg(k).arg(name);
    }
    if (tail != 0) {
        f.facts << "partial tail: " + Bytes(tail);
        f.problems << QString("partial entry of %1 at the end: delivery refuses this index")
                          .arg(Bytes(tail));
    } else {
        f.facts << "partial tail: none";
    }
    return f;
}

Findings InspectJournal(const QString& path) {
    Findings f;
    QByteArray all;
    {
        File file = File::OpenShared(path);
        all.resize(file.Size());
        // Cut to the bytes really read, in case the file became shorter after its size was taken;
        // the size reported below is this one.
        all.resize(static_cast<qsizetype>(file.ReadAt(0, all.data(), all.size())));
    }
    f.facts << "file size: " + Bytes(all.size());
    QList<QByteArray> lines = all.split('\n');
    const bool partial = !all.isEmpty() && !all.endsWith('\n');
    // A final newline leaves an empty last piece, and so does an empty file; neither is a line. A
    // piece that remains after the last newline is the incomplete line that partial stands for.
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    int bad = 0;
    QString first, last;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        auto e = pv::ParseJournalLine(lines[i]);
        if (!e) {
            // An unreadable last line without its newline is only a note, since the server may be
            // writing it at this moment.
            if (!(partial && i == lines.size() - 1)) ++bad;
            continue;
        }
        if (first.isEmpty()) first = e->time;
        last = e->time;
    }
    // The incomplete line is taken off separately because it is not in bad. Three whole lines, one
    // of them unreadable, and a cut fourth give 4 - 1 - 1 = 2 changes.
    f.facts << QString("changes: %1").arg(lines.size() - bad - (partial ? 1 : 0));
    if (!first.isEmpty()) f.facts << "first change: " + first << "last change: " + last;
    if (bad) f.problems << QString("%1 lines are not journal lines").arg(bad);
    if (partial) f.notes << "the last line is incomplete (being written, or cut by a crash)";
    return f;
}

Findings Inspect(const QString& path) {
    // Without a default, a compiler can warn when a new FileKind is not handled. Days leaves the
    // switch for the return below it, so each path returns a value.
    switch (KindOf(path)) {
        case FileKind::Mailbox:
            return InspectMailbox(path);
        case FileKind::Journal:
            return InspectJournal(path);
        case FileKind::Days:
            break;
    }
    return InspectDays(path);
}

// Both ends of the range are included. Days come back in file order, not sorted, and the walk does
// not stop at the first day after the range, because a damaged file may hold wanted days further
// on.
DayRange ReadDayRange(const QString& path, std::int64_t from, std::int64_t to) {
    DayRange r;
    File file = File::OpenShared(path);
    const std::int64_t size = file.Size();
    const std::int64_t records = size / kDayRecordSize;
    std::set<std::int64_t> seen;
    auto day = std::make_unique<DayRecord>();
    for (std::int64_t k = 0; k < records; ++k) {
        double date = 0;
        // A short read ends the walk and keeps the days found so far; changedWhileRead tells the
        // caller when the file's size has changed.
        if (file.ReadAt(k * kDayRecordSize, &date, sizeof date) != sizeof date) break;
        const std::int64_t t = WholeDay(date);
        // Tested on the date alone, so that whole records are read only for wanted days.
        if (t < from || t > to) continue;
        if (file.ReadAt(k * kDayRecordSize, day.get(), sizeof *day) != sizeof *day) break;
        // The first record of a day wins. Later ones are counted but not returned, so each day
        // appears once in the result.
        if (!seen.insert(t).second) {
            ++r.repeated;
            continue;
        }
        r.days.push_back(*day);
    }
    r.changedWhileRead = file.Size() != size;
    return r;
}

}  // namespace pvdb
