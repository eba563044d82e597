// Days made readable: a plain or JSON dump, and an iCalendar file for a calendar application.
// Texts are stored in Windows-1251 and come out as UTF-8.
#pragma once

#include <QByteArray>
#include <QString>
#include <vector>

#include "core/SettingsKeys.h"
#include "db/Records.h"

namespace pvdb {

// The readable lines of one day: date, title, the schedule rows with a label or a text, the list
// entries, the notes.
QString DumpDayText(const pv::DayRecord& day);
QByteArray DumpDaysJson(const std::vector<pv::DayRecord>& days);

// The hours of a group's schedule: row k starts (step + 1) / 2 hours after row k - 1, from
// beginHour at row 0 (the labelled rows are the even ones). A row whose label reads as a time
// ("9.00", "14.30", "9:15") starts at that time instead.
struct ScheduleHours {
    int beginHour = pv::DefaultNumber(pv::key::TimeBegin);
    int step = pv::DefaultNumber(pv::key::Step);
};

// A VCALENDAR with one all-day event per titled day and one event per filled schedule row,
// floating local times, stable UIDs (date and row) so that a new export updates an old one.
QByteArray ExportIcs(const std::vector<pv::DayRecord>& days, const ScheduleHours& hours);

// A journal file's lines as readable text, oldest first.
QString ReadableJournal(const QByteArray& journal);

}  // namespace pvdb
