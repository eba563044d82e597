// Restructure of a large group: archive and database of N records in all (default 20,000, about
// 1.1 GB; a smaller N as the first argument), the split moved forward by a twentieth of them.
// Baseline, measured in the same run on the same files: copying both files once into new files
// and syncing them. Prints the ratio (goal: at most 2) and how far the restructure lifted the
// peak resident set (records are never all held at once). "overlap" as a second argument puts
// one day in both files, the case where the sorted file must be written out on its own.
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "BenchSupport.h"
#include "db/DbState.h"
#include "db/Records.h"
#include "db/Restructure.h"
#include "platform/File.h"

namespace {

constexpr double kFirstDay = 40000;
constexpr std::int64_t kChunk = 150;

using pvbench::ResetPeak;
using pvbench::Seconds;
using pvbench::StatusKiB;

// Writes records [first, first + count) of the ascending series to path, synced.
void WriteSeries(const QString& path, std::int64_t first, std::int64_t count) {
    pv::File f = pv::File::Create(path);
    std::vector<char> buffer(static_cast<std::size_t>(kChunk * pv::kDayRecordSize));
    for (std::int64_t done = 0; done < count;) {
        const std::int64_t k = std::min(kChunk, count - done);
        for (std::int64_t i = 0; i < k; ++i) {
            char* rec = buffer.data() + i * pv::kDayRecordSize;
            std::memset(rec, static_cast<int>((first + done + i) & 0x7F), pv::kDayRecordSize);
            const double date = kFirstDay + static_cast<double>(first + done + i);
            std::memcpy(rec, &date, sizeof date);
        }
        f.WriteAt(done * pv::kDayRecordSize, buffer.data(),
                  static_cast<std::size_t>(k * pv::kDayRecordSize));
        done += k;
    }
    f.Sync();
}

}  // namespace

int main(int argc, char** argv) {
    pv::CoreState core;
    QCoreApplication app(argc, argv);
    const std::int64_t records = argc > 1 ? std::max(10, std::atoi(argv[1])) : 20000;
    // "overlap" as the second argument: the archive also holds the database's first day, so
    // that the sorted file differs from the merge file and is written out on its own.
    const bool overlap = argc > 2 && std::strcmp(argv[2], "overlap") == 0;
    const std::int64_t inArchive = records / 2, moved = std::max<std::int64_t>(1, records / 20);
    QTemporaryDir dir;
    const QString db = dir.filePath("big.pvd"), arc = dir.filePath("big.arc");
    const auto build = [&] {
        WriteSeries(arc, 0, inArchive + (overlap ? 1 : 0));
        WriteSeries(db, inArchive, records - inArchive);
    };
    std::printf("restructure_bench: %lld records%s, %.2f GB in the two files\n",
                static_cast<long long>(records), overlap ? " (one day in both files)" : "",
                static_cast<double>(records * pv::kDayRecordSize) / 1e9);

    std::vector<char> buffer(static_cast<std::size_t>(kChunk * pv::kDayRecordSize));
    double copy = 1e30, restructure = 1e30;
    long peakGrowth = 0;
    for (int run = 0; run < 2; ++run) {
        build();
        copy = std::min(copy, Seconds([&] {
                            pvbench::CopyAndSync(arc, dir.filePath("copy.arc"), buffer);
                            pvbench::CopyAndSync(db, dir.filePath("copy.pvd"), buffer);
                        }));
        pv::DeleteFileIfExists(dir.filePath("copy.arc"));
        pv::DeleteFileIfExists(dir.filePath("copy.pvd"));

        pv::DbState state;  // the real file system
        pv::RestructureJob job;
        job.DBPath = db;
        job.MaxArchive = static_cast<std::int32_t>(records);
        job.BeginDate = kFirstDay;
        job.EndDate = kFirstDay + static_cast<double>(records - 1);
        job.SplitDate = kFirstDay + static_cast<double>(inArchive + moved);
        pv::RestructureResult result;
        ResetPeak();
        const long before = StatusKiB("VmRSS:");
        restructure = std::min(restructure, Seconds([&] { result = pv::Restructure(state, job); }));
        peakGrowth = std::max(peakGrowth, StatusKiB("VmHWM:") - before);
        if (result.ArchiveRecords != inArchive + moved ||
            result.DatabaseRecords != records - inArchive - moved || result.Reordered) {
            std::printf("restructure_bench: unexpected result\n");
            return 1;
        }
    }
    std::printf("  copy both files once and sync: %.2f s\n", copy);
    std::printf("  restructure (split moved by %lld records): %.2f s, ratio %.2f (goal <= 2)\n",
                static_cast<long long>(moved), restructure, restructure / copy);
    std::printf("  peak resident growth during restructure: %.1f MiB\n",
                static_cast<double>(peakGrowth) / 1024.0);
    return 0;
}
