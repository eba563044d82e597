// planvora-db: what it finds in day files, mailbox indexes and journals, its readable and
// calendar exports, and that it reads without the server's lock.
#include <gtest/gtest.h>
#include <libical/ical.h>
#include <sys/file.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include "OpsSupport.h"
#include "db/Journal.h"
#include "db/Notes.h"
#include "dbtool/Export.h"
#include "dbtool/Inspect.h"
#include "platform/File.h"
#include "support/TempDir.h"

using opstest::DayOf;
using opstest::RunProgram;
using opstest::WriteDayFile;
using pvtest::TempDir;

namespace {

// Checks the database tool from two sides: some tests call the pvdb functions in-process and
// compare the lines they return, others run the built executable through RunProgram and judge its
// exit status, stdout and stderr. Each test writes its own input files into a fresh TempDir, so
// the tests share no files and can run in any order. Small helpers build that input (a mailbox
// entry, a filled day) or take output apart (a substring search, a calendar parser). Dates are
// whole day numbers counted from D, so D + 1 is 2025-12-10, and the expected texts spell out the
// same dates.
constexpr double D = 46000;  // 2025-12-09

// Matches part of an entry, where QStringList::contains needs the whole entry to be equal.
// Expectations on problems and notes can thus quote just the telling part of a sentence.
bool Has(const QStringList& lines, const QString& text) {
    for (const QString& l : lines)
        if (l.contains(text)) return true;
    return false;
}

TEST(DbTool, InfoOfAHealthyFileHasFactsAndNoProblems) {
    TempDir dir;
    WriteDayFile(dir.File("a.pvd"), {DayOf(D), DayOf(D + 1), DayOf(D + 2)});
    pvdb::Findings f = pvdb::Inspect(dir.File("a.pvd"));
    EXPECT_TRUE(f.problems.isEmpty());
    EXPECT_TRUE(f.facts.contains("records: 3"));
    EXPECT_TRUE(f.facts.contains("first date: 2025-12-09"));
    EXPECT_TRUE(f.facts.contains("last date: 2025-12-11"));
    EXPECT_TRUE(f.facts.contains("gaps: 0"));
    EXPECT_TRUE(f.facts.contains("partial tail: none"));
    // The file is nothing but records laid end to end, with no header or trailer, so three days
    // take exactly three times the struct's size.
    EXPECT_TRUE(f.facts.contains(QString("file size: %1 bytes").arg(3 * sizeof(pv::DayRecord))));
}

// Each kind of finding in a file that has them all: the gap is a note (start-up fills it), the
// rest are problems.
TEST(DbTool, InfoFindsGapsDisorderDuplicatesAndAPartialTail) {
    TempDir dir;
    // Records are numbered from 0: 12-09, 12-12, 12-12 again, 12-10, one with date 0, then 10
    // stray bytes. The gap is measured between neighbouring records, so 12-10 and 12-11 count as
    // missing after record 0 although 12-10 turns up later as record 3.
    WriteDayFile(dir.File("a.pvd"), {DayOf(D), DayOf(D + 3), DayOf(D + 3), DayOf(D + 1), DayOf(0)},
                 QByteArray(10, 'x'));
    pvdb::Findings f = pvdb::Inspect(dir.File("a.pvd"));
    EXPECT_TRUE(Has(f.notes, "gap: 2 days missing between 2025-12-09 and 2025-12-12"));
    EXPECT_TRUE(Has(f.problems, "record 2 repeats 2025-12-12"));
    EXPECT_TRUE(Has(f.problems, "record 3 (2025-12-10) comes after 2025-12-12"));
    EXPECT_TRUE(Has(f.problems, "record 4 has no date"));
    EXPECT_TRUE(Has(f.problems, "partial record of 10 bytes"));
    EXPECT_TRUE(Has(f.notes, "can show twice"));
    EXPECT_TRUE(f.facts.contains("duplicates: 1"));
    EXPECT_TRUE(f.facts.contains("dates out of order: 2"));
}

pvdb::MailboxEntry Entry(const char* from, const char* host, const char* file) {
    // The braces zero the whole entry before the fields are set. The tests write these structs to
    // disk byte for byte, so the unused part of each text field must not hold leftovers from the
    // stack.
    pvdb::MailboxEntry e{};
    // Marks the entry as live. An entry left all zero counts as already sent, which the status
    // test uses for its half-finished delivery.
    e.EntryFlag = 1;
    e.FromName.assign(QString(from));
    e.FromHost.assign(QString(host));
    e.FileName.assign(QString(file));
    return e;
}

TEST(DbTool, AMailboxIndexListsItsEntriesAndTheirMessageFiles) {
    TempDir dir;
    QByteArray index;
    // An index is an array of fixed-size entries, so an entry's number is its position in the
    // file. The three cover a message file that exists, one that does not, and a name with a path
    // in it, which is reported as naming no message file rather than as a missing one.
    for (const auto& e : {Entry("Anna", "pc12", "pc1212345.mpv"), Entry("Boris", "pc7", "gone.mpv"),
                          Entry("Eve", "pc9", "../Server.ini")})
        index.append(reinterpret_cast<const char*>(&e), sizeof e);
    // Three bytes cannot make an entry: they are reported as a partial one and leave the count at
    // 3.
    index.append("xyz");
    dir.Write("pc3.bin", index);
    // Just Anna's message is written, so Boris's entry has to show as missing both in its fact
    // line and among the problems.
    dir.Write("pc1212345.mpv", "mail");
    pvdb::Findings f = pvdb::Inspect(dir.File("pc3.bin"));
    EXPECT_TRUE(f.facts.contains("entries: 3"));
    EXPECT_TRUE(f.facts.contains("entry 0: from Anna (pc12), file pc1212345.mpv"));
    EXPECT_TRUE(f.facts.contains("entry 1: from Boris (pc7), file gone.mpv (missing)"));
    EXPECT_TRUE(Has(f.problems, "entry 1: message file gone.mpv is missing"));
    EXPECT_TRUE(Has(f.problems, "entry 2 names no message file"));
    EXPECT_TRUE(Has(f.problems, "partial entry of 3 bytes"));
}

// The command's exit status is what scripts and monitoring look at.
TEST(DbTool, CheckExitsOneOnAnyProblem) {
    TempDir dir;
    // Five days apart leaves four missing between the records. A gap is a note and not a problem,
    // so this file must still pass with status 0.
    WriteDayFile(dir.File("good.pvd"), {DayOf(D), DayOf(D + 5)});
    WriteDayFile(dir.File("bad.pvd"), {DayOf(D + 1), DayOf(D)});
    auto good = RunProgram(PV_DB_EXE, {"check", dir.File("good.pvd")});
    EXPECT_EQ(good.status, 0) << good.out.toStdString();
    EXPECT_TRUE(good.out.endsWith("ok\n"));
    auto bad = RunProgram(PV_DB_EXE, {"check", dir.File("bad.pvd")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(bad.out.contains("problem: record 1 (2025-12-09) comes after 2025-12-10"));
    // A path that does not exist and a directory both give 2, which keeps "could not look" apart
    // from 1, "looked and found a problem". The message has to name the path.
    for (const char* unreadable : {"nothing.pvd", "."}) {
        auto r = RunProgram(PV_DB_EXE, {"check", dir.File(unreadable)});
        EXPECT_EQ(r.status, 2) << unreadable;
        EXPECT_TRUE(r.err.contains(dir.File(unreadable))) << r.err.toStdString();
    }
}

pv::DayRecord RichDay(double date) {
    // Starts from the template, whose rows already carry time labels. Row 0 then has both a label
    // and a text, while row 3 has a text alone, so the dump and the export meet both kinds of row.
    pv::DayRecord day = DayOf(date, QString::fromUtf8("Планёрка"));
    day.SlotTexts[0].assign(QString("Standup"));
    day.SlotTexts[3].assign(QString("Review"));
    day.List1[0].assign(QString::fromUtf8("Позвонить"));
    day.List2[2].assign(QString("Buy paper"));
    // The notes field begins with the length, followed by that many bytes of text; no terminator
    // is copied.
    day.Memo[0] = 4;
    std::memcpy(day.Memo + 1, "keys", 4);
    return day;
}

TEST(DbTool, DumpShowsEachDayDecodedWithinTheRange) {
    TempDir dir;
    // One day lies on each side of the wanted one. Giving the same date to --from and --to must
    // yield that single day, which shows that both ends are inclusive.
    WriteDayFile(dir.File("a.pvd"), {DayOf(D - 1, "before"), RichDay(D), DayOf(D + 1, "after")});
    auto r = RunProgram(PV_DB_EXE,
                        {"dump", dir.File("a.pvd"), "--from", "2025-12-09", "--to", "2025-12-09"});
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    // A row prints if it has a label or a text. The template labels every second row, since a row
    // is half an hour, so odd rows are left out except row 3, which prints with its time column
    // blank. List entries keep their own index, hence "list2  2" for the only one filled.
    EXPECT_EQ(r.out, QString::fromUtf8("2025-12-09  Планёрка\n"
                                       "  row  0  9.00   Standup\n"
                                       "  row  2  10.00\n"
                                       "  row  3         Review\n"
                                       "  row  4  11.00\n"
                                       "  row  6  12.00\n"
                                       "  row  8  13.00\n"
                                       "  row 10  14.00\n"
                                       "  row 12  15.00\n"
                                       "  row 14  16.00\n"
                                       "  row 16  17.00\n"
                                       "  row 18  18.00\n"
                                       "  row 20  19.00\n"
                                       "  row 22  20.00\n"
                                       "  list1  0  Позвонить\n"
                                       "  list2  2  Buy paper\n"
                                       "  notes  keys\n"));

    // Without a range all three days come out, so the filled day is element 1.
    auto json = RunProgram(PV_DB_EXE, {"dump", dir.File("a.pvd"), "--json"});
    ASSERT_EQ(json.status, 0);
    QJsonArray days = QJsonDocument::fromJson(json.out.toUtf8()).array();
    ASSERT_EQ(days.size(), 3);
    QJsonObject rich = days[1].toObject();
    EXPECT_EQ(rich["date"].toString(), "2025-12-09");
    EXPECT_EQ(rich["title"].toString(), QString::fromUtf8("Планёрка"));
    EXPECT_EQ(rich["notes"].toString(), "keys");
    // The array holds filled entries only. Its first element is therefore the one stored at index
    // 2, and the "entry" member is what keeps that position.
    EXPECT_EQ(rich["list2"].toArray()[0].toObject()["entry"].toInt(), 2);
    EXPECT_EQ(rich["schedule"].toArray()[0].toObject()["text"].toString(), "Standup");
}

// A day seen twice while being moved is shown once, and the tool says so.
TEST(DbTool, ADaySeenTwiceIsShownOnce) {
    TempDir dir;
    WriteDayFile(dir.File("a.pvd"), {DayOf(D, "one"), DayOf(D, "one"), DayOf(D + 1, "two")});
    // Both ends are inclusive here too: the three records in the range give two days, and the
    // dropped copy is counted in repeated.
    pvdb::DayRange range = pvdb::ReadDayRange(dir.File("a.pvd"), D, D + 1);
    ASSERT_EQ(range.days.size(), 2u);
    EXPECT_EQ(range.repeated, 1);
    auto r = RunProgram(PV_DB_EXE, {"dump", dir.File("a.pvd")});
    // The notice goes to stderr, so stdout carries the days and nothing else.
    EXPECT_TRUE(r.err.contains("1 days were seen twice"));
}

struct ParsedEvent {
    QString summary;
    icaltimetype start, end;
};

// Returns the events in the order the calendar holds them, which the tests index by. Text that
// does not parse gives an empty vector, so the caller's size assertion fails before any element is
// touched.
std::vector<ParsedEvent> ParseIcs(const QByteArray& text) {
    std::vector<ParsedEvent> out;
    icalcomponent* cal = icalparser_parse_string(text.constData());
    if (!cal) return out;
    for (icalcomponent* ev = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); ev;
         ev = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT))
        out.push_back({QString::fromUtf8(icalcomponent_get_summary(ev)),
                       icalcomponent_get_dtstart(ev), icalcomponent_get_dtend(ev)});
    // Frees the events along with the calendar. The summaries were copied into QStrings above,
    // because the library's pointers belong to the components and die here.
    icalcomponent_free(cal);
    return out;
}

// The titles and filled rows come back from the calendar library as events at the group's
// hours: from the Server.ini beside the database (begin 8, step 1: rows an hour apart), and
// a row label that reads as a time wins.
TEST(DbTool, ExportIcsGivesTheTitlesAndFilledRowsAsEvents) {
    TempDir dir;
    dir.Write("Server.ini",
              "[DataBases]\nCount=1\n[DataBase - 1]\nName=a.pvd\nTime Begin=8\nStep=1\n");
    pv::DayRecord day = RichDay(D);
    // With no label of its own, row 0 has to take its time from the configuration: begin 8 plus no
    // steps, so 8:00 to 9:00.
    day.SlotTimes[0].clear();
    // By the configured hours row 3 would start at 8 + 3 = 11:00; the label moves it to 14:15.
    day.SlotTimes[3].assign(QString("14.15"));
    // The second day has the template's labels but no title and no texts. It adds no event, so the
    // total stays at three: one title and two rows.
    WriteDayFile(dir.File("a.pvd"), {day, DayOf(D + 1)});
    auto r = RunProgram(PV_DB_EXE, {"export-ics", dir.File("a.pvd"), "--out", dir.File("a.ics")});
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    auto events = ParseIcs(dir.Read("a.ics"));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].summary, QString::fromUtf8("Планёрка"));
    // A title belongs to the whole day, so its start is a date without a time.
    EXPECT_TRUE(events[0].start.is_date);
    EXPECT_EQ(events[0].start.day, 9);
    EXPECT_EQ(events[1].summary, "Standup");
    EXPECT_EQ(events[1].start.hour, 8);
    EXPECT_EQ(events[1].start.minute, 0);
    EXPECT_EQ(events[1].end.hour, 9);
    EXPECT_EQ(events[2].summary, "Review");
    EXPECT_EQ(events[2].start.hour, 14);
    EXPECT_EQ(events[2].start.minute, 15);

    // The options override the Server.ini beside the file. Begin 9 with step 0 makes rows of half
    // an hour, so row 0 now runs from 9:00 to 9:30.
    auto step = RunProgram(PV_DB_EXE, {"export-ics", dir.File("a.pvd"), "--out", dir.File("b.ics"),
                                       "--begin", "9", "--step", "0"});
    ASSERT_EQ(step.status, 0);
    auto hourly = ParseIcs(dir.Read("b.ics"));
    ASSERT_EQ(hourly.size(), 3u);
    EXPECT_EQ(hourly[1].start.hour, 9);
    EXPECT_EQ(hourly[1].end.minute, 30);
}

