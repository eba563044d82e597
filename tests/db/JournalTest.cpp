// The change journal beside a database: one readable line per change that reached the file,
// none for a change that did not, a journal that cannot be written never stopping a change,
// and the oldest half set aside when it grows past its limit.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "db/Days.h"
#include "db/DbFixture.h"
#include "db/Journal.h"
#include "platform/File.h"
#include "support/FileModes.h"

namespace {

using pvtest::DbTest;

constexpr double D = pvtest::kToday;

class Journal : public DbTest {
  protected:
    pv::Request MakeRequest(std::int32_t code, std::int32_t sub, const char* label,
                            const char* text) const {
        pv::Request r{};
        r.Code = code;
        r.SubCode = sub;
        r.Date = D;
        r.Label.assign(QString(label));
        r.Text.assign(QString::fromUtf8(text));
        return r;
    }
    // The change as the request protocol runs it: the day written, then the journal line.
    std::int32_t Change(const pv::Request& r) {
        std::int32_t result = pv::ApplyChange(*group, r.Code, r.SubCode, r);
        pv::JournalChange(*group, "Anna", "pc12", r);
        return result;
    }
    std::vector<pv::JournalEntry> Entries(const QString& path = {}) const {
        std::vector<pv::JournalEntry> out;
        QFile f(path.isEmpty() ? pv::JournalPath(group->Name) : path);
        if (!f.open(QIODevice::ReadOnly)) return out;
        for (const QByteArray& line : f.readAll().split('\n'))
            if (auto e = pv::ParseJournalLine(line)) out.push_back(*e);
        return out;
    }
    // A stored day with a title, a labelled row 3, entries 0 and 1 in both lists, notes.
    void StoreRichDay() {
        pv::DayRecord day = Day(D);
        day.Title.assign(QString("Board day"));
        day.SlotTexts[3].assign(QString("Budget"));
        for (auto* list : {day.List1, day.List2}) {
            list[0].assign(QString("first"));
            list[1].assign(QString("second"));
        }
        day.Memo[0] = 4;
        std::memcpy(day.Memo + 1, "keys", 4);
        WriteDays({day});
    }
};

// One change of each kind: where it happened, what was there, what is there now.
TEST_F(Journal, EachKindOfChangeIsDescribed) {
    struct Case {
        std::int32_t code, sub;
        const char* label;
        const char* text;
        const char* place;
        const char* oldText;
        const char* newText;
    };
    const Case cases[] = {
        {2, 0, "", "Квартальный отчёт", "title", "Board day", "Квартальный отчёт"},
        {4, 3, "10.30", "Audit", "row 3", "Budget", "10.30 Audit"},
        {4, 3, "", "", "row 3", "10.30 Audit", ""},  // cleared
        {6, 0, "", "changed", "list1 entry 0", "first", "changed"},
        {6, 1, "1", "pushed in", "list1 entry 1 inserted", "", "pushed in"},
        {7, 0, "", "other", "list2 entry 0", "first", "other"},
        {16, 0, "", "", "list1 entry 0 deleted", "changed", ""},
        {26, 0, "", "", "list1 entry 0 restored", "", "changed"},
        {17, 1, "", "", "list2 entry 1 deleted", "second", ""},
        {27, 1, "", "", "list2 entry 1 restored", "", "second"},
        {40, 5, "12.00", "Lunch", "row 5 inserted", "", "12.00 Lunch"},
        {41, 5, "", "", "row 5 deleted", "12.00 Lunch", ""},
        {99, 0, "", "", "- (no change)", "", ""},
        {6, 60, "", "beyond", "list1 entry 60 (no change)", "", ""},
    };
    StoreRichDay();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " at " << c.sub);
        ASSERT_EQ(Change(MakeRequest(c.code, c.sub, c.label, c.text)), 0);
        auto entries = Entries();
        ASSERT_FALSE(entries.empty());
        const pv::JournalEntry& e = entries.back();
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.user, "Anna");
        EXPECT_EQ(e.host, "pc12");
        EXPECT_EQ(e.day, pv::DayText(D));
        EXPECT_EQ(e.place, c.place);
        EXPECT_EQ(e.oldText, QString::fromUtf8(c.oldText));
        EXPECT_EQ(e.newText, QString::fromUtf8(c.newText));
        EXPECT_FALSE(e.time.isEmpty());
    }
}

// The notes are the lines of the memo's four strings: an empty first line stays a line.
TEST_F(Journal, NotesAreTheMemoTexts) {
    StoreRichDay();
    pv::Request r = MakeRequest(3, 0, "", "");
    r.Memo[256] = 5;
    std::memcpy(r.Memo + 257, "phone", 5);
    ASSERT_EQ(Change(r), 0);
    auto entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].place, "notes");
    EXPECT_EQ(entries[0].oldText, "keys");
    EXPECT_EQ(entries[0].newText, "\nphone");
}

