// Kills the start-up preparation or an insertion in the middle, starts again, and checks the
// files. Each trial builds its files afresh and runs the operation in a forked child, which
// dies by SIGKILL either at a chosen change of the files (in the middle of that write: only a
// prefix of its bytes goes out) or after a random delay. The parent then runs the next start's
// preparation, which finishes what the kill interrupted, and compares: the preparation must
// leave the database and archive byte for byte as an uninterrupted run does; an insertion
// must leave either the old file or the file with the new day, nothing in between.
//
// A killed process loses nothing the kernel has been given, so syncs are left out here (they
// are what the power-cut tests are about) and the trials stay quick. Used by the db tests and
// by db_bench, which runs more trials. Header-only so that both can include it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "db/Days.h"
#include "db/DbFile.h"
#include "db/DbState.h"
#include "db/GroupDatabase.h"
#include "db/MoveLog.h"
#include "db/Moves.h"
#include "db/PrepareAndRecover.h"
#include "db/Records.h"
#include "platform/File.h"

namespace pvcrash {

enum class Operation { FillGaps, FillAndArchive, InsertInFront };

inline const char* Name(Operation op) {
    switch (op) {
        case Operation::FillGaps:
            return "gap filling";
        case Operation::FillAndArchive:
            return "gap filling with archiving";
        case Operation::InsertInFront:
            return "insertion in front";
    }
    return "";
}
inline void PrintTo(Operation op, std::ostream* os) {
    *os << Name(op);
}

// Forks a child that runs body, then exits with 0. Body calls ready() just before the part that
// is to be killed; the parent returns once it has, so that a kill's delay counts from there.
// Returns the child's id, or -1 (a child that never gets ready is killed and reaped).
inline pid_t ForkWhenReady(const std::function<void(const std::function<void()>& ready)>& body) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        body([&] {
            char go = 1;
            if (::write(ready[1], &go, 1) != 1) ::_exit(3);
        });
        ::_exit(0);
    }
    ::close(ready[1]);
    char go;
    if (child > 0 && ::read(ready[0], &go, 1) != 1) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        child = -1;
    }
    ::close(ready[0]);
    return child;
}

// Microseconds a run takes in a child, from its ready signal to its end, the middle of three:
// the timed kills are spread over this time. build lays the files afresh before each run; start
// forks the child (through ForkWhenReady) and returns its id, or -1.
inline long Measure(const std::function<void()>& build, const std::function<pid_t()>& start) {
    std::vector<long> runs;
    for (int i = 0; i < 3; ++i) {
        build();
        pid_t child = start();
        auto begin = std::chrono::steady_clock::now();
        if (child < 0) return 1;
        ::waitpid(child, nullptr, 0);
        runs.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - begin)
                           .count());
    }
    std::sort(runs.begin(), runs.end());
    return std::max<long>(1, runs[1]);
}

constexpr std::int32_t kToday = 45000;

// The real files without syncs; the process dies at change number killAt (counted from 0 over
// writes, cuts, creations, removals, renames and links), a write then going out only in part.
class KillingFiles : public pv::DbFileSystem {
  public:
    int killAt = -1;
    int changes = 0;
    std::size_t prefix = 0;  // bytes of the fatal write that go out (capped at its size)

    std::unique_ptr<pv::DbFile> Open(const QString& path, pv::OpenMode mode) override {
        return std::make_unique<File>(*this, real_.Open(path, mode));
    }
    std::unique_ptr<pv::DbFile> Create(const QString& path, pv::FileMode mode) override {
        Change();
        return std::make_unique<File>(*this, real_.Create(path, mode));
    }
    bool Exists(const QString& path) override { return real_.Exists(path); }
    void Remove(const QString& path) override {
        Change();
        real_.Remove(path);
    }
    void SyncDirectoryOf(const QString&) override {}
    void Rename(const QString& from, const QString& to) override {
        Change();
        real_.Rename(from, to);
    }
    bool TryLink(const QString& existing, const QString& newName) override {
        Change();
        return real_.TryLink(existing, newName);
    }

