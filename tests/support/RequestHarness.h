// Feeds one request body to the dispatcher as if a workstation of a group had sent it, against
// a small real database in a scratch directory, then checks what must hold whatever the bytes
// were: the file is still whole records in strictly increasing date order, no day but the one
// the request names has changed, nothing went in front of a closed database, no day 0 exists.
//
// Input: byte 0 picks the group (an open database, a closed one, none); the rest is the body.
// Shared by the fuzzer and by the test that replays the stored corpus.
#pragma once

#include <QFile>
#include <QString>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/UiThreadAccess.h"
#include "db/Index.h"
#include "db/Moves.h"
#include "db/PrepareAndRecover.h"
#include "db/Records.h"
#include "net/NetState.h"
#include "net/Registry.h"
#include "proto/Requests.h"

namespace pvfuzz {

constexpr double kFirstStoredDay = 45000;
constexpr int kStoredDays = 6;

inline std::vector<pv::DayRecord> ReadRecords(const QString& path, bool* whole) {
    QFile f(path);
    std::vector<pv::DayRecord> days;
    if (!f.open(QIODevice::ReadOnly)) return days;
    QByteArray bytes = f.readAll();
    *whole = bytes.size() % static_cast<qsizetype>(sizeof(pv::DayRecord)) == 0;
    days.resize(static_cast<std::size_t>(bytes.size()) / sizeof(pv::DayRecord));
    std::memcpy(days.data(), bytes.constData(), days.size() * sizeof(pv::DayRecord));
    return days;
}

// Days kFirstStoredDay + 0, 2, 4, ...: room for a day to go between two stored ones.
inline std::vector<pv::DayRecord> WriteDatabase(const QString& path, const pv::DayRecord& tmpl) {
    std::vector<pv::DayRecord> days(kStoredDays, tmpl);
    for (int i = 0; i < kStoredDays; ++i) {
        days[static_cast<std::size_t>(i)].Date = kFirstStoredDay + 2 * i;
        days[static_cast<std::size_t>(i)].Title.assign(QString("day %1").arg(i));
        days[static_cast<std::size_t>(i)].List1[i].assign(QString("entry"));
    }
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return {};
    f.write(reinterpret_cast<const char*>(days.data()),
            static_cast<qint64>(days.size() * sizeof(pv::DayRecord)));
    return days;
}

// Returns false when an invariant broke (the fuzzer aborts on it, the corpus test fails).
inline bool FeedRequest(const QString& scratch, const std::uint8_t* data, std::size_t size) {
    // Each input starts from a server state of its own.
    pv::CoreState core;
    pv::NetState net;
    pv::Core().ui.Open();
    pv::EventLog::Instance().SetEcho(nullptr);
    pv::Core().pop3Dir = scratch;
    pv::CreateGroups(3);
    const int which = size ? data[0] % 3 : 0;
    const std::uint8_t* body = size ? data + 1 : data;
    const std::int32_t length = static_cast<std::int32_t>(size ? size - 1 : 0);
    const QString path = scratch + "/g.pvd";
    std::vector<pv::DayRecord> before;
    for (int g = 0; g < 3; ++g) {
        pv::Group& group = pv::Net().groups[static_cast<std::size_t>(g)];
        group.Alias = QString("Group %1").arg(g + 1);
        pv::BuildTemplate(group.Template, 9, 20, 0);
        pv::CreateUsers(group, 2);
        pv::BuildUser(g, 1, QString("127.0.%1.2::User%1a").arg(g));
        pv::BuildUser(g, 2, QString("127.0.%1.3::User%1b").arg(g));
        if (g == which && g < 2) {
            group.Name = path;
            before = WriteDatabase(path, group.Template);
            pv::LoadIndex(pv::Net().db.Files(), nullptr, group.Index, path);
            group.CanPrepend = g == 0 ? 1 : 0;
            if (!group.CanPrepend) group.FirstDate = kFirstStoredDay;
        }
    }
    pv::User& sender = pv::Net().groups[static_cast<std::size_t>(which)].Users[0];
    pv::HandleDBRequest(sender, sender.Host, body, length, nullptr);

    bool ok = true;
    if (which < 2) {
        pv::Request r{};
        std::memcpy(&r, body, static_cast<std::size_t>(std::min<std::int32_t>(length, sizeof r)));
        const std::int64_t target = pv::WholeDay(r.Date);
        bool whole = true;
        std::vector<pv::DayRecord> after = ReadRecords(path, &whole);
        if (!whole || after.size() < before.size() || after.size() > before.size() + 1) ok = false;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < after.size(); ++i) {
            const std::int64_t day = pv::WholeDay(after[i].Date);
            if (day == 0 || !std::isfinite(after[i].Date)) ok = false;
            if (i > 0 && day <= pv::WholeDay(after[i - 1].Date)) ok = false;
            if (which == 1 && day < static_cast<std::int64_t>(kFirstStoredDay)) ok = false;
            // Every stored day is still there; only the one the request names may differ.
            if (kept < before.size() && pv::WholeDay(before[kept].Date) == day) {
                if (day != target && std::memcmp(&after[i], &before[kept], sizeof after[i]) != 0)
                    ok = false;
                ++kept;
            }
        }
        if (kept != before.size()) ok = false;
    }
    pv::EventLog::Instance().Clear();
    return ok;
}

}  // namespace pvfuzz
