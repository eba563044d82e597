// The files a database brings with it (archive, move record, restructure scratch and copy files)
// are readable by exactly those who may read the database, whatever the umask.
#include <gtest/gtest.h>

#include "RestructureFixture.h"
#include "core/CoreState.h"
#include "core/EventLog.h"
#include "db/DbFixture.h"
#include "db/DbState.h"
#include "db/GroupDatabase.h"
#include "db/MoveLog.h"
#include "db/Moves.h"
#include "db/PrepareAndRecover.h"
#include "db/Restructure.h"
#include "support/FileModes.h"
#include "support/TempDir.h"

namespace pvtest {
namespace {

// Runs a database preparation and a restructure under several umasks and compares the permission
// bits of the files they leave or use with those set on the database. Both tests walk the same
// case table, with a fresh directory for each case. The umask is set before any file is made, and
// the database gets its mode before the engine runs, since that mode is what the other files are
// measured against.
struct ModeCase {
    mode_t umask;
    int dbMode;
};
// Umask 022 takes nothing from 0640, while umask 0 masks nothing at all, so a file created with
// wider bits than the database would show them.
const ModeCase kModeCases[] = {{022, 0640}, {0, 0600}, {0, 0640}};

TEST(DatabaseFileModes, ArchiveAndMoveRecordTakeTheDatabasesMode) {
    pv::CoreState core;
    pv::DbState db;  // the real file system, given to every operation
    pv::EventLog::Instance().SetEcho(nullptr);
    for (const ModeCase& c : kModeCases) {
        SCOPED_TRACE(testing::Message()
                     << "umask " << std::oct << c.umask << ", database " << c.dbMode);
        ScopedUmask umask(c.umask);
        TempDir dir;
        auto group = std::make_unique<pv::GroupDatabase>();
        group->Db = &db;
        group->Alias = "Office";
        group->Name = dir.File("office.pvd");
        group->Count = 5;
        group->CountArc = 100;
        pv::BuildTemplate(group->Template, 9, 20, 0);
        // 30 days from 20 days ago with gaps: the days past are archived, the gaps filled.
        QByteArray bytes;
        double date = kToday - 20;
        for (int i = 0; i < 30; ++i) {
            pv::DayRecord day = Day(group->Template, date);
            bytes.append(reinterpret_cast<const char*>(&day), sizeof day);
            date += i % 6 == 5 ? 3 : 1;
        }
        pv::WriteFileAtomically(group->Name, bytes);
        ASSERT_TRUE(SetModeOf(group->Name, c.dbMode));
        {
            // Stopped by a write error in the middle of a move: its record stays behind.
            FaultyFiles files;
            ScopedFiles scoped(db, &files);
            files.writesLeft = 3;
            files.failingWrites = 1;
            db.MoveBlockRecords = 4;
            pv::PrepareDatabase(*group, kToday);
            db.MoveBlockRecords = 0;
        }
        ASSERT_TRUE(pv::FileExists(pv::MoveLogPath(group->Name)));
        EXPECT_EQ(ModeOf(pv::MoveLogPath(group->Name)), c.dbMode);

        pv::PrepareDatabase(*group, kToday);
        ASSERT_TRUE(pv::FileExists(pv::ArchivePath(group->Name)));
        EXPECT_EQ(ModeOf(pv::ArchivePath(group->Name)), c.dbMode);
        EXPECT_EQ(ModeOf(group->Name), c.dbMode);
    }
}

TEST(DatabaseFileModes, RestructureFilesTakeTheDatabasesMode) {
    pv::DbState state;  // the real file system, given to every operation
    for (const ModeCase& c : kModeCases) {
        SCOPED_TRACE(testing::Message()
                     << "umask " << std::oct << c.umask << ", database " << c.dbMode);
        ScopedUmask umask(c.umask);
        TempDir dir;
        const QString db = dir.File("group.pvd");
        WriteRecords(db, Days(45001, 45030));
        ASSERT_TRUE(SetModeOf(db, c.dbMode));
        pv::RestructureJob job;
        job.DBPath = db;
        job.MaxArchive = 365;
        job.BeginDate = 45001;
        job.EndDate = 45030;
        job.SplitDate = 45020;  // a new archive with days 1 to 19
        job.MakeCopy = true;
        const pv::RestructureFiles files = pv::RestructureFilesFor(db, job.Now);
        int merged = -1, sorted = -1;
        job.OnStage = [&](pv::RestructureStage s) {
            if (s != pv::RestructureStage::Archive) return;
            merged = ModeOf(files.Merge);
            sorted = ModeOf(files.Sorted);
        };
        const pv::RestructureResult result = pv::Restructure(state, job);
        EXPECT_EQ(merged, c.dbMode);
        EXPECT_EQ(sorted, c.dbMode);
        ASSERT_EQ(ReadRecords(files.Archive).size(), 19u);
        EXPECT_EQ(ModeOf(files.Archive), c.dbMode);
        ASSERT_FALSE(result.CopyPath.isEmpty());
        EXPECT_EQ(ModeOf(result.CopyPath), c.dbMode);
        EXPECT_EQ(ModeOf(db), c.dbMode);
    }
}

}  // namespace
}  // namespace pvtest