  private:
    void Change() {
        if (changes++ == killAt) ::kill(::getpid(), SIGKILL);
    }
    pv::RealFileSystem real_;
    class File : public pv::PassThroughDbFile {
      public:
        File(KillingFiles& fs, std::unique_ptr<pv::DbFile> inner)
            : PassThroughDbFile(std::move(inner)), fs_(fs) {}
        void SetSize(std::int64_t size) override {
            fs_.Change();
            Inner().SetSize(size);
        }
        void WriteAt(std::int64_t offset, const void* data, std::size_t n) override {
            if (fs_.changes == fs_.killAt && fs_.prefix > 0)
                Inner().WriteAt(offset, data, std::min(n, fs_.prefix));
            fs_.Change();
            Inner().WriteAt(offset, data, n);
        }
        // The process is killed, not the machine: nothing needs to reach the disk.
        void Sync() override {}
        void StartWriteback(std::int64_t /*offset*/, std::int64_t /*n*/) override {}

      private:
        KillingFiles& fs_;
    };
};

struct Trials {
    int run = 0;
    int killedDuring = 0;       // the child had not finished when it was killed
    int killedAfterWrites = 0;  // ... and had already changed the files
    int finished = 0;           // ... and left a move that the next start finished
    QString failure;            // empty when every trial ended with the right files
};

class Harness {
  public:
    Harness(Operation op, QString dir, int records, std::int64_t blockRecords = 8)
        : op_(op), dir_(std::move(dir)), records_(records), blockRecords_(blockRecords) {
        group_ = std::make_unique<pv::GroupDatabase>();
        group_->Db = &db_;
        group_->Alias = "Crash";
        group_->Name = dir_ + "/crash.pvd";
        group_->CountArc = 100000;
        pv::BuildTemplate(group_->Template, 9, 20, 0);
    }