TEST(DbTool, TheJournalReadsOldestFirstAcrossTheAsideFile) {
    TempDir dir;
    const QString db = dir.File("a.pvd");
    // Only the time and the old and new texts vary between lines. The texts go through fromUtf8
    // because some of them are Cyrillic.
    auto line = [](const char* time, const char* oldText, const char* newText) {
        return pv::FormatJournalLine({time, "Anna", "pc12", 2, "2025-12-09", "title",
                                      QString::fromUtf8(oldText), QString::fromUtf8(newText)});
    };
    // The aside file holds the older change, so it must print before the current journal. An empty
    // old text prints the new one alone; otherwise the line reads old -> new.
    pv::WriteFileAtomically(pv::JournalAsidePath(db), line("2025-12-08T10:00:00Z", "", "Plan"));
    pv::WriteFileAtomically(pv::JournalPath(db), line("2025-12-08T11:00:00Z", "Plan", "Планы"));
    auto r = RunProgram(PV_DB_EXE, {"journal", db});
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QString::fromUtf8(
                         "2025-12-08T10:00:00Z  Anna (pc12)  code 2  2025-12-09  title  \"Plan\"\n"
                         "2025-12-08T11:00:00Z  Anna (pc12)  code 2  2025-12-09  title  "
                         "\"Plan\" -> \"Планы\"\n"));
    // Inspect looks at the one file it is given: it counts 1 change here, although the command
    // above printed two.
    auto info = pvdb::Inspect(pv::JournalPath(db));
    EXPECT_TRUE(info.facts.contains("changes: 1"));
}