// Long texts are cut; tabs and line ends inside a text keep the line one line.
TEST_F(Journal, TextsAreCutAndKeptOnOneLine) {
    StoreRichDay();
    ASSERT_EQ(Change(MakeRequest(2, 0, "", "a\tb\nc")), 0);
    ASSERT_EQ(Change(MakeRequest(2, 0, "", std::string(255, 'x').c_str())), 0);
    auto entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].newText, "a\tb\nc");
    EXPECT_EQ(entries[1].oldText, "a\tb\nc");
    EXPECT_EQ(entries[1].newText.size(), pv::kJournalTextLimit);
}

// A change that did not reach the file leaves no line (after one that did): refused in front of a
// closed database, day 0, or failing its write twice.
TEST_F(Journal, AChangeThatWasNotWrittenIsNotJournalled) {
    WriteDays({Day(D)});
    group->CanPrepend = 0;
    ASSERT_EQ(Change(MakeRequest(2, 0, "", "kept")), 0);
    pv::Request none = MakeRequest(2, 0, "", "none");
    none.Date = 0;
    EXPECT_EQ(Change(none), 0);
    {
        pvtest::FaultyFiles faulty;
        faulty.writesLeft = 0;
        pvtest::ScopedFiles scoped(db, &faulty);
        EXPECT_EQ(Change(MakeRequest(2, 0, "", "lost")), pv::kWriteFailed);
    }
    ASSERT_EQ(Change(MakeRequest(2, 0, "", "kept too")), 0);
    pv::Request early = MakeRequest(2, 0, "", "early");
    early.Date = D - 5;
    EXPECT_EQ(Change(early), pv::kInsertRefused);
    auto entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].newText, "kept");
    EXPECT_EQ(entries[1].newText, "kept too");
}

// A journal that cannot be written (here a directory stands in its place) costs one log line
// per change; the change itself is written as always.
TEST_F(Journal, AJournalThatCannotBeWrittenNeverStopsAChange) {
    WriteDays({Day(D)});
    ASSERT_TRUE(QDir().mkdir(pv::JournalPath(group->Name)));
    ClearLog();
    ASSERT_EQ(Change(MakeRequest(2, 0, "", "still written")), 0);
    EXPECT_EQ(pvtest::TitleOf(ReadDays()[0]), "still written");
    QStringList log = Log();
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log[0].startsWith("Change journal not written: open() failed for "));
}

TEST_F(Journal, ACopyIsJournalledWithWhatItCopied) {
    pv::DayRecord source = Day(D - 1);
    source.Title.assign(QString("template week"));
    WriteDays({source, Day(D)});
    pv::Request& c = group->CopyRequest;
    c = MakeRequest(50, 0, "", "");
    c.SourceDate = D - 1;
    c.CopyTitle = 1;
    c.CopySchedule = 1;
    ASSERT_EQ(pv::CopyDay(*group), 0);
    pv::JournalCopy(*group, "Anna", "pc12");
    auto entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].code, 50);
    EXPECT_EQ(entries[0].place, "copy of " + pv::DayText(D - 1) + ": title, schedule");
    EXPECT_EQ(entries[0].newText, "template week");
}

// Past its limit the journal's oldest half becomes the aside file (replacing the last one); the
// two together always end with the newest change, in order, and the journal stays bounded.
TEST_F(Journal, PastItsLimitTheOldestHalfIsSetAside) {
    group->JournalLimit = 2048;
    WriteDays({Day(D)});
    const int changes = 40;
    for (int i = 0; i < changes; ++i)
        ASSERT_EQ(Change(MakeRequest(2, 0, "", QString("title %1").arg(i).toUtf8().constData())),
                  0);
    auto aside = Entries(pv::JournalAsidePath(group->Name));
    auto current = Entries();
    ASSERT_FALSE(aside.empty());
    ASSERT_FALSE(current.empty());
    EXPECT_LE(QFile(pv::JournalPath(group->Name)).size(), group->JournalLimit);
    std::vector<pv::JournalEntry> all = aside;
    all.insert(all.end(), current.begin(), current.end());
    const int first = changes - static_cast<int>(all.size());
    for (std::size_t k = 0; k < all.size(); ++k)
        EXPECT_EQ(all[k].newText, QString("title %1").arg(first + static_cast<int>(k)));
}

