#include "net/Sending.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "core/Config.h"
#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/Messages.h"
#include "core/UiThreadAccess.h"
#include "net/BackConnection.h"
#include "net/Registry.h"
#include "net/WorkerGate.h"
#include "platform/Clock.h"
#include "platform/Cp1251.h"
#include "platform/Mutex.h"
#include "platform/Socket.h"

namespace pv {

namespace {

bool CopyFails(Sender& s, std::int32_t length) {
    MutexLock lock(s.sendFaultLock);
    return s.sendCopyFault && s.sendCopyFault(length);
}

const QString kResetSend = "Reset send proccess";
// Small frames share blocks of this size; a larger frame is a block of its own. A source is
// asked for more once what it made and the socket has not taken falls below it.
constexpr qsizetype kBlock = 65536;
// Pieces gathered into one call.
constexpr int kMaxPieces = 64;

void DirectTryMade(Sender& s, SendQueue& q) REQUIRES(kUiThread) {
    const std::shared_ptr<SendTurns>& turns = s.sendTurns;
    q.DirectTurn = turns->Turn;
    if (turns->EndPosted) return;
    turns->EndPosted = true;
    PostToUi([weak = std::weak_ptr<SendTurns>(turns)] {
        AssertUiThread();
        if (const std::shared_ptr<SendTurns> t = weak.lock()) {
            ++t->Turn;
            t->EndPosted = false;
        }
    });
}

void GiveUp(Sender& s, BackLink& link, const std::shared_ptr<BackLink>& shared, bool log) {
    if (log && !link.DeclaredGone.load()) AddLog(kResetSend);
    if (shared) {
        s.HandDisconnectToUi(shared);
    } else {
        link.DeclaredGone.store(true);
        link.Shutdown();
    }
}

// Copies the pieces into the back of the queue: into the last block where they fit.
void Append(SendQueue& q, const Socket::Piece* pieces, int count, std::size_t skip) {
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) total += pieces[i].size;
    if (total <= skip) return;
    const std::size_t rest = total - skip;
    if (q.Items.empty()) q.LastProgress = TickCount();  // the stall counts from here
    const bool fits = !q.Items.empty() && !q.Items.back().Source &&
                      q.Items.back().Bytes.size() + static_cast<qsizetype>(rest) <= kBlock;
    if (!fits) {
        q.Items.emplace_back();
        q.Items.back().Bytes.reserve(std::max(kBlock, static_cast<qsizetype>(rest)));
    }
    QByteArray& block = q.Items.back().Bytes;
    for (int i = 0; i < count; ++i) {
        const char* p = static_cast<const char*>(pieces[i].data);
        std::size_t n = pieces[i].size;
        const std::size_t cut = std::min(skip, n);
        skip -= cut;
        if (n > cut) block.append(p + cut, static_cast<qsizetype>(n - cut));
    }
    q.Bytes += static_cast<std::int64_t>(rest);
}

std::shared_ptr<BackLink> LinkOf(const User& user) {
    return user.BackSocket ? user.BackSocket->Link() : nullptr;
}

// The pieces to one user: directly when DirectSend allows it and nothing waits, else queued.
void Enqueue(Sender& s, User& user, const Socket::Piece* pieces, int count) {
    AssertUiThread();
    try {
        std::shared_ptr<BackLink> link = LinkOf(user);
        if (!link) {
            // Online without a connection to send on: nothing can reach the workstation.
            AddLog(kResetSend);
            return;
        }
        // Declared gone: its disconnect is on its way, and nothing more is sent.
        if (link->Down()) return;
        SendQueue& q = link->Queue;
        std::int64_t total = 0;
        for (int i = 0; i < count; ++i) total += static_cast<std::int64_t>(pieces[i].size);
        if (q.Bytes + total > kMaxQueuedBytes) {
            // A workstation that stops reading would otherwise make the server hold every frame
            // sent to it; it counts as gone, as after the stall.
            GiveUp(s, *link, link, true);
            return;
        }
        std::size_t sent = 0;
        // A large frame is worth a call of its own: queued whole it would be copied whole.
        // What waits before it goes first, so the order holds.
        const bool large = total >= kBlock;
        if (Core().settings.DirectSend && large && !q.Items.empty() && user.BackSocket->Active()) {
            user.BackSocket->Flush();
            if (link->Down()) return;
        }
        if (Core().settings.DirectSend && q.Items.empty() &&
            (q.DirectTurn != s.sendTurns->Turn || large)) {
            // The first frame of a turn goes at once, and so does a large one; the small frames
            // of the rest of the turn gather behind them.
            const long n = link->Sock().SendPieces(pieces, count);
            if (n > 0) {
                sent = static_cast<std::size_t>(n);
                q.Written += sent;
            }
            DirectTryMade(s, q);
            if (sent == static_cast<std::size_t>(total)) return;
        }
        if (sent < static_cast<std::size_t>(total)) {
            try {
                if (CopyFails(s,
                              static_cast<std::int32_t>(total - static_cast<std::int64_t>(sent))))
                    throw std::bad_alloc();
                Append(q, pieces, count, sent);
            } catch (const std::bad_alloc&) {
                // A frame cut short cannot be followed by anything else on this connection.
                AddLog(Msg(Row::DataSendError) + user.Host);
                GiveUp(s, *link, link, false);
                return;
            }
        }
        user.BackSocket->FlushSoon();
    } catch (...) {
        AddLog(Msg(Row::SendProcessError) + user.Host);
    }
}

}  // namespace

