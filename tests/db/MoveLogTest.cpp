// The side file of a move as the engine meets it outside a crash: a move that failed on an I/O
// error is finished by the next write or start, once, and a side file that fails its check is
// dropped without touching the database.
#include <gtest/gtest.h>

#include <QFile>

#include "core/Messages.h"
#include "db/Days.h"
#include "db/DbFixture.h"
#include "db/MoveLog.h"
#include "db/PrepareAndRecover.h"
#include "db/Restructure.h"

namespace {

using pvtest::kToday;
constexpr double D = kToday;

class MoveLog : public pvtest::DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        db.MoveBlockRecords = 4;
        group->CanPrepend = 1;
        group->Count = 1000;
    }
    void TearDown() override {
        db.MoveBlockRecords = 0;
        DbTest::TearDown();
    }
    QString SideFile() const { return pv::MoveLogPath(group->Name); }
    // Days D .. D + 19 with the days D + 5, D + 6 and D + 12 missing.
    void WriteWithGaps() {
        std::vector<pv::DayRecord> days;
        for (int i = 0; i < 20; ++i)
            if (i != 5 && i != 6 && i != 12) days.push_back(Day(D + i));
        WriteDays(days);
    }
    // The gaps of WriteWithGaps, and a preparation whose fifth write fails: its move is left
    // behind, with its side file.
    void PrepareFailingMidMove() {
        WriteWithGaps();
        pvtest::FaultyFiles files;
        pvtest::ScopedFiles scoped(db, &files);
        files.writesLeft = 4;
        files.failingWrites = 1;
        pv::PrepareDatabase(*group, kToday);
    }
    void ExpectFilled() {
        std::vector<pv::DayRecord> now = ReadDays();
        ASSERT_EQ(now.size(), 20u);
        for (int i = 0; i < 20; ++i) {
            pv::DayRecord expected = i == 5 || i == 6 || i == 12 ? group->Template : Day(D + i);
            expected.Date = D + i;
            EXPECT_TRUE(pvtest::SameBytes(now[static_cast<std::size_t>(i)], expected)) << i;
        }
    }
};

// The insertion's retry finds its own move half done: finishing it is the change, which must
// not be applied a second time (an insertion into a list would push the entry down twice).
TEST_F(MoveLog, AnInsertionThatFailedHalfWayIsFinishedByItsRetryAndAppliedOnce) {
    WriteRun(D, 10);
    pvtest::FaultyFiles files;
    pvtest::ScopedFiles scoped(db, &files);
    files.writesLeft = 3;  // the side file and two record blocks
    files.failingWrites = 1;
    pv::Request r{};
    r.Code = 6;
    r.Date = D - 1;
    r.Label.assign(QString("1"));
    r.Text.assign(QString("entry"));
    EXPECT_EQ(pv::ApplyChange(*group, 6, 0, r), 0);
    EXPECT_EQ(Log(), (QStringList{"Warning! Rewrite the file: " + group->Name,
                                  "Finished interrupted move in " + group->Name}));
    EXPECT_FALSE(pv::FileExists(SideFile()));
    std::vector<pv::DayRecord> now = ReadDays();
    ASSERT_EQ(now.size(), 11u);
    EXPECT_EQ(now[0].Date, D - 1);
    EXPECT_EQ(now[0].List1[0].text(), "entry");
    EXPECT_EQ(now[0].List1[1].text(), "");
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(pvtest::SameBytes(now[i + 1], Day(D + i))) << i;
}

// A preparation cut short by a write error leaves its move; the next change of any day
// finishes it first, and says so.
TEST_F(MoveLog, AChangeFinishesTheMoveAFailedPreparationLeft) {
    PrepareFailingMidMove();
    EXPECT_EQ(Log(), QStringList{"Office -> Error correction of database."});
    ASSERT_TRUE(pv::FileExists(SideFile()));

    ClearLog();
    pv::Request r{};
    r.Code = 99;
    r.Date = D + 2;
    EXPECT_EQ(pv::ApplyChange(*group, 99, 0, r), 0);
    EXPECT_EQ(Log(), QStringList{"Finished interrupted move in " + group->Name});
    EXPECT_FALSE(pv::MoveLeftBehind(db.Files(), group->Name));  // the rewrite keeps an empty one
    ExpectFilled();
}

