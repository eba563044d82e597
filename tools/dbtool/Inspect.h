// What the administrator's tool finds in the server's files: day files (database and archive),
// mailbox index files and change journals. Everything here only reads, without the server's
// exclusive lock, so it may run while the server runs and never makes one of its operations
// fail. A file the server changes meanwhile is read as it is at each moment: a day being moved
// may be seen twice, which the findings then say.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

#include "db/Moves.h"
#include "db/Records.h"
#include "mail/Mailbox.h"

namespace pvdb {

enum class FileKind { Days, Mailbox, Journal };

// By name: ".bin" is a mailbox index, ".journal" (and ".journal.1") a change journal, anything
// else a database or archive file.
FileKind KindOf(const QString& path);

struct Findings {
    QStringList facts;     // what the file holds
    QStringList notes;     // worth knowing, not wrong: gaps the next start-up fills
    QStringList problems;  // what a check reports
};

Findings InspectDays(const QString& path);
Findings InspectMailbox(const QString& path);
Findings InspectJournal(const QString& path);
Findings Inspect(const QString& path);

// A mailbox index entry is the server's own record.
using pv::MailboxEntry;

// Day numbers and ISO dates (YYYY-MM-DD).
std::optional<std::int64_t> DayFromIso(const QString& iso);
QString IsoFromDay(std::int64_t day);
// Whole part of a stored date, as the engine reads it: NaN, infinite and out-of-range dates
// count as day 0.
using pv::WholeDay;

// The whole records of a day file between two whole days (inclusive), in file order, read
// without a lock. A day seen twice (the server moving records meanwhile) is kept once and
// counted in repeated.
struct DayRange {
    std::vector<pv::DayRecord> days;
    int repeated = 0;
    bool changedWhileRead = false;
};
DayRange ReadDayRange(const QString& path, std::int64_t from, std::int64_t to);

}  // namespace pvdb
