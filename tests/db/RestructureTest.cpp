#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <algorithm>
#include <limits>
#include <random>

#include "RestructureFixture.h"
#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/Messages.h"
#include "db/Days.h"
#include "db/DbFixture.h"
#include "db/DbState.h"
#include "db/GroupDatabase.h"
#include "db/PrepareAndRecover.h"
#include "db/Restructure.h"
#include "db/RestructureLog.h"
#include "support/LogTexts.h"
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
        return QDir(dir_.Path())
            .entryList({"*.tmp*", "*.tm~*", "*_Copy_*", "*.cp~", "*.restructure"}, QDir::Files);
    }
    // The server's view of the database, as a workstation's read or change meets it.
    std::unique_ptr<pv::GroupDatabase> GroupOnDb() const {
        auto group = std::make_unique<pv::GroupDatabase>();
        group->Db = &db;
        group->Alias = "Group";
        group->Name = Db();
        pv::BuildTemplate(group->Template, 9, 20, 0);
        return group;
    }
    pv::CoreState core_;     // what an earlier run left is logged
    mutable pv::DbState db;  // the real file system, given to every operation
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

// The dates a run takes from what the administrator chose (the dialog's pickers and slider, or
// the command's options): the first day shown is 100, the last 200.
TEST(RestructureDates, FollowTheDialogsRules) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct DateCase {
        const char* name;
        double begin, end, split;
        double wantBegin, wantEnd, wantSplit;
        bool tookEnd;
    };
    const DateCase cases[] = {
        {"nothing cut", 100, 200, 150, 10, inf, 150, false},
        {"both ends cut", 120, 180, 150, 120, 180, 150, false},
        {"a start after the end takes the end's date", 180, 120, 150, 120, 120, 119, true},
        {"a split before the start moves to it", 130, 200, 110, 130, inf, 130, false},
        {"a split on or after the end moves before it", 100, 160, 160, 10, 160, 159, false},
    };
    for (const DateCase& c : cases) {
        SCOPED_TRACE(c.name);
        pv::RestructureChoice choice;
        choice.Begin = c.begin;
        choice.End = c.end;
        choice.Split = c.split;
        choice.FirstDay = 100.25;  // a stored date may carry a time of day
        choice.LastDay = 200;
        const pv::RestructureDates d = pv::RestructureDatesFor(choice);
        EXPECT_EQ(d.Begin, c.wantBegin);
        EXPECT_EQ(d.End, c.wantEnd);
        EXPECT_EQ(d.Split, c.wantSplit);
        EXPECT_EQ(d.BeginTookEnd, c.tookEnd);
    }
    // Days before 10 are kept by a start left where it was.
    pv::RestructureChoice early;
    early.Begin = early.FirstDay = 5;
    early.End = early.LastDay = 50;
    early.Split = 20;
    EXPECT_EQ(pv::RestructureDatesFor(early).Begin, 5);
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
        // What the administrator's tool shows before a run is what the run then does.
        std::vector<double> merged = DatesOf(c.archive);
        for (double d : DatesOf(c.database)) merged.push_back(d);
        const pv::RestructurePreview preview =
            pv::PreviewRestructure(merged, Job(c.maxArchive, c.begin, c.end, c.split));
        auto result = pv::Restructure(db, Job(c.maxArchive, c.begin, c.end, c.split));
        const Records arc = ReadRecords(Arc()), db = ReadRecords(Db());
        EXPECT_EQ(preview.Archive, DatesOf(arc));
        EXPECT_EQ(preview.Database, DatesOf(db));
        EXPECT_EQ(preview.Reordered, result.Reordered);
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
    auto result = pv::Restructure(db, Job(365, Day(1), Day(6), Day(6)));
    EXPECT_FALSE(result.Reordered);  // skipping forward over duplicates is no reordering
    const Records arc = ReadRecords(Arc());
    ASSERT_EQ(arc.size(), 2u);
    EXPECT_TRUE(TitleOf(arc[1]).startsWith("db "));
    // Within the archive alone the later record wins.
    WriteRecords(Arc(), {Rec(Day(5), "old"), Rec(Day(5), "new")});
    WriteRecords(Db(), {Rec(Day(9))});
    pv::Restructure(db, Job(365, Day(1), Day(9), Day(9)));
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
        auto result = pv::Restructure(db, Job(maxArchive, begin, end, split));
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
    auto plain = pv::Restructure(db, job);
    EXPECT_TRUE(plain.CopyPath.isEmpty());
    EXPECT_TRUE(Leftovers().isEmpty());

    WriteRecords(Arc(), archive);
    WriteRecords(Db(), database);
    job.MakeCopy = true;
    auto copied = pv::Restructure(db, job);
    EXPECT_EQ(copied.CopyPath, Db() + "_Copy_03-03-26 - 9-05");
    Records all = archive;
    all.insert(all.end(), database.begin(), database.end());
    EXPECT_TRUE(ReadRecords(copied.CopyPath) == all);
    // Again within the minute: the files are restructured now, and the copy shows them so.
    pv::Restructure(db, job);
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
    auto result = pv::Restructure(db, Job(365, Day(1), Day(6), Day(4)));
    EXPECT_FALSE(result.Reordered);
    EXPECT_EQ(DatesOf(ReadRecords(Arc())), DayDates(1, 3));
    EXPECT_TRUE(ReadRecords(Db()) == DayRange(4, 6, "db"));
    EXPECT_EQ(pv::ReadWholeFile(Arc()).size(), 3 * pv::kDayRecordSize);
}

