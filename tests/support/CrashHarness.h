// Kills the start-up preparation or an insertion at random moments and checks that no stored
// day was lost. Each trial builds its files afresh, runs the operation in a forked child, kills
// the child with SIGKILL after a random delay, and looks for every day that was stored before,
// byte for byte, in the database and archive files. Used by the db tests and by db_bench, which
// runs more trials. Header-only so that both can include it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QSet>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "db/Days.h"
#include "db/Prepare.h"
#include "db/Records.h"
#include "net/Registry.h"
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

constexpr std::int32_t kToday = 45000;

struct Trials {
    int run = 0;
    int killedDuring = 0;       // the child had not finished when it was killed
    int killedAfterWrites = 0;  // ... and had already changed the files
    QString failure;            // empty when every stored day survived every trial
};

class Harness {
  public:
    Harness(Operation op, QString dir, int records)
        : op_(op), dir_(std::move(dir)), records_(records) {
        group_ = std::make_unique<pv::TMyDBUser>();
        group_->Alias = "Crash";
        group_->Name = dir_ + "/crash.pvd";
        group_->CountArc = 100000;
        pv::BuildTemplate(group_->Template, 9, 20, 0);
    }

    // Writes the files of one trial and remembers the days that must survive.
    void Build() {
        expected_.clear();
        QByteArray& db = original_;
        db.clear();
        // Days from well in the past on, with a gap every 9 days; the insertion's file has
        // none, since a change does not fill gaps.
        int gapEvery = op_ == Operation::InsertInFront ? 0 : 9;
        double date = kToday - records_ / 2;
        for (int i = 0; i < records_; ++i) {
            pv::TMyDBDay day = group_->Template;
            day.Date = date;
            day.Title.assign(QString("day %1").arg(i));
            std::memset(day.Memo, i & 0xFF, sizeof day.Memo);
            std::memset(day.Reserved1, (i * 7) & 0xFF, sizeof day.Reserved1);
            QByteArray bytes(reinterpret_cast<const char*>(&day), sizeof day);
            db += bytes;
            expected_.push_back(bytes);
            date += (gapEvery && i % gapEvery == gapEvery - 1) ? 3 : 1;
        }
        QFile file(group_->Name);  // no flush to the disk: the trials are about the process
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(db) != db.size())
            throw std::runtime_error("cannot write the trial's database file");
        pv::DeleteFileIfExists(pv::ArchivePath(group_->Name));
    }

    // The operation itself, as the child runs it.
    void Run() {
        group_->Index.clear();
        group_->CachedDate = 0;
        group_->CachedPosition = 0;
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
                pv::TMyDBRequest r{};
                r.Code = 2;
                r.Date = kToday - records_;
                r.Text.assign(QString("new first day"));
                pv::ApplyChange(*group_, r.Code, 0, r);
                break;
            }
        }
    }

    // Empty when every expected day is in the database or the archive.
    QString Verify() const {
        QSet<QByteArray> present;
        for (const QString& path : {group_->Name, pv::ArchivePath(group_->Name)}) {
            if (!pv::FileExists(path)) continue;
            QByteArray bytes = pv::ReadWholeFile(path);
            for (qsizetype at = 0; at + qsizetype(sizeof(pv::TMyDBDay)) <= bytes.size();
                 at += sizeof(pv::TMyDBDay))
                present.insert(bytes.mid(at, sizeof(pv::TMyDBDay)));
        }
        for (std::size_t i = 0; i < expected_.size(); ++i)
            if (!present.contains(expected_[i])) return QString("day %1 was lost").arg(i);
        return {};
    }

    // Forks a child that runs the operation once; it signals through the pipe just before it
    // starts. Returns the child's id, or -1.
    pid_t Start() {
        int ready[2];
        if (::pipe(ready) != 0) return -1;
        pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            char go = 1;
            if (::write(ready[1], &go, 1) != 1) ::_exit(3);
            Run();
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

    // Microseconds the operation takes in a child, from its start signal to its end: the kills
    // are spread over this time.
    long Measure() {
        std::vector<long> runs;
        for (int i = 0; i < 3; ++i) {
            Build();
            pid_t child = Start();
            auto start = std::chrono::steady_clock::now();
            if (child < 0) return 1;
            ::waitpid(child, nullptr, 0);
            runs.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
        }
        std::sort(runs.begin(), runs.end());
        return std::max<long>(1, runs[1]);
    }

    Trials RunTrials(int trials, unsigned seed) {
        Trials out;
        const long duration = Measure();
        if (QString v = Verify(); !v.isEmpty()) {
            out.failure = "uninterrupted run: " + v;
            return out;
        }
        std::mt19937 random(seed);
        std::uniform_int_distribution<long> delay(0, duration);
        for (int t = 0; t < trials; ++t) {
            Build();
            pid_t child = Start();
            if (child < 0) {
                out.failure = "cannot start the child";
                return out;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
            ::kill(child, SIGKILL);
            int status = 0;
            ::waitpid(child, &status, 0);
            ++out.run;
            if (WIFSIGNALED(status)) {
                ++out.killedDuring;
                if (pv::ReadWholeFile(group_->Name) != original_ ||
                    pv::FileExists(pv::ArchivePath(group_->Name)))
                    ++out.killedAfterWrites;
            }
            if (QString v = Verify(); !v.isEmpty()) {
                out.failure = QString("trial %1: ").arg(t) + v;
                return out;
            }
        }
        return out;
    }

  private:
    Operation op_;
    QString dir_;
    int records_;
    std::unique_ptr<pv::TMyDBUser> group_;
    std::vector<QByteArray> expected_;
    QByteArray original_;
};

}  // namespace pvcrash
