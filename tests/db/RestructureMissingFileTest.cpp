// A restructure of a group whose database or archive file is missing (removed by hand: the
// dialog itself never gets there). The run makes the missing file anew and finishes; a run that
// an older server left failing on a missing database, with days in its sorted file alone, is
// finished by the next start or the next run, with every day kept.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <functional>
#include <limits>

#include "RestructureFixture.h"
#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/Messages.h"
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

constexpr double kBase = 45000;
double Day(double k) {
    return kBase + k;
}

// The real file system, except that one file can be neither opened nor made: what a run met
// before a missing database was made anew.
class WithoutFile final : public pv::DbFileSystem {
  public:
    explicit WithoutFile(QString path) : path_(std::move(path)) {}
    std::unique_ptr<pv::DbFile> Open(const QString& path, pv::OpenMode mode) override {
        if (path == path_) pv::ThrowIoError("open()", path, ENOENT);
        return pv::RealFileSystem().Open(path, mode);
    }
    std::unique_ptr<pv::DbFile> Create(const QString& path, pv::FileMode mode) override {
        if (path == path_) pv::ThrowIoError("open()", path, ENOENT);
        return pv::RealFileSystem().Create(path, mode);
    }
    bool Exists(const QString& path) override { return pv::RealFileSystem().Exists(path); }

  private:
    QString path_;
};

class RestructureMissingFile : public ::testing::Test {
  protected:
    void SetUp() override { pv::EventLog::Instance().SetEcho(nullptr); }
    QString Db() const { return dir_.File("group.pvd"); }
    QString Arc() const { return dir_.File("group.arc"); }
    // Days 12 on go to the database; nothing is cut at either end.
    pv::RestructureJob Job() const {
        pv::RestructureJob job;
        job.DBPath = Db();
        job.MaxArchive = 365;
        job.BeginDate = 10;
        job.EndDate = std::numeric_limits<double>::infinity();
        job.SplitDate = Day(12);
        job.Now = QDateTime(QDate(2026, 3, 3), QTime(9, 5));
        return job;
    }
    QStringList Leftovers() const {
        return QDir(dir_.Path())
            .entryList({"*.tmp", "*.tm~", "*.cp~", "*.restructure"}, QDir::Files);
    }
    // The next start-up's preparation of the group; its log.
    QStringList NextStart() {
        pv::EventLog::Instance().Clear();
        pv::GroupDatabase group;
        group.Db = &db;
        group.Alias = "Group";
        group.Name = Db();
        group.Count = 100000;
        group.CountArc = 100000;
        pv::BuildTemplate(group.Template, 9, 20, 0);
        pv::OpenGroupDatabase(group, static_cast<std::int32_t>(Day(20)));
        return LogTexts();
    }

    pv::CoreState core_;

    pv::DbState db;  // the real file system, given to every operation
    TempDir dir_;
};

TEST_F(RestructureMissingFile, TheRunMakesTheMissingFileAnewAndAnyLeftOverRunIsFinished) {
    enum class Then { Run, Start };  // how the files are brought to the finished state
    struct Case {
        const char* name;
        bool archive, database;  // which of the two files exist
        bool leftOver;           // an earlier run failed on the missing database after its sort
        Then then;
        QStringList log;  // what the next start (after a run: the one after it) logs of it
    };
    const QString finished = pv::Msg(pv::Row::RestructureFinished) + Db();
    const QString ok = pv::Msg(pv::Row::CorrectionOk) + "Group";
    const Case cases[] = {
        {"database missing", true, false, false, Then::Run, {ok}},
        {"archive missing", false, true, false, Then::Run, {ok}},
        {"both missing", false, false, false, Then::Run, {ok}},
        {"left over, then a run", true, false, true, Then::Run, {ok}},
        {"left over, then a start", true, false, true, Then::Start, {finished, ok}},
    };
    const Records all = Days(Day(1), Day(20), "day");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString& f : QDir(dir_.Path()).entryList(QDir::Files))
            QFile::remove(dir_.File(f));
        if (c.archive) WriteRecords(Arc(), all);
        if (c.database) WriteRecords(Db(), all);
        const Records archiveBefore = ReadRecords(Arc());
        if (c.leftOver) {
            WithoutFile files(Db());
            ScopedFiles scoped(db, &files);
            EXPECT_THROW(pv::Restructure(db, Job()), pv::IoError);
            // The state that lost days: the archive rewritten, the rest in the sorted file.
            ASSERT_TRUE(pv::RestructureSortedIsComplete(db.Files(), pv::RestructureLogPath(Db())));
            ASSERT_FALSE(ReadRecords(Arc()) == archiveBefore);
            ASSERT_FALSE(pv::FileExists(Db()));
        }
        if (c.then == Then::Run) {
            EXPECT_NO_THROW(pv::Restructure(db, Job()));
        }
        const QStringList log = NextStart();
        EXPECT_EQ(log, c.log) << log.join("\n").toStdString();
        EXPECT_EQ(Leftovers(), QStringList());
        ASSERT_TRUE(pv::FileExists(Db()));
        ASSERT_TRUE(pv::FileExists(Arc()));
        if (!c.archive && !c.database) {
            EXPECT_TRUE(ReadRecords(Arc()).empty());
            EXPECT_TRUE(ReadRecords(Db()).empty());
            continue;
        }
        EXPECT_TRUE(ReadRecords(Arc()) == Days(Day(1), Day(11), "day"));
        EXPECT_TRUE(ReadRecords(Db()) == Days(Day(12), Day(20), "day"));
    }
}

// A database made anew is given the mode of the archive that holds its days' neighbours, not
// the owner-only mode of a file it knows nothing of.
TEST_F(RestructureMissingFile, ADatabaseMadeAnewTakesTheArchivesMode) {
    WriteRecords(Arc(), Days(Day(1), Day(20), "day"));
    ASSERT_TRUE(QFile::setPermissions(
        Arc(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::WriteGroup));
    pv::Restructure(db, Job());
    EXPECT_EQ(QFileInfo(Db()).permissions() & 0x0FFF, QFileInfo(Arc()).permissions() & 0x0FFF);
}

}  // namespace
}  // namespace pvtest
