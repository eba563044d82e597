// Small generated files for the restructure tests: records told apart by their title, the files
// read back as records or dates, and a literal, quadratic restructure to compare against (the
// selection sort that takes the smallest remaining date each time, then the two passes).
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "db/DbFixture.h"
#include "db/PrepareAndRecover.h"
#include "db/Records.h"
#include "db/Restructure.h"
#include "db/RestructureLog.h"
#include "platform/File.h"

namespace pvtest {

using Records = std::vector<QByteArray>;

inline QByteArray Rec(double date, const QString& tag = "x") {
    pv::DayRecord day{};
    day.Date = date;
    day.Title.assign(tag + " " + QString::number(date, 'f', 3));
    std::memset(day.Memo, static_cast<int>(date) & 0x7F, 64);
    return QByteArray(reinterpret_cast<const char*>(&day), sizeof day);
}

inline double DateOf(const QByteArray& record) {
    double d;
    std::memcpy(&d, record.constData(), sizeof d);
    return d;
}

inline QString TitleOf(const QByteArray& record) {
    pv::DayRecord day;
    std::memcpy(&day, record.constData(), sizeof day);
    return day.Title.text();
}

inline Records Days(double first, double last, const QString& tag = "x") {
    Records out;
    for (double d = first; d <= last; ++d) out.push_back(Rec(d, tag));
    return out;
}

inline void WriteRecords(const QString& path, const Records& records) {
    QByteArray bytes;
    for (const QByteArray& r : records) bytes += r;
    pv::WriteFileAtomically(path, bytes);
}

inline Records ReadRecords(const QString& path) {
    Records out;
    if (!pv::FileExists(path)) return out;
    const QByteArray bytes = pv::ReadWholeFile(path);
    for (qsizetype at = 0; at + pv::kDayRecordSize <= bytes.size(); at += pv::kDayRecordSize)
        out.push_back(bytes.mid(at, pv::kDayRecordSize));
    return out;
}

// The record of date among records, or a failure naming the date when there is none.
inline ::testing::AssertionResult HasTitle(const Records& records, double date,
                                           const QString& title) {
    auto at = std::find_if(records.begin(), records.end(),
                           [&](const QByteArray& rec) { return DateOf(rec) == date; });
    if (at == records.end()) return ::testing::AssertionFailure() << "no day " << date;
    if (TitleOf(*at) != title)
        return ::testing::AssertionFailure()
               << "day " << date << " is titled " << TitleOf(*at).toStdString();
    return ::testing::AssertionSuccess();
}

inline std::vector<double> DatesOf(const Records& records) {
    std::vector<double> out;
    for (const QByteArray& r : records) out.push_back(DateOf(r));
    return out;
}

inline std::vector<double> Range(double first, double last) {
    std::vector<double> out;
    for (double d = first; d <= last; ++d) out.push_back(d);
    return out;
}

struct ReferenceOutcome {
    Records archive, database;
    bool reordered = false;
};

// The restructure exactly as first described: merge, selection sort, the two passes.
inline ReferenceOutcome ReferenceRestructure(const Records& a, const Records& d,
                                             std::int32_t maxArchive, std::int32_t maxDatabase,
                                             double beginDate, double endDate, double splitDate) {
    Records t = a;
    t.insert(t.end(), d.begin(), d.end());
    const std::size_t n = t.size();
    std::vector<bool> taken(n, false);
    struct Entry {
        double date;
        std::size_t chosen;
    };
    std::vector<Entry> entries;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t best = n;
        for (std::size_t i = 0; i < n; ++i)
            if (!taken[i] && (best == n || DateOf(t[i]) < DateOf(t[best]))) best = i;
        taken[best] = true;
        if (!entries.empty() && DateOf(t[best]) == entries.back().date)
            entries.back().chosen = best;
        else
            entries.push_back({DateOf(t[best]), best});
    }
    ReferenceOutcome out;
    Records s;
    std::size_t readEnd = 0;
    bool first = true;
    for (const Entry& e : entries) {
        if (!first && e.chosen < readEnd) out.reordered = true;
        first = false;
        readEnd = e.chosen + 1;
        s.push_back(t[e.chosen]);
    }
    if (out.reordered) {
        beginDate = 10;
        endDate += 20000;
    }
    double last = beginDate - 2;
    std::size_t next = 0;
    const QByteArray* carried = nullptr;
    for (std::int32_t read = 0; read < maxArchive && next < s.size(); ++read) {
        const QByteArray& r = s[next++];
        if (!(DateOf(r) > last)) continue;
        last = DateOf(r);
        if (DateOf(r) < beginDate) continue;
        if (DateOf(r) >= splitDate) {
            carried = &r;
            break;
        }
        out.archive.push_back(r);
    }
    std::int32_t read = 0;
    bool ended = false;
    if (carried) {
        out.database.push_back(*carried);
        read = 1;
        ended = DateOf(*carried) >= endDate;
    }
    while (!ended && read < maxDatabase && next < s.size()) {
        const QByteArray& r = s[next++];
        ++read;
        if (!(DateOf(r) > last)) continue;
        last = DateOf(r);
        out.database.push_back(r);
        if (DateOf(r) >= endDate) ended = true;
    }
    return out;
}

// Runs job with writes failing from the k-th on, k raised from 0 until a run fails twice in its
// rewrite after the archive has given up days, which are then in the sorted file alone: what
// the next start has to finish (db's file system fails them, and db keeps its marks). build lays
// the files afresh before each run. False when no k leaves that.
inline bool LeaveInterruptedRestructure(pv::DbState& db, const pv::RestructureJob& job,
                                        const std::function<void()>& build) {
    const QString archive = pv::ArchivePath(job.DBPath);
    for (int k = 0; k < 40; ++k) {
        for (const QString& f :
             {pv::RestructureLogPath(job.DBPath), pv::ReplaceExtension(job.DBPath, ".tmp"),
              pv::ReplaceExtension(job.DBPath, ".tm~")})
            pv::DeleteFileIfExists(f);
        build();
        const QByteArray before = pv::ReadWholeFile(archive);
        FaultyFiles files;
        ScopedFiles scoped(db, &files);
        files.writesLeft = k;
        try {
            pv::Restructure(db, job);
        } catch (const pv::IoError&) {
        }
        if (pv::FileExists(pv::RestructureLogPath(job.DBPath)) &&
            pv::ReadWholeFile(archive) != before)
            return true;
    }
    return false;
}

}  // namespace pvtest
