#include "net/SocksServer.h"

#include <mutex>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "core/EventLog.h"
#include "core/Messages.h"
#include "net/ClientSocket.h"
#include "net/Registry.h"
#include "net/Sending.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/UiThread.h"

namespace pv {

TFormSocksServer* FormSocksServer = nullptr;

namespace {

// The accept hand-over: the accepted connection and a busy flag the worker clears once it has
// taken it.
struct AcceptSlots {
    std::shared_ptr<TIncomingLink> Link;
    std::atomic<int> Busy{0};
} g_accept;

struct QueuedUser {
    TMyNameUser* User;
    QString Address;  // the peer address identification saw (and, for a host name, confirmed)
};

// ConnectQueue and the enabled state of TimerConnect, shared by the identification workers and
// the timer; the mutex makes each worker's append-and-enable one step for the timer.
std::mutex g_queueMutex;
std::vector<QueuedUser> g_connectQueue;
std::atomic<bool> g_timerEnabled{false};

constexpr int kStallPollMs = 5;

}  // namespace

std::size_t ConnectQueueLength() {
    std::lock_guard<std::mutex> lock(g_queueMutex);
    return g_connectQueue.size();
}

void SetNoDelay(const Socket& socket) {
    if (g_settings.TCPNoDelay) socket.SetNoDelay();
}

TFormSocksServer::TFormSocksServer(QObject* parent) : QObject(parent) {
    FormCreate();
    TimerConnect.setInterval(50);
    connect(&TimerConnect, &QTimer::timeout, this, &TFormSocksServer::TimerConnectTimer);
    sweep_.setInterval(1000);
    connect(&sweep_, &QTimer::timeout, this, &TFormSocksServer::SweepUnread);
}

TFormSocksServer::~TFormSocksServer() {
    TimerConnect.stop();
    sweep_.stop();
    acceptWatcher_.reset();
    for (auto& [fd, c] : connections_) {
        c->Link->Closed.store(true);
        c->Link->Sock.Shutdown();
    }
    connections_.clear();
    listener_.Close();
    // The users outlive the form (and the application object): their sockets go quietly now,
    // and workers waiting for a turn give it up.
    for (TMyDBUser& g : Groups)
        for (TMyNameUser& u : g.Users) {
            if (u.BackSocket) u.BackSocket->Discard();
            {
                std::lock_guard<std::mutex> lock(u.TurnMutex);
                u.Generation.fetch_add(1);
            }
            u.TurnChanged.notify_all();
        }
    // Workers end themselves, but not after the process: what they touch (the registry, the
    // log) is destroyed when it exits. With every connection shut down they end at once; only
    // a name lookup that hangs could outlast the bound.
    for (int i = 0; i < 500 && LiveWorkers() > 0; ++i) SleepMs(10);
    if (FormSocksServer == this) FormSocksServer = nullptr;
}

void TFormSocksServer::FormCreate() {
    caption_ = "Planvora";
}

void TFormSocksServer::Listen(int port) {
    listener_ = Socket::Listen(port);
    acceptWatcher_ = std::make_unique<SocketWatcher>();
    acceptWatcher_->Watch(
        listener_.Fd(), [this] { Accept(); }, nullptr);
    sweep_.start();
}

void TFormSocksServer::SweepUnread() {
    // A connection that is not being read (not recorded, or superseded by a newer connection of
    // its user) gets no events, so its end would go unnoticed and its descriptor stay for good.
    std::vector<int> gone;
    for (auto& [fd, c] : connections_)
        if (!c->Recorded && !c->Closing && !c->Connected()) gone.push_back(fd);
    for (int fd : gone) CloseConnection(fd);
}

void TFormSocksServer::Accept() {
    for (;;) {
        Socket s = listener_.Accept();
        if (!s.Valid()) return;
        s.SetKeepAlive();
        const int fd = s.Fd();
        auto client =
            std::make_shared<TServerClient>(std::make_shared<TIncomingLink>(std::move(s)));
        client->Watcher = new SocketWatcher(this);
        client->Watcher->Watch(
            fd, [this, fd] { ServerSocket1ClientRead(fd); }, nullptr);
        connections_[fd] = client;
        ServerSocket1ClientConnect(client);
    }
}

void TFormSocksServer::ServerSocket1ClientConnect(
    const std::shared_ptr<TServerClient>& socket) noexcept {
    g_accept.Link = socket->Link;
    g_accept.Busy.store(1);
    bool started = false;
    try {
        WorkerStarted();
        std::thread([] {
            IdentifyConnection();
            WorkerEnded();
        }).detach();
        started = true;
    } catch (...) {
        WorkerEnded();
        AddLog("Error CreateProccess for new connect");
    }
    if (started) g_accept.Busy.wait(1);
    g_accept.Busy.store(0);
    SetNoDelay(socket->Link->Sock);
}

void IdentifyConnection() noexcept {
    std::shared_ptr<TIncomingLink> link = std::move(g_accept.Link);
    g_accept.Busy.store(0);
    g_accept.Busy.notify_all();
    try {
        const int handle = link->Sock.Fd();
        const QString address = link->Sock.PeerAddress();
        TMyNameUser* user = FindUserByHost(address);
        QString name;
        if (!user) {
            name = ConfirmedHostName(address);
            if (!name.isEmpty()) user = FindUserByHost(name);
        }
        if (!user) {
            AddLog(Msg(16) + address + " " + name + Msg(17));
            // Left open, such a connection would be a way to exhaust the server.
            PostToUi([handle, link] {
                if (FormSocksServer) FormSocksServer->DropConnection(handle, link);
            });
            return;
        }
        user->ServerHandle.store(handle);
        if (link->Closed.load()) {
            // The connection went while it was being identified; its disconnect may have come too
            // early to see the handle.
            int expected = handle;
            user->ServerHandle.compare_exchange_strong(expected, -1);
            return;
        }
        PostToUi([handle, link, user] {
            if (FormSocksServer) FormSocksServer->RecordConnection(handle, link, *user);
        });
        // The queue lock makes the append and the enabling one step for the timer, which takes the
        // whole queue under the same lock: an entry is always seen by the timer's next run. So a
        // worker joins the batch that is waiting instead of waiting for it to be handled first,
        // and a crowd of workstations coming at once is opened in a few batches, not one user per
        // run of the timer.
        bool start = false;
        {
            std::lock_guard<std::mutex> lock(g_queueMutex);
            g_connectQueue.push_back({user, address});
            start = !g_timerEnabled.exchange(true);
        }
        if (start)
            PostToUi([] {
                if (FormSocksServer && !FormSocksServer->TimerConnect.isActive())
                    FormSocksServer->TimerConnect.start();
            });
    } catch (...) {
        AddLog("Error Server->OnConnect Client");
    }
}

void TFormSocksServer::RecordConnection(int handle, const std::shared_ptr<TIncomingLink>& link,
                                        TMyNameUser& user) {
    auto it = connections_.find(handle);
    if (it == connections_.end() || it->second->Link != link || it->second->Closing) return;
    // A new connection never continues a body that an earlier one left unfinished.
    ClearReceiveState(user);
    it->second->Recorded = true;
    it->second->Watcher->EnableRead(true);
}

void TFormSocksServer::DropConnection(int handle, const std::shared_ptr<TIncomingLink>& link) {
    auto it = connections_.find(handle);
    if (it != connections_.end() && it->second->Link == link) CloseConnection(handle);
}

void TFormSocksServer::ServerSocket1ClientRead(int handle) noexcept {
    auto it = connections_.find(handle);
    if (it == connections_.end()) return;
    std::shared_ptr<TServerClient> c = it->second;
    if (c->Closing) return;
    int available = c->Available();
    if (available <= 0) {
        // Readable with nothing waiting: the end of the stream, a reset or an error.
        int code = c->Link->Sock.PendingError();
        if (code != 0 && code != kWsaConnReset) ServerSocket1ClientError(*c, code);
        if (!c->Connected() || code != 0 || available < 0) CloseConnection(handle);
        return;
    }
    if (!c->Recorded) {
        // Until its worker has recorded it, the connection is not read; level-triggered events
        // would otherwise repeat row 18 for ever.
        if (!FindUserByHandle(handle)) AddLog(Msg(18));
        c->Watcher->EnableRead(false);
        return;
    }
    switch (pv::ServerSocket1ClientRead(*c)) {
        case TReadOutcome::Drained:
            break;
        case TReadOutcome::Unidentified:
            c->Recorded = false;
            c->Watcher->EnableRead(false);
            break;
        case TReadOutcome::Stalled:
            c->Watcher->EnableRead(false);
            if (!c->StallTimer) {
                c->StallTimer = new QTimer(c->Watcher);
                c->StallTimer->setInterval(kStallPollMs);
                connect(c->StallTimer, &QTimer::timeout, this,
                        [this, handle] { StallCheck(handle); });
            }
            c->StallTimer->start();
            break;
        case TReadOutcome::Close:
            CloseConnection(handle);
            break;
    }
}

void TFormSocksServer::StallCheck(int handle) {
    auto it = connections_.find(handle);
    if (it == connections_.end()) return;
    std::shared_ptr<TServerClient> c = it->second;
    int available = c->Available();
    if (available >= 4) {
        c->StallTimer->stop();
        c->Watcher->EnableRead(true);
        ServerSocket1ClientRead(handle);
    } else if (!c->Connected() || available < 0) {
        c->StallTimer->stop();
        CloseConnection(handle);
    }
}

bool TFormSocksServer::CloseConnection(int handle) {
    auto it = connections_.find(handle);
    if (it == connections_.end()) return false;
    std::shared_ptr<TServerClient> c = it->second;
    if (c->Closing) return true;
    c->Closing = true;
    c->Link->Closed.store(true);
    c->Watcher->Stop();
    c->Link->Sock.Shutdown();
    ServerSocket1ClientDisconnect(*c);
    connections_.erase(handle);
    // Never destroyed inside its own event; the descriptor closes with the last holder.
    c->Watcher->deleteLater();
    c->Watcher = nullptr;
    c->StallTimer = nullptr;
    return true;
}

void TFormSocksServer::ServerSocket1ClientDisconnect(TServerClient& socket) noexcept {
    try {
        UserDisconnected(socket.Handle(), TSide::Incoming);
    } catch (...) {
    }
}

void TFormSocksServer::ServerSocket1ClientError(TServerClient&, int& errorCode) noexcept {
    AddLog(Msg(25) + SockErrName(errorCode));
    errorCode = 0;
}

void TFormSocksServer::TimerConnectTimer() noexcept {
    std::vector<QueuedUser> batch;
    {
        std::lock_guard<std::mutex> lock(g_queueMutex);
        batch.swap(g_connectQueue);
    }
    for (QueuedUser& q : batch) {
        try {
            TMyNameUser& user = *q.User;
            if (!user.BackSocket) continue;
            if (!user.BackSocket->Active()) {
                if (user.BackSocket->Address().isEmpty())
                    user.BackSocket->SetConfirmedAddress(q.Address);
                user.BackSocket->Open();
            } else {
                CloseConnection(user.ServerHandle.load());
                AddLog("Error Connect with " + user.Host);
            }
        } catch (...) {
        }
    }
    std::lock_guard<std::mutex> lock(g_queueMutex);
    // Users queued while this batch was opened go with the next run.
    if (g_connectQueue.empty()) {
        g_timerEnabled.store(false);
        TimerConnect.stop();
    }
}

void TFormSocksServer::ClientSocket1Connect(TClientSocket& socket) noexcept {
    try {
        TMyNameUser* user = FindUserByBackSocket(socket.Handle());
        if (!user) {
            AddLog(Msg(26));
            return;
        }
        if (auto link = socket.Link()) SetNoDelay(link->Sock());
        BackConnectionUp(*user);
    } catch (...) {
    }
}

void TFormSocksServer::ClientSocket1Disconnect(TClientSocket& socket) noexcept {
    try {
        UserDisconnected(socket.Handle(), TSide::Back);
    } catch (...) {
    }
}

void TFormSocksServer::ClientSocket1Error(TClientSocket& socket, int& errorCode) noexcept {
    try {
        TMyNameUser* user = FindUserByBackSocket(socket.Handle());
        if (!user) {
            AddLog(Msg(22) + SockErrName(errorCode));
            errorCode = 0;
            return;
        }
        const int code = errorCode;
        errorCode = 0;
        if (code == kWsaConnReset) {
            socket.Close();
            AddLog(Msg(72) + user->Host);
        }
        if (code == kWsaConnRefused) {
            if (user->ReconnectCount < g_settings.ReconnectLimit) {
                ++user->ReconnectCount;
                try {
                    socket.Open();
                } catch (...) {
                }
            } else {
                try {
                    AddLog(Msg(23) + user->Host);
                    socket.Close();
                    user->ReconnectCount = 0;
                    CloseConnection(user->ServerHandle.load());
                } catch (...) {
                }
            }
        } else {
            AddLog(Msg(24) + user->Host + " - " + SockErrName(code));
        }
    } catch (...) {
    }
}

void TFormSocksServer::FormClose() noexcept {
    try {
        acceptWatcher_.reset();
        listener_.Close();
        for (TMyDBUser& g : Groups)
            for (TMyNameUser& u : g.Users)
                if (u.BackSocket) u.BackSocket->Close();
    } catch (...) {
    }
}

void BackConnectionUp(TMyNameUser& user) {
    ++ConnectionCount;
    user.Connected = 1;
    {
        std::lock_guard<std::mutex> lock(user.TurnMutex);
        user.Generation.fetch_add(1);
        user.TicketsIssued.store(0);
        user.TicketActive.store(0);
        user.TicketDone.store(0);
    }
    user.TurnChanged.notify_all();
    user.ReconnectCount = 0;
    SetDirectoryOnline(user, true);
    SendToUsers(&user, UserDirectory.constData(), static_cast<std::int32_t>(UserDirectory.size()),
                QString(), ToUser);
    QByteArray status = StatusBody(user);
    SendToUsers(&user, status.constData(), static_cast<std::int32_t>(status.size()), QString(),
                ToAll);
    ShowConnections();
    if (std::optional<File> index = OpenFileRetry(MailboxIndexPath(user.Host), OpenMode::Read)) {
        std::int64_t size = index->Size();
        index->Close();
        if (size > 0) {
            std::int32_t notice = kNewMailCode;
            SendToUsers(&user, &notice, 4, QString(), ToUser);
        }
    }
}

void UserDisconnected(int handle, TSide side) {
    TMyNameUser* user = nullptr;
    if (side == TSide::Incoming) {
        if (handle == -1) {
            AddLog("Disconnect INVALID_SOCKET");
            return;
        }
        user = FindUserByHandle(handle);
    } else {
        user = FindUserByBackSocket(handle);
    }
    if (!user) {
        AddLog(Msg(28));
        return;
    }
    if (side == TSide::Incoming) {
        user->ServerHandle.store(-1);
        // A body the lost connection cut short would otherwise keep its spool file until the
        // user connects again.
        ClearReceiveState(*user);
    }
    if (!user->Connected) return;
    // Cleared before the close, whose own disconnect event then finds the user already offline
    // instead of taking it offline a second time.
    user->Connected = 0;
    if (user->BackSocket) user->BackSocket->Close();
    ConnectionCount = std::max(0, ConnectionCount - 1);
    user->ReconnectCount = 0;
    SetDirectoryOnline(*user, false);
    QByteArray status = StatusBody(*user);
    SendToUsers(user, status.constData(), static_cast<std::int32_t>(status.size()), QString(),
                ToAll);
    ShowConnections();
}

}  // namespace pv