// A failure before S is complete leaves A and D as they were and no scratch file; one in the
// rewrite is tried again at once and the run completes. Either way nothing of the run stays.
TEST_F(RestructureTest, AFailureLeavesEitherTheOldFilesOrTheFinishedOnesAndNoScratch) {
    const Records archive = DayRange(1, 20, "arc"), database = DayRange(21, 30, "db");
    struct Case {
        RestructureStage failAt;
        bool finished;
    };
    for (const Case c :
         {Case{RestructureStage::Merge, false}, Case{RestructureStage::Sort, false},
          Case{RestructureStage::Archive, true}, Case{RestructureStage::Database, true}}) {
        SCOPED_TRACE(static_cast<int>(c.failAt));
        WriteRecords(Arc(), archive);
        WriteRecords(Db(), database);
        auto job = Job(365, Day(1), Day(30), Day(15));  // days 15-20 go to the database
        job.MakeCopy = true;
        auto expected =
            ReferenceRestructure(archive, database, 365, 2000000, Day(1), Day(30), Day(15));
        job.OnStage = [&](RestructureStage s) {
            if (s == c.failAt) throw pv::IoError("write(): disk full", 28);
        };
        if (c.finished) {
            EXPECT_NO_THROW(pv::Restructure(db, job));
            EXPECT_TRUE(ReadRecords(Arc()) == expected.archive);
            EXPECT_TRUE(ReadRecords(Db()) == expected.database);
        } else {
            EXPECT_THROW(pv::Restructure(db, job), pv::IoError);
            EXPECT_TRUE(ReadRecords(Arc()) == archive);
            EXPECT_TRUE(ReadRecords(Db()) == database);
        }
        // A copy is there whole or not at all.
        QStringList left = Leftovers();
        left.removeAll("group.pvd_Copy_03-03-26 - 9-05");
        EXPECT_EQ(left, QStringList());
        if (pv::FileExists(job.DBPath + "_Copy_03-03-26 - 9-05")) {
            EXPECT_EQ(ReadRecords(job.DBPath + "_Copy_03-03-26 - 9-05").size(), 30u);
        }
        QFile::remove(job.DBPath + "_Copy_03-03-26 - 9-05");
    }
}

// Writes that keep failing from the k-th on: a run that got as far as a complete S leaves it with
// its intent record, and the next start finishes the job from it before anything reads the
// files; one that did not leaves the old files and nothing else.
TEST_F(RestructureTest, ARewriteThatFailsTwiceIsFinishedByTheNextStart) {
    pv::EventLog::Instance().SetEcho(nullptr);
    const Records archive = DayRange(1, 20, "arc"), database = DayRange(18, 30, "db");
    const auto expected =
        ReferenceRestructure(archive, database, 365, 2000000, Day(1), Day(30), Day(12));
    bool sawFinish = false;
    for (int k = 0; k < 12; ++k) {
        SCOPED_TRACE(k);
        WriteRecords(Arc(), archive);
        WriteRecords(Db(), database);
        bool threw = false;
        {
            FaultyFiles files;
            files.writesLeft = k;
            ScopedFiles scoped(db, &files);
            try {
                pv::Restructure(db, Job(365, Day(1), Day(30), Day(12)));
            } catch (const pv::IoError&) {
                threw = true;
            }
        }
        const bool left = pv::FileExists(pv::RestructureLogPath(Db()));
        pv::EventLog::Instance().Clear();
        auto group = std::make_unique<pv::GroupDatabase>();
        group->Db = &db;
        group->Alias = "Group";
        group->Name = Db();
        group->Count = 100000;
        group->CountArc = 100000;
        pv::PrepareDatabase(*group, static_cast<std::int32_t>(Day(30)));
        EXPECT_EQ(Leftovers(), QStringList());
        const QStringList log = LogTexts();
        if (!threw || left) {
            EXPECT_TRUE(ReadRecords(Arc()) == expected.archive);
            EXPECT_TRUE(ReadRecords(Db()) == expected.database);
        } else {
            EXPECT_TRUE(ReadRecords(Arc()) == archive);
            EXPECT_TRUE(ReadRecords(Db()) == database);
        }
        if (left) {
            sawFinish = true;
            EXPECT_EQ(log, QStringList{pv::Msg(pv::Row::RestructureFinished) + Db()});
        } else {
            EXPECT_EQ(log, QStringList());
        }
    }
    EXPECT_TRUE(sawFinish) << "no run failed twice after its sorted file was complete";
}