// A journal written before control bytes were escaped holds them raw, a NUL among them: every
// line still prints, as one line of text with the bytes shown as escapes.
TEST(DbTool, TheJournalPrintsEveryLineWhateverItsBytes) {
    TempDir dir;
    const QString db = dir.File("a.pvd");
    QByteArray journal;
    // The fields are separated by tabs, and the two tabs in a row are an empty old text. The 50
    // NULs are added as a QByteArray with a length, since a plain C string would end at the first
    // of them.
    journal +=
        QByteArray("2026-12-21T09:00:00Z\tAnna\tpc12\t3\t2026-12-21\tnotes\t\tring the figures") +
        QByteArray(50, '\0') + "\n";
    journal +=
        QByteArray("2026-12-21T09:01:00Z\tBo\x01ris\tpc\x1B[2J\t2\t2026-12-21\ttitle\t\tA\x7F\n");
    // A hex escape in a C++ literal swallows every hex digit that follows, so the character after
    // \x07 must not be one; here it is a space.
    const char stray[] = "stray \x07 bytes\0 here\n";
    // The size is given because the text has a NUL inside; the - 1 drops only the literal's own
    // terminator.
    journal += QByteArray(stray, sizeof stray - 1);
    // The same kind of byte, this time written by today's formatter. It must print just like the
    // raw NULs of the first line.
    journal += pv::FormatJournalLine({"2026-12-21T09:02:00Z", "Anna", "pc12", 2, "2026-12-21",
                                      "title", "", QString("Later") + QChar(0)});
    pv::WriteFileAtomically(pv::JournalPath(db), journal);

    auto r = RunProgram(PV_DB_EXE, {"journal", db});
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    const QStringList lines = r.out.split('\n');
    ASSERT_EQ(lines.size(), 5) << r.out.toStdString();  // four lines and the end of the last
    for (const QString& l : lines)
        for (QChar c : l) EXPECT_GE(c.unicode(), 0x20) << l.toStdString();
    EXPECT_EQ(lines[0],
              "2026-12-21T09:00:00Z  Anna (pc12)  code 3  2026-12-21  notes  \"ring the figures" +
                  QString("\\x00").repeated(50) + "\"");
    EXPECT_EQ(
        lines[1],
        "2026-12-21T09:01:00Z  Bo\\x01ris (pc\\x1B[2J)  code 2  2026-12-21  title  \"A\\x7F\"");
    // A line that cannot be split into fields is printed with a marker instead of being dropped,
    // so the output keeps one line for each line of the journal.
    EXPECT_EQ(lines[2], "(not a journal line) stray \\x07 bytes\\x00 here");
    EXPECT_EQ(lines[3],
              "2026-12-21T09:02:00Z  Anna (pc12)  code 2  2026-12-21  title  \"Later\\x00\"");
    EXPECT_EQ(lines[4], "");
}

