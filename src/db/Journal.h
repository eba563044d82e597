// The change journal beside a group database ("<database>.journal"): one line per change that
// reached the file, appended after the day is written and before the sender hears of it, so
// that "who changed that?" has an answer. A journal that cannot be written costs one log line
// and never a change. When it grows past the group's limit its oldest half is set aside as
// "<database>.journal.1" (replacing the one before), so it never fills the disk.
//
// A line is UTF-8, eight fields separated by tabs, tabs, line ends and backslashes inside a field
// written as \t, \n, \r and \\, every other control byte (NUL included) as \xHH, so that a
// line is always one line of text whatever a workstation stored:
//   time (ISO 8601, local with offset)  user  host  change code  day (YYYY-MM-DD)
//   place (title, notes, row N, list1 entry N, ...)  old text  new text
// Texts are cut to kJournalTextLimit characters.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

#include "db/GroupDatabase.h"
#include "db/Records.h"

namespace pv {

constexpr int kJournalTextLimit = 200;

struct JournalEntry {
    QString time;
    QString user;
    QString host;
    std::int32_t code = 0;
    QString day;
    QString place;
    QString oldText;
    QString newText;
};

QString JournalPath(const QString& databasePath);
QString JournalAsidePath(const QString& databasePath);

// The group's "JournalSize" value, in KiB: the size past which the oldest half is set aside.
// Empty, not a number or below 1 keeps the default (1024 KiB): the key is optional, and a bad
// value must not cost the group its start-up.
std::int64_t JournalLimitFromSetting(const QString& kib);

// After ApplyChange: the change of request as it reached the file (nothing when it did not).
void JournalChange(GroupDatabase& group, const QString& user, const QString& host,
                   const Request& request);
// After CopyDay: the copy held in the group's CopyRequest (nothing when it was not written).
void JournalCopy(GroupDatabase& group, const QString& user, const QString& host);

// What a change of code at r did to a day, described from the day before and after it.
JournalEntry DescribeChange(std::int32_t code, std::int32_t r, const Request& request,
                            const DayRecord& before, const DayRecord& after);

QByteArray FormatJournalLine(const JournalEntry& entry);
// One line without its line end; nothing when it does not hold the eight fields.
std::optional<JournalEntry> ParseJournalLine(const QByteArray& line);

// The ISO date of a day number's whole part.
QString DayText(double date);

}  // namespace pv
