// Workstations exchanging mail with each other as fast as the server takes it: each sends stored
// mail (with the new-mail notices and the mailbox deliveries it brings) and live messages to all
// the others, and fetches its mailbox whenever it is told that mail waits, as a workstation does.
// At the end every message must have reached each of its recipients exactly once, every
// workstation must still have its first back-connection, and the server must have logged no
// reset and no failed mail send.
//
// An in-process server on the calling thread: pump runs its event loop. Shared by the exchange
// benchmark and by its short test.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <vector>

#include "core/EventLog.h"
#include "mail/StoredMailQueue.h"
#include "mail/MailPacket.h"
#include "mail/Mailbox.h"
#include "net/Registry.h"
#include "net/Sending.h"
#include "platform/File.h"
#include "ws/Mail.h"
#include "ws/Protocol.h"
#include "ws/Workstation.h"

namespace pvtest {

struct ExchangeStation {
    pvws::Workstation* Ws;
    QString Host;  // its address, as Server.ini names it
    QString Name;  // its user name
};

struct ExchangeLimits {
    int Seconds = 60;           // of sending
    long MailsPerStation = -1;  // or fewer, once each has sent this many (-1: no such bound)
    int DrainMs = 120000;       // bound on the end, which only catches a hang
};

struct ExchangeOutcome {
    long StoredSent = 0;     // mail packets, each to every other station
    long LiveSent = 0;       // live messages, likewise
    long Delivered = 0;      // stored messages received, over all stations
    long LiveArrived = 0;    // live messages received
    long Lost = 0;           // a recipient that never got a message meant for it
    long Doubled = 0;        // one that got it more than once
    double SendSeconds = 0;  // the sending phase
    double AllSeconds = 0;   // until the last message had arrived
    QStringList Failures;    // what went wrong, one line each
    bool Ok() const { return Failures.isEmpty(); }
};

namespace exchange {

// Stored mails handed to the server and not yet stored, for each station at most this many: the
// senders go as fast as the server stores, and no faster.
constexpr long kWindow = 16;

struct Tally {
    std::size_t NextFrame = 0;
    bool WantFetch = false;
    long Stored = 0;  // sent by this station
    long Live = 0;
    long Notices = 0;  // received
    QHash<QByteArray, int> GotStored, GotLive;
};

inline QByteArray Tag(char kind, const QString& from, long seq) {
    return QByteArray(1, kind) + "|" + from.toUtf8() + "|" + QByteArray::number(seq) + "|";
}

// What arrived since the last look: notices ask for a fetch, messages are counted by their tag.
inline void Take(const ExchangeStation& s, Tally& t) {
    for (const pvws::Frame& f : s.Ws->FramesSince(t.NextFrame)) {
        ++t.NextFrame;
        if (f.Code() == 6000 && f.Body.size() == 4) {
            ++t.Notices;
            t.WantFetch = true;
            continue;
        }
        const pvws::MailMessage m = pvws::ParseMail(f.Body);
        if (!m.Valid) continue;  // a directory or status frame
        const qsizetype end = m.Content.indexOf('|', m.Content.indexOf('|', 2) + 1);
        const QByteArray tag = m.Content.left(end + 1);
        if (m.Kind == 6000)
            ++t.GotStored[tag];
        else
            ++t.GotLive[tag];
    }
}

inline void Fetch(const ExchangeStation& s, Tally& t) {
    if (!t.WantFetch) return;
    t.WantFetch = false;
    s.Ws->SendFrame(pvws::MailboxRequest());
}

inline QStringList Others(const std::vector<ExchangeStation>& all, std::size_t i) {
    QStringList names;
    for (std::size_t k = 0; k < all.size(); ++k)
        if (k != i) names << all[k].Name;
    return names;
}

// The connections as they must stay: the first back-connection of each, still up.
inline void CheckConnections(const std::vector<ExchangeStation>& all, ExchangeOutcome& out) {
    pv::AssertUiThread();
    for (const ExchangeStation& s : all) {
        const pv::User* u = pv::FindUserByHost(s.Host);
        if (!s.Ws->BackConnected() || s.Ws->BackConnectionsAccepted() != 1 || !u || !u->Connected)
            out.Failures << s.Name + " lost its back-connection";
    }
}

// Every index empty and no delivery queued or waiting for its acknowledgements.
inline bool MailboxesEmpty(const std::vector<ExchangeStation>& all) {
    for (const ExchangeStation& s : all) {
        const pv::User* u = pv::FindUserByHost(s.Host);
        if (pv::FileSizeOf(pv::MailboxIndexPath(s.Host)) > 0 || (u && pv::DeliveriesWaiting(*u)))
            return false;
    }
    return true;
}

inline long Expected(const std::vector<Tally>& t, bool live) {
    long n = 0;
    for (const Tally& x : t) n += live ? x.Live : x.Stored;
    return n * static_cast<long>(t.size() - 1);
}

inline long Received(const std::vector<Tally>& t, bool live) {
    long n = 0;
    for (const Tally& x : t)
        for (int c : live ? x.GotLive : x.GotStored) n += c;
    return n;
}

// Each message meant for each station: counted once, never missing, never twice.
inline void Reckon(const std::vector<ExchangeStation>& all, const std::vector<Tally>& t,
                   ExchangeOutcome& out) {
    for (std::size_t i = 0; i < all.size(); ++i)
        for (std::size_t j = 0; j < all.size(); ++j) {
            if (i == j) continue;
            for (int live = 0; live < 2; ++live)
                for (long seq = 0; seq < (live ? t[j].Live : t[j].Stored); ++seq) {
                    const QHash<QByteArray, int>& got = live ? t[i].GotLive : t[i].GotStored;
                    const int n = got.value(Tag(live ? 'L' : 'S', all[j].Name, seq), 0);
                    if (n == 0) ++out.Lost;
                    if (n > 1) ++out.Doubled;
                }
        }
    if (out.Lost) out.Failures << QString("%1 messages lost").arg(out.Lost);
    if (out.Doubled) out.Failures << QString("%1 messages arrived twice or more").arg(out.Doubled);
}

}  // namespace exchange

inline ExchangeOutcome RunMailExchange(const std::vector<ExchangeStation>& all,
                                       const ExchangeLimits& limits,
                                       const std::function<void()>& pump,
                                       const pv::StoredMailQueue& storedMail) {
    using Clock = std::chrono::steady_clock;
    using namespace exchange;
    ExchangeOutcome out;
    std::vector<Tally> t(all.size());
    QStringList badRows;
    pv::EventLog::Instance().SetEcho([&](const QString& line) {
        if (line.contains("Reset send proccess") || line.contains("Error sending mail to"))
            badRows << line;
    });
    const QByteArray padding(200, 'x');
    const auto start = Clock::now();
    const auto stopSending = start + std::chrono::seconds(limits.Seconds);
    auto more = [&](const Tally& x) {
        return limits.MailsPerStation < 0 || x.Stored < limits.MailsPerStation;
    };
    bool sending = true;
    while (sending && out.Failures.isEmpty()) {
        sending = Clock::now() < stopSending;
        bool any = false;
        long noticesSeen = 0, storedSent = 0;
        for (const Tally& x : t) {
            noticesSeen += x.Notices;
            storedSent += x.Stored;
        }
        // Not stored yet, as far as the notices tell: each stored mail brings one per recipient.
        const long unstored = storedSent - noticesSeen / static_cast<long>(all.size() - 1);
        for (std::size_t i = 0; i < all.size() && sending; ++i) {
            Take(all[i], t[i]);
            Fetch(all[i], t[i]);
            if (!more(t[i]) || unstored >= kWindow * static_cast<long>(all.size())) continue;
            any = true;
            const QString to = Others(all, i).join(",");
            all[i].Ws->SendFrame(pvws::MailPacket(pvws::MailKind::Stored, to, all[i].Name,
                                                  Tag('S', all[i].Name, t[i].Stored) + padding));
            ++t[i].Stored;
            all[i].Ws->SendFrame(pvws::MailPacket(pvws::MailKind::Live, to, all[i].Name,
                                                  Tag('L', all[i].Name, t[i].Live) + padding));
            ++t[i].Live;
        }
        bool allSent = true;
        for (const Tally& x : t) allSent = allSent && !more(x);
        if (allSent) sending = false;
        pump();
        if (!any) pump();
        CheckConnections(all, out);
    }
    out.SendSeconds = std::chrono::duration<double>(Clock::now() - start).count();

    // The end: everything sent has to arrive, fetched as the notices come.
    const auto drainEnd = Clock::now() + std::chrono::milliseconds(limits.DrainMs);
    while (out.Failures.isEmpty() && Clock::now() < drainEnd) {
        for (std::size_t i = 0; i < all.size(); ++i) {
            Take(all[i], t[i]);
            Fetch(all[i], t[i]);
        }
        if (Received(t, false) >= Expected(t, false) && Received(t, true) >= Expected(t, true) &&
            storedMail.Pending() == 0 && MailboxesEmpty(all))
            break;
        pump();
        CheckConnections(all, out);
    }
    out.AllSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Whatever a second delivery would bring has had its chance to come.
    const auto settle = Clock::now() + std::chrono::milliseconds(200);
    while (Clock::now() < settle) pump();
    for (std::size_t i = 0; i < all.size(); ++i) Take(all[i], t[i]);
    if (!MailboxesEmpty(all)) out.Failures << "a mailbox is not empty at the end";
    CheckConnections(all, out);
    pv::EventLog::Instance().SetEcho(nullptr);
    for (const Tally& x : t) {
        out.StoredSent += x.Stored;
        out.LiveSent += x.Live;
    }
    out.Delivered = Received(t, false);
    out.LiveArrived = Received(t, true);
    Reckon(all, t, out);
    for (const QString& row : badRows) out.Failures << "logged: " + row;
    out.Failures.removeDuplicates();
    return out;
}

}  // namespace pvtest
