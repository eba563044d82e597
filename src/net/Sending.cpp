#include "net/Sending.h"

#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/Messages.h"
#include "net/BackConnection.h"
#include "net/NetState.h"
#include "net/Registry.h"
#include "platform/Clock.h"
#include "platform/Cp1251.h"
#include "platform/Mutex.h"
#include "platform/UiThread.h"

namespace pv {

// SendToUser, told whether more bytes for the same user follow at once.
void SendToUserPart(User& user, const void* data, std::int32_t length, bool more);

namespace {

// The workers' gate. Never destroyed: a worker still in a name lookup when the process exits
// comes back to it after everything else is gone.
struct WorkerGate {
    Mutex Lock;
    CondVar Changed;
    int Inside GUARDED_BY(Lock) = 0;
    int Outside GUARDED_BY(Lock) = 0;
    bool Closed GUARDED_BY(Lock) = false;
};
WorkerGate& Gate() {
    static WorkerGate* gate = new WorkerGate;
    return *gate;
}
// Set on a worker that found the gate closed when it came back inside: it is no longer counted.
thread_local bool t_leftForGood = false;

Mutex g_faultMutex;
std::function<bool(std::int32_t)> g_copyFault GUARDED_BY(g_faultMutex);

bool CopyFails(std::int32_t length) {
    MutexLock lock(g_faultMutex);
    return g_copyFault && g_copyFault(length);
}

// The send hand-over: one set for the whole server, filled by the UI thread, copied by the
// worker it starts, which then clears Busy.
struct SendSlots {
    SendTurn Turn;
    const void* Data = nullptr;
    std::int32_t Length = 0;
    std::atomic<int> Busy{0};
} g_slots;

constexpr std::int32_t kNoProgressLimitMs = 60000;
constexpr std::int32_t kFilePiece = 65536;
const QString kResetSend = "Reset send proccess";

void SendThreadProc() {
    SendTurn turn = std::move(g_slots.Turn);
    const std::int32_t length = g_slots.Length;
    std::int32_t small = 0;
    std::vector<char> copy;
    const void* bytes = nullptr;
    bool copied = false;
    try {
        if (CopyFails(length)) throw std::bad_alloc();
        if (length == 4) {
            std::memcpy(&small, g_slots.Data, 4);
            bytes = &small;
        } else {
            copy.assign(static_cast<const char*>(g_slots.Data),
                        static_cast<const char*>(g_slots.Data) + length);
            bytes = copy.data();
        }
        copied = true;
    } catch (...) {
    }
    g_slots.Busy.store(0);
    g_slots.Busy.notify_all();
    // From here on the caller's data is no longer needed.

    bool failed = !copied;
    bool turnHeld = false;
    QString error;
    try {
        if (WaitForTurn(turn)) {
            turnHeld = true;
            // A worker without its bytes still takes its turn and ends it, so that the sends
            // after it are not held up for ever.
            if (copied) SendWithRetry(turn.Link.get(), bytes, length, error);
        }
    } catch (...) {
        failed = true;
    }
    if (turnHeld) EndTurn(turn);
    copy = std::vector<char>();
    if (turn.Link) {
        turn.Link->PendingSends.fetch_sub(1);
        turn.Link->PendingBytes.fetch_sub(length);
    }
    if (failed) {
        AddLog(Msg(Row::DataSendError) + turn.user->Host);
        HandDisconnectToUi(turn);
    } else if (!error.isEmpty()) {
        if (!turn.Link || !turn.Link->DeclaredGone.load()) AddLog(error);
        HandDisconnectToUi(turn);
    }
}

}  // namespace

int LiveWorkers() {
    WorkerGate& g = Gate();
    MutexLock lock(g.Lock);
    return g.Inside + g.Outside;
}

void WorkerStarted() {
    WorkerGate& g = Gate();
    MutexLock lock(g.Lock);
    if (g.Closed) throw std::runtime_error("the Sockets form has gone");
    ++g.Inside;
}

void WorkerEnded() {
    if (t_leftForGood) return;
    WorkerGate& g = Gate();
    {
        MutexLock lock(g.Lock);
        --g.Inside;
    }
    g.Changed.NotifyAll();
}

void WorkerStepsOutside() {
    WorkerGate& g = Gate();
    {
        MutexLock lock(g.Lock);
        --g.Inside;
        ++g.Outside;
    }
    g.Changed.NotifyAll();
}

bool WorkerStepsInside() {
    WorkerGate& g = Gate();
    MutexLock lock(g.Lock);
    --g.Outside;
    if (g.Closed) {
        t_leftForGood = true;
        return false;
    }
    ++g.Inside;
    return true;
}

void OpenWorkerGate() {
    WorkerGate& g = Gate();
    MutexLock lock(g.Lock);
    g.Closed = false;
}

void CloseWorkerGate() {
    WorkerGate& g = Gate();
    MutexLock lock(g.Lock);
    g.Closed = true;
    while (g.Inside != 0) g.Changed.Wait(lock);
}

bool WorkerGateClosed() {
    WorkerGate& g = Gate();
    MutexLock lock(g.Lock);
    return g.Closed;
}

void SetSendCopyFault(std::function<bool(std::int32_t)> fault) {
    MutexLock lock(g_faultMutex);
    g_copyFault = std::move(fault);
}

void SendToUsers(User* user, const void* data, std::int32_t length, const QString& host, int mode) {
    AssertUiThread();
    auto send = [&](User& u) {
        std::int32_t n = length;
        // The body follows at once: a length sent directly waits in the kernel to leave with it,
        // one packet instead of two.
        SendToUserPart(u, &n, 4, length > 0);
        SendToUserPart(u, data, length, false);
    };
    auto active = [](const User& u) {
        return u.Connected && u.BackSocket && u.BackSocket->Active();
    };
    switch (mode) {
        case ToGroup:
            if (!user) return;
            for (User& u : Net().groups[static_cast<std::size_t>(user->GroupIndex)].Users)
                if (active(u)) send(u);
            break;
        case ToUser:
            if (user && user->Connected) send(*user);
            break;
        case ToGroupExceptHost: {
            if (!user) return;
            QString lower = LowerCase(host);
            for (User& u : Net().groups[static_cast<std::size_t>(user->GroupIndex)].Users)
                if (u.Connected && u.Host != lower) send(u);
            break;
        }
        case ToAll:
            for (Group& g : Net().groups)
                for (User& u : g.Users)
                    if (active(u)) send(u);
            break;
        default:
            break;
    }
}

void CloseSendThreads(User& user) {
    AssertUiThread();
    user.SendThreads.clear();
}

void SendToUser(User& user, const void* data, std::int32_t length) {
    SendToUserPart(user, data, length, false);
}

void SendToUserPart(User& user, const void* data, std::int32_t length, bool more) {
    AssertUiThread();
    try {
        std::shared_ptr<BackLink> link = user.BackSocket ? user.BackSocket->Link() : nullptr;
        // Declared gone: its disconnect is on its way to this thread, and nothing more is sent.
        if (link && link->Down()) return;
        long sent = 0;
        bool idle = user.TicketActive.load() == user.TicketDone.load() &&
                    user.TicketsIssued.load() == user.TicketDone.load();
        if (Core().settings.DirectSend && idle) {
            CloseSendThreads(user);
            sent = link ? link->Send(data, static_cast<std::size_t>(length), more) : -1;
            if (sent == length) return;
        } else if (idle) {
            // Nothing of the user is pending, so every handle listed belongs to a finished worker.
            CloseSendThreads(user);
        }
        if (sent < 0) sent = 0;
        const std::int32_t rest = length - static_cast<std::int32_t>(sent);

        if (link && (link->PendingSends.load() >= kMaxPendingSends ||
                     link->PendingBytes.load() + rest > kMaxPendingBytes)) {
            // A workstation that stops reading would otherwise collect a worker and a copy of
            // every frame sent to it; it counts as gone, as after a minute without progress.
            AddLog(kResetSend);
            HandDisconnectToUi(SendTurn{&user, 0, user.Generation.load(), link});
            return;
        }

        g_slots.Turn = NextTurn(user);
        g_slots.Data = static_cast<const char*>(data) + sent;
        g_slots.Length = rest;
        g_slots.Busy.store(1);
        WorkerStarted();
        // Counted before the worker runs: it takes its send off the count when it is over.
        if (link) {
            link->PendingSends.fetch_add(1);
            link->PendingBytes.fetch_add(rest);
        }
        std::thread worker;
        try {
            worker = std::thread([] {
                SendThreadProc();
                WorkerEnded();
            });
        } catch (...) {
            WorkerEnded();
            if (link) {
                link->PendingSends.fetch_sub(1);
                link->PendingBytes.fetch_sub(rest);
            }
            g_slots.Busy.store(0);
            g_slots.Turn = SendTurn();
            throw;
        }
        g_slots.Busy.wait(1);
        user.SendThreads.push_back(worker.get_id());
        worker.detach();
        user.TicketsIssued.fetch_add(1);
    } catch (...) {
        AddLog(Msg(Row::SendProcessError) + user.Host);
    }
}

bool SendWithRetry(BackLink* socket, const void* data, std::int32_t length, QString& error) {
    error.clear();
    std::int32_t done = 0;
    std::int32_t lastProgress = TickCount();
    const char* p = static_cast<const char*>(data);
    while (done < length) {
        long n = socket ? socket->Send(p + done, static_cast<std::size_t>(length - done)) : -1;
        if (n > 0) {
            done += static_cast<std::int32_t>(n);
            lastProgress = TickCount();
            continue;
        }
        // A workstation that stops reading (put to sleep) counts as gone after a minute without
        // progress; otherwise it would collect a worker and a copy of every frame sent to it.
        const std::uint32_t waited = TicksSince(lastProgress);
        if (!socket || !socket->Connected() || waited > std::uint32_t{kNoProgressLimitMs}) {
            error = kResetSend;
            return false;
        }
        // Sleeps until there is room again or the connection is shut down; the bound only
        // keeps the minute's count going.
        socket->WaitWritable(std::min<std::int32_t>(
            500, kNoProgressLimitMs - static_cast<std::int32_t>(waited) + 1));
    }
    return true;
}

void SendFile(BackLink* socket, const QString& path) {
    File file = File::OpenExclusive(path, OpenMode::Read);
    std::int32_t size = static_cast<std::int32_t>(file.Size());
    QString error;
    if (!SendWithRetry(socket, &size, 4, error))
        throw IoError(error.toStdString() + ": " + path.toStdString(), 0);
    SleepMs(10);
    std::vector<char> buffer(kFilePiece);
    std::int64_t pos = 0;
    std::int32_t piece = std::min(size, kFilePiece);
    while (pos < size) {
        std::size_t got = file.ReadAt(pos, buffer.data(), static_cast<std::size_t>(piece));
        if (got != static_cast<std::size_t>(piece))
            throw IoError("read(): " + path.toStdString(), 0);
        if (!SendWithRetry(socket, buffer.data(), piece, error))
            throw IoError(error.toStdString() + ": " + path.toStdString(), 0);
        pos += piece;
        piece = static_cast<std::int32_t>(std::min<std::int64_t>(size - pos, kFilePiece));
    }
    file.Close();
}

std::optional<File> OpenFileRetry(const QString& path, OpenMode mode) {
    std::int32_t start = TickCount();
    for (;;) {
        std::optional<File> f = File::TryOpenExclusive(path, mode);
        if (f) return f;
        // The server is going: a worker must not hold its end up for the rest of the minute.
        if (!IsUiThread() && WorkerGateClosed()) return std::nullopt;
        // With every descriptor in use there is no holder to wait for, and the UI thread must
        // not stand still for a minute while connections pile up.
        if (TicksSince(start) > 60000 || File::LastOpenOutOfDescriptors()) {
            AddLog(Msg(Row::FileOpenError) + path + ".");
            return std::nullopt;
        }
        SleepMs(5);
    }
}

SendTurn NextTurn(User& user) {
    SendTurn t;
    t.user = &user;
    MutexLock lock(user.TurnMutex);
    t.Ticket = user.TicketsIssued.load() + 1;
    t.Generation = user.Generation.load();
    t.Link = user.BackSocket ? user.BackSocket->Link() : nullptr;
    return t;
}

bool WaitForTurn(const SendTurn& turn) {
    User& u = *turn.user;
    MutexLock lock(u.TurnMutex);
    for (;;) {
        if (u.Generation.load() != turn.Generation) return false;
        // Every worker queued for a connection that has been declared gone gives up at once.
        if (turn.Link && turn.Link->Down()) return false;
        std::int32_t done = u.TicketDone.load();
        if (done == u.TicketActive.load() && done == turn.Ticket - 1) {
            u.TicketActive.store(turn.Ticket);
            return true;
        }
        u.TurnChanged.Wait(lock);
    }
}

void EndTurn(const SendTurn& turn) {
    User& u = *turn.user;
    {
        MutexLock lock(u.TurnMutex);
        // Tickets of a later back-connection count afresh; this one's number means nothing there.
        if (u.Generation.load() == turn.Generation) u.TicketDone.store(turn.Ticket);
    }
    u.TurnChanged.NotifyAll();
}

void HandDisconnectToUi(const SendTurn& turn) {
    if (!turn.Link) return;
    turn.Link->DeclaredGone.store(true);
    turn.Link->Shutdown();
    std::shared_ptr<BackLink> link = turn.Link;
    PostToUi([link] {
        // Found again by its connection: by the time this runs the user's record may be gone.
        for (Group& g : Net().groups)
            for (User& u : g.Users)
                if (u.BackSocket && u.BackSocket->Link() == link) {
                    u.BackSocket->Close();
                    return;
                }
    });
}

}  // namespace pv
