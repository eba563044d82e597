// Workstations talking to an in-process server whose groups have real database files: small
// stored days that tell themselves apart, and waits for the answers a workstation expects.
#pragma once

#include <QFile>
#include <cmath>
#include <cstring>
#include <optional>

#include "db/Records.h"
#include "platform/Clock.h"
#include "proto/Requests.h"
#include "support/NetFixture.h"
#include "ws/Protocol.h"

namespace pvtest {

// A stored day: title "day <n>", row 3 "L3" / "row of <n>", list 1 entries 0-4 "e0".."e4".
inline pv::DayRecord StoredDay(double date) {
    pv::DayRecord d;
    std::memset(&d, 0, sizeof d);
    d.Date = date;
    d.Version = pv::kTemplateVersion;
    d.Title.assign(QString("day %1").arg(date));
    d.SlotTimes[3].assign(QString("L3"));
    d.SlotTexts[3].assign(QString("row of %1").arg(date));
    for (int k = 0; k < 5; ++k) d.List1[k].assign(QString("e%1").arg(k));
    return d;
}

inline bool Matches(const pvws::Frame& f, std::int32_t code, std::int32_t second) {
    return f.Code() == code && f.Int(4) == second;
}

class ProtoTest : public NetTest {
  protected:
    void SetUp() override { today_ = pv::TodayDayNumber(); }

    // A database file of days first .. first + count - 1.
    QString WriteDatabase(const QString& name, double first, int count) {
        QByteArray bytes;
        for (int i = 0; i < count; ++i) {
            pv::DayRecord d = StoredDay(first + i);
            bytes.append(reinterpret_cast<const char*>(&d), sizeof d);
        }
        dir_.Write(name, bytes);
        return dir_.File(name);
    }
    std::vector<pv::DayRecord> StoredDays(const QString& name) const {
        QByteArray bytes = dir_.Read(name);
        std::vector<pv::DayRecord> days(static_cast<std::size_t>(bytes.size()) /
                                       sizeof(pv::DayRecord));
        std::memcpy(days.data(), bytes.constData(), days.size() * sizeof(pv::DayRecord));
        return days;
    }

    // The first frame from index `from` on that pred accepts, waiting for it.
    static std::optional<pvws::Frame> Await(pvws::Workstation& ws, std::size_t from,
                                            const std::function<bool(const pvws::Frame&)>& pred) {
        std::optional<pvws::Frame> found;
        WaitUntil([&] {
            std::vector<pvws::Frame> frames = ws.Frames();
            for (std::size_t i = from; i < frames.size(); ++i)
                if (pred(frames[i])) {
                    found = frames[i];
                    return true;
                }
            return false;
        });
        return found;
    }

    // What reached ws from index `from` on, up to the answer of an identify sent now: sends to
    // one user keep their order, so whatever the server sent it before is among them. Status
    // frames of others coming and going, and identify replies, are left out.
    static std::vector<pvws::Frame> SentSoFar(pvws::Workstation& ws, std::size_t from) {
        const std::size_t mark = ws.FrameCount();
        EXPECT_TRUE(ws.SendFrame(pvws::IdentifyRequest()));
        std::optional<pvws::Frame> reply = Await(ws, mark, [](const pvws::Frame& f) {
            return Matches(f, pv::kRequestCode, pv::kIdentifyReplySub);
        });
        EXPECT_TRUE(reply) << "no identify reply";
        std::vector<pvws::Frame> out;
        std::vector<pvws::Frame> frames = ws.Frames();
        for (std::size_t i = from; i < frames.size(); ++i) {
            // Identify replies are the marks of earlier looks.
            const bool identify = Matches(frames[i], pv::kRequestCode, pv::kIdentifyReplySub);
            if (identify && i >= mark) break;
            if (!identify && !Matches(frames[i], pv::kStatusCode, pv::kStatusKind))
                out.push_back(frames[i]);
        }
        return out;
    }

    // Sends body from ws and waits for the first frame pred accepts.
    static pvws::Frame Ask(pvws::Workstation& ws, const QByteArray& body,
                           const std::function<bool(const pvws::Frame&)>& pred) {
        const std::size_t mark = ws.FrameCount();
        EXPECT_TRUE(ws.SendFrame(body));
        std::optional<pvws::Frame> f = Await(ws, mark, pred);
        EXPECT_TRUE(f) << "no answer";
        return f.value_or(pvws::Frame{});
    }
    static pvws::Frame Change(pvws::Workstation& ws, const pv::Request& r) {
        return Ask(ws, pvws::Bytes(r), [](const pvws::Frame& f) {
            return f.Code() == pv::kNoticeCode || f.Code() == pv::kRefusalCode;
        });
    }

    static pv::Request RequestOf(const pvws::Frame& f) { return pvws::RequestOf(f.Body); }

    static pv::Request TitleChange(double date, const QString& title, int tag = 0) {
        pv::Request r = pvws::NewRequest(2);
        r.Date = date;
        r.Text.assign(title);
        r.Tag = static_cast<std::uint8_t>(tag);
        return r;
    }

    double today_ = 0;
};

}  // namespace pvtest
