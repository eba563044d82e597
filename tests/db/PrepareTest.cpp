/*
 * The tests lay small generated day files on disk, run the start-up preparation or the index code
 * on them, and read back the files, the group's fields and the log. PrepareDatabase fills gaps
 * between days and moves surplus past days into an archive file; OpenGroupDatabase does this and
 * then builds the index that LookupIndex searches. Settings such as Count and CountArc are read
 * from the shared group, so a test sets them before the call. The table-driven tests take dates
 * and expected results from rows, and one of them rebuilds the expected files by a slower route.
 * Fault-injecting file systems and held files cover the failures.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "core/Messages.h"
#include "db/DbFixture.h"
#include "db/Index.h"
#include "db/PrepareAndRecover.h"

namespace {

using pvtest::kToday;
// Dates are written as offsets from the day passed as today: below D is a past day, D and above is
// today or later.
constexpr double D = kToday;

class Prepare : public pvtest::DbTest {
  protected:
    // Returns FillGaps' message, empty when there was nothing to report. The file handle is
    // released on return, so a caller can read the file back straight away.
    QString FillGapsOnFile(double today) {
        auto file = db.Files().Open(group->Name, pv::OpenMode::ReadWrite);
        return pv::FillGaps(db, *file, group->Template, today);
    }
    // Compares whole records, so a filled day that differs from the template in anything but its
    // date fails.
    bool IsTemplateDay(const pv::DayRecord& day, double date) {
        pv::DayRecord expected = group->Template;
        expected.Date = date;
        return pvtest::SameBytes(day, expected);
    }
};

// ---- FillGaps --------------------------------------------------------------------------------

struct GapCase {
    const char* name;
    std::vector<double> stored;
    std::vector<double> after;  // dates after filling
    // The exact message FillGaps returns; empty both when days were added and when the file was
    // left alone without complaint.
    const char* text;
};
// A failed case is shown by its name.
void PrintTo(const GapCase& c, std::ostream* os) {
    *os << c.name;
}

class FillGapsCases : public Prepare, public ::testing::WithParamInterface<GapCase> {};

TEST_P(FillGapsCases, FillsOrLeavesTheFile) {
    const GapCase& c = GetParam();
    std::vector<pv::DayRecord> days;
    for (double d : c.stored) days.push_back(Day(d));
    WriteDays(days);

    EXPECT_EQ(FillGapsOnFile(D), c.text);

    std::vector<pv::DayRecord> now = ReadDays();
    ASSERT_EQ(Dates(), c.after);
    // Every stored day is still there, whole; every other day is the template with its date.
    std::size_t next = 0;
    // Walks both lists once, and next moves on only at a byte-for-byte match. With D, D + 1 and D
    // + 4 stored, records 0, 1 and 4 of the filled file match, records 2 and 3 must be template
    // days, and next ends at 3.
    for (const pv::DayRecord& day : now) {
        if (next < days.size() && pvtest::SameBytes(day, days[next]))
            ++next;
        else
            EXPECT_TRUE(IsTemplateDay(day, day.Date)) << "date " << day.Date;
    }
    // A smaller next means a stored day was lost, altered or put out of order.
    EXPECT_EQ(next, days.size());
}

// Added dates are counted back from the later neighbour: before D + 3.25 come D + 2.25 and D +
// 1.25, and another step would pass D + 0.5. A gap reaching D + 800 stays open without a message,
// while one ending at D + 700 is filled. A date of 0.4 counts as null just as 0 does, and a null
// or descending date leaves the whole file untouched, including the fillable gap before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, FillGapsCases,
    ::testing::Values(
        GapCase{"TwoDaysMissing", {D, D + 1, D + 4}, {D, D + 1, D + 2, D + 3, D + 4}, ""},
        GapCase{"SeveralGaps",
                {D - 5, D - 3, D, D + 3},
                {D - 5, D - 4, D - 3, D - 2, D - 1, D, D + 1, D + 2, D + 3},
                ""},
        GapCase{"NoGap", {D, D + 1, D + 2}, {D, D + 1, D + 2}, ""},
        GapCase{"BeyondTheHorizon", {D, D + 800}, {D, D + 800}, ""},
        GapCase{"UpToTheHorizon", {D + 697, D + 700}, {D + 697, D + 698, D + 699, D + 700}, ""},
        GapCase{"DatesCountBackFromTheDayAfter",
                {D + 0.5, D + 3.25},
                {D + 0.5, D + 1.25, D + 2.25, D + 3.25},
                ""},
        GapCase{"SingleRecord", {D + 10}, {D + 10}, ""},
        GapCase{"FirstNullRecord",
                {0, D, D + 3},
                {0, D, D + 3},
                "Error correction of database.(First Null record) "},
        GapCase{"NullRecord",
                {D, D + 3, 0.4, D + 9},
                {D, D + 3, 0.4, D + 9},
                "Error correction of database.(Null record) "},
        // A backward move stops on dates; in a file whose dates go down, even past the horizon,
        // it would write template days over records it had not moved.
        GapCase{"DatesGoDownPastTheHorizon",
                {D, D + 2, D + 900, D + 850},
                {D, D + 2, D + 900, D + 850},
                "Error correction of database."},
        GapCase{"DatesGoDown",
                {D, D + 5, D + 3, D + 9},
                {D, D + 5, D + 3, D + 9},
                "Error correction of database."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Prepare, FillGapsWriteFailureKeepsEveryStoredDay) {
    std::vector<pv::DayRecord> days = {Day(D), Day(D + 3), Day(D + 4), Day(D + 8)};
    WriteDays(days);
    pvtest::FaultyFiles files;
    pvtest::ScopedFiles scoped(db, &files);
    // Opened after the faulty file system is in place, so that the writes of this handle are the
    // ones that fail.
    auto file = db.Files().Open(group->Name, pv::OpenMode::ReadWrite);
    // One write succeeds before the failure, so the fill is interrupted partway and not refused at
    // the outset.
    files.writesLeft = 1;
    EXPECT_EQ(pv::FillGaps(db, *file, group->Template, D), "Error correction of database.");
    file.reset();
    std::vector<pv::DayRecord> now = ReadDays();
    for (const auto& d : days)
        EXPECT_TRUE(std::any_of(now.begin(), now.end(), [&](const auto& n) {
            return pvtest::SameBytes(n, d);
        })) << d.Date;
}

// ---- Archiving and CanPrepend ----------------------------------------------------------------

TEST_F(Prepare, PastDaysBeyondCountMoveIntoANewArchive) {
    // The run covers D - 10 to D + 4, ten of them past days. Seven past days stay, so the first
    // three go to the archive and 15 - 3 = 12 records remain.
    WriteRun(D - 10, 15);
    pv::PrepareDatabase(*group, kToday);
    EXPECT_EQ(Dates(ArchiveFile()), (std::vector<double>{D - 10, D - 9, D - 8}));
    EXPECT_EQ(Dates().front(), D - 7);
    EXPECT_EQ(Dates().size(), 12u);
    EXPECT_TRUE(pvtest::SameBytes(ReadDays(ArchiveFile())[0], Day(D - 10)));
    EXPECT_TRUE(pvtest::SameBytes(ReadDays()[0], Day(D - 7)));
    EXPECT_EQ(group->CanPrepend, 0);
    EXPECT_TRUE(Log().isEmpty());
}

TEST_F(Prepare, ArchiveLimitZeroDropsTheDaysAndLeavesAnEmptyArchive) {
    group->CountArc = 0;
    WriteRun(D - 10, 15);
    pv::PrepareDatabase(*group, kToday);
    EXPECT_EQ(Dates().front(), D - 7);
    ASSERT_TRUE(QFile::exists(ArchiveFile()));
    EXPECT_EQ(QFile(ArchiveFile()).size(), 0);
    // An archive that this run created but left empty does not close the start; the same empty
    // file does so once a later run finds it.
    EXPECT_EQ(group->CanPrepend, 1);

    pv::PrepareDatabase(*group, kToday);  // the next start finds the archive file
    EXPECT_EQ(group->CanPrepend, 0);
}

TEST_F(Prepare, FullArchiveDropsItsOldestDays) {
    std::vector<pv::DayRecord> old;
    // The archive starts full with D - 1000 to D - 636. Two days move in (D - 9 and D - 8), so the
    // two oldest drop out: the front becomes D - 998 and D - 636 slides from index 364 to 362. The
    // long gap between D - 636 and D - 9 is not filled.
    for (int i = 0; i < 365; ++i) old.push_back(Day(D - 1000 + i));
    WriteDays(old, ArchiveFile());
    WriteRun(D - 9, 12);
    pv::PrepareDatabase(*group, kToday);
    std::vector<double> arc = Dates(ArchiveFile());
    ASSERT_EQ(arc.size(), 365u);
    EXPECT_EQ(arc.front(), D - 998);
    EXPECT_EQ(arc[362], D - 636);
    EXPECT_EQ(arc[363], D - 9);
    EXPECT_EQ(arc[364], D - 8);
    EXPECT_EQ(Dates().front(), D - 7);
}

TEST_F(Prepare, DaysFromTodayOnAreNeverArchived) {
    // Even with no past days to be kept, a run that begins today has nothing to move, so no
    // archive file is created.
    group->Count = 0;
    WriteRun(D, 30);
    pv::PrepareDatabase(*group, kToday);
    EXPECT_EQ(Dates().size(), 30u);
    EXPECT_FALSE(QFile::exists(ArchiveFile()));
    EXPECT_EQ(group->CanPrepend, 1);
}

TEST_F(Prepare, ExistingArchiveClosesTheStart) {
    // The archive holds no records; its mere existence before the run is enough to set CanPrepend
    // to 0.
    WriteDays({}, ArchiveFile());
    WriteRun(D, 3);
    pv::PrepareDatabase(*group, kToday);
    EXPECT_EQ(group->CanPrepend, 0);
}

TEST_F(Prepare, NegativeSettingsArchiveOnlyPastDays) {
    // Negative settings act as zero. Subtracting -5 from the two past days would give seven to
    // move, more than the four in the file; instead just D - 2 and D - 1 leave, and the archive
    // ends up empty.
    group->Count = -5;
    group->CountArc = -1;
    WriteRun(D - 2, 4);
    pv::PrepareDatabase(*group, kToday);
    EXPECT_EQ(Dates(), (std::vector<double>{D, D + 1}));
    EXPECT_EQ(QFile(ArchiveFile()).size(), 0);
}

// Gap filling and archiving in one start-up give the same files as filling the gaps first and
// then moving the first days of the filled file into the archive.
struct FusedCase {
    const char* name;
    std::vector<double> stored;
    // Goes into group->Count: how many past days may stay in the database.
    int count;
    int archived;  // days already in the archive
    // Goes into group->CountArc: the most days the archive may hold, with the oldest dropped
    // first.
    int countArc;
};
// A failed case is shown by its name.
void PrintTo(const FusedCase& c, std::ostream* os) {
    *os << c.name;
}

class FillAndArchive : public Prepare, public ::testing::WithParamInterface<FusedCase> {};

TEST_P(FillAndArchive, MatchesFillingThenArchiving) {
    const FusedCase& c = GetParam();
    group->Count = c.count;
    group->CountArc = c.countArc;
    std::vector<pv::DayRecord> days;
    for (double d : c.stored) days.push_back(Day(d));
    std::vector<pv::DayRecord> archived;
    // These dates start 2000 days back, well before any stored day, so appending moved days keeps
    // the archive in date order.
    for (int i = 0; i < c.archived; ++i) archived.push_back(Day(D - 2000 + i));

    // The expected files, built the slow way.
    WriteDays(days);
    ASSERT_EQ(FillGapsOnFile(D), "");
    std::vector<pv::DayRecord> filled = ReadDays();
    std::size_t past = 0;
    while (past < filled.size() && filled[past].Date < D) ++past;
    // Filled days count as past days too. Stored days from D - 20 to D fill up to 21 records, 20
    // of them past; with a count of 3, 17 move and D - 3 to D stay. The comparison comes first
    // because the unsigned subtraction would wrap when fewer days are past than may stay.
    std::size_t excess = past > static_cast<std::size_t>(c.count) ? past - c.count : 0;
    std::vector<pv::DayRecord> expectArc = archived;
    expectArc.insert(expectArc.end(), filled.begin(), filled.begin() + excess);
    // With 10 archived days, 26 moved ones and a limit of 12, the first 24 go, leaving D - 16 to D
    // - 5.
    if (expectArc.size() > static_cast<std::size_t>(c.countArc))
        expectArc.erase(expectArc.begin(), expectArc.end() - c.countArc);
    std::vector<pv::DayRecord> expectDb(filled.begin() + excess, filled.end());

    // The stored days are written again because building the expectation filled the gaps in this
    // same file.
    WriteDays(days);
    // With no archived days the file is not written at all, so PrepareDatabase has to create the
    // archive itself.
    if (c.archived) WriteDays(archived, ArchiveFile());
    pv::PrepareDatabase(*group, kToday);
    EXPECT_TRUE(Log().isEmpty()) << Log().join("|").toStdString();

    // This local db hides the fixture's member of the same name for the rest of the test.
    std::vector<pv::DayRecord> db = ReadDays(), arc = ReadDays(ArchiveFile());
    ASSERT_EQ(db.size(), expectDb.size());
    for (std::size_t i = 0; i < db.size(); ++i)
        EXPECT_TRUE(pvtest::SameBytes(db[i], expectDb[i])) << "db " << i;
    ASSERT_EQ(arc.size(), expectArc.size());
    for (std::size_t i = 0; i < arc.size(); ++i)
        EXPECT_TRUE(pvtest::SameBytes(arc[i], expectArc[i])) << "arc " << i;
}

// The rows vary where the gaps lie relative to the cut between archive and database. In
// NetShiftBothWays, eight days leave the front of the filled file, so D + 1 moves from record 4 to
// record 2 while D + 12 moves from record 5 to record 13. In EverythingPast the database ends up
// empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, FillAndArchive,
    ::testing::Values(
        FusedCase{"GapsInTheArchivedPart", {D - 20, D - 17, D - 16, D - 12, D - 1, D}, 3, 0, 365},
        FusedCase{
            "GapsOnBothSidesOfTheCut", {D - 20, D - 14, D - 9, D - 2, D + 4, D + 9}, 5, 0, 365},
        FusedCase{"GapsOnlyAfterTheCut",
                  {D - 12, D - 11, D - 10, D - 9, D - 8, D - 4, D + 3, D + 30},
                  2,
                  0,
                  365},
        FusedCase{"ArchiveOverItsLimit", {D - 30, D - 25, D - 20, D + 2, D + 7}, 4, 10, 12},
        FusedCase{"EverythingPast", {D - 40, D - 33, D - 31, D - 2}, 0, 2, 365},
        FusedCase{"NetShiftBothWays",
                  {D - 9, D - 8, D - 7, D - 3, D + 1, D + 12, D + 13, D + 40},
                  1,
                  0,
                  365}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Prepare, MoreThanSixtyDaysCloseTheStart) {
    // A count of 100 keeps the three past days in the database; otherwise an archive could be what
    // closes the start, not the number of days.
    group->Count = 100;
    WriteRun(D - 3, 61);
    pv::OpenGroupDatabase(*group, kToday);
    EXPECT_EQ(group->CanPrepend, 0);
    EXPECT_EQ(group->FirstDate, D - 3);
    EXPECT_EQ(group->Index.size(), 61u);

    // A fresh group on the same file, so that its fields cannot carry over results from the first
    // opening.
    auto small = std::make_unique<pv::Group>();
    small->Db = &db;
    small->Name = group->Name;
    WriteRun(D - 3, 60);
    small->Count = 100;
    pv::OpenGroupDatabase(*small, kToday);
    EXPECT_EQ(small->CanPrepend, 1);
    EXPECT_EQ(small->FirstDate, 0);
}

TEST_F(Prepare, EmptyDatabaseStaysOpenInFront) {
    pv::OpenGroupDatabase(*group, kToday);
    EXPECT_EQ(group->CanPrepend, 1);
    EXPECT_TRUE(group->Index.empty());
    EXPECT_EQ(group->FirstDate, 0);
    EXPECT_EQ(Log(), QStringList{"OK! DB correction - Office"});
}

// The null record stops the gap filling, so D + 1 stays missing. The OK row is logged all the
// same, and the structure error follows it because the index is built after the preparation.
TEST_F(Prepare, FirstNullRecordIsReportedInOrder) {
    group->Count = 100;
    WriteDays({Day(0), Day(D), Day(D + 2)});
    pv::OpenGroupDatabase(*group, kToday);
    EXPECT_EQ(Log(), (QStringList{
                         "Office -> Error correction of database.(First Null record) ",
                         "OK! DB correction - Office",
                         "Database Structure Error. Correction required. See Settings -> Office"}));
    EXPECT_EQ(Dates(), (std::vector<double>{0, D, D + 2}));
}

TEST_F(Prepare, MissingDatabaseFileLogsRowEightAndKeepsTheStartOpen) {
    QFile::remove(group->Name);
    pv::OpenGroupDatabase(*group, kToday);
    // This is the only row: the OK row does not appear when the preparation cannot open the file.
    EXPECT_EQ(Log(), QStringList{"Error in creating database index or correction:Office"});
    EXPECT_EQ(group->CanPrepend, 1);
    EXPECT_TRUE(group->Index.empty());
}

TEST_F(Prepare, HeldDatabaseFileLogsRowEight) {
    WriteRun(D, 3);
    pvtest::FileHolder holder(group->Name);
    pv::OpenGroupDatabase(*group, kToday);
    EXPECT_EQ(Log(), QStringList{"Error in creating database index or correction:Office"});
    EXPECT_EQ(group->CanPrepend, 1);
}

TEST_F(Prepare, IndexThatCannotBeReadLeavesTheGroupWithoutOne) {
    group->Count = 100;
    // Sixty-one days would normally set FirstDate to D, so the zero checked below shows that a
    // failed index leaves it unset. Entries read before the failure are dropped as well.
    WriteRun(D, 61);
    pvtest::FaultyFiles files;
    pvtest::ScopedFiles scoped(db, &files);
    files.readsLeft = 61 + 30;  // the preparation's reads, then part of the index
    pv::OpenGroupDatabase(*group, kToday);
    EXPECT_EQ(Log(), (QStringList{"OK! DB correction - Office",
                                  "Error in creating database index or correction:Office"}));
    EXPECT_TRUE(group->Index.empty());
    EXPECT_EQ(group->FirstDate, 0);
}

TEST_F(Prepare, HeldArchiveLeavesTheDatabaseWhole) {
    WriteDays({Day(D - 500)}, ArchiveFile());
    WriteRun(D - 10, 12);
    std::vector<pv::DayRecord> before = ReadDays();
    // Taken after the archive is written and the database read; it must outlive the opening so
    // that the archive stays out of reach.
    pvtest::FileHolder holder(ArchiveFile());
    pv::OpenGroupDatabase(*group, kToday);
    EXPECT_EQ(Log(),
              (QStringList{"Error in structure of Database:Office", "OK! DB correction - Office"}));
    EXPECT_EQ(group->CanPrepend, 0);
    // Twelve days are far below the sixty-day limit, yet FirstDate is set, because the existing
    // archive has closed the start.
    EXPECT_EQ(group->FirstDate, D - 10);
    ASSERT_EQ(ReadDays().size(), before.size());
    EXPECT_TRUE(pvtest::SameBytes(ReadDays()[0], before[0]));
}

TEST_F(Prepare, TrailingPartIsCutBeforeAnythingElse) {
    group->Count = 100;
    WriteDays({Day(D), Day(D + 2)});
    QFile f(group->Name);
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write(QByteArray(100, 'x'));
    // Closing flushes the extra bytes to disk before the group is opened.
    f.close();
    pv::OpenGroupDatabase(*group, kToday);
    EXPECT_EQ(Log(),
              (QStringList{"Error in structure of Database:Office", "OK! DB correction - Office"}));
    // Two whole records plus the filled D + 1 make exactly three, so the 100 stray bytes are gone
    // and the new day sits on a record boundary.
    EXPECT_EQ(QFile(group->Name).size(), 3 * pv::kDayRecordSize);
    EXPECT_EQ(Dates(), (std::vector<double>{D, D + 1, D + 2}));
    EXPECT_EQ(group->CanPrepend, 1);
}

// ---- Index -----------------------------------------------------------------------------------

struct IndexCase {
    const char* name;
    std::vector<double> dates;
    int trailing;  // bytes behind the whole records
    // 0 when the dates rise by whole days from a first date that is not null or negative,
    // otherwise 1.
    std::int32_t result;
};
// A failed case is shown by its name.
void PrintTo(const IndexCase& c, std::ostream* os) {
    *os << c.name;
}

class LoadIndexCases : public Prepare, public ::testing::WithParamInterface<IndexCase> {};

TEST_P(LoadIndexCases, ListsEveryWholeRecordInFileOrder) {
    const IndexCase& c = GetParam();
    WriteDates(c.dates);
    if (c.trailing) {
        QFile f(group->Name);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(QByteArray(c.trailing, 'x'));
    }
    // Starts with a stale entry, so the size check also proves that LoadIndex replaces the old
    // content and does not append to it.
    std::vector<pv::IndexEntry> index{{1, 2}};
    EXPECT_EQ(pv::LoadIndex(db.Files(), nullptr, index, group->Name), c.result);
    ASSERT_EQ(index.size(), c.dates.size());
    for (std::size_t i = 0; i < index.size(); ++i) {
        EXPECT_EQ(double{index[i].Date}, c.dates[i]);
        // Positions are byte offsets, not record numbers: the third record is at 2 *
        // kDayRecordSize.
        EXPECT_EQ(index[i].Position, static_cast<std::int32_t>(i * pv::kDayRecordSize));
    }
}

// A result of 1 does not shorten the list; the entries are still checked in file order. Dates
// compare by whole day, so D and D + 0.75 are the same day and 0.5 counts as zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadIndexCases,
    ::testing::Values(IndexCase{"Empty", {}, 0, 0}, IndexCase{"InOrder", {D, D + 1, D + 5}, 0, 0},
                      IndexCase{"TrailingPartIgnored", {D, D + 1}, 100, 0},
                      IndexCase{"DayAfterItsSuccessor", {D, D + 2, D + 1}, 0, 1},
                      IndexCase{"FirstDateZero", {0.5, D}, 0, 1},
                      IndexCase{"SameDayTwice", {D, D + 0.75}, 0, 1},
                      IndexCase{"NegativeFirstDate", {-3, D}, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Prepare, LoadIndexOnAHeldFileThrows) {
    WriteRun(D, 2);
    pvtest::FileHolder holder(group->Name);
    std::vector<pv::IndexEntry> index;
    EXPECT_THROW(pv::LoadIndex(db.Files(), nullptr, index, group->Name), pv::IoError);
}

TEST_F(Prepare, LookupIndexGivesTheLastDayOnOrBefore) {
    const std::int32_t R = static_cast<std::int32_t>(pv::kDayRecordSize);
    // The index is set by hand, with a gap from D + 1 to D + 5, so the lookups depend on these
    // entries and not on the file.
    group->Index = {{D, 0}, {D + 1, R}, {D + 5, 2 * R}};
    // A date before the first entry gives 0, the same value as the first record's position.
    EXPECT_EQ(pv::LookupIndex(*group, D - 1), 0);
    EXPECT_EQ(pv::LookupIndex(*group, D + 1), R);
    EXPECT_EQ(pv::LookupIndex(*group, D + 3), R);
    EXPECT_EQ(pv::LookupIndex(*group, D + 50), 2 * R);
    // The cache keeps the date asked for, not D + 5, the date of the entry found.
    EXPECT_EQ(group->CachedDate, D + 50);
    EXPECT_EQ(group->CachedPosition, 2 * R);
    // A repeated date is answered from the cache, without the index.
    group->Index.clear();
    EXPECT_EQ(pv::LookupIndex(*group, D + 50), 2 * R);
    // A new date misses the cache, and the emptied index then gives 0.
    EXPECT_EQ(pv::LookupIndex(*group, D + 51), 0);
}

}  // namespace
