/*
 * Turns day records and journal bytes into text for people and calendar programs: plain lines,
 * indented JSON, an iCalendar document and readable journal lines. Each function works on data
 * already in memory and returns the finished text; only DatabaseUidPart asks the file system, for
 * a path's real name. The plain forms pass stored texts through Visible or Quoted, while JSON and
 * iCalendar texts go to their libraries as they are. Dates come from the whole day number that
 * WholeDay gives, and Label serves both the dumps and the search for a row's start time.
 */
#include "Export.h"

#include <libical/ical.h>

#include <QCryptographicHash>
#include <QDate>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <cctype>
#include <memory>

#include "Inspect.h"
#include "db/Journal.h"
#include "db/Notes.h"
#include "dbtool/Visible.h"

namespace pvdb {

using pv::DayRecord;

namespace {

// Trimmed, so that a padded " 9.00 " still matches the anchored pattern in RowStartMinutes.
QString Label(const DayRecord& day, int r) {
    return day.SlotTimes[r].text().trimmed();
}

// The label does not count: a row with a label and no text appears in the dumps but makes no
// calendar event.
bool RowFilled(const DayRecord& day, int r) {
    return day.SlotTexts[r].length() != 0;
}

// Minutes after midnight at which row r starts.
int RowStartMinutes(const DayRecord& day, int r, const ScheduleHours& hours) {
    // The whole label must be the time: "9.00" and "14:30" match, "9.5" and "9.00-10.00" do not
    // and get the computed start.
    static const QRegularExpression kTime("^(\\d{1,2})[.:](\\d{2})$");
    auto m = kTime.match(Label(day, r));
    if (m.hasMatch()) {
        int h = m.captured(1).toInt(), min = m.captured(2).toInt();
        // A label such as "25.00" or "9.75" has the right form but is no time of day, so it falls
        // through to the computed start.
        if (h < 24 && min < 60) return h * 60 + min;
    }
    // With beginHour 8 and step 1, row 3 starts at 480 + 3 * 60 = 660 minutes, which is 11:00.
    // Nothing holds the result below 1440; Floating carries the excess into the next day.
    return hours.beginHour * 60 + r * (hours.step + 1) * 30;
}

// Freeing a component frees the properties and components added to it, so only the calendar itself
// needs an owner in ExportIcs.
struct ComponentDeleter {
    void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Component = std::unique_ptr<icalcomponent, ComponentDeleter>;

// A time without a zone, built as midnight plus the minutes so that icaltime_add does the
// carrying: 1470 minutes on 31 May become 00:30 on 1 June.
icaltimetype Floating(QDate date, int minutes) {
    icaltimetype t = icaltime_null_time();
    t.year = date.year();
    t.month = date.month();
    t.day = date.day();
    t.hour = 0;
    t.minute = 0;
    t.second = 0;
    t.is_date = 0;
    t = icaltime_add(t, icaldurationtype_from_int(minutes * 60));
    return t;
}

}  // namespace

QString DumpDayText(const DayRecord& day) {
    QStringList out;
    const std::int64_t t = WholeDay(day.Date);
    out << IsoFromDay(t) + "  " + Visible(day.Title.text());
    for (int r = 0; r < pv::kScheduleRows; ++r) {
        if (day.SlotTimes[r].length() == 0 && day.SlotTexts[r].length() == 0) continue;
        // One pass over the pattern: a text holding "%3" must not take in the next one.
        QString line =
            QString("  row %1  %2  %3")
                .arg(QString::number(r).rightJustified(2), Visible(Label(day, r)).leftJustified(5),
                     Visible(day.SlotTexts[r].text()));
        while (line.endsWith(' ')) line.chop(1);
        out << line;
    }
    for (int which = 1; which <= 2; ++which) {
        const auto* list = which == 1 ? day.List1 : day.List2;
        for (int k = 0; k < pv::kListEntries; ++k)
            if (list[k].length() != 0)
                out << QString("  list%1 %2  %3").arg(which).arg(k, 2).arg(Visible(list[k].text()));
    }
    const QString notes = pv::DecodeNotes(day.Memo);
    // Each line of the notes on a line of its own, under the first.
    if (!notes.isEmpty()) {
        // Split before Visible is applied, so that the line breaks that lay out the notes are not
        // among the characters it is given.
        QStringList lines = notes.split('\n');
        for (QString& l : lines) l = Visible(l);
        out << "  notes  " + lines.join("\n         ");
    }
    return out.join('\n') + '\n';
}

// Empty rows and entries are skipped, but their arrays stay, so each object has the same six keys.
// "row" and "entry" keep the index in the record, not the place in the array. No days give an
// empty array.
QByteArray DumpDaysJson(const std::vector<DayRecord>& days) {
    QJsonArray all;
    for (const DayRecord& day : days) {
        QJsonObject o;
        o["date"] = IsoFromDay(WholeDay(day.Date));
        o["title"] = day.Title.text();
        QJsonArray rows;
        for (int r = 0; r < pv::kScheduleRows; ++r) {
            if (day.SlotTimes[r].length() == 0 && day.SlotTexts[r].length() == 0) continue;
            rows.append(QJsonObject{
                {"row", r}, {"label", Label(day, r)}, {"text", day.SlotTexts[r].text()}});
        }
        o["schedule"] = rows;
        for (int which = 1; which <= 2; ++which) {
            const auto* list = which == 1 ? day.List1 : day.List2;
            QJsonArray entries;
            for (int k = 0; k < pv::kListEntries; ++k)
                if (list[k].length() != 0)
                    entries.append(QJsonObject{{"entry", k}, {"text", list[k].text()}});
            o[which == 1 ? "list1" : "list2"] = entries;
        }
        o["notes"] = pv::DecodeNotes(day.Memo);
        all.append(o);
    }
    return QJsonDocument(all).toJson(QJsonDocument::Indented);
}

// The cleaned file name keeps the UID readable, and eight hex digits of the path's hash tell apart
// databases of one name in different directories. A name "Team 1.dat" begins the result as
// "Team_1.dat-". A database moved to another path gets new UIDs.
QByteArray DatabaseUidPart(const QString& databasePath) {
    const QFileInfo info(databasePath);
    // canonicalFilePath resolves links, and is empty for a file that does not exist; the absolute
    // path then takes its place.
    const QString canonical = info.canonicalFilePath();
    const QString where = canonical.isEmpty() ? info.absoluteFilePath() : canonical;
    QByteArray name = info.fileName().toUtf8();
    // The cast matters: isalnum is undefined for the negative values that bytes above 127 have
    // where char is signed.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
    const QByteArray hash =
        QCryptographicHash::hash(where.toUtf8(), QCryptographicHash::Sha1).toHex().left(8);
    return name + "-" + hash;
}

QByteArray ExportIcs(const std::vector<DayRecord>& days, const ScheduleHours& hours,
                     const QString& databasePath) {
    const QByteArray database = DatabaseUidPart(databasePath);
    Component cal(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
    icalcomponent_add_property(cal.get(), icalproperty_new_version("2.0"));
    icalcomponent_add_property(cal.get(), icalproperty_new_prodid("-//Planvora//planvora-db//EN"));
    const icaltimetype stamp = icaltime_current_time_with_zone(icaltimezone_get_utc_timezone());
    const int slotMinutes = (hours.step + 1) * 30;

    for (const DayRecord& day : days) {
        const std::int64_t t = WholeDay(day.Date);
        // Day numbers count from 30 December 1899, so day 2 is 1 January 1900 and day 45000 is 15
        // March 2023.
        const QDate date = QDate(1899, 12, 30).addDays(t);
        const QByteArray iso = date.toString("yyyyMMdd").toLatin1();
        if (day.Title.length() != 0) {
            icalcomponent* ev = icalcomponent_new(ICAL_VEVENT_COMPONENT);
            // A null date carries the is_date mark, which makes this start a plain date and the
            // event an all-day one.
            icaltimetype d = icaltime_null_date();
            d.year = date.year();
            d.month = date.month();
            d.day = date.day();
            icalcomponent_add_property(
                ev, icalproperty_new_uid(iso + "-title-" + database + "@planvora"));
            icalcomponent_add_property(ev, icalproperty_new_dtstamp(stamp));
            icalcomponent_add_property(ev, icalproperty_new_dtstart(d));
            // The end of an iCalendar event is exclusive: a title on 5 March ends on 6 March.
            icalcomponent_add_property(
                ev, icalproperty_new_dtend(icaltime_add(d, icaldurationtype_from_int(86400))));
            icalcomponent_add_property(
                ev, icalproperty_new_summary(day.Title.text().toUtf8().constData()));
            // The calendar owns the event from here on; it must not be freed separately.
            icalcomponent_add_component(cal.get(), ev);
        }
        for (int r = 0; r < pv::kScheduleRows; ++r) {
            if (!RowFilled(day, r)) continue;
            const int start = RowStartMinutes(day, r, hours);
            icalcomponent* ev = icalcomponent_new(ICAL_VEVENT_COMPONENT);
            // The row's index goes into the UID, not its start time, so a row whose label changes
            // keeps its UID.
            const QByteArray uid =
                iso + "-row" + QByteArray::number(r) + "-" + database + "@planvora";
            icalcomponent_add_property(ev, icalproperty_new_uid(uid.constData()));
            icalcomponent_add_property(ev, icalproperty_new_dtstamp(stamp));
            icalcomponent_add_property(ev, icalproperty_new_dtstart(Floating(date, start)));
            icalcomponent_add_property(ev,
                                       icalproperty_new_dtend(Floating(date, start + slotMinutes)));
            icalcomponent_add_property(
                ev, icalproperty_new_summary(day.SlotTexts[r].text().toUtf8().constData()));
            icalcomponent_add_component(cal.get(), ev);
        }
    }
    // The _r form returns a buffer that belongs to the caller; it is copied into out before it is
    // freed.
    char* text = icalcomponent_as_ical_string_r(cal.get());
    QByteArray out(text);
    icalmemory_free_buffer(text);
    return out;
}

QString ReadableJournal(const QByteArray& journal) {
    QStringList out;
    for (const QByteArray& line : journal.split('\n')) {
        // A newline at the end of the journal leaves an empty last piece, which is no line.
        if (line.isEmpty()) continue;
        auto e = pv::ParseJournalLine(line);
        // A line that cannot be parsed is shown with a mark in its place, not dropped, so the
        // order of the journal stays visible.
        if (!e) {
            out << "(not a journal line) " + Visible(QString::fromUtf8(line));
            continue;
        }
        // An empty old text shows the new one alone, an empty new text shows "was" and the old
        // one, and two texts show an arrow between them.
        QString change;
        if (e->oldText.isEmpty() && e->newText.isEmpty())
            change = "";
        else if (e->oldText.isEmpty())
            change = "  " + Quoted(e->newText);
        else if (e->newText.isEmpty())
            change = "  was " + Quoted(e->oldText);
        else
            change = "  " + Quoted(e->oldText) + " -> " + Quoted(e->newText);
        for (QString* field : {&e->time, &e->user, &e->host, &e->day, &e->place})
            *field = Visible(*field);
        // One pass over the pattern, as above: the texts may hold "%5".
        out << QString("%1  %2 (%3)  code %4  %5  %6%7")
                   .arg(e->time, e->user, e->host, QString::number(e->code), e->day, e->place,
                        change);
    }
    return out.isEmpty() ? QString() : out.join('\n') + '\n';
}

}  // namespace pvdb