TEST_F(RestructureTest, AFileHeldByAnotherProgramFailsTheRunAndChangesNoDay) {
    const Records archive = DayRange(1, 5, "arc"), database = DayRange(6, 9, "db");
    WriteRecords(Arc(), archive);
    WriteRecords(Db(), database);
    int fd = ::open(Db().toLocal8Bit().constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_THROW(pv::Restructure(db, Job(365, Day(1), Day(9), Day(3))), pv::IoError);
    ::close(fd);
    EXPECT_TRUE(ReadRecords(Arc()) == archive);
    EXPECT_TRUE(ReadRecords(Db()) == database);
}

// A database whose name is that of a scratch file: a restructure would empty it as its merge
// file, and a start-up would take it for a leftover. Neither touches it.
TEST_F(RestructureTest, ADatabaseNamedLikeAScratchFileIsNeverTakenForOne) {
    const Records days = DayRange(1, 5, "db");
    for (const char* name : {"group.tmp", "group.tm~", "group.cp~"}) {
        SCOPED_TRACE(name);
        const QString db = dir_.File(name);
        WriteRecords(db, days);
        auto group = std::make_unique<pv::GroupDatabase>();
        group->Db = &this->db;
        group->Alias = "Group";
        group->Name = db;
        group->Count = 100000;
        pv::PrepareDatabase(*group, static_cast<std::int32_t>(Day(5)));
        EXPECT_TRUE(ReadRecords(db) == days);
        RestructureJob job = Job(365, Day(1), Day(5), Day(3));
        job.DBPath = db;
        EXPECT_THROW(pv::Restructure(this->db, job), pv::IoError);
        EXPECT_TRUE(ReadRecords(db) == days);
        QFile::remove(db);
    }
}

// Right after a rewrite that failed twice, before any change or start, a workstation reads days
// that were in the sorted file alone: it sees them as the finished restructure stores them, not
// as empty days.
TEST_F(RestructureTest, AReadAfterARewriteThatFailedTwiceShowsTheFinishedDays) {
    pv::EventLog::Instance().SetEcho(nullptr);
    const Records archive = DayRange(1, 20, "arc"), database = DayRange(21, 30, "db");
    const RestructureJob job = Job(365, Day(1), Day(30), Day(12));
    const auto expected =
        ReferenceRestructure(archive, database, 365, 2000000, Day(1), Day(30), Day(12));
    ASSERT_TRUE(LeaveInterruptedRestructure(db, job, [&] {
        WriteRecords(Arc(), archive);
        WriteRecords(Db(), database);
    }));
    auto group = GroupOnDb();
    ASSERT_TRUE(pv::ReadDays(*group, pv::kReplyDays, Day(12)));
    EXPECT_EQ(Leftovers(), QStringList());
    for (int i = 0; i < pv::kReplyDays; ++i) {
        SCOPED_TRACE(i);
        auto at = std::find_if(expected.database.begin(), expected.database.end(),
                               [&](const QByteArray& rec) { return DateOf(rec) == Day(12 + i); });
        ASSERT_NE(at, expected.database.end());
        const QByteArray shown(reinterpret_cast<const char*>(pv::DayBlock(group->ReplyBuffer, i)),
                               at->size());
        EXPECT_EQ(TitleOf(shown), TitleOf(*at));
        EXPECT_TRUE(shown == *at);
    }
}

// A rewrite that failed twice leaves the server serving half-rewritten files. A change that comes
// then finishes the restructure first, so that finishing it later cannot put the sorted file's
// older copy of the day over the change.
TEST_F(RestructureTest, AChangeAfterARewriteThatFailedTwiceIsNeverUndone) {
    pv::EventLog::Instance().SetEcho(nullptr);
    const Records archive = DayRange(1, 20, "arc"), database = DayRange(21, 30, "db");
    const RestructureJob job = Job(365, Day(1), Day(30), Day(12));
    ASSERT_TRUE(LeaveInterruptedRestructure(db, job, [&] {
        WriteRecords(Arc(), archive);
        WriteRecords(Db(), database);
    }));
    auto group = GroupOnDb();
    struct Change {
        double date;
        const char* title;
        QString before;
    };
    const Change changes[] = {{Day(25), "changed day 25", TitleOf(Rec(Day(25), "db"))},
                              {Day(14), "changed day 14", TitleOf(Rec(Day(14), "arc"))}};
    for (const Change& c : changes) {
        pv::Request r{};
        r.Code = 2;
        r.Date = c.date;
        r.Text.assign(QString(c.title));
        EXPECT_EQ(pv::ApplyChange(*group, r.Code, 0, r), 0) << c.title;
        EXPECT_EQ(group->ChangeBefore.Title.text(), c.before);
    }
    EXPECT_FALSE(pv::FileExists(pv::RestructureLogPath(Db())));
    pv::Restructure(db, job);
    const Records db = ReadRecords(Db());
    for (const Change& c : changes) EXPECT_TRUE(HasTitle(db, c.date, c.title));
}

}  // namespace
}  // namespace pvtest