// Every text a workstation stored prints in one escape form, in the dump as in the journal: an
// escape sequence cannot retitle or clear the administrator's terminal, and two different texts
// never print the same (a backslash doubled; a quote inside a journal's quoted text escaped).
// Windows-1251 letters print as letters.
TEST(DbTool, DumpAndJournalPrintEveryTextInOneEscapeForm) {
    // An empty journaled means that the journal prints the same as the dump. Only the text with
    // quotes differs, because the journal puts quotes around its texts and the dump does not.
    struct Case {
        QString text, dumped, journaled;
    };
    const QString bell = QString::fromUtf8("\x1B]0;owned\x07");
    // A real backslash prints doubled and a tab prints as \t, so the two C: texts stay distinct.
    // The no-break space and the soft hyphen, which a reader could not see, print as \xA0 and
    // \xAD. "%1 %2" is there because stored text passed through chained QString::arg calls would
    // have its own placeholders filled in.
    const std::vector<Case> cases = {
        {bell, "\\x1B]0;owned\\x07", ""},
        {"\x1B[2J\x1B[H", "\\x1B[2J\\x1B[H", ""},
        {"C:\\temp", "C:\\\\temp", ""},  // a backslash and a t ...
        {"C:\temp", "C:\\temp", ""},     // ... and a tab: printed alike before
        {"bell\\x07", "bell\\\\x07", ""},
        {QString::fromUtf8("Квартальный отчёт №5 — «итоги»"),
         QString::fromUtf8("Квартальный отчёт №5 — «итоги»"), ""},
        {QString::fromUtf8("10\u00A0000 co\u00ADop"), "10\\xA0000 co\\xADop", ""},
        {"A\x7F", "A\\x7F", ""},
        {"a\" -> \"b", "a\" -> \"b", "a\\\" -> \\\"b"},
        {"%1 %2", "%1 %2", ""},
    };
    TempDir dir;
    const QString db = dir.File("a.pvd");
    std::vector<pv::DayRecord> days;
    QByteArray journal;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        // Each case gets a day of its own, D + k, so the date in the heading tells which text it
        // must stand beside. The journal lines all share one date and are told apart by position.
        pv::DayRecord day = DayOf(D + static_cast<double>(k), cases[k].text);
        day.List1[0].assign(cases[k].text);
        days.push_back(day);
        journal += pv::FormatJournalLine(
            {"2025-12-09T10:00:00Z", "Anna", "pc12", 2, "2025-12-09", "title", "", cases[k].text});
    }
    // A day's notes: each line on its own, escaped.
    days[0].SlotTimes[1].assign(QString("%3"));
    days[0].SlotTexts[1].assign(QString("row"));
    // The first break is a real newline and starts an indented continuation line in the dump. The
    // second is a backslash and an n that were typed, and must come out as a doubled backslash and
    // an n on the same line.
    ASSERT_TRUE(pv::EncodeNotes(days[0].Memo, QString::fromUtf8("ring\x1B[2J\nthe \\n bank")));
    WriteDayFile(db, days);
    pv::WriteFileAtomically(pv::JournalPath(db), journal);

    auto dump = RunProgram(PV_DB_EXE, {"dump", db});
    ASSERT_EQ(dump.status, 0) << dump.err.toStdString();
    auto read = RunProgram(PV_DB_EXE, {"journal", db});
    ASSERT_EQ(read.status, 0) << read.err.toStdString();
    const QStringList journalLines = read.out.split('\n');
    // The extra element is the empty string after the last newline.
    ASSERT_EQ(journalLines.size(), static_cast<qsizetype>(cases.size()) + 1);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        // Uses the escaped form, so that a failure message does not itself send raw control bytes
        // to the terminal.
        SCOPED_TRACE(c.dumped.toStdString());
        const QString date = pvdb::IsoFromDay(static_cast<std::int64_t>(D) + qint64(k));
        EXPECT_TRUE(dump.out.contains(date + "  " + c.dumped + "\n")) << dump.out.toStdString();
        EXPECT_TRUE(dump.out.contains("\n  list1  0  " + c.dumped + "\n"));
        EXPECT_EQ(journalLines[static_cast<qsizetype>(k)],
                  "2025-12-09T10:00:00Z  Anna (pc12)  code 2  2025-12-09  title  \"" +
                      (c.journaled.isEmpty() ? c.dumped : c.journaled) + "\"");
    }
    EXPECT_TRUE(dump.out.contains("\n  row  1  %3     row\n")) << dump.out.toStdString();
    EXPECT_TRUE(dump.out.contains("\n  notes  ring\\x1B[2J\n         the \\\\n bank\n"))
        << dump.out.toStdString();
    // A sweep over both outputs for anything the exact comparisons did not cover: newline is the
    // one control character allowed, and DEL and the range 0x80 to 0xA0 are ruled out as well.
    for (const QString* out : {&dump.out, &read.out})
        for (QChar ch : *out)
            EXPECT_TRUE(ch == '\n' || (ch >= ' ' && ch != QChar(0x7F) &&
                                       !(ch >= QChar(0x80) && ch <= QChar(0xA0))))
                << std::hex << static_cast<int>(ch.unicode());
}

