// Kills a restructure at every change it makes to the files and at random moments. The next
// start must leave either the old archive and database (the run had not completed its sorted
// file) or those of the finished run, and nothing of the run behind; running it again finishes
// the job. And the case that lost an edit: a change acknowledged after the next start survives
// the next restructure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "RestructureFixture.h"
#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/Messages.h"
#include "db/Days.h"
#include "db/DbState.h"
#include "db/GroupDatabase.h"
#include "db/PrepareAndRecover.h"
#include "db/Restructure.h"
#include "db/RestructureLog.h"
#include "support/CrashHarness.h"
#include "support/LogTexts.h"
#include "support/TempDir.h"

namespace pvtest {
namespace {

constexpr double kBase = 45000;
constexpr std::int32_t kStartDay = 45020;

class RestructureKill {
  public:
    // databaseMissing: the database file was removed by hand; the archive holds every day and
    // the run makes the database anew.
    // db: the state the run and the next start are given.
    RestructureKill(pv::DbState& db, bool copy, bool databaseMissing = false)
        : state_(db), databaseMissing_(databaseMissing) {
        pv::EventLog::Instance().SetEcho(nullptr);
        if (databaseMissing) {
            archive_ = Days(kBase + 1, kBase + 20, "arc");
        } else {
            archive_ = Days(kBase + 1, kBase + 12, "arc");
            database_ = Days(kBase + 11, kBase + 20, "db");  // two dates in both files
        }
        job_.DBPath = dir_.File("group.pvd");
        job_.MaxArchive = 365;
        job_.BeginDate = kBase + 1;
        job_.EndDate = kBase + 20;
        job_.SplitDate = kBase + 8;  // back: days 8-12 leave the archive for the database
        job_.MakeCopy = copy;
        job_.Now = QDateTime(QDate(2026, 3, 3), QTime(9, 5));
        auto ref = ReferenceRestructure(archive_, database_, job_.MaxArchive, job_.MaxDatabase,
                                        job_.BeginDate, job_.EndDate, job_.SplitDate);
        wantArchive_ = ref.archive;
        wantDatabase_ = ref.database;
    }

    void Build() {
        for (const QString& f : QDir(dir_.Path()).entryList(QDir::Files))
            QFile::remove(dir_.File(f));
        WriteRecords(dir_.File("group.arc"), archive_);
        if (!databaseMissing_) WriteRecords(dir_.File("group.pvd"), database_);
    }

    // A child that runs the restructure, through files when given (a kill at a chosen change).
    pid_t Start(pvcrash::KillingFiles* files = nullptr) {
        return pvcrash::ForkWhenReady([&](const std::function<void()>& ready) {
            if (files) state_.ReplaceFiles(files);
            ready();
            try {
                pv::Restructure(state_, job_);
            } catch (...) {
                ::_exit(4);
            }
        });
    }

    // The next start-up's preparation of the group; returns its log.
    QStringList NextStart() {
        pv::EventLog::Instance().Clear();
        group_ = std::make_unique<pv::GroupDatabase>();
        group_->Db = &state_;
        group_->Alias = "Group";
        group_->Name = job_.DBPath;
        group_->Count = 100000;
        group_->CountArc = 100000;
        pv::BuildTemplate(group_->Template, 9, 20, 0);
        pv::OpenGroupDatabase(*group_, kStartDay);
        return LogTexts();
    }

    // Empty when the files are the old ones or the finished run's, with nothing else beside them
    // (a copy asked for only whole).
    QString Verify() const {
        const Records arc = ReadRecords(dir_.File("group.arc"));
        const Records db = ReadRecords(dir_.File("group.pvd"));
        if (!(arc == archive_ && db == database_) && !Finished())
            return "neither the old files nor the finished ones";
        for (const QString& f : QDir(dir_.Path()).entryList(QDir::Files)) {
            if (f == "group.arc" || f == "group.pvd") continue;
            if (f != "group.pvd_Copy_03-03-26 - 9-05") return "left behind: " + f;
            // A copy of the old files, or, made by a run after the finished one, of its files.
            const Records c = ReadRecords(dir_.File(f));
            if (c != Joined(archive_, database_) && c != Joined(wantArchive_, wantDatabase_))
                return "a copy that is not whole";
        }
        return {};
    }

