// The look-only file system: start-up preparation run on it reports exactly what it reports on
// the real files and leaves them as they were; reads see its own writes and cuts.
#include <gtest/gtest.h>

#include <QFile>

#include "core/Messages.h"
#include "db/CopyOnWriteFiles.h"
#include "db/DbFixture.h"
#include "db/PrepareAndRecover.h"
#include "db/RestructureFixture.h"
#include "platform/File.h"

namespace {

using pvtest::DbTest;

class CopyOnWrite : public DbTest {};

QByteArray ReadThrough(pv::DbFileSystem& files, const QString& path) {
    auto f = files.Open(path, pv::OpenMode::Read);
    QByteArray bytes(static_cast<qsizetype>(f->Size()), '\0');
    f->ReadAt(0, bytes.data(), static_cast<std::size_t>(bytes.size()));
    return bytes;
}

// A database that needs all of it: old days to archive, a gap to fill, a partial tail to cut.
TEST_F(CopyOnWrite, PreparationReportsWhatItWouldDoAndChangesNothing) {
    std::vector<pv::DayRecord> days;
    for (int d = pvtest::kToday - 40; d < pvtest::kToday + 5; ++d)
        if (d != pvtest::kToday - 3) days.push_back(Day(d));
    WriteDays(days);
    pv::AppendToFile(group->Name, QByteArray(77, 'x'));
    const QString copy = dir.File("copy.pvd");
    QFile::copy(group->Name, copy);
    const QByteArray original = pv::ReadWholeFile(group->Name);

    pv::CopyOnWriteFiles look;
    {
        pvtest::ScopedFiles scoped(db, &look);
        pv::OpenGroupDatabase(*group, pvtest::kToday);
    }
    const QStringList lookLog = Log();
    const auto lookIndex = group->Index;
    EXPECT_EQ(pv::ReadWholeFile(group->Name), original);
    EXPECT_FALSE(QFile::exists(ArchiveFile()));

    ClearLog();
    auto real = std::make_unique<pv::Group>();
    real->Db = &db;
    real->Alias = group->Alias;
    real->Name = copy;
    real->Count = group->Count;
    real->CountArc = group->CountArc;
    real->Template = group->Template;
    pv::OpenGroupDatabase(*real, pvtest::kToday);
    QStringList realLog = Log();
    realLog.replaceInStrings(copy, group->Name);

    EXPECT_TRUE(lookLog.contains("Error in structure of Database:Office"));
    EXPECT_EQ(lookLog, realLog);
    ASSERT_EQ(lookIndex.size(), real->Index.size());
    for (std::size_t k = 0; k < lookIndex.size(); ++k) {
        EXPECT_EQ(double{lookIndex[k].Date}, double{real->Index[k].Date});
        EXPECT_EQ(lookIndex[k].Position, real->Index[k].Position);
    }
    EXPECT_EQ(ReadThrough(look, group->Name), pv::ReadWholeFile(copy));
    EXPECT_EQ(ReadThrough(look, ArchiveFile()), pv::ReadWholeFile(pv::ArchivePath(copy)));
}

TEST_F(CopyOnWrite, ReadsSeeWritesAndCutsButNeverTheRealBytesBehindACut) {
    pv::WriteFileAtomically(group->Name, QByteArray(200000, 'r'));
    pv::CopyOnWriteFiles look;
    auto f = look.Open(group->Name, pv::OpenMode::ReadWrite);
    f->WriteAt(65530, "wwwwwwwwwwww", 12);  // across a page boundary
    f->SetSize(100000);
    f->SetSize(150000);  // grows again: the bytes behind the cut read as zero
    f->WriteAt(160000, "e", 1);
    QByteArray all = ReadThrough(look, group->Name);
    ASSERT_EQ(all.size(), 160001);
    EXPECT_EQ(all.mid(65528, 16), QByteArray("rrwwwwwwwwwwwwrr"));
    EXPECT_EQ(all.mid(99999, 2), QByteArray("r\0", 2));
    EXPECT_EQ(all.mid(140000, 20000), QByteArray(20000, '\0'));
    EXPECT_EQ(all.back(), 'e');
    EXPECT_EQ(pv::ReadWholeFile(group->Name), QByteArray(200000, 'r'));
}

// A restructure that stopped after its sorted file: the look reports that it would finish it,
// and the files, the sorted one and the intent record included, stay as they are.
TEST_F(CopyOnWrite, AnInterruptedRestructureIsReportedAndLeftForTheRealStart) {
    pv::RestructureJob job;
    job.DBPath = group->Name;
    job.MaxArchive = 365;
    job.BeginDate = pvtest::kToday - 30;
    job.EndDate = pvtest::kToday + 5;
    job.SplitDate = pvtest::kToday - 20;
    ASSERT_TRUE(pvtest::LeaveInterruptedRestructure(db, job, [&] {
        std::vector<pv::DayRecord> arc, db;
        for (int d = pvtest::kToday - 30; d < pvtest::kToday - 10; ++d) arc.push_back(Day(d));
        for (int d = pvtest::kToday - 10; d <= pvtest::kToday + 5; ++d) db.push_back(Day(d));
        WriteDays(arc, ArchiveFile());
        WriteDays(db);
    }));
    ClearLog();
    const QStringList names = {group->Name, ArchiveFile(), pv::RestructureLogPath(group->Name),
                               pv::ReplaceExtension(group->Name, ".tm~")};
    std::vector<QByteArray> before;
    for (const QString& f : names) before.push_back(pv::ReadWholeFile(f));

    group->Count = 1000;
    pv::CopyOnWriteFiles look;
    {
        pvtest::ScopedFiles scoped(db, &look);
        pv::OpenGroupDatabase(*group, pvtest::kToday);
    }
    EXPECT_TRUE(Log().contains(pv::Msg(pv::Row::RestructureFinished) + group->Name))
        << Log().join("\n").toStdString();
    for (qsizetype i = 0; i < names.size(); ++i)
        EXPECT_EQ(pv::ReadWholeFile(names[i]), before[static_cast<std::size_t>(i)])
            << names[i].toStdString();
    // The index is that of the finished files: the days the archive gave up are in it.
    ASSERT_EQ(group->Index.size(), 26u);
    EXPECT_EQ(double{group->Index.front().Date}, pvtest::kToday - 20.0);
}

}  // namespace