void Sender::SetSendCopyFault(std::function<bool(std::int32_t)> fault) {
    MutexLock lock(sendFaultLock);
    sendCopyFault = std::move(fault);
}

void Sender::SendToUsers(User* user, const void* data, std::int32_t length, const QString& host,
                         int mode) {
    AssertUiThread();
    auto send = [&](User& u) {
        const std::int32_t n = length;
        const Socket::Piece frame[2] = {{&n, 4}, {data, static_cast<std::size_t>(length)}};
        Enqueue(*this, u, frame, length > 0 ? 2 : 1);
    };
    auto active = [](const User& u) REQUIRES(kUiThread) {
        return u.Connected && u.BackSocket && u.BackSocket->Active();
    };
    switch (mode) {
        case ToGroup:
            if (!user) return;
            for (User& u : groups[static_cast<std::size_t>(user->GroupIndex)].Users)
                if (active(u)) send(u);
            break;
        case ToUser:
            if (user && user->Connected) send(*user);
            break;
        case ToGroupExceptHost: {
            if (!user) return;
            QString lower = LowerCase(host);
            for (User& u : groups[static_cast<std::size_t>(user->GroupIndex)].Users)
                if (u.Connected && u.Host != lower) send(u);
            break;
        }
        case ToAll:
            for (Group& g : groups)
                for (User& u : g.Users)
                    if (active(u)) send(u);
            break;
        default:
            break;
    }
}

void Sender::SendToUser(User& user, const void* data, std::int32_t length) {
    const Socket::Piece piece{data, static_cast<std::size_t>(std::max(length, 0))};
    Enqueue(*this, user, &piece, 1);
}

bool QueueSource(User& user, std::shared_ptr<SendSource> source) {
    AssertUiThread();
    std::shared_ptr<BackLink> link = LinkOf(user);
    if (!link || link->Down() || !user.BackSocket->Active()) return false;
    QueueSource(*link, std::move(source));
    user.BackSocket->FlushSoon();
    return true;
}

