// The real server finds a move that an earlier run left half done: its start-up finishes it
// before the index is read, says so in the log, and the database is whole again. The same for a
// restructure that stopped while it rewrote the files from its sorted file.
#include <gtest/gtest.h>

#include <cstring>

#include "core/CoreState.h"
#include "core/EventLog.h"
#include "db/DbFixture.h"
#include "db/DbState.h"
#include "db/GroupDatabase.h"
#include "db/MoveLog.h"
#include "db/Moves.h"
#include "db/PrepareAndRecover.h"
#include "db/Restructure.h"
#include "db/RestructureFixture.h"
#include "db/RestructureLog.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "support/ServerProcess.h"
#include "ws/Workstation.h"

namespace {

TEST(StartupRecovery, TheServerFinishesAMoveLeftBehindBeforeItReadsTheIndex) {
    pv::CoreState core;
    pv::DbState db;  // the real file system, given to every operation
    pv::EventLog::Instance().SetEcho(nullptr);
    pvtest::ServerProcess server;
    const QString path = server.Dir().File("office.pvd");
    const double today = pv::TodayDayNumber();

    // 30 days from 20 days ago, with 2 days missing after every 6: the gap filling has to move
    // most of them.
    auto group = std::make_unique<pv::GroupDatabase>();
    group->Db = &db;
    group->Alias = "Office";
    group->Name = path;
    group->Count = 1000;
    pv::BuildTemplate(group->Template, 9, 20, 0);
    QByteArray bytes;
    double date = today - 20;
    for (int i = 0; i < 30; ++i) {
        pv::DayRecord day = pvtest::Day(group->Template, date);
        bytes.append(reinterpret_cast<const char*>(&day), sizeof day);
        date += i % 6 == 5 ? 3 : 1;
    }
    pv::WriteFileAtomically(path, bytes);
    {
        // The preparation of an earlier run, stopped by a write error in the middle of its move.
        pvtest::FaultyFiles files;
        pvtest::ScopedFiles scoped(db, &files);
        files.writesLeft = 3;
        files.failingWrites = 1;
        db.MoveBlockRecords = 4;
        pv::PrepareDatabase(*group, static_cast<std::int32_t>(today));
        db.MoveBlockRecords = 0;
    }
    ASSERT_TRUE(pv::FileExists(pv::MoveLogPath(path)));

    server.WriteIni(pvtest::ServerIni()
                        .Port(pvws::FindFreePort())
                        .AddGroup("Office")
                        .Set("DataBase - 1", "Name", path)
                        .Set("DataBase - 1", "Count", "1000"));
    server.Start();
    ASSERT_TRUE(server.WaitForLog([](const QString& l) { return l.startsWith("Initialization"); }))
        << server.Stderr().toStdString();
    const QStringList log = server.LogTexts();
    const qsizetype finished = log.indexOf("Finished interrupted move in " + path);
    EXPECT_GE(finished, 0) << log.join('\n').toStdString();
    EXPECT_GT(log.indexOf("OK! DB correction - Office"), finished);
    EXPECT_FALSE(log.join('\n').contains("Correction required"));
    server.Stop();

    EXPECT_FALSE(pv::FileExists(pv::MoveLogPath(path)));
    QByteArray now = pv::ReadWholeFile(path);
    ASSERT_EQ(now.size(), 38 * pv::kDayRecordSize);
    for (int i = 0; i < 38; ++i) {
        double d;
        std::memcpy(&d, now.constData() + i * pv::kDayRecordSize, sizeof d);
        EXPECT_EQ(d, today - 20 + i) << i;
    }
}

// The days of [first, last] from today, each with its own memo.
QByteArray DayBytes(const pv::GroupDatabase& group, double first, double last) {
    QByteArray bytes;
    for (double d = first; d <= last; ++d) {
        pv::DayRecord day = pvtest::Day(group.Template, d);
        bytes.append(reinterpret_cast<const char*>(&day), sizeof day);
    }
    return bytes;
}

TEST(StartupRecovery, TheServerFinishesAnInterruptedRestructureBeforeItReadsTheIndex) {
    pv::CoreState core;
    pv::DbState db;  // the real file system, given to every operation
    pv::EventLog::Instance().SetEcho(nullptr);
    pvtest::ServerProcess server;
    const QString path = server.Dir().File("office.pvd");
    const QString archive = pv::ArchivePath(path);
    const double today = pv::TodayDayNumber();
    pv::GroupDatabase group;
    group.Db = &db;
    pv::BuildTemplate(group.Template, 9, 20, 0);
    pv::RestructureJob job;
    job.DBPath = path;
    job.MaxArchive = 365;
    job.BeginDate = today - 30;
    job.EndDate = today + 5;
    job.SplitDate = today - 20;  // days -20 to -11 leave the archive for the database
    const QStringList scratch = {pv::RestructureLogPath(path), pv::ReplaceExtension(path, ".tmp"),
                                 pv::ReplaceExtension(path, ".tm~")};
    ASSERT_TRUE(pvtest::LeaveInterruptedRestructure(db, job, [&] {
        pv::WriteFileAtomically(archive, DayBytes(group, today - 30, today - 11));
        pv::WriteFileAtomically(path, DayBytes(group, today - 10, today + 5));
    }));

    server.WriteIni(pvtest::ServerIni()
                        .Port(pvws::FindFreePort())
                        .AddGroup("Office")
                        .Set("DataBase - 1", "Name", path)
                        .Set("DataBase - 1", "Count", "1000")
                        .Set("DataBase - 1", "CountArc", "1000"));
    server.Start();
    ASSERT_TRUE(server.WaitForLog([](const QString& l) { return l.startsWith("Initialization"); }))
        << server.Stderr().toStdString();
    const QStringList log = server.LogTexts();
    const qsizetype finished = log.indexOf("Finished an interrupted restructure of " + path);
    EXPECT_GE(finished, 0) << log.join('\n').toStdString();
    EXPECT_GT(log.indexOf("OK! DB correction - Office"), finished);
    EXPECT_TRUE(log.contains("Initialization -> Ok!")) << log.join('\n').toStdString();
    server.Stop();

    EXPECT_EQ(pv::ReadWholeFile(archive), DayBytes(group, today - 30, today - 21));
    EXPECT_EQ(pv::ReadWholeFile(path), DayBytes(group, today - 20, today + 5));
    for (const QString& f : scratch) EXPECT_FALSE(pv::FileExists(f)) << f.toStdString();
}

}  // namespace