// A command line that is wrong says what was wrong in one line, then gives the usage, with exit
// status 2; a new command of the table gets the same for nothing.
TEST(DbTool, AWrongCommandLineSaysWhatWasWrongInOneLine) {
    TempDir dir;
    WriteDayFile(dir.File("a.pvd"), {DayOf(D)});
    const QString f = dir.File("a.pvd");
    struct Case {
        QStringList args;
        QString line;
    };
    // The cases include near misses: --json is an option of dump but not of info, 2025-02-30 has
    // the right shape but is no real date, and 24 is the first hour past the range.
    const std::vector<Case> cases = {
        {{}, "no command given"},
        {{"foo", f}, "unknown command 'foo'"},
        {{"--bar"}, "unknown option '--bar'"},
        {{"backup", dir.Path(), dir.File("copy"), "--bar"}, "unknown option '--bar' for backup"},
        {{"info", f, "--json"}, "unknown option '--json' for info"},
        {{"backup", dir.Path()}, "backup needs DEST"},
        {{"dump"}, "dump needs FILE"},
        {{"status", dir.Path(), "more"}, "unexpected argument 'more' for status"},
        {{"dump", f, "--from"}, "--from needs a date YYYY-MM-DD after it"},
        {{"dump", f, "--to", "2025-02-30"}, "--to needs a date YYYY-MM-DD, not '2025-02-30'"},
        {{"export-ics", f, "--out", dir.File("a.ics"), "--begin", "24"},
         "--begin needs an hour count from 0 to 23, not '24'"},
        {{"export-ics", f}, "export-ics needs --out FILE.ics"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        auto r = RunProgram(PV_DB_EXE, c.args);
        EXPECT_EQ(r.status, 2);
        // For a wrong command line the usage goes to stderr. A script that reads stdout gets
        // nothing it could take for data.
        EXPECT_EQ(r.out, "");
        const QStringList lines = r.err.split('\n');
        ASSERT_GE(lines.size(), 2);
        EXPECT_EQ(lines[0], "planvora-db: " + c.line);
        EXPECT_TRUE(lines[1].startsWith("Usage: planvora-db")) << r.err.toStdString();
    }
    // The arguments are checked before any work starts, so neither the refused backup nor the
    // refused export leaves a file behind.
    EXPECT_FALSE(QFile::exists(dir.File("copy")));
    EXPECT_FALSE(QFile::exists(dir.File("a.ics")));
    // Help that was asked for is a success on stdout, and it is given even though dump's FILE is
    // absent.
    auto help = RunProgram(PV_DB_EXE, {"dump", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.startsWith("Usage: planvora-db"));
    EXPECT_EQ(help.err, "");
}

// Two groups' calendars in one calendar program: the same day and row of two databases are
// two events, and a new export of one database keeps its UIDs, so that it updates the old one.
TEST(DbTool, ExportIcsUidsAreTheDatabasesOwn) {
    TempDir dir;
    // The three files hold the same day, and two of them share the name a.pvd in different
    // directories. Neither the records nor the file name alone can therefore keep their UIDs
    // apart.
    for (const char* name : {"a.pvd", "b.pvd", "sub/a.pvd"}) {
        QDir().mkpath(QFileInfo(dir.File(name)).absolutePath());
        pv::DayRecord day = RichDay(D);
        WriteDayFile(dir.File(name), {day});
    }
    // EXPECT is used inside because a gtest ASSERT returns without a value, which a lambda that
    // returns a list cannot do. A UID is read from one physical line, so one long enough for
    // iCalendar folding would come back cut short.
    auto uids = [&](const char* name, const char* out) {
        auto r = RunProgram(PV_DB_EXE, {"export-ics", dir.File(name), "--out", dir.File(out)});
        EXPECT_EQ(r.status, 0) << r.err.toStdString();
        QStringList found;
        for (const QString& line : QString::fromUtf8(dir.Read(out)).split("\r\n"))
            if (line.startsWith("UID:")) found << line.mid(4);
        return found;
    };
    const QStringList a = uids("a.pvd", "a.ics"), b = uids("b.pvd", "b.ics"),
                      sub = uids("sub/a.pvd", "sub.ics");
    ASSERT_EQ(a.size(), 3) << a.join(' ').toStdString();
    EXPECT_EQ(QSet<QString>(a.begin(), a.end()).size(), 3);
    for (const QStringList* other : {&b, &sub}) {
        // Has to hold before the loop, which indexes both lists with the same i.
        ASSERT_EQ(other->size(), a.size());
        for (qsizetype i = 0; i < a.size(); ++i) EXPECT_NE(a[i], (*other)[i]);
    }
    // The export goes to another output file, so the UIDs must not depend on the name of the .ics.
    EXPECT_EQ(uids("a.pvd", "again.ics"), a);
    // Element 0 is the title's event, so the event of row 0 is element 1.
    EXPECT_TRUE(a[1].startsWith("20251209-row0-a.pvd-")) << a[1].toStdString();
    EXPECT_TRUE(a[1].endsWith("@planvora")) << a[1].toStdString();
}

// The tool holds no lock and minds none: while it has the file open the server's exclusive
// open succeeds, and a file the server holds is still read.
TEST(DbTool, ReadsWithoutTheServersLock) {
    TempDir dir;
    WriteDayFile(dir.File("a.pvd"), {DayOf(D)});
    {
        pv::File reader = pv::File::OpenShared(dir.File("a.pvd"));
        // Both handles live to the end of the block. Inspect therefore opens the file while the
        // exclusive handle is still held.
        auto server = pv::File::TryOpenExclusive(dir.File("a.pvd"), pv::OpenMode::ReadWrite);
        EXPECT_TRUE(server.has_value());
        auto info = pvdb::Inspect(dir.File("a.pvd"));
        EXPECT_TRUE(info.facts.contains("records: 1"));
    }
}

// A data directory as a stopped server leaves it: two groups, one without its database file,
// three users of which start-up refuses one (a name used before), mail waiting for one user and
// a delivery to the other that never finished.
TEST(DbTool, StatusGivesTheDataDirectoryAtAGlance) {
    TempDir dir;
    // A user's value is host::name. User_3 reuses the name Anna and is refused, which leaves two
    // users counted as configured. The host PC-Boris appears in lower case in the report and in
    // the name of its mailbox file.
    dir.Write("Server.ini",
              "[Options]\nLanguage=0\n\n[NetWork]\nPort=6340\n\n[DataBases]\nCount=2\n"
              "Alias1=Office\nAlias2=Sales\n\n"
              "[DataBase - 1]\nName=office.pvd\nUserCount=3\nUser_1=127.0.0.2::Anna\n"
              "User_2=PC-Boris::Boris\nUser_3=pc-vera::Anna\n\n"
              "[DataBase - 2]\nName=sales.pvd\nUserCount=0\n");
    WriteDayFile(dir.File("office.pvd"), {DayOf(D), DayOf(D + 1), DayOf(D + 2)});
    // One archived day, so the archive size in the report below is the size of a single DayRecord.
    // A change to that struct changes the 55766 there.
    WriteDayFile(dir.File("office.arc"), {DayOf(D - 40)});
    // Filler that is no journal at all: status reports the size without reading the lines.
    pv::WriteFileAtomically(pv::JournalPath(dir.File("office.pvd")), QByteArray(812, 'j'));
    ASSERT_TRUE(QDir().mkpath(dir.File("POP3")));
    QByteArray anna, side;
    // The two message files are never written. Status counts index entries as waiting and does not
    // look for the files they name.
    for (const char* file : {"1.mpv", "2.mpv"}) {
        const pvdb::MailboxEntry e = Entry("Boris", "pc-boris", file);
        anna.append(reinterpret_cast<const char*>(&e), sizeof e);
    }
    // Half a delivery: one entry sent (zeroed), one still to go.
    const pvdb::MailboxEntry sent{}, left = Entry("Anna", "127.0.0.2", "3.mpv");
    // Of the two entries only the second is counted as unfinished, since the zeroed one has
    // already gone.
    side.append(reinterpret_cast<const char*>(&sent), sizeof sent);
    side.append(reinterpret_cast<const char*>(&left), sizeof left);
    dir.Write("POP3/127.0.0.2.bin", anna);
    // Boris has this side file but no pc-boris.bin, so his line shows 0 with "no index yet" and
    // adds the single entry left here. That entry is not part of the total of waiting messages,
    // which stays at Anna's 2.
    dir.Write("POP3/pc-boris.bin.out", side);

    auto r = RunProgram(PV_DB_EXE, {"status", dir.Path()});
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    // The whole report is compared, so order and indentation count too. The missing sales.pvd is
    // stated under its group, and the exit status is still 0.
    EXPECT_EQ(r.out.toStdString(),
              "users configured: 2\n"
              "users refused: 1 (a name or host empty, or used before)\n"
              "messages waiting: 2\n"
              "mailbox Anna (127.0.0.2): 2\n"
              "mailbox Boris (pc-boris): 0 (no index yet), and 1 in a delivery left unfinished\n"
              "group Office: office.pvd\n"
              "  records: 3\n"
              "  first date: 2025-12-09\n"
              "  last date: 2025-12-11\n"
              "  archive: 55766 bytes\n"
              "  journal: 812 bytes\n"
              "  older journal: none\n"
              "group Sales: sales.pvd\n"
              "  database missing\n");
    EXPECT_EQ(r.err, "");

    // Without a Server.ini the directory is not a data directory: the result is status 2 and one
    // explanation on stderr, not an empty report.
    TempDir empty;
    auto none = RunProgram(PV_DB_EXE, {"status", empty.Path()});
    EXPECT_EQ(none.status, 2);
    EXPECT_TRUE(none.err.contains("no Server.ini in " + empty.Path())) << none.err.toStdString();
    EXPECT_EQ(none.out, "");
}

}  // namespace