void QueueSource(BackLink& link, std::shared_ptr<SendSource> source) {
    AssertUiThread();
    SendQueue& q = link.Queue;
    // Sources begin in queue order: when the last one has begun, none behind could cover.
    if (const std::shared_ptr<SendSource> last = q.LastSource.lock(); last && last->Covers(*source))
        return;
    q.LastSource = source;
    if (q.Items.empty()) q.LastProgress = TickCount();
    q.Items.push_back(SendQueue::Item{QByteArray(), std::move(source)});
    ++q.Sources;
}

namespace {

// What the source at the head of a queue leaves the flush to do.
enum class HeadState {
    Write,    // it has bytes queued: write them
    Next,     // it has finished: the next item is the head
    WaitAck,  // it waits for the peer to acknowledge what it sent
    Close,    // it has finished and the connection ends with it
    Stalled,  // the peer has taken nothing for the stall limit
};

bool Stalled(const Sender& s, const SendQueue& q) {
    return TicksSince(q.LastProgress) > static_cast<std::uint32_t>(s.SendStallLimitMs());
}

// The source at the head (a delivery): what the peer has acknowledged, and more of its bytes
// while there is room for them.
HeadState ServeSource(const Sender& s, BackLink& link, SendQueue& q) {
    SendQueue::Item& head = q.Items.front();
    // What the peer has acknowledged: what the socket took less what it still holds. (A local
    // socket counts its buffers' overhead too, and may hold more than was written: nothing of it
    // is acknowledged then.)
    const long held = link.Sock().Unacknowledged();
    const std::uint64_t acked = held < 0 || static_cast<std::uint64_t>(held) >= q.Written
                                    ? 0
                                    : q.Written - static_cast<std::uint64_t>(held);
    if (acked > q.Acked) {
        q.Acked = acked;
        q.LastProgress = TickCount();
    }
    if (q.HeadSent > 0) {
        head.Bytes.remove(0, static_cast<qsizetype>(q.HeadSent));
        q.HeadSent = 0;
    }
    SendSource::Step step = SendSource::Step::More;
    if (head.Bytes.size() < kBlock) {
        const qsizetype before = head.Bytes.size();
        step = head.Source->Pump(head.Bytes, static_cast<std::size_t>(kBlock), q.Written, q.Acked);
        q.Bytes += head.Bytes.size() - before;
    }
    if (step == SendSource::Step::Finished && head.Bytes.isEmpty()) {
        const bool close = head.Source->CloseAfter();
        q.Items.pop_front();
        --q.Sources;
        return close ? HeadState::Close : HeadState::Next;
    }
    if (head.Bytes.isEmpty()) return Stalled(s, q) ? HeadState::Stalled : HeadState::WaitAck;
    return HeadState::Write;
}

// The frames from the head on, up to the next source, in one call; what the socket took leaves
// the queue. Returns what it took (negative: the send failed) and, in offered, what it was
// given.
long WriteQueued(BackLink& link, SendQueue& q, std::size_t& offered) {
    Socket::Piece pieces[kMaxPieces];
    int count = 0;
    offered = 0;
    for (std::size_t i = 0; i < q.Items.size() && count < kMaxPieces; ++i) {
        const SendQueue::Item& item = q.Items[i];
        const std::size_t skip = i == 0 ? q.HeadSent : 0;
        const std::size_t n = static_cast<std::size_t>(item.Bytes.size()) - skip;
        if (n > 0) {
            pieces[count++] = {item.Bytes.constData() + skip, n};
            offered += n;
        }
        if (item.Source) break;
    }
    const long taken = link.Sock().SendPieces(pieces, count);
    if (taken <= 0) return taken;
    q.Written += static_cast<std::uint64_t>(taken);
    q.Bytes -= taken;
    q.LastProgress = TickCount();
    std::size_t left = static_cast<std::size_t>(taken);
    while (left > 0) {
        SendQueue::Item& front = q.Items.front();
        const std::size_t rest = static_cast<std::size_t>(front.Bytes.size()) - q.HeadSent;
        if (left < rest || front.Source) {
            q.HeadSent += std::min(left, rest);
            break;
        }
        left -= rest;
        q.HeadSent = 0;
        q.Items.pop_front();
    }
    return taken;
}

}  // namespace