    static Records Joined(Records a, const Records& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    bool Finished() const {
        return ReadRecords(dir_.File("group.arc")) == wantArchive_ &&
               ReadRecords(dir_.File("group.pvd")) == wantDatabase_;
    }

    pv::RestructureJob& Job() { return job_; }
    pv::GroupDatabase& Group() { return *group_; }

  private:
    pv::DbState& state_;
    bool databaseMissing_;
    TempDir dir_;
    Records archive_, database_, wantArchive_, wantDatabase_;
    pv::RestructureJob job_;
    std::unique_ptr<pv::GroupDatabase> group_;
};

TEST(RestructureKill, AKillAtEveryChangeLeavesTheOldFilesOrTheFinishedOnes) {
    pv::CoreState core;
    pv::DbState db;  // the real file system, given to every operation
    struct Files {
        bool copy, databaseMissing;
    };
    for (const Files kind : {Files{false, false}, Files{true, false}, Files{true, true}}) {
        const bool copy = kind.copy;
        SCOPED_TRACE(copy ? "with copy" : "without copy");
        SCOPED_TRACE(kind.databaseMissing ? "database missing" : "both files");
        RestructureKill harness(db, copy, kind.databaseMissing);

        // The uninterrupted run: how many changes it makes, and where each stage begins.
        pvcrash::KillingFiles counting;
        std::map<int, pv::RestructureStage> stageAt;
        harness.Build();
        {
            pv::DbFileSystem* previous = db.ReplaceFiles(&counting);
            harness.Job().OnStage = [&](pv::RestructureStage s) { stageAt[counting.changes] = s; };
            pv::Restructure(db, harness.Job());
            harness.Job().OnStage = nullptr;
            db.ReplaceFiles(previous);
        }
        ASSERT_TRUE(harness.Finished());
        const int changes = counting.changes;
        ASSERT_EQ(stageAt.size(), 5u);

        std::map<pv::RestructureStage, int> finishedIn, discardedIn, doneIn;
        for (int killAt = 0; killAt < changes; ++killAt) {
            SCOPED_TRACE(killAt);
            harness.Build();
            pvcrash::KillingFiles files;
            files.killAt = killAt;
            files.prefix = static_cast<std::size_t>(killAt * 7919 % 60000);
            pid_t child = harness.Start(&files);
            ASSERT_GT(child, 0);
            int status = 0;
            ::waitpid(child, &status, 0);
            ASSERT_TRUE(WIFSIGNALED(status));
            const QStringList log = harness.NextStart();
            ASSERT_EQ(harness.Verify(), QString());
            // The intent record is made just before the merge begins.
            const auto next = stageAt.upper_bound(killAt);
            const pv::RestructureStage stage =
                next == stageAt.begin() ? pv::RestructureStage::Merge : std::prev(next)->second;
            if (log.contains(pv::Msg(pv::Row::RestructureFinished) + harness.Job().DBPath))
                ++finishedIn[stage];
            if (log.contains(pv::Msg(pv::Row::RestructureDiscarded) + harness.Job().DBPath))
                ++discardedIn[stage];
            if (log.contains(pv::Msg(pv::Row::RestructureWorkFilesRemoved) + harness.Job().DBPath))
                ++doneIn[stage];
            pv::Restructure(db, harness.Job());
            ASSERT_TRUE(harness.Finished());
            ASSERT_EQ(harness.Verify(), QString());
        }
        // Every stage was killed: those before a complete sorted file were undone at the next
        // start, the rewrites finished, and a kill after the last rewrite is told as the end of
        // a finished run, never as an unfinished one.
        EXPECT_GT(discardedIn[pv::RestructureStage::Merge], 0);
        EXPECT_GT(discardedIn[pv::RestructureStage::Sort], 0);
        EXPECT_GT(finishedIn[pv::RestructureStage::Archive], 0);
        EXPECT_GT(finishedIn[pv::RestructureStage::Database], 0);
        EXPECT_GT(doneIn[pv::RestructureStage::Cleanup], 0);
        EXPECT_EQ(finishedIn[pv::RestructureStage::Cleanup], 0);
        for (auto stage : {pv::RestructureStage::Archive, pv::RestructureStage::Database,
                           pv::RestructureStage::Cleanup})
            EXPECT_EQ(discardedIn[stage], 0) << static_cast<int>(stage);
        for (auto stage : {pv::RestructureStage::Merge, pv::RestructureStage::Sort})
            EXPECT_EQ(doneIn[stage], 0) << static_cast<int>(stage);
    }
}

TEST(RestructureKill, AKillAtARandomMomentLeavesTheOldFilesOrTheFinishedOnes) {
    pv::CoreState core;
    pv::DbState db;  // the real file system, given to every operation
    RestructureKill harness(db, true);
    const long duration =
        pvcrash::Measure([&] { harness.Build(); }, [&] { return harness.Start(); });
    ASSERT_TRUE(harness.Finished());
    std::mt19937 random(7);
    std::uniform_int_distribution<long> delay(0, duration);
    int killedDuring = 0;
    for (int trial = 0; trial < 8; ++trial) {
        SCOPED_TRACE(trial);
        harness.Build();
        pid_t child = harness.Start();
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (WIFSIGNALED(status)) ++killedDuring;
        harness.NextStart();
        ASSERT_EQ(harness.Verify(), QString());
        pv::Restructure(db, harness.Job());
        ASSERT_TRUE(harness.Finished());
    }
    EXPECT_GT(killedDuring, 0);
}

// Killed once both files are rewritten and synced, before the work files go: the next start
// says that it removed the work files of a finished restructure, never of an unfinished one,
// and leaves the finished files as they are.
TEST(RestructureKill, AKillAfterTheLastRewriteIsToldAsAFinishedRun) {
    pv::CoreState core;
    pv::DbState db;  // the real file system, given to every operation
    for (bool databaseMissing : {false, true}) {
        SCOPED_TRACE(databaseMissing ? "database missing" : "both files");
        RestructureKill harness(db, false, databaseMissing);
        harness.Build();
        harness.Job().OnStage = [](pv::RestructureStage s) {
            if (s == pv::RestructureStage::Cleanup) ::kill(::getpid(), SIGKILL);
        };
        pid_t child = harness.Start();
        ASSERT_GT(child, 0);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_TRUE(harness.Finished());

        const QStringList log = harness.NextStart();
        EXPECT_TRUE(
            log.contains(pv::Msg(pv::Row::RestructureWorkFilesRemoved) + harness.Job().DBPath))
            << log.join("\n").toStdString();
        EXPECT_FALSE(log.contains(pv::Msg(pv::Row::RestructureDiscarded) + harness.Job().DBPath));
        EXPECT_FALSE(log.contains(pv::Msg(pv::Row::RestructureFinished) + harness.Job().DBPath));
        EXPECT_TRUE(harness.Finished());
        EXPECT_EQ(harness.Verify(), QString());
    }
}

// Killed while the database is rewritten, so that days 8-10 are in the sorted file alone; the
// next start; changes of day 15 (in the database and in the sorted file) and of day 9
// acknowledged; the restructure again: both changes are there.
TEST(RestructureKill, ChangesAcknowledgedAfterTheNextStartSurviveTheNextRestructure) {
    pv::CoreState core;
    pv::DbState db;  // the real file system, given to every operation
    RestructureKill harness(db, false);
    harness.Build();
    harness.Job().OnStage = [](pv::RestructureStage s) {
        if (s == pv::RestructureStage::Database) ::kill(::getpid(), SIGKILL);
    };
    pid_t child = harness.Start();
    ASSERT_GT(child, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    harness.Job().OnStage = nullptr;

    const QStringList log = harness.NextStart();
    EXPECT_TRUE(log.contains(pv::Msg(pv::Row::RestructureFinished) + harness.Job().DBPath))
        << log.join("\n").toStdString();
    struct Change {
        double date;
        const char* title;
        QString before;  // the day as it was stored: it is served, not an empty day
    };
    const Change changes[] = {{kBase + 15, "changed day 15", TitleOf(Rec(kBase + 15, "db"))},
                              {kBase + 9, "changed day 9", TitleOf(Rec(kBase + 9, "arc"))}};
    for (const Change& c : changes) {
        pv::Request r{};
        r.Code = 2;
        r.Date = c.date;
        r.Text.assign(QString(c.title));
        EXPECT_EQ(pv::ApplyChange(harness.Group(), r.Code, 0, r), 0) << c.title;
        EXPECT_EQ(harness.Group().ChangeBefore.Title.text(), c.before);
    }

    pv::Restructure(db, harness.Job());
    const Records records = ReadRecords(harness.Job().DBPath);
    for (const Change& c : changes) EXPECT_TRUE(HasTitle(records, c.date, c.title));
}

}  // namespace
}  // namespace pvtest
