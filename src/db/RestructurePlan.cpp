/*
 * Works out a run's file names, its dates and the division of its records from plain values.
 * RestructureDatesFor turns a choice into dates, SplitParamsOf packs a job's dates and limits, and
 * PlanSplit applies them to the sorted dates. PlanSplit depends on its arguments alone, so an
 * interrupted rewrite done again gets the same plan.
 */
#include "db/RestructurePlan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "db/Records.h"
#include "platform/File.h"

namespace pv {
namespace {

// A date's whole day; a date that is no number is day 0.
double TruncDay(double date) {
    return std::isfinite(date) ? std::trunc(date) : 0.0;
}

}  // namespace

RestructureDates RestructureDatesFor(const RestructureChoice& choice) {
    RestructureDates out;
    double begin = choice.Begin;
    const double end = choice.End;
    if (begin > end) {
        begin = end;
        out.BeginTookEnd = true;
    }
    double split = choice.Split;
    if (split < begin) split = begin;
    // This cap comes last and so wins over the start: with start and end both 100, a split of 90
    // is raised to 100, then lowered to 99.
    if (split >= end) split = end - 1;
    out.Split = split;
    out.Begin = begin == TruncDay(choice.FirstDay) ? std::min(begin, 10.0) : begin;
    // No finite date reaches infinity, so PlanSplit then stops only at MaxDatabase or when the
    // dates run out.
    out.End = end == TruncDay(choice.LastDay) ? std::numeric_limits<double>::infinity() : end;
    return out;
}

QString RestructureStamp(const QDateTime& when) {
    return when.toString("dd-MM-yy - H-mm");
}

QString RestructureLogPath(const QString& databasePath) {
    return databasePath + ".restructure";
}

RestructureFiles RestructureFilesFor(const QString& databasePath, const QDateTime& when) {
    return {databasePath,
            ArchivePath(databasePath),
            ReplaceExtension(databasePath, ".tmp"),
            ReplaceExtension(databasePath, ".tm~"),
            databasePath + "_Copy_" + RestructureStamp(when),
            ReplaceExtension(databasePath, ".cp~"),
            RestructureLogPath(databasePath)};
}

QStringList RestructureScratchOf(const RestructureFiles& files) {
    QStringList out;
    for (const QString& p : {files.Merge, files.Sorted, files.CopyPart})
        if (p != files.Database && p != files.Archive) out << p;
    return out;
}

bool ScratchNamesAreFree(const RestructureFiles& files) {
    return RestructureScratchOf(files).size() == 3;
}

SplitParams SplitParamsOf(const RestructureJob& job, bool reordered) {
    return {job.MaxArchive, job.MaxDatabase, job.BeginDate, job.EndDate, job.SplitDate, reordered};
}

SplitPlan PlanSplit(const SplitParams& params, const std::vector<double>& dates) {
    SplitPlan plan;
    double beginDate = params.BeginDate;
    double endDate = params.EndDate;
    if (params.Reordered) {
        // Only the order is corrected: nothing is dropped at either end.
        beginDate = 10;
        endDate = endDate + 20000;
    }
    const auto count = static_cast<std::int64_t>(dates.size());
    double last = beginDate - 2;
    std::int64_t next = 0;
    std::int64_t carried = -1;
    // Skipped records count towards the limit too. If it is reached before the split date, the
    // database loop carries on from the next record.
    for (std::int64_t read = 0; read < params.MaxArchive && next < count; ++read) {
        const std::int64_t i = next++;
        const double d = dates[static_cast<std::size_t>(i)];
        // Negated so that a NaN date, for which the comparison is false, is skipped as well.
        if (!(d > last) || !IsRealDay(d)) continue;
        last = d;
        if (d < beginDate) continue;
        if (d >= params.SplitDate) {
            // next has already passed this record, so its index is handed on; otherwise the
            // database would lose its first day.
            carried = i;
            break;
        }
        plan.ToArchive.push_back(i);
    }
    bool ended = false;
    std::int64_t readForDatabase = 0;
    if (carried >= 0) {
        plan.ToDatabase.push_back(carried);
        readForDatabase = 1;
        ended = dates[static_cast<std::size_t>(carried)] >= endDate;
    }
    while (!ended && readForDatabase < params.MaxDatabase && next < count) {
        const std::int64_t i = next++;
        ++readForDatabase;
        const double d = dates[static_cast<std::size_t>(i)];
        if (!(d > last) || !IsRealDay(d)) continue;
        last = d;
        plan.ToDatabase.push_back(i);
        // Tested after the push, so the end day itself is kept: with an end of 100, dates 99, 100,
        // 101 give 99 and 100.
        if (d >= endDate) ended = true;
    }
    return plan;
}

}  // namespace pv