FlushOutcome Sender::FlushSendQueue(BackLink& link) {
    SendQueue& q = link.Queue;
    if (link.Down()) return FlushOutcome::Gone;
    const std::shared_ptr<BackLink> shared = link.weak_from_this().lock();
    auto giveUp = [&](bool log) {
        GiveUp(*this, link, shared, log);
        return FlushOutcome::Gone;
    };
    for (;;) {
        if (q.Items.empty()) return FlushOutcome::Idle;
        if (q.Items.front().Source) {
            switch (ServeSource(*this, link, q)) {
                case HeadState::Next:
                    continue;
                case HeadState::Close:
                    return giveUp(false);
                case HeadState::Stalled:
                    return giveUp(true);
                case HeadState::WaitAck:
                    return FlushOutcome::WaitAck;
                case HeadState::Write:
                    break;
            }
        }
        std::size_t offered = 0;
        const long taken = WriteQueued(link, q, offered);
        if (taken < 0 && LastSocketError() != kWsaWouldBlock) return giveUp(true);
        if (taken < 0 || static_cast<std::size_t>(taken) < offered)
            return Stalled(*this, q) ? giveUp(true) : FlushOutcome::WantWrite;
    }
}

bool Sender::DrainSendQueue(BackLink& link) {
    AssertUiThread();
    for (;;) {
        switch (FlushSendQueue(link)) {
            case FlushOutcome::Idle:
                return true;
            case FlushOutcome::Gone:
                DropSendQueue(link);
                return false;
            case FlushOutcome::WantWrite:
                link.WaitWritable(100);
                break;
            case FlushOutcome::WaitAck:
                SleepMs(1);
                break;
        }
    }
}

bool SendsPending(const User& user) {
    AssertUiThread();
    std::shared_ptr<BackLink> link = LinkOf(user);
    return link && !link->Queue.Items.empty();
}

std::int64_t QueuedBytes(const User& user) {
    AssertUiThread();
    std::shared_ptr<BackLink> link = LinkOf(user);
    return link ? link->Queue.Bytes : 0;
}

int DeliveriesWaiting(const User& user) {
    AssertUiThread();
    std::shared_ptr<BackLink> link = LinkOf(user);
    return link ? link->Queue.Sources : 0;
}

std::optional<File> OpenFileRetry(const QString& path, OpenMode mode, const WorkerGate& workers) {
    std::int32_t start = TickCount();
    for (;;) {
        std::optional<File> f = File::TryOpenExclusive(path, mode);
        if (f) return f;
        // The server is going: a worker must not hold its end up for the rest of the minute.
        if (!IsUiThread() && workers.Closed()) return std::nullopt;
        // With every descriptor in use there is no holder to wait for, and the UI thread must
        // not stand still for a minute while connections pile up.
        if (TicksSince(start) > 60000 || File::LastOpenOutOfDescriptors()) {
            AddLog(Msg(Row::FileOpenError) + path + ".");
            return std::nullopt;
        }
        SleepMs(5);
    }
}

void Sender::HandDisconnectToUi(const std::shared_ptr<BackLink>& link) {
    if (!link) return;
    link->DeclaredGone.store(true);
    link->Shutdown();
    std::shared_ptr<BackLink> held = link;
    // The turns go with this: what runs after this has gone finds nothing to close.
    PostToUi([this, held, alive = std::weak_ptr<SendTurns>(sendTurns)] {
        AssertUiThread();
        if (!alive.lock()) return;
        // Found again by its connection: by the time this runs the user's record may be gone.
        for (Group& g : groups)
            for (User& u : g.Users)
                if (u.BackSocket && u.BackSocket->Link() == held) {
                    u.BackSocket->Close();
                    return;
                }
    });
}

}  // namespace pv
