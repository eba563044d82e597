#include "db/Restructure.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <random>

#include "RestructureFixture.h"
#include "db/Prepare.h"
#include "support/TempDir.h"

namespace pvtest {
namespace {

using pv::RestructureJob;
using pv::RestructureStage;

// "Day k" of the cases is day number kBase + k.
constexpr double kBase = 45000;
double Day(double k) {
    return kBase + k;
}
Records DayRange(int first, int last, const QString& tag) {
    return Days(Day(first), Day(last), tag);
}
std::vector<double> DayDates(int first, int last) {
    return Range(Day(first), Day(last));
}

class RestructureTest : public ::testing::Test {
  protected:
    QString Db() const { return dir_.File("group.pvd"); }
    QString Arc() const { return dir_.File("group.arc"); }
    RestructureJob Job(std::int32_t maxArchive, double begin, double end, double split) const {
        RestructureJob job;
        job.DBPath = Db();
        job.MaxArchive = maxArchive;
        job.BeginDate = begin;
        job.EndDate = end;
        job.SplitDate = split;
        job.Now = QDateTime(QDate(2026, 3, 3), QTime(9, 5));
        return job;
    }
    QStringList Leftovers() const {
        return QDir(dir_.Path()).entryList({"*.tmp*", "*.tm~*", "*_Copy_*"}, QDir::Files);
    }
    TempDir dir_;
};

TEST_F(RestructureTest, CopyFileAndStampNames) {
    auto files =
        pv::RestructureFilesFor("/data/Group1.pvd", QDateTime(QDate(2026, 3, 3), QTime(9, 5)));
    EXPECT_EQ(files.Archive, "/data/Group1.arc");
    EXPECT_EQ(files.Merge, "/data/Group1.tmp");
    EXPECT_EQ(files.Sorted, "/data/Group1.tm~");
    EXPECT_EQ(files.Copy, "/data/Group1.pvd_Copy_03-03-26 - 9-05");
    EXPECT_EQ(pv::RestructureStamp(QDateTime(QDate(2026, 12, 21), QTime(14, 30))),
              "21-12-26 - 14-30");
}

struct Case {
    const char* name;
    Records archive, database;
    std::int32_t maxArchive;
    double begin, end, split;
    std::vector<double> wantArchive, wantDatabase;
    bool wantReordered;
};

TEST_F(RestructureTest, TableOfCases) {
    const Records a100 = DayRange(1, 100, "arc"), d30 = DayRange(101, 130, "db");
    Records nullBehind = DayRange(101, 105, "db");
    nullBehind.push_back(Rec(0, "null"));
    Records unordered = {Rec(Day(105)), Rec(Day(103), "first"), Rec(Day(110)), Rec(Day(101)),
                         Rec(Day(103), "second")};
    Records gap = DayRange(101, 110, "db");
    gap.push_back(Rec(Day(115)));
    gap.push_back(Rec(Day(116)));
    std::vector<Case> cases = {
        // The slider moved to position 110 (day 111), the pickers left alone.
        {"split moved", a100, d30, 365, Day(1), Day(130), Day(111), DayDates(1, 110),
         DayDates(111, 130), false},
        // The archive limit pushes the start date to day 61: L starts at day 59, the archive
        // pass reads days 1-50 and drops them, the database keeps day 60 on.
        {"archive limit 50",
         a100,
         d30,
         50,
         Day(61),
         Day(130),
         Day(111),
         {},
         DayDates(60, 130),
         false},
        {"end date moved back", a100, d30, 365, Day(1), Day(120), Day(101), DayDates(1, 100),
         DayDates(101, 120), false},
        {"end date on a missing day",
         {},
         gap,
         365,
         Day(101),
         Day(112),
         Day(101),
         {},
         {Day(101), Day(102), Day(103), Day(104), Day(105), Day(106), Day(107), Day(108), Day(109),
          Day(110), Day(115)},
         false},
        // The first record after the split lies past the end date too: it ends the database.
        {"end date just after the split",
         {},
         gap,
         365,
         Day(101),
         Day(113),
         Day(112),
         DayDates(101, 110),
         {Day(115)},
         false},
        // With no archive the start date is the first record's: everything up to the end.
        {"no archive, end only",
         a100,
         d30,
         0,
         Day(1),
         Day(125),
         Day(101),
         {},
         DayDates(1, 125),
         false},
        // The slider on day 111 with no archive: the start date follows it, day 110 stays.
        {"no archive, slider moved",
         a100,
         d30,
         0,
         Day(111),
         Day(130),
         Day(111),
         {},
         DayDates(110, 130),
         false},
        // A null date behind other records: dropped, and only the order is corrected.
        {"null date",
         {},
         nullBehind,
         365,
         Day(101),
         Day(105),
         Day(101),
         {},
         DayDates(101, 105),
         true},
        // Out of order: sorted, one per date, nothing dropped at either end even though the
        // end date would cut; the oldest before the split go to the archive within its limit.
        {"unordered",
         {},
         unordered,
         1,
         Day(101),
         Day(101),
         Day(106),
         {Day(101)},
         {Day(103), Day(105), Day(110)},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteRecords(Arc(), c.archive);
        WriteRecords(Db(), c.database);
        auto result = pv::Restructure(Job(c.maxArchive, c.begin, c.end, c.split));
        const Records arc = ReadRecords(Arc()), db = ReadRecords(Db());
        EXPECT_EQ(DatesOf(arc), c.wantArchive);
        EXPECT_EQ(DatesOf(db), c.wantDatabase);
        EXPECT_EQ(result.Reordered, c.wantReordered);
        EXPECT_EQ(result.ArchiveRecords, static_cast<std::int64_t>(arc.size()));
        EXPECT_EQ(result.DatabaseRecords, static_cast<std::int64_t>(db.size()));
        auto ref = ReferenceRestructure(c.archive, c.database, c.maxArchive, 2000000, c.begin,
                                        c.end, c.split);
        EXPECT_TRUE(ref.archive == arc && ref.database == db);
        EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(", ").toStdString();
    }
}

TEST_F(RestructureTest, TheLastStoredRecordOfADateWins) {
    Records archive = {Rec(Day(1), "arc"), Rec(Day(5), "arc old"), Rec(Day(5), "arc new")};
    Records database = {Rec(Day(5), "db"), Rec(Day(6), "db")};
    WriteRecords(Arc(), archive);
    WriteRecords(Db(), database);
    auto result = pv::Restructure(Job(365, Day(1), Day(6), Day(6)));
    EXPECT_FALSE(result.Reordered);  // skipping forward over duplicates is no reordering
    const Records arc = ReadRecords(Arc());
    ASSERT_EQ(arc.size(), 2u);
    EXPECT_TRUE(TitleOf(arc[1]).startsWith("db "));
    // Within the archive alone the later record wins.
    WriteRecords(Arc(), {Rec(Day(5), "old"), Rec(Day(5), "new")});
    WriteRecords(Db(), {Rec(Day(9))});
    pv::Restructure(Job(365, Day(1), Day(9), Day(9)));
    ASSERT_EQ(ReadRecords(Arc()).size(), 1u);
    EXPECT_TRUE(TitleOf(ReadRecords(Arc())[0]).startsWith("new "));
}

TEST_F(RestructureTest, TheSortAgreesWithTheSelectionSortOnRandomFiles) {
    std::mt19937 random(20261221);
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(trial);
        std::uniform_int_distribution<int> size(0, 14), date(1, 25), coin(0, 5);
        Records archive, database;
        for (int i = size(random); i > 0; --i) archive.push_back(Rec(Day(date(random)), "a"));
        for (int i = size(random); i > 0; --i) {
            // Now and then a fraction of a day, which is a date of its own.
            double d = Day(date(random)) + (coin(random) == 0 ? 0.5 : 0);
            database.push_back(Rec(d, QString("d%1").arg(i)));
        }
        if (trial % 3 == 0)
            std::sort(database.begin(), database.end(),
                      [](auto& x, auto& y) { return DateOf(x) < DateOf(y); });
        const std::int32_t maxArchive = std::uniform_int_distribution<int>(-1, 12)(random);
        const double begin = Day(date(random) / 3), end = Day(date(random) + 3),
                     split = Day(date(random)) + (coin(random) == 0 ? 0.25 : 0);
        WriteRecords(Arc(), archive);
        WriteRecords(Db(), database);
        auto result = pv::Restructure(Job(maxArchive, begin, end, split));
        auto ref = ReferenceRestructure(archive, database, maxArchive, 2000000, begin, end, split);
        EXPECT_EQ(result.Reordered, ref.reordered);
        EXPECT_TRUE(ReadRecords(Arc()) == ref.archive);
        EXPECT_TRUE(ReadRecords(Db()) == ref.database);
    }
}

TEST_F(RestructureTest, TheCopyHoldsEveryRecordAndASecondCopyInTheSameMinuteReplacesIt) {
    const Records archive = DayRange(1, 3, "arc"), database = DayRange(3, 6, "db");
    WriteRecords(Arc(), archive);
    WriteRecords(Db(), database);
    auto job = Job(365, Day(1), Day(6), Day(4));
    auto plain = pv::Restructure(job);
    EXPECT_TRUE(plain.CopyPath.isEmpty());
    EXPECT_TRUE(Leftovers().isEmpty());

    WriteRecords(Arc(), archive);
    WriteRecords(Db(), database);
    job.MakeCopy = true;
    auto copied = pv::Restructure(job);
    EXPECT_EQ(copied.CopyPath, Db() + "_Copy_03-03-26 - 9-05");
    Records all = archive;
    all.insert(all.end(), database.begin(), database.end());
    EXPECT_TRUE(ReadRecords(copied.CopyPath) == all);
    // Again within the minute: the files are restructured now, and the copy shows them so.
    pv::Restructure(job);
    Records now = ReadRecords(Arc());
    for (const QByteArray& r : ReadRecords(Db())) now.push_back(r);
    EXPECT_TRUE(ReadRecords(copied.CopyPath) == now);
    EXPECT_EQ(Leftovers(), QStringList{"group.pvd_Copy_03-03-26 - 9-05"});
}

TEST_F(RestructureTest, ATrailingPartialRecordShiftsNothing) {
    QByteArray arc;
    for (const QByteArray& r : DayRange(1, 3, "arc")) arc += r;
    arc += QByteArray(100, 'z');
    pv::WriteFileAtomically(Arc(), arc);
    WriteRecords(Db(), DayRange(4, 6, "db"));
    auto result = pv::Restructure(Job(365, Day(1), Day(6), Day(4)));
    EXPECT_FALSE(result.Reordered);
    EXPECT_EQ(DatesOf(ReadRecords(Arc())), DayDates(1, 3));
    EXPECT_TRUE(ReadRecords(Db()) == DayRange(4, 6, "db"));
    EXPECT_EQ(pv::ReadWholeFile(Arc()).size(), 3 * pv::kDayRecordSize);
}

// A failure at each point after the merge leaves T and S on disk and loses no day; the next run
// sets them aside, never deletes them, and finishes the job.
TEST_F(RestructureTest, AFailureLeavesTAndSAndTheNextRunFinishesTheJob) {
    const Records archive = DayRange(1, 20, "arc"), database = DayRange(21, 30, "db");
    for (RestructureStage failAt : {RestructureStage::Sort, RestructureStage::Archive,
                                    RestructureStage::Database, RestructureStage::Cleanup}) {
        SCOPED_TRACE(static_cast<int>(failAt));
        for (const QString& f : QDir(dir_.Path()).entryList(QDir::Files))
            QFile::remove(dir_.File(f));
        WriteRecords(Arc(), archive);
        WriteRecords(Db(), database);
        auto job = Job(365, Day(1), Day(30), Day(15));  // days 15-20 go to the database
        auto expected =
            ReferenceRestructure(archive, database, 365, 2000000, Day(1), Day(30), Day(15));
        job.OnStage = [&](RestructureStage s) {
            if (s == failAt) throw pv::IoError("write(): disk full", 28);
        };
        EXPECT_THROW(pv::Restructure(job), pv::IoError);
        EXPECT_TRUE(pv::FileExists(dir_.File("group.tmp")));
        EXPECT_EQ(pv::FileExists(dir_.File("group.tm~")), failAt != RestructureStage::Sort);

        job.OnStage = nullptr;
        auto result = pv::Restructure(job);
        EXPECT_FALSE(result.Reordered);
        EXPECT_TRUE(ReadRecords(Arc()) == expected.archive);
        EXPECT_TRUE(ReadRecords(Db()) == expected.database);
        // The leftovers are still there under their new names, whole.
        EXPECT_EQ(result.SetAside.size(), failAt == RestructureStage::Sort ? 1 : 2);
        EXPECT_TRUE(ReadRecords(result.SetAside[0]).size() == 30u);
        EXPECT_FALSE(pv::FileExists(dir_.File("group.tmp")));
        EXPECT_FALSE(pv::FileExists(dir_.File("group.tm~")));
    }
    // Set aside twice within the minute: the first one is not overwritten.
    WriteRecords(dir_.File("group.tmp"), DayRange(1, 2, "old"));
    auto again = pv::Restructure(Job(365, Day(1), Day(30), Day(25)));
    ASSERT_EQ(again.SetAside.size(), 1);
    EXPECT_EQ(again.SetAside[0], dir_.File("group.tmp_Copy_03-03-26 - 9-05-2"));
    EXPECT_EQ(ReadRecords(dir_.File("group.tmp_Copy_03-03-26 - 9-05")).size(), 30u);
}

TEST_F(RestructureTest, AFileHeldByAnotherProgramFailsTheRunAndChangesNoDay) {
    const Records archive = DayRange(1, 5, "arc"), database = DayRange(6, 9, "db");
    WriteRecords(Arc(), archive);
    WriteRecords(Db(), database);
    int fd = ::open(Db().toLocal8Bit().constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_THROW(pv::Restructure(Job(365, Day(1), Day(9), Day(3))), pv::IoError);
    ::close(fd);
    EXPECT_TRUE(ReadRecords(Arc()) == archive);
    EXPECT_TRUE(ReadRecords(Db()) == database);
}

}  // namespace
}  // namespace pvtest
