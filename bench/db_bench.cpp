// Speed, memory and crash safety of the group database engine.
//
// Every speed figure is a ratio to a plain operation on the same bytes measured in the same run
// (best of several runs each), so that the machine's speed cancels out:
//   - start-up preparation of a 3,650-day database with 10 gaps and 365 days to archive, to one
//     copy of the database file followed by one fsync (the preparation syncs every step of its
//     move and its side file);
//   - a day inserted in front of a 2,000-day database, to the same copy and fsync of its file;
//   - a change of a stored day (its record synced in the side file, then the day in place,
//     before it returns; goal 2.5 x; medians of changes each timed beside a plain write), and
//     a day appended behind the last one (through a side file), beside one plain 55,766-byte
//     write followed by fdatasync;
//   - ReadDays of 7 stored days, to one read of the same 7 records.
// Memory: how far one operation lifts the peak resident set (VmHWM, reset before it), against
// the 8 MiB bound of the move buffers; the database file is 200 MiB. Then the crash trials, more of
// them than the test runs. Files live in a fresh directory under /tmp, removed at the end.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "BenchSupport.h"
#include "core/EventLog.h"
#include "core/UiThreadAccess.h"
#include "db/Days.h"
#include "db/DbFile.h"
#include "db/DbState.h"
#include "db/Index.h"
#include "db/Moves.h"
#include "db/PrepareAndRecover.h"
#include "net/Registry.h"
#include "platform/File.h"
#include "support/CrashHarness.h"

namespace {

constexpr std::int32_t kToday = 45000;

using pvbench::ResetPeak;
using pvbench::Seconds;
using pvbench::StatusKiB;

// Best of `runs` timings of f, each after its own untimed setup.
double Best(int runs, const std::function<void()>& setup, const std::function<void()>& f) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        setup();
        best = std::min(best, Seconds(f));
    }
    return best;
}

// How far f lifts the resident set above where it started, in KiB.
long Growth(const std::function<void()>& f) {
    ResetPeak();
    long before = StatusKiB("VmRSS:");
    f();
    return StatusKiB("VmHWM:") - before;
}

struct Bench {
    QString dir;
    pv::DbState db;  // the real file system, which the group is given
    std::unique_ptr<pv::Group> group = std::make_unique<pv::Group>();
    std::unique_ptr<pv::DayRecord> day = std::make_unique<pv::DayRecord>();

    Bench() {
        dir = pvbench::MakeTempDir("pvbench");
        if (dir.isEmpty()) throw std::runtime_error("mkdtemp failed");
        group->Db = &db;
        group->Alias = "Bench";
        group->Name = dir + "/days.pvd";
        pv::BuildTemplate(group->Template, 9, 20, 0);
    }
    ~Bench() { QDir(dir).removeRecursively(); }

    // Writes records dated from first on, one block at a time (memory stays small); after
    // each index in gapsAfter the dates jump by gapDays + 1.
    void WriteDatabase(int records, double first, const std::vector<int>& gapsAfter, int gapDays) {
        pv::DeleteFileIfExists(pv::ArchivePath(group->Name));
        pv::File file = pv::File::Create(group->Name);
        std::vector<char> block(
            static_cast<std::size_t>(pv::kMoveBlockRecords * pv::kDayRecordSize));
        double date = first;
        std::size_t gap = 0;
        for (int i = 0; i < records;) {
            int k = std::min<int>(records - i, static_cast<int>(pv::kMoveBlockRecords));
            for (int j = 0; j < k; ++j, ++i) {
                *day = group->Template;
                day->Date = date;
                day->Title.assign(QString("day %1").arg(i));
                std::memcpy(block.data() + j * pv::kDayRecordSize, day.get(), sizeof *day);
                date += 1;
                if (gap < gapsAfter.size() && gapsAfter[gap] == i) {
                    date += gapDays;
                    ++gap;
                }
            }
            file.WriteAt(static_cast<std::int64_t>(i - k) * pv::kDayRecordSize, block.data(),
                         static_cast<std::size_t>(k) * pv::kDayRecordSize);
        }
        file.Sync();  // the operation measured then pays only for its own writes
    }