    // Writes the files of one trial.
    void Build() {
        QByteArray& db = original_;
        db.clear();
        // Days from well in the past on, with a gap every 9 days; the insertion's file has
        // none, since a change does not fill gaps.
        int gapEvery = op_ == Operation::InsertInFront ? 0 : 9;
        double date = kToday - records_ / 2;
        for (int i = 0; i < records_; ++i) {
            pv::DayRecord day = group_->Template;
            day.Date = date;
            day.Title.assign(QString("day %1").arg(i));
            std::memset(day.Memo, i & 0xFF, sizeof day.Memo);
            std::memset(day.Reserved1, (i * 7) & 0xFF, sizeof day.Reserved1);
            db += QByteArray(reinterpret_cast<const char*>(&day), sizeof day);
            date += (gapEvery && i % gapEvery == gapEvery - 1) ? 3 : 1;
        }
        QFile file(group_->Name);  // no flush to the disk: the trials are about the process
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(db) != db.size())
            throw std::runtime_error("cannot write the trial's database file");
        pv::DeleteFileIfExists(pv::ArchivePath(group_->Name));
        pv::DeleteFileIfExists(pv::MoveLogPath(group_->Name));
    }

    // The operation itself, as the child runs it.
    void Run() {
        Reset();
        switch (op_) {
            case Operation::FillGaps:
                group_->Count = records_ * 2;
                pv::PrepareDatabase(*group_, kToday);
                break;
            case Operation::FillAndArchive:
                group_->Count = 3;
                pv::PrepareDatabase(*group_, kToday);
                break;
            case Operation::InsertInFront: {
                group_->CanPrepend = 1;
                pv::Request r{};
                r.Code = 2;
                r.Date = kToday - records_ / 2 - 1;  // right in front: no gap to fill later
                r.Text.assign(QString("new first day"));
                pv::ApplyChange(*group_, r.Code, 0, r);
                break;
            }
        }
    }

    // The next start-up's preparation of the same group.
    void NextStart() {
        Reset();
        group_->Count = op_ == Operation::FillAndArchive ? 3 : records_ * 2;
        pv::PrepareDatabase(*group_, kToday);
    }

    // Empty when the files are what they must be after the next start.
    QString Verify() const {
        if (pv::FileExists(pv::MoveLogPath(group_->Name))) return "the side file is still there";
        QByteArray db = pv::ReadWholeFile(group_->Name);
        QByteArray arc = pv::FileExists(pv::ArchivePath(group_->Name))
                             ? pv::ReadWholeFile(pv::ArchivePath(group_->Name))
                             : QByteArray();
        if (op_ == Operation::InsertInFront) {
            if (!arc.isEmpty()) return "an archive appeared";
            if (db != original_ && db != expectedDb_)
                return QString(
                           "the database is neither the old one nor the one with the new "
                           "day (%1 bytes)")
                    .arg(db.size());
            return {};
        }
        if (db != expectedDb_) return QString("database differs (%1 bytes)").arg(db.size());
        if (arc != expectedArc_) return QString("archive differs (%1 bytes)").arg(arc.size());
        return {};
    }

    Trials RunTrials(int timedTrials, unsigned seed) {
        db_.MoveBlockRecords = blockRecords_;
        Trials out = Trials{};
        KillingFiles counting;
        pv::DbFileSystem* previous = db_.ReplaceFiles(&counting);

        // The uninterrupted run, and how many changes of the files it makes.
        Build();
        long duration = pvcrash::Measure([&] { Build(); }, [&] { return Start(-1, 0); });
        counting.changes = 0;
        Build();
        Run();
        const int changes = counting.changes;
        NextStart();
        expectedDb_ = pv::ReadWholeFile(group_->Name);
        expectedArc_ = pv::FileExists(pv::ArchivePath(group_->Name))
                           ? pv::ReadWholeFile(pv::ArchivePath(group_->Name))
                           : QByteArray();
        if (expectedDb_ == original_) out.failure = "the operation changed nothing";

        std::mt19937 random(seed);
        auto trial = [&](const QString& what, int killAt, long delay) {
            Build();
            pid_t child = Start(killAt, static_cast<std::size_t>(random() % 200000));
            if (child < 0) {
                out.failure = "cannot start the child";
                return;
            }
            if (delay >= 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(delay));
                ::kill(child, SIGKILL);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            ++out.run;
            if (WIFSIGNALED(status)) {
                ++out.killedDuring;
                bool left = pv::FileExists(pv::MoveLogPath(group_->Name));
                if (left || pv::ReadWholeFile(group_->Name) != original_ ||
                    pv::FileExists(pv::ArchivePath(group_->Name)))
                    ++out.killedAfterWrites;
                if (left) ++out.finished;
            }
            NextStart();
            if (QString v = Verify(); !v.isEmpty()) out.failure = what + ": " + v;
        };

        // A kill at every change of the files (a sample of them when there are many), then
        // kills at random moments.
        const int kills = std::min(changes, 60);
        for (int i = 0; i < kills && out.failure.isEmpty(); ++i)
            trial(QString("killed at change %1 of %2").arg(i * changes / kills).arg(changes),
                  i * changes / kills, -1);
        std::uniform_int_distribution<long> delay(0, duration);
        for (int t = 0; t < timedTrials && out.failure.isEmpty(); ++t) {
            long d = delay(random);
            trial(QString("killed after %1 us (seed %2, trial %3)").arg(d).arg(seed).arg(t), -1, d);
        }
        db_.ReplaceFiles(previous);
        db_.MoveBlockRecords = 0;
        return out;
    }

  private:
    void Reset() {
        group_->Index.clear();
        group_->CachedDate = 0;
        group_->CachedPosition = 0;
        group_->RewriteFlag = 0;
        group_->OwnMovePending = false;
    }

    // Forks a child that runs the operation once (dying at change killAt, if set). Returns the
    // child's id, or -1.
    pid_t Start(int killAt, std::size_t prefix) {
        return ForkWhenReady([&](const std::function<void()>& ready) {
            KillingFiles files;
            files.killAt = killAt;
            files.prefix = prefix;
            db_.ReplaceFiles(&files);
            ready();
            Run();
        });
    }

    Operation op_;
    QString dir_;
    int records_;
    std::int64_t blockRecords_;
    pv::DbState db_;  // the group's, with the file system of the run in place
    std::unique_ptr<pv::GroupDatabase> group_;
    QByteArray original_, expectedDb_, expectedArc_;
};

}  // namespace pvcrash
