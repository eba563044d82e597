// Kills a restructure at random moments: every day it keeps must still be somewhere (archive,
// database, or a merge, sorted or copy file), and running it again finishes the job.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QSet>
#include <chrono>
#include <random>
#include <thread>

#include "RestructureFixture.h"
#include "db/Restructure.h"
#include "support/CrashHarness.h"
#include "support/TempDir.h"

namespace pvtest {
namespace {

constexpr double kBase = 45000;

class RestructureKill {
  public:
    explicit RestructureKill(bool copy) {
        archive_ = Days(kBase + 1, kBase + 12, "arc");
        database_ = Days(kBase + 11, kBase + 20, "db");  // two dates in both files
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
        WriteRecords(dir_.File("group.pvd"), database_);
    }

    pid_t Start() {
        return pvcrash::ForkWhenReady([&](const std::function<void()>& ready) {
            ready();
            try {
                pv::Restructure(job_);
            } catch (...) {
                ::_exit(4);
            }
        });
    }

    // Empty when every record the finished run keeps is in some file of the directory.
    QString Verify() const {
        QSet<QByteArray> present;
        for (const QString& f : QDir(dir_.Path()).entryList(QDir::Files))
            for (const QByteArray& r : ReadRecords(dir_.File(f))) present.insert(r);
        for (const Records* want : {&wantArchive_, &wantDatabase_})
            for (const QByteArray& r : *want)
                if (!present.contains(r)) return "lost " + TitleOf(r);
        return {};
    }

    bool Finished() const {
        return ReadRecords(dir_.File("group.arc")) == wantArchive_ &&
               ReadRecords(dir_.File("group.pvd")) == wantDatabase_;
    }

    const pv::RestructureJob& Job() const { return job_; }

  private:
    TempDir dir_;
    Records archive_, database_, wantArchive_, wantDatabase_;
    pv::RestructureJob job_;
};

TEST(RestructureKill, NoDayIsLostAndASecondRunFinishesTheJob) {
    for (bool copy : {false, true}) {
        SCOPED_TRACE(copy ? "with copy" : "without copy");
        RestructureKill harness(copy);
        const long duration =
            pvcrash::Measure([&] { harness.Build(); }, [&] { return harness.Start(); });
        ASSERT_TRUE(harness.Finished());
        std::mt19937 random(copy ? 7 : 11);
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
            ASSERT_EQ(harness.Verify(), QString());
            pv::Restructure(harness.Job());
            ASSERT_TRUE(harness.Finished());
            ASSERT_EQ(harness.Verify(), QString());
        }
        EXPECT_GT(killedDuring, 0);
    }
}

}  // namespace
}  // namespace pvtest