    // One plain copy of the database file to a new file, in 8 MiB blocks, then one fsync.
    void CopyFile() {
        std::vector<char> buf(8 << 20);
        pvbench::CopyAndSync(group->Name, dir + "/copy.bin", buf);
    }
};

void Report(const char* what, double ratio, double goal) {
    std::printf("%-58s %6.2f x   (goal <= %.1f x)  %s\n", what, ratio, goal,
                ratio <= goal ? "ok" : "OVER");
}

}  // namespace

int main(int argc, char** argv) {
    pv::CoreState core;
    QCoreApplication app(argc, argv);
    pv::Core().ui.Open();
    pv::EventLog::Instance().SetEcho(nullptr);
    Bench b;
    long growthKiB = 0;
    const int runs = 5;

    // Preparation: 3,650 days with 10 gaps of 2 days (spread over the filled stretch before
    // the horizon), Count 7, so that 365 days go to the archive.
    {
        const int records = 3650;
        std::vector<int> gaps;
        for (int g = 0; g < 10; ++g) gaps.push_back(100 + g * 90);
        // The filled file runs day by day from first on: Count + 365 days lie before today.
        const double first = kToday - (7 + 365);
        auto setup = [&] {
            b.WriteDatabase(records, first, gaps, 2);
            b.group->Count = 7;
            b.group->CountArc = 1000;
        };
        double copy = Best(
            runs, [&] { b.WriteDatabase(records, first, gaps, 2); }, [&] { b.CopyFile(); });
        double prepare = Best(runs, setup, [&] { pv::PrepareDatabase(*b.group, kToday); });
        std::int64_t arc =
            pv::File::OpenExclusive(pv::ArchivePath(b.group->Name), pv::OpenMode::Read).Size() /
            pv::kDayRecordSize;
        if (arc != 365)
            std::printf("warning: %lld days archived, not 365\n", static_cast<long long>(arc));
        setup();
        growthKiB = std::max(growthKiB, Growth([&] { pv::PrepareDatabase(*b.group, kToday); }));
        Report("start-up preparation (3,650 days, 10 gaps, 365 archived)", prepare / copy, 2.0);
    }

    // The first preparation of a file where only working days were ever written: 1,300 days
    // stored, a gap of 2 days after every 5, all in the future (nothing archived). Many short
    // runs, each moved further than the one before.
    {
        const int records = 1300;
        std::vector<int> gaps;
        for (int g = 4; g < records - 1; g += 5) gaps.push_back(g);
        auto setup = [&] {
            b.WriteDatabase(records, kToday, gaps, 2);
            b.group->Count = 7;
        };
        double copy = Best(
            runs, [&] { b.WriteDatabase(records, kToday, gaps, 2); }, [&] { b.CopyFile(); });
        double prepare = Best(runs, setup, [&] { pv::PrepareDatabase(*b.group, kToday); });
        std::printf(
            "%-58s %6.2f x   (no goal)\n",
            qPrintable(
                QString("first fill of %1 working days (%2 gaps)").arg(records).arg(gaps.size())),
            prepare / copy);
    }

    // Insertion in front of 2,000 days.
    {
        auto setup = [&] {
            b.WriteDatabase(2000, kToday, {}, 0);
            b.group->CanPrepend = 1;
            b.group->Index.clear();
            b.group->CachedDate = 0;
        };
        pv::Request r{};
        r.Code = 2;
        r.Date = kToday - 1;
        r.Text.assign(QString("first"));
        double copy = Best(
            runs, [&] { b.WriteDatabase(2000, kToday, {}, 0); }, [&] { b.CopyFile(); });
        double insert = Best(runs, setup, [&] { pv::ApplyChange(*b.group, 2, 0, r); });
        Report("insertion in front of 2,000 days", insert / copy, 2.0);
        setup();
        growthKiB = std::max(growthKiB, Growth([&] { pv::ApplyChange(*b.group, 2, 0, r); }));
    }

    // A change of a stored day and an append, against one plain write of a record + fdatasync.
    {
        b.WriteDatabase(2000, kToday, {}, 0);
        pv::LoadIndex(b.group->Files(), nullptr, b.group->Index, b.group->Name);
        const int reps = 40;
        // Each change is timed right after a plain write of its own and the medians compared:
        // on a shared machine the time of a sync drifts by more than the ratio measured.
        std::vector<double> plains, changes;
        double append = 1e30;
        pv::Request r{};
        r.Code = 2;
        r.Text.assign(QString("changed"));
        // The plain writes go to a file of their own, so the database keeps its days.
        pv::File f = pv::File::Create(b.dir + "/plain.bin");
        for (int round = 0; round < runs; ++round) {
            for (int i = 0; i < reps; ++i) {
                plains.push_back(Seconds([&] {
                    f.WriteAt((i * 13 % 1900) * pv::kDayRecordSize, b.day.get(), sizeof *b.day);
                    f.Sync();
                }));
                r.Date = kToday + i * 13 % 1900;
                changes.push_back(Seconds([&] { pv::ApplyChange(*b.group, 2, 0, r); }));
            }
            append = std::min(append, Seconds([&] {
                                          for (int i = 0; i < reps; ++i) {
                                              r.Date = kToday + 2000 + round * reps + i;
                                              pv::ApplyChange(*b.group, 2, 0, r);
                                          }
                                      }) / reps);
        }
        const double plain = pvbench::Percentile(plains, 0.5);
        const double change = pvbench::Percentile(changes, 0.5);
        std::printf("%-58s %6.2f ms\n", "plain 55,766-byte write + fdatasync", plain * 1e3);
        // Two syncs (its record in the side file, then the day in place) against one.
        std::printf("%-58s %6.2f ms   %6.2f x the plain write   (goal <= 2.5 x)  %s\n",
                    "change of a stored day, written and synced", change * 1e3, change / plain,
                    change / plain <= 2.5 ? "ok" : "OVER");
        std::printf("%-58s %6.2f ms   %6.2f x the plain write\n",
                    "day appended behind the last (with a side file)", append * 1e3,
                    append / plain);
    }

    // ReadDays of 7 stored days, against one read of the same 7 records.
    {
        b.WriteDatabase(2000, kToday, {}, 0);
        pv::LoadIndex(b.group->Files(), nullptr, b.group->Index, b.group->Name);
        const int reps = 300;
        std::vector<char> buf(7 * pv::kDayRecordSize);
        double plain = 1e30, read = 1e30;
        for (int round = 0; round < runs; ++round) {
            pv::File f = pv::File::OpenExclusive(b.group->Name, pv::OpenMode::Read);
            plain = std::min(plain, Seconds([&] {
                                        for (int i = 0; i < reps; ++i)
                                            f.ReadAt((i * 13 % 1900) * pv::kDayRecordSize,
                                                     buf.data(), buf.size());
                                    }) / reps);
            f.Close();
            read = std::min(read, Seconds([&] {
                                      for (int i = 0; i < reps; ++i)
                                          pv::ReadDays(*b.group, 7, kToday + i * 13 % 1900);
                                  }) / reps);
        }
        Report("ReadDays of 7 stored days", read / plain, 2.0);
        growthKiB = std::max(growthKiB, Growth([&] { pv::ReadDays(*b.group, 7, kToday + 5); }));
    }

    std::printf("%-58s %6.2f MiB\n", "memory: largest move buffer",
                static_cast<double>(pv::kMoveBlockRecords * pv::kDayRecordSize) / (1 << 20));
    std::printf("%-58s %6.2f MiB (goal <= 8 MiB of buffers; 200 MiB database)  %s\n",
                "memory: peak resident growth of one operation", growthKiB / 1024.0,
                growthKiB <= 8 * 1024 + 512 ? "ok" : "OVER");

    // Crash trials.
    for (auto op : {pvcrash::Operation::FillGaps, pvcrash::Operation::FillAndArchive,
                    pvcrash::Operation::InsertInFront}) {
        pvcrash::Harness harness(op, b.dir, 80);
        pvcrash::Trials t = harness.RunTrials(100, 7u + static_cast<unsigned>(op));
        std::printf(
            "crash trials, %-28s %d trials, %d killed during, %d after writing, %d "
            "finished at the next start: %s\n",
            pvcrash::Name(op), t.run, t.killedDuring, t.killedAfterWrites, t.finished,
            t.failure.isEmpty() ? "files as they must be" : qPrintable(t.failure));
    }
    return 0;
}