// The word on a finished move is a row of the table, so a Russian set-up reads it in Russian.
TEST_F(MoveLog, SaysInTheChosenLanguageThatItFinishedTheMove) {
    PrepareFailingMidMove();
    ASSERT_TRUE(pv::FileExists(SideFile()));
    pv::SelectLanguage(pv::kRussian);
    ClearLog();
    pv::PrepareDatabase(*group, kToday);
    EXPECT_EQ(Log(), QStringList{QString::fromUtf8("Завершено прерванное перемещение записей в ") +
                                 group->Name});
    ExpectFilled();
}

// The database structure dialog rewrites both files: a move left behind is finished before,
// or its side file would replay the rest of its plan over the new files at the next write.
TEST_F(MoveLog, ARestructureFinishesTheMoveFirst) {
    PrepareFailingMidMove();
    ASSERT_TRUE(pv::FileExists(SideFile()));
    ClearLog();
    pv::RestructureJob job;
    job.DBPath = group->Name;
    job.MaxArchive = 100;
    job.BeginDate = D - 100;
    job.EndDate = D + 100;
    job.SplitDate = D;
    pv::Restructure(db, job);
    EXPECT_EQ(Log(), QStringList{"Finished interrupted move in " + group->Name});
    EXPECT_FALSE(pv::FileExists(SideFile()));
    ExpectFilled();
}

// A rewrite empties its record without a sync, so a power cut can keep it after a later
// rewrite of the file without one (as the structure dialog's): the record then finds another
// day where its own was, and leaves it alone.
TEST_F(MoveLog, ARewriteRecordKeptByAPowerCutNeverWritesOverAnotherDay) {
    WriteRun(D, 10);
    pv::Request r{};
    r.Code = pv::kChangeTitle;
    r.Date = D + 3;
    r.Text.assign(QString("changed"));
    ASSERT_EQ(pv::ApplyChange(*group, r.Code, 0, r), 0);
    std::vector<pv::DayRecord> days = ReadDays();
    ASSERT_FALSE(pv::MoveLeftBehind(db.Files(), group->Name));
    QByteArray side = pv::ReadWholeFile(SideFile());
    side.replace(0, 8, "PVMOVE1\n");  // the emptying lost
    pv::WriteFileAtomically(SideFile(), side);
    ASSERT_TRUE(pv::MoveLeftBehind(db.Files(), group->Name));

    days.insert(days.begin(), {Day(D - 2), Day(D - 1)});
    WriteDays(days);
    ClearLog();
    pv::PrepareDatabase(*group, kToday);
    EXPECT_EQ(Log(), QStringList{"Finished interrupted move in " + group->Name});
    std::vector<pv::DayRecord> now = ReadDays();
    ASSERT_EQ(now.size(), days.size());
    for (std::size_t i = 0; i < now.size(); ++i)
        EXPECT_TRUE(pvtest::SameBytes(now[i], days[i])) << "day " << i;
}

// A side file whose plan does not pass its check was never complete, and no record is written
// before it is: it is dropped, and the preparation runs on the untouched file.
TEST_F(MoveLog, ASideFileThatFailsItsCheckIsDiscarded) {
    WriteWithGaps();
    const QByteArray before = pv::ReadWholeFile(group->Name);
    {
        pvtest::FaultyFiles files;
        pvtest::ScopedFiles scoped(db, &files);
        files.writesLeft = 1;  // the side file only
        files.failingWrites = 1;
        EXPECT_EQ(pv::FillGaps(db, *db.Files().Open(group->Name, pv::OpenMode::ReadWrite),
                               group->Template, kToday),
                  "Error correction of database.");
    }
    ASSERT_EQ(pv::ReadWholeFile(group->Name), before);
    QByteArray side = pv::ReadWholeFile(SideFile());
    side[24] = static_cast<char>(side[24] ^ 0x40);  // one bit of the template it holds
    pv::WriteFileAtomically(SideFile(), side);

    ClearLog();
    pv::PrepareDatabase(*group, kToday);
    EXPECT_EQ(Log(), QStringList{"Discarded incomplete move record " + SideFile()});
    EXPECT_FALSE(pv::FileExists(SideFile()));
    ExpectFilled();
}

}  // namespace