// The journal and its aside file hold what the database holds: as readable as it, whatever the
// umask. A journal that is there already keeps its mode, however it is rewritten.
TEST_F(Journal, TheJournalFilesTakeTheDatabasesMode) {
    struct Case {
        mode_t umask;
        int dbMode;
    };
    for (const Case& c : {Case{022, 0640}, Case{0, 0600}, Case{0, 0640}}) {
        SCOPED_TRACE(testing::Message()
                     << "umask " << std::oct << c.umask << ", database " << c.dbMode);
        pvtest::ScopedUmask umask(c.umask);
        QFile::remove(pv::JournalPath(group->Name));
        QFile::remove(pv::JournalAsidePath(group->Name));
        group->JournalLimit = 2048;
        WriteDays({Day(D)});
        ASSERT_TRUE(pvtest::SetModeOf(group->Name, c.dbMode));
        for (int i = 0; i < 40; ++i) ASSERT_EQ(Change(MakeRequest(2, 0, "", "a title")), 0);
        ASSERT_TRUE(pv::FileExists(pv::JournalAsidePath(group->Name)));
        EXPECT_EQ(pvtest::ModeOf(pv::JournalPath(group->Name)), c.dbMode);
        EXPECT_EQ(pvtest::ModeOf(pv::JournalAsidePath(group->Name)), c.dbMode);

        ASSERT_TRUE(pvtest::SetModeOf(pv::JournalPath(group->Name), 0604));
        ASSERT_TRUE(pvtest::SetModeOf(pv::JournalAsidePath(group->Name), 0604));
        for (int i = 0; i < 40; ++i) ASSERT_EQ(Change(MakeRequest(2, 0, "", "a title")), 0);
        EXPECT_EQ(pvtest::ModeOf(pv::JournalPath(group->Name)), 0604);
        EXPECT_EQ(pvtest::ModeOf(pv::JournalAsidePath(group->Name)), 0604);
    }
}

// The journal may grow to its limit exactly; only a line that takes it past the limit sets the
// oldest half aside, and nothing is lost in the cut.
TEST_F(Journal, TheOldestHalfIsSetAsideOnlyPastTheLimit) {
    const QString journal = pv::JournalPath(group->Name);
    const QString aside = pv::JournalAsidePath(group->Name);
    // The same change of the same day each time, so each writes a line of the same length.
    auto change = [&] {
        WriteDays({Day(D)});
        return Change(MakeRequest(2, 0, "", "edge"));
    };
    ASSERT_EQ(change(), 0);
    const qint64 line = QFile(journal).size();
    QByteArray before;
    for (int i = 0; i < 20; ++i) before += QByteArray(99, 'x') + '\n';
    struct Case {
        qint64 limit;
        bool setAside;
    } cases[] = {{before.size() + line, false}, {before.size() + line - 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setAside ? "one byte past the limit" : "exactly at the limit");
        QFile::remove(aside);
        pv::WriteFileAtomically(journal, before);
        group->JournalLimit = c.limit;
        ASSERT_EQ(change(), 0);
        const QByteArray now = pv::ReadWholeFile(journal);
        const QByteArray old = QFile::exists(aside) ? pv::ReadWholeFile(aside) : QByteArray();
        EXPECT_EQ(QFile::exists(aside), c.setAside);
        EXPECT_EQ(old.size() + now.size(), before.size() + line);
        EXPECT_TRUE((old + now).startsWith(before));
        if (c.setAside) {
            EXPECT_LT(now.size(), c.limit);
            EXPECT_TRUE(old.endsWith('\n'));
        }
    }
}

TEST(JournalSetting, TheLimitIsReadInKibibytesAndABadValueKeepsTheDefault) {
    EXPECT_EQ(pv::JournalLimitFromSetting("64"), 64 * 1024);
    for (const char* bad : {"", "abc", "0", "-5", " 8"})
        EXPECT_EQ(pv::JournalLimitFromSetting(bad), pv::kDefaultJournalLimit) << bad;
}

TEST(JournalLine, ALineReadsBackAsWritten) {
    pv::JournalEntry e{"2026-12-21T05:00:00+03:00",
                       "Анна",
                       "pc\\12",
                       4,
                       "2026-12-24",
                       "row 3",
                       "old\ttext",
                       "new\\n"};
    QByteArray line = pv::FormatJournalLine(e);
    ASSERT_TRUE(line.endsWith('\n'));
    EXPECT_EQ(line.count('\n'), 1);
    auto back = pv::ParseJournalLine(line.chopped(1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->user, e.user);
    EXPECT_EQ(back->host, e.host);
    EXPECT_EQ(back->oldText, e.oldText);
    EXPECT_EQ(back->newText, e.newText);
    EXPECT_FALSE(pv::ParseJournalLine("not\ta\tjournal\tline"));
}

// Every control byte is written as an escape, so a line is one line of printable text, and
// it reads back as it was; a backslash before an "x" in the text itself stays text.
TEST(JournalLine, ControlBytesAreEscapedAndReadBack) {
    const QString texts[] = {QString(QChar(0)) + "ring the figures" + QString(50, QChar(0)),
                             QString("bell\x07 del\x7F esc\x1B unit\x1F"),
                             QString("C:\\x41 is text"), QString("a\nb\r\n")};
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        pv::JournalEntry e{"t", "Anna", "pc12", 3, "2026-12-21", "notes", text, "x"};
        const QByteArray line = pv::FormatJournalLine(e).chopped(1);
        for (char c : line)
            EXPECT_TRUE(c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F))
                << "byte " << static_cast<int>(c) << " in " << line.toStdString();
        auto back = pv::ParseJournalLine(line);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->oldText, text);
    }
    const QByteArray nul = pv::FormatJournalLine(
        {"t", "u", "h", 3, "d", "notes", QString(QChar(0)), QString(QChar(0x1F))});
    EXPECT_TRUE(nul.contains("\t\\x00\t\\x1F\n")) << nul.toStdString();
}

}  // namespace
