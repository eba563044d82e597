/*
 * Tests reading, changing and copying single days in a group's database file, a run of fixed-size
 * records in date order. A test writes a small file, calls ReadDays, ApplyChange, CopyDay or
 * StoreDay on the group, and compares the records byte for byte with ones built by hand. The group
 * carries state from call to call: the reply buffer, the index used as a hint, the notice holding
 * what a change replaced, the copy request and the retry flags. Held or faulty files provoke
 * errors, to fix how often a routine tries again, what it logs and what it returns.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

#include "db/Days.h"
#include "db/DbFixture.h"
#include "db/Index.h"
#include "db/PrepareAndRecover.h"
#include "platform/Clock.h"

namespace {

using pvtest::kToday;
// A double, as the stored dates are. Tests add fractions to it, as in D + 0.6, to see that the
// time within the day is dropped.
constexpr double D = kToday;

// A view into the reply buffer, not a copy, so the next ReadDays changes what it refers to. Block
// 0 comes after the header bytes.
pv::DayRecord& Block(pv::Group& g, int i) {
    return *reinterpret_cast<pv::DayRecord*>(pv::DayBlock(g.ReplyBuffer, i));
}

// Starts with CanPrepend at 1, so a day may go in front of the first one unless a test closes the
// start. Tests that depend on the index load it themselves, after writing the file.
class Days : public pvtest::DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        group->CanPrepend = 1;
    }
    // What a reader gets for a date with no record, and what a new record starts from: the group's
    // template with the date filled in.
    pv::DayRecord TemplateDay(double date) const {
        pv::DayRecord d = group->Template;
        d.Date = date;
        return d;
    }
    // A snapshot of the file as it is now. Days written afterwards by WriteDates are not in it,
    // which the StaleIndex cases rely on.
    void LoadTheIndex() { pv::LoadIndex(db.Files(), nullptr, group->Index, group->Name); }
    pv::Request Request(std::int32_t code, double date, std::int32_t sub = 0) const {
        pv::Request r{};
        r.Code = code;
        r.SubCode = sub;
        r.Date = date;
        return r;
    }
    // A result of 0 does not prove that something was written: a bad date or an unknown row number
    // gives 0 as well, so tests also look at the file or the log.
    std::int32_t Change(const pv::Request& r) {
        return pv::ApplyChange(*group, r.Code, r.SubCode, r);
    }
    // Leaves a partial record behind the last day, as long as n is smaller than a record. The file
    // closes at the end of the method, so the bytes are there when the tested code opens it.
    void AppendBytes(int n) {
        QFile f(group->Name);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(QByteArray(n, 'x'));
    }
    void SetCopy(double source, double target, bool title, bool memo, bool schedule, bool list1,
                 bool list2) {
        // CopyDay takes no request of its own and looks here. The whole request is replaced, so no
        // flag of an earlier copy stays set.
        pv::Request& c = group->CopyRequest;
        c = Request(50, target);
        c.SourceDate = source;
        c.CopyTitle = title;
        c.CopyMemo = memo;
        c.CopySchedule = schedule;
        c.CopyList1 = list1;
        c.CopyList2 = list2;
    }
};

// ---- ReadDays --------------------------------------------------------------------------------

TEST_F(Days, ReadMixesStoredAndTemplateDaysAndWritesNothing) {
    WriteDays({Day(D + 1)});
    LoadTheIndex();
    QByteArray before = pv::ReadWholeFile(group->Name);
    // The fraction is cut, not rounded: the reply begins at D, although 0.6 is nearer to D + 1.
    pv::ReadDays(*group, 3, D + 0.6);
    EXPECT_TRUE(pvtest::SameBytes(Block(*group, 0), TemplateDay(D)));
    EXPECT_TRUE(pvtest::SameBytes(Block(*group, 1), Day(D + 1)));
    EXPECT_TRUE(pvtest::SameBytes(Block(*group, 2), TemplateDay(D + 2)));
    // WorkDay is left with the last day of the read, even when that day came from the template.
    EXPECT_TRUE(pvtest::SameBytes(group->WorkDay, TemplateDay(D + 2)));
    EXPECT_EQ(pv::ReadWholeFile(group->Name), before);
    EXPECT_TRUE(Log().isEmpty());
}

struct ReadCase {
    const char* name;
    std::int32_t count;
    int filled;  // blocks written
};
// A failed case is shown by its name.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadCounts : public Days, public ::testing::WithParamInterface<ReadCase> {};

// The count is held to the range 1 to 7: 9 gives seven blocks, 0 and -4 give one. Ten days are
// stored so that the end of the file cannot be what stops the read.
TEST_P(ReadCounts, FillAtMostSevenBlocksAndAlwaysTheFirst) {
    WriteRun(D, 10);
    // The pattern marks untouched memory: a block beyond the count must still begin with it.
    std::memset(group->ReplyBuffer, 0xEE, sizeof group->ReplyBuffer);
    pv::ReadDays(*group, GetParam().count, D);
    for (int i = 0; i < pv::kReplyDays; ++i) {
        if (i < GetParam().filled)
            EXPECT_TRUE(pvtest::SameBytes(Block(*group, i), Day(D + i))) << i;
        else
            EXPECT_EQ(pv::DayBlock(group->ReplyBuffer, i)[0], 0xEE) << i;
    }
    EXPECT_EQ(group->ReplyBuffer[0], 0xEE);  // the header is the dispatcher's
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadCounts,
                         ::testing::Values(ReadCase{"Nine", 9, 7}, ReadCase{"Seven", 7, 7},
                                           ReadCase{"Two", 2, 2}, ReadCase{"Zero", 0, 1},
                                           ReadCase{"Negative", -4, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Days, ReadPassesOverRepeatedAndMisplacedRecords) {
    WriteDays({Day(D), Day(D + 1), Day(D + 1), Day(D + 2)});
    // The repeated D + 1 stands where D + 2 is expected, so the reply holds the template for D + 2
    // although a record for it follows. Only days in front of the repeat and the first D + 1 come
    // from the file.
    pv::ReadDays(*group, 4, D);
    EXPECT_TRUE(pvtest::SameBytes(Block(*group, 1), Day(D + 1)));
    EXPECT_TRUE(pvtest::SameBytes(Block(*group, 2), TemplateDay(D + 2)));
    EXPECT_TRUE(pvtest::SameBytes(Block(*group, 3), TemplateDay(D + 3)));
}

TEST_F(Days, ReadNeverTakesATrailingPartForADay) {
    WriteDays({Day(D), Day(D + 1)});
    AppendBytes(100);
    // The tail is passed over in silence. Cutting and logging it belongs to a change, as the write
    // tests below show.
    pv::ReadDays(*group, 3, D);
    EXPECT_TRUE(pvtest::SameBytes(Block(*group, 1), Day(D + 1)));
    EXPECT_TRUE(pvtest::SameBytes(Block(*group, 2), TemplateDay(D + 2)));
    // Asked for alone, D + 2 falls exactly where the partial record begins, which a record count
    // rounded up would take for a stored day.
    pv::ReadDays(*group, 1, D + 2);
    EXPECT_TRUE(pvtest::SameBytes(Block(*group, 0), TemplateDay(D + 2)));
    EXPECT_TRUE(Log().isEmpty());
}

TEST_F(Days, ReadOfAnUnusableDateStartsAtDayZero) {
    WriteRun(D, 2);
    // None of these can be converted to a day number, and a plain cast would be undefined
    // behaviour. They count as day 0, so the two blocks are days 0 and 1.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
        pv::ReadDays(*group, 2, bad);
        EXPECT_TRUE(pvtest::SameBytes(Block(*group, 0), TemplateDay(0)));
        EXPECT_TRUE(pvtest::SameBytes(Block(*group, 1), TemplateDay(1)));
    }
}

// The index was built before the file changed (days inserted or moved since start-up): the
// hint may point before or behind the day, or outside the file.
struct StaleCase {
    const char* name;
    std::vector<double> indexed, now;
    double wanted;
};
// A failed case is shown by its name.
void PrintTo(const StaleCase& c, std::ostream* os) {
    *os << c.name;
}

class StaleIndex : public Days, public ::testing::WithParamInterface<StaleCase> {};

// The three cases force the search in different directions, counting records from 0. With days
// inserted in front, the index puts D + 3 at record 2 but it is now at 5, so the search goes
// forward. With the hint past the day, D + 2 was at 2, where D + 5 now stands, and is found at 1.
// With the hint behind the end, D + 3 was at 3 in a file that now has two records.
TEST_P(StaleIndex, ReadAndChangeStillFindTheDay) {
    const StaleCase& c = GetParam();
    WriteDates(c.indexed);
    LoadTheIndex();
    WriteDates(c.now);

    pv::ReadDays(*group, 1, c.wanted);
    EXPECT_TRUE(pvtest::SameBytes(Block(*group, 0), Day(c.wanted)));

    pv::Request r = Request(2, c.wanted);
    r.Text.assign(QString("changed"));
    EXPECT_EQ(Change(r), 0);
    // Unchanged dates prove that the change found the stored day; a missed one would have been
    // inserted a second time.
    EXPECT_EQ(Dates(), c.now);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StaleIndex,
    ::testing::Values(
        StaleCase{"DaysInsertedInFront",
                  {D + 1, D + 2, D + 3, D + 4},
                  {D - 3, D - 2, D - 1, D + 1, D + 2, D + 3, D + 4},
                  D + 3},
        StaleCase{"HintPastTheDay", {D, D + 1, D + 2, D + 3}, {D + 1, D + 2, D + 5, D + 6}, D + 2},
        StaleCase{"HintBehindTheEnd", {D, D + 1, D + 2, D + 3}, {D + 2, D + 3}, D + 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Days, ReadOfAHeldFileRaisesToTheCaller) {
    WriteRun(D, 2);
    pvtest::FileHolder holder(group->Name);
    // A file that cannot be opened raises IoError to the caller, while the failed reads in the
    // next two tests are caught and end in a log line.
    EXPECT_THROW(pv::ReadDays(*group, 1, D), pv::IoError);
    EXPECT_EQ(group->RereadFlag, 0);
}

TEST_F(Days, FailedReadIsTriedOnceMore) {
    WriteRun(D, 3);
    pvtest::FaultyFiles files;
    pvtest::ScopedFiles scoped(db, &files);
    // Two reads succeed, the third fails and later ones succeed again, so the failure comes in the
    // middle of the reply.
    files.readsLeft = 2;
    files.failingReads = 1;
    EXPECT_TRUE(pv::ReadDays(*group, 3, D));
    EXPECT_EQ(Log(), QStringList{"Warning! Reread the file: " + group->Name});
    EXPECT_EQ(group->RereadFlag, 0);
    // The second attempt must deliver the whole reply, so the last block is the one to look at.
    EXPECT_TRUE(pvtest::SameBytes(Block(*group, 2), Day(D + 2)));
}

TEST_F(Days, ReadFailingTwiceIsLoggedAndSaysSo) {
    WriteRun(D, 3);
    pvtest::FaultyFiles files;
    pvtest::ScopedFiles scoped(db, &files);
    files.readsLeft = 0;
    EXPECT_FALSE(pv::ReadDays(*group, 3, D));
    EXPECT_EQ(Log(), (QStringList{"Warning! Reread the file: " + group->Name,
                                  "Error occurred while reading the file: " + group->Name}));
    EXPECT_EQ(group->RereadFlag, 0);
    // The second attempt opens the file afresh, and there is no third.
    EXPECT_EQ(files.opens, 2);
}

// ---- ApplyChange: the change codes ------------------------------------------------------------

pv::DayRecord BaseDay(const pv::DayRecord& tmpl, bool lastRowUsed) {
    // Rows and entries get texts with their own number, so that a shift by one place or a write to
    // the wrong place shows up in the comparison.
    pv::DayRecord d = pvtest::Day(tmpl, D);
    d.Title.assign(QString("old title"));
    // The values wrap at 256, for example byte 37 is 259 - 256 = 3, which keeps neighbouring bytes
    // different.
    for (std::size_t i = 0; i < sizeof d.Memo; ++i) d.Memo[i] = static_cast<std::uint8_t>(i * 7);
    for (int k = 0; k < pv::kScheduleRows - 1; ++k) {
        d.SlotTimes[k].assign(QString("t%1").arg(k));
        d.SlotTexts[k].assign(QString("row %1").arg(k));
    }
    // A text without a new time is enough to make the last row count as used, and then code 40
    // refuses to insert a row, since this one would be pushed out.
    if (lastRowUsed) d.SlotTexts[69].assign(QString("busy"));
    for (int k = 0; k < pv::kListEntries; ++k) {
        d.List1[k].assign(QString("one %1").arg(k));
        d.List2[k].assign(QString("two %1").arg(k));
    }
    // Bytes that no change code touches; they must come through each change as they were.
    std::memset(d.Reserved1, 0x42, sizeof d.Reserved1);
    return d;
}

struct ChangeCase {
    const char* name;
    // The sub number is the row or entry the code works on, counted from 0.
    std::int32_t code, sub;
    const char* label;
    const char* text;
    bool lastRowUsed;
    // Gets the day and the notice as they were before the change and edits them into what is
    // expected. The old day is passed separately because the shifting loops need entries that have
    // not been overwritten yet.
    std::function<void(pv::DayRecord& day, pv::Request& notice, const pv::DayRecord& old)> expect;
};
// A failed case is shown by its name.
void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class ChangeCodes : public Days, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeCodes, ChangeTheDayAndSaveIntoTheNotice) {
    const ChangeCase& c = GetParam();
    const pv::DayRecord old = BaseDay(group->Template, c.lastRowUsed);
    WriteDays({Day(D - 1), old, Day(D + 1)});
    // The notice starts with contents of its own, so that a case which must leave it alone can
    // show it and the restore codes 26 and 27 have a text to put back.
    group->Notice.Label.assign(QString("nl"));
    group->Notice.Text.assign(QString("earlier text"));
    std::memset(group->Notice.Memo, 0x33, sizeof group->Notice.Memo);
    pv::Request notice = group->Notice;

    pv::Request r = Request(c.code, D, c.sub);
    r.Label.assign(QString(c.label));
    r.Text.assign(QString(c.text));
    // Differs from the 0x33 in the notice, so the comparison tells which side a memo byte came
    // from.
    std::memset(r.Memo, 0x11, sizeof r.Memo);
    EXPECT_EQ(Change(r), 0);

    pv::DayRecord expected = old;
    c.expect(expected, notice, old);
    std::vector<pv::DayRecord> now = ReadDays();
    ASSERT_EQ(now.size(), 3u);
    EXPECT_TRUE(pvtest::SameBytes(now[0], Day(D - 1)));
    EXPECT_TRUE(pvtest::SameBytes(now[2], Day(D + 1)));
    // Rows and entries are compared one by one first, so that a failure names its place. The byte
    // comparison further down also covers the characters behind each length and the reserved
    // bytes.
    for (int k = 0; k < pv::kScheduleRows; ++k) {
        EXPECT_EQ(now[1].SlotTimes[k].text(), expected.SlotTimes[k].text()) << "row " << k;
        EXPECT_EQ(now[1].SlotTexts[k].text(), expected.SlotTexts[k].text()) << "row " << k;
    }
    for (int k = 0; k < pv::kListEntries; ++k) {
        EXPECT_EQ(now[1].List1[k].text(), expected.List1[k].text()) << "entry " << k;
        EXPECT_EQ(now[1].List2[k].text(), expected.List2[k].text()) << "entry " << k;
    }
    EXPECT_TRUE(pvtest::SameBytes(now[1], expected));
    // Compares the whole notice, so a code or date copied into it from the request would fail as
    // well.
    EXPECT_EQ(std::memcmp(&group->Notice, &notice, sizeof notice), 0);
    EXPECT_EQ(group->Notice.Text.text(), notice.Text.text());
    EXPECT_EQ(group->Notice.Label.text(), notice.Label.text());
}

using S255 = pv::ShortString<255>;
void Set(S255& s, const char* t) {
    s.assign(QString(t));
}
void Set(pv::ShortString<5>& s, const char* t) {
    s.assign(QString(t));
}
// Expects day and notice as they were. The test still wants the result 0, so to the caller a
// change that does nothing is no error.
void Nothing(pv::DayRecord&, pv::Request&, const pv::DayRecord&) {}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeCodes,
    ::testing::Values(
        ChangeCase{"Title", 2, 0, "", "new", false,
                   [](auto& d, auto& n, auto& o) {
                       // Only the length byte and the new characters: "old title" -> "new title"
                       // behind a length of 3.
                       d.Title.len = 3;
                       std::memcpy(d.Title.chars, "new", 3);
                       n.Text.assign(o.Title);
                   }},
        ChangeCase{"MemoKeepsItsLastByte", 3, 0, "", "", false,
                   [](auto& d, auto& n, auto& o) {
                       // The change moves 2047 bytes each way: the day keeps its own last memo
                       // byte, and that of the notice stays 0x33.
                       std::memset(d.Memo, 0x11, 2047);
                       std::memcpy(n.Memo, o.Memo, 2047);
                   }},
        ChangeCase{"ScheduleRow", 4, 5, "12.30", "lunch", false,
                   [](auto& d, auto& n, auto& o) {
                       Set(d.SlotTimes[5], "12.30");
                       Set(d.SlotTexts[5], "lunch");
                       // The replaced row goes into the notice whole, its time as the label and
                       // its text as the text.
                       n.Label.assign(o.SlotTimes[5]);
                       n.Text.assign(o.SlotTexts[5]);
                   }},
        ChangeCase{"InsertIntoAFullList", 6, 3, "1", "new", false,
                   [](auto& d, auto& n, auto& o) {
                       // Entries 3 to 58 move to 4 to 59 and the old entry 59 drops out. What the
                       // notice saves is the old entry 3, which is still in the list at 4, not the
                       // one that was lost.
                       for (int k = 59; k > 3; --k) d.List1[k].assign(o.List1[k - 1]);
                       Set(d.List1[3], "new");
                       Set(n.Label, "1");
                       n.Text.assign(o.List1[3]);
                   }},
        ChangeCase{"ReplaceAnEntry", 6, 3, "2", "new", false,
                   [](auto& d, auto& n, auto& o) {
                       Set(d.List1[3], "new");
                       // The label goes into the notice as it came with the request: "1" is an
                       // insertion, "2" a replacement.
                       Set(n.Label, "2");
                       n.Text.assign(o.List1[3]);
                   }},
        ChangeCase{"InsertIntoTheSecondList", 7, 0, "1", "new", false,
                   [](auto& d, auto& n, auto& o) {
                       for (int k = 59; k > 0; --k) d.List2[k].assign(o.List2[k - 1]);
                       Set(d.List2[0], "new");
                       Set(n.Label, "1");
                       n.Text.assign(o.List2[0]);
                   }},
        ChangeCase{"DeleteAnEntry", 16, 2, "", "", false,
                   [](auto& d, auto& n, auto& o) {
                       // Entries 3 to 59 close up to 2 to 58.
                       for (int k = 2; k < 59; ++k) d.List1[k].assign(o.List1[k + 1]);
                       // Only the length is set to zero. The old characters stay behind it, and
                       // the byte comparison expects them there.
                       d.List1[59].len = 0;
                       n.Text.assign(o.List1[2]);
                   }},
        ChangeCase{"DeleteTheLastEntry", 16, 59, "", "", false,
                   [](auto& d, auto& n, auto& o) {
                       d.List1[59].len = 0;
                       n.Text.assign(o.List1[59]);
                   }},
        ChangeCase{"DeleteFromTheSecondList", 17, 0, "", "", false,
                   [](auto& d, auto& n, auto& o) {
                       for (int k = 0; k < 59; ++k) d.List2[k].assign(o.List2[k + 1]);
                       d.List2[59].len = 0;
                       n.Text.assign(o.List2[0]);
                   }},
        ChangeCase{"RestoreTheNoticeText", 26, 4, "", "ignored", false,
                   [](auto& d, auto& n, auto& o) {
                       // The text comes from the notice, not from the request, and goes in like an
                       // insertion, moving entries 4 to 58 down. The notice keeps its text.
                       for (int k = 59; k > 4; --k) d.List1[k].assign(o.List1[k - 1]);
                       d.List1[4].assign(n.Text);
                   }},
        ChangeCase{"RestoreIntoTheSecondList", 27, 59, "", "ignored", false,
                   [](auto& d, auto& n, auto&) { d.List2[59].assign(n.Text); }},
        ChangeCase{"InsertARow", 40, 2, "8.30", "early", false,
                   [](auto& d, auto&, auto& o) {
                       // Rows 2 to 68 move to 3 to 69, which loses nothing because row 69 was
                       // empty. Codes 40 and 41 leave the notice alone, so it cannot be used to
                       // undo them.
                       for (int k = 69; k > 2; --k) {
                           d.SlotTimes[k].assign(o.SlotTimes[k - 1]);
                           d.SlotTexts[k].assign(o.SlotTexts[k - 1]);
                       }
                       Set(d.SlotTimes[2], "8.30");
                       Set(d.SlotTexts[2], "early");
                   }},
        ChangeCase{"InsertARowWhileTheLastIsUsed", 40, 2, "8.30", "early", true, Nothing},
        ChangeCase{"DeleteARow", 41, 10, "", "", true,
                   [](auto& d, auto&, auto& o) {
                       // Rows 11 to 69 move up by one, so the used last row ends at 68 and row 69
                       // becomes free for an insertion.
                       for (int k = 10; k < 69; ++k) {
                           d.SlotTimes[k].assign(o.SlotTimes[k + 1]);
                           d.SlotTexts[k].assign(o.SlotTexts[k + 1]);
                       }
                       d.SlotTimes[69].len = 0;
                       d.SlotTexts[69].len = 0;
                   }},
        ChangeCase{"DeleteTheLastRow", 41, 69, "", "", true,
                   [](auto& d, auto&, auto&) {
                       d.SlotTimes[69].len = 0;
                       d.SlotTexts[69].len = 0;
                   }},
        ChangeCase{"UnknownCode", 99, 3, "1", "x", false, Nothing},
        // Numbers outside the table change nothing, neither the day nor the notice.
        ChangeCase{"RowSeventy", 4, 70, "1", "x", false, Nothing},
        ChangeCase{"RowMinusOne", 4, -1, "1", "x", false, Nothing},
        ChangeCase{"InsertRowSeventy", 40, 70, "1", "x", false, Nothing},
        ChangeCase{"DeleteRowMinusFive", 41, -5, "", "", false, Nothing},
        ChangeCase{"EntrySixty", 6, 60, "1", "x", false, Nothing},
        ChangeCase{"SecondListEntrySixty", 7, 60, "", "x", false, Nothing},
        ChangeCase{"DeleteEntryMinusOne", 16, -1, "", "", false, Nothing},
        ChangeCase{"DeleteEntryHuge", 17, 1 << 30, "", "", false, Nothing},
        ChangeCase{"RestoreEntrySixty", 26, 60, "", "", false, Nothing},
        ChangeCase{"RestoreEntryMinusOne", 27, -1, "", "", false, Nothing}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Days, DeleteThenRestorePutsTheEntryBack) {
    pv::DayRecord day = BaseDay(group->Template, false);
    WriteDays({day});
    EXPECT_EQ(Change(Request(16, D, 7)), 0);
    EXPECT_EQ(group->Notice.Text.text(), "one 7");
    // Undoes the deletion only with the same number, since the notice saves the text and not its
    // place. Entry 59, emptied by the deletion, gets its text back through the shift.
    EXPECT_EQ(Change(Request(26, D, 7)), 0);
    std::vector<pv::DayRecord> now = ReadDays();
    for (int k = 0; k < 60; ++k) EXPECT_EQ(now[0].List1[k].text(), day.List1[k].text()) << k;
}

TEST_F(Days, OverlongRequestStringsStayInsideTheirFields) {
    WriteDays({Day(D)});
    // Row 69 is the last one, so anything copied past its time or text would leave the schedule
    // arrays.
    pv::Request r = Request(4, D, 69);
    r.Label.len = 200;  // only possible from outside
    std::memcpy(r.Label.chars, "ABCDE", 5);
    r.Text.assign(QString("text"));
    EXPECT_EQ(Change(r), 0);
    pv::DayRecord now = ReadDays()[0];
    EXPECT_EQ(now.SlotTimes[69].text(), "ABCDE");
    EXPECT_EQ(now.SlotTexts[69].text(), "text");
    EXPECT_EQ(std::memcmp(now.Reserved1, Day(D).Reserved1, sizeof now.Reserved1), 0);
}

// ---- ApplyChange: where the day goes ----------------------------------------------------------

struct PlaceCase {
    const char* name;
    std::vector<double> stored;
    double date;
    // Matters only for a date in front of the first stored day. Appending, inserting between two
    // days and starting an empty file work with 0 too.
    std::uint8_t canPrepend;
    // -1 stands for a refused insertion, which must leave the file as it was.
    std::int32_t result;
    std::vector<double> after;
};
// A failed case is shown by its name.
void PrintTo(const PlaceCase& c, std::ostream* os) {
    *os << c.name;
}

class ChangePlaces : public Days, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(ChangePlaces, InsertOrAppendInDateOrder) {
    const PlaceCase& c = GetParam();
    WriteDates(c.stored);
    LoadTheIndex();
    group->CanPrepend = c.canPrepend;
    // The fraction must not reach the file: the stored date is compared with the whole day below.
    pv::Request r = Request(2, c.date + 0.3);
    r.Text.assign(QString("written"));
    EXPECT_EQ(Change(r), c.result);
    EXPECT_EQ(Dates(), c.after);

    for (const pv::DayRecord& day : ReadDays()) {
        if (day.Date == c.date) {
            // A missing day is first made from the template, and the change is then applied to it.
            pv::DayRecord expected = TemplateDay(c.date);
            expected.Title.assign(QString("written"));
            EXPECT_TRUE(pvtest::SameBytes(day, expected));
        } else {
            // Days that had to move to make room must arrive unchanged.
            EXPECT_TRUE(pvtest::SameBytes(day, Day(day.Date))) << day.Date;
        }
    }
    if (c.result == -1)
        EXPECT_EQ(Log(), QStringList{
                             "Unable to insert data at the beginning of filled database - Office"});
    else
        EXPECT_TRUE(Log().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangePlaces,
    ::testing::Values(PlaceCase{"AppendedBehindAGap", {D, D + 1}, D + 5, 0, 0, {D, D + 1, D + 5}},
                      PlaceCase{"InsertedInFront", {D, D + 1}, D - 3, 1, 0, {D - 3, D, D + 1}},
                      PlaceCase{
                          "RefusedInFrontOfAClosedStart", {D, D + 1}, D - 3, 0, -1, {D, D + 1}},
                      PlaceCase{"InsertedBetween",
                                {D, D + 3, D + 4, D + 6},
                                D + 1,
                                0,
                                0,
                                {D, D + 1, D + 3, D + 4, D + 6}},
                      PlaceCase{"FirstDayOfAnEmptyFile", {}, D, 0, 0, {D}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Days, MissingDayIsCreatedEvenWhenTheChangeDoesNothing) {
    WriteDays({Day(D)});
    // Code 99 is unknown and changes nothing, yet the day is created. Later tests use it for just
    // that, to insert a day without any other effect.
    EXPECT_EQ(Change(Request(99, D + 1, 5)), 0);
    EXPECT_EQ(Dates(), (std::vector<double>{D, D + 1}));
    EXPECT_TRUE(pvtest::SameBytes(ReadDays()[1], TemplateDay(D + 1)));
}

TEST_F(Days, InsertionInFrontOfManyDaysMovesThemAll) {
    WriteRun(D, 170);  // more than one move block
    EXPECT_EQ(Change(Request(99, D - 1)), 0);
    std::vector<pv::DayRecord> now = ReadDays();
    ASSERT_EQ(now.size(), 171u);
    EXPECT_TRUE(pvtest::SameBytes(now[0], TemplateDay(D - 1)));
    // A move in several blocks could drop or overwrite a record where two blocks meet, so each day
    // is checked one place further on.
    for (int i = 0; i < 170; ++i) EXPECT_TRUE(pvtest::SameBytes(now[i + 1], Day(D + i))) << i;
}

TEST_F(Days, ChangeOfDayZeroWritesNothing) {
    WriteDays({Day(D)});
    QByteArray before = pv::ReadWholeFile(group->Name);
    // Both 0.7 and -0.9 are cut towards zero and become day 0, and the values that are no usable
    // number count as day 0 as well. Day 0 is never stored.
    for (double bad :
         {0.0, 0.7, -0.9, std::nan(""), 1e300, -std::numeric_limits<double>::infinity()}) {
        ClearLog();
        EXPECT_EQ(Change(Request(2, bad)), 0);
        EXPECT_EQ(Log(), QStringList{"Incorrect Date in received data."});
    }
    EXPECT_EQ(pv::ReadWholeFile(group->Name), before);
}

TEST_F(Days, WriteCutsATrailingPartFirst) {
    WriteDays({Day(D), Day(D + 1)});
    AppendBytes(100);
    // The cut has to come before the append: behind 100 stray bytes the new record would not start
    // at a multiple of the record size and could not be found again.
    EXPECT_EQ(Change(Request(99, D + 5)), 0);
    EXPECT_EQ(Log(), QStringList{"Error in structure of Database:Office"});
    EXPECT_EQ(Dates(), (std::vector<double>{D, D + 1, D + 5}));
    EXPECT_EQ(QFile(group->Name).size(), 3 * pv::kDayRecordSize);

    AppendBytes(10);  // the same on a change of a stored day
    ClearLog();
    EXPECT_EQ(Change(Request(99, D)), 0);
    EXPECT_EQ(Log(), QStringList{"Error in structure of Database:Office"});
    EXPECT_EQ(QFile(group->Name).size(), 3 * pv::kDayRecordSize);
}

TEST_F(Days, RefusedInsertionLeavesATrailingPartAlone) {
    group->CanPrepend = 0;
    WriteDays({Day(D)});
    AppendBytes(10);
    // The refusal comes before the cut, so a change that writes no day does not touch the tail
    // either.
    EXPECT_EQ(Change(Request(99, D - 1)), -1);
    EXPECT_EQ(QFile(group->Name).size(), pv::kDayRecordSize + 10);
}

// ---- ApplyChange: retry ----------------------------------------------------------------------

TEST_F(Days, ChangeIsRetriedOnceAfterAFailedOpen) {
    WriteDays({Day(D)});
    pvtest::FaultyFiles files;
    pvtest::ScopedFiles scoped(db, &files);
    // The first open fails and the second succeeds.
    files.opensLeft = 0;
    files.failingOpens = 1;
    pv::Request r = Request(2, D);
    r.Text.assign(QString("second try"));
    EXPECT_EQ(Change(r), 0);
    // The first failure gives only the warning; the error line is kept for the second. The flag is
    // back at 0, so the next change again has both its tries.
    EXPECT_EQ(Log(), QStringList{"Warning! Rewrite the file: " + group->Name});
    EXPECT_EQ(group->RewriteFlag, 0);
    EXPECT_EQ(ReadDays()[0].Title.text(), "second try");
}

TEST_F(Days, ChangeOfAHeldFileFailsTwiceAndIsLogged) {
    WriteDays({Day(D)});
    QByteArray before = pv::ReadWholeFile(group->Name);
    {
        pvtest::FileHolder holder(group->Name);
        EXPECT_EQ(Change(Request(2, D)), pv::kWriteFailed);
    }
    EXPECT_EQ(Log(), (QStringList{"Warning! Rewrite the file: " + group->Name,
                                  "Error occurred while writing to file: " + group->Name}));
    EXPECT_EQ(group->RewriteFlag, 0);
    EXPECT_EQ(pv::ReadWholeFile(group->Name), before);
    EXPECT_TRUE(group->LastWriteFailed);
    // The holder is gone, and a single successful change clears LastWriteFailed.
    EXPECT_EQ(Change(Request(2, D)), 0);
    EXPECT_FALSE(group->LastWriteFailed);
}

// A backup holds the file for the moment of its copy: a change that comes meanwhile waits for
// it instead of being refused.
TEST_F(Days, AChangeWaitsForAHolderThatLetsGoSoon) {
    WriteDays({Day(D)});
    auto holder = std::make_unique<pvtest::FileHolder>(group->Name);
    std::thread release([&] {
        pv::SleepMs(100);
        holder.reset();
    });
    EXPECT_EQ(Change(Request(2, D)), 0);
    // The thread resets the holder through a reference, so it must end before the holder goes out
    // of scope.
    release.join();
    // The wait is not counted as a failed try: there is not even a warning.
    EXPECT_TRUE(Log().isEmpty());
    EXPECT_FALSE(group->LastWriteFailed);
}

TEST_F(Days, FailedWriteIsTriedOnceMore) {
    WriteDays({Day(D)});
    pvtest::FaultyFiles files;
    pvtest::ScopedFiles scoped(db, &files);
    files.writesLeft = 0;
    files.failingWrites = 1;
    pv::Request r = Request(2, D);
    r.Text.assign(QString("kept"));
    EXPECT_EQ(Change(r), 0);
    EXPECT_EQ(Log(), QStringList{"Warning! Rewrite the file: " + group->Name});
    EXPECT_EQ(ReadDays()[0].Title.text(), "kept");
}

// ---- CopyDay and StoreDay --------------------------------------------------------------------

TEST_F(Days, CopyTakesTheFlaggedSectionsOnly) {
    pv::DayRecord source = BaseDay(group->Template, false);
    source.Date = D;
    // Version and Reserved2 belong to no flagged section, so the values set here must not turn up
    // in the target.
    source.Version = 7;
    std::memset(source.Reserved2, 0x99, sizeof source.Reserved2);
    pv::DayRecord target = Day(D + 2);
    WriteDays({source, target});
    // Both fractions are cut, so the copy goes from D to D + 2 and not to D + 3.
    SetCopy(D + 0.4, D + 2.9, true, false, false, true, false);
    EXPECT_EQ(pv::CopyDay(*group), 0);

    pv::DayRecord expected = target;
    expected.Title.assign(source.Title);
    std::memcpy(expected.List1, source.List1, sizeof expected.List1);
    EXPECT_TRUE(pvtest::SameBytes(ReadDays()[1], expected));
    EXPECT_TRUE(pvtest::SameBytes(ReadDays()[0], source));
    EXPECT_TRUE(Log().isEmpty());
}

TEST_F(Days, CopyOntoAMissingDayCreatesItInOrder) {
    pv::DayRecord source = BaseDay(group->Template, false);
    WriteDays({Day(D - 2), source, Day(D + 3)});
    SetCopy(D, D + 1, false, true, true, false, true);
    EXPECT_EQ(pv::CopyDay(*group), 0);
    EXPECT_EQ(Dates(), (std::vector<double>{D - 2, D, D + 1, D + 3}));
    // The title and the first list were not flagged, so in the new day they are the template's.
    pv::DayRecord expected = TemplateDay(D + 1);
    std::memcpy(expected.Memo, source.Memo, sizeof expected.Memo);
    std::memcpy(expected.SlotTimes, source.SlotTimes, sizeof expected.SlotTimes);
    std::memcpy(expected.SlotTexts, source.SlotTexts, sizeof expected.SlotTexts);
    std::memcpy(expected.List2, source.List2, sizeof expected.List2);
    EXPECT_TRUE(pvtest::SameBytes(ReadDays()[2], expected));
}

TEST_F(Days, CopyFromAMissingDayCopiesTheTemplate) {
    pv::DayRecord target = BaseDay(group->Template, false);
    WriteDays({target});
    SetCopy(D + 10, D, true, false, true, false, false);
    // A missing source is read as the template, so the copy empties the target's title and resets
    // its schedule instead of leaving them alone.
    EXPECT_EQ(pv::CopyDay(*group), 0);
    pv::DayRecord now = ReadDays()[0];
    EXPECT_EQ(now.Title.length(), 0u);
    // This is the first row of the template; the unflagged list and memo below keep the target's
    // contents.
    EXPECT_EQ(now.SlotTimes[0].text(), " 9.00");
    EXPECT_EQ(now.SlotTimes[1].length(), 0u);
    EXPECT_EQ(now.SlotTexts[0].length(), 0u);
    EXPECT_EQ(now.List1[0].text(), "one 0");
    EXPECT_EQ(std::memcmp(now.Memo, target.Memo, sizeof now.Memo), 0);
}

TEST_F(Days, CopyInFrontOfAClosedStartIsRefused) {
    group->CanPrepend = 0;
    WriteDays({Day(D), Day(D + 1)});
    SetCopy(D + 1, D - 1, true, true, true, true, true);
    EXPECT_EQ(pv::CopyDay(*group), -1);
    EXPECT_EQ(Dates(), (std::vector<double>{D, D + 1}));
    EXPECT_EQ(Log(),
              QStringList{"Unable to insert data at the beginning of filled database - Office"});
}

TEST_F(Days, StoreOfDayZeroWritesNothing) {
    WriteDays({Day(D)});
    QByteArray before = pv::ReadWholeFile(group->Name);
    // The target 0.5 is cut to day 0, while the source is a good day.
    SetCopy(D, 0.5, true, true, true, true, true);
    EXPECT_EQ(pv::CopyDay(*group), 0);
    // The record itself is dated D. It is the separate date argument that decides where it goes,
    // and that one is unusable.
    EXPECT_EQ(pv::StoreDay(*group, Day(D), std::nan("")), 0);
    EXPECT_EQ(Log(), (QStringList{"Incorrect Date in received data.",
                                  "Incorrect Date in received data."}));
    EXPECT_EQ(pv::ReadWholeFile(group->Name), before);
}

TEST_F(Days, FailedCopyReadIsReportedOnTheSecondFailure) {
    WriteDays({Day(D), Day(D + 1)});
    QByteArray before = pv::ReadWholeFile(group->Name);
    SetCopy(D, D + 1, true, true, true, true, true);
    {
        pvtest::FileHolder holder(group->Name);
        // Unlike ReadDays, CopyDay makes one attempt per call. The first failure sets RereadFlag
        // and returns 0 without a log line; the second call finds the flag set, logs the error and
        // clears it.
        EXPECT_EQ(pv::CopyDay(*group), 0);
        EXPECT_EQ(group->RereadFlag, 1);
        EXPECT_TRUE(Log().isEmpty());
        EXPECT_EQ(pv::CopyDay(*group), 0);
    }
    EXPECT_EQ(group->RereadFlag, 0);
    EXPECT_EQ(Log(), QStringList{"Error occurred while reading the file: " + group->Name});
    EXPECT_EQ(pv::ReadWholeFile(group->Name), before);
}

TEST_F(Days, StoreRetriesSilentlyFromTheDayItWasGiven) {
    pv::DayRecord source = Day(D), target = Day(D + 1);
    source.Title.assign(QString("from the source"));
    WriteDays({source, target});
    pvtest::FaultyFiles files;
    pvtest::ScopedFiles scoped(db, &files);
    files.writesLeft = 0;  // the first write fails, after the target day was read into WorkDay
    files.failingWrites = 1;
    SetCopy(D, D + 1, true, false, false, false, false);
    EXPECT_EQ(pv::CopyDay(*group), 0);
    // Unlike ApplyChange, a store gives no warning before its second try.
    EXPECT_TRUE(Log().isEmpty());
    EXPECT_EQ(group->RewriteFlag, 0);
    // By the second try WorkDay holds the target day. Storing from there would keep the target's
    // title, so the repeat must go back to the day it was given.
    EXPECT_EQ(ReadDays()[1].Title.text(), "from the source");
}

TEST_F(Days, StoreFailingTwiceIsLogged) {
    WriteDays({Day(D), Day(D + 1)});
    pvtest::FaultyFiles files;
    pvtest::ScopedFiles scoped(db, &files);
    files.opensLeft = 1;  // the copy's read opens; both writes fail to open
    files.failingOpens = 2;
    SetCopy(D, D + 1, true, false, false, false, false);
    // The result is 0 here too, where ApplyChange would return kWriteFailed, so the failure shows
    // in the log and not in the result.
    EXPECT_EQ(pv::CopyDay(*group), 0);
    EXPECT_EQ(Log(), QStringList{"Error occurred while writing to file: " + group->Name});
    EXPECT_EQ(group->RewriteFlag, 0);
}

}  // namespace
