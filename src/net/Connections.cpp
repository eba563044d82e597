#include "net/Connections.h"

#include <new>
#include <vector>

#include "core/Config.h"
#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/Messages.h"
#include "core/UiThreadAccess.h"
#include "net/BackConnection.h"
#include "net/Identification.h"
#include "net/NetState.h"
#include "net/Reception.h"
#include "net/Registry.h"
#include "net/Sending.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Mutex.h"

namespace pv {

namespace {

constexpr int kStallPollMs = 5;

}  // namespace

std::size_t ConnectQueueLength() {
    BackConnectQueue& q = Net().backConnects;
    MutexLock lock(q.Lock);
    return q.Users.size();
}

void SetNoDelay(const Socket& socket) {
    if (Core().settings.TCPNoDelay) socket.SetNoDelay();
}

Connections::Connections(NetState& net, QObject* parent) : QObject(parent), net_(net) {
    OnCreate();
    net_.workers.Open();
    // A worker of an earlier form that ended during a name lookup left without a word.
    net_.identification.ResetIdentification();
    net_.identification.SetSink(this);
    net_.backRoutes.Sink = this;
    ConnectTimer.setInterval(50);
    connect(&ConnectTimer, &QTimer::timeout, this, &Connections::ConnectTimerFired);
    sweep_.setInterval(1000);
    connect(&sweep_, &QTimer::timeout, this, &Connections::SweepUnread);
    net_.reception.SetReadResumer(this);
    resume_.setSingleShot(true);
    resume_.setInterval(100);
    connect(&resume_, &QTimer::timeout, this, [this] {
        AssertUiThread();
        reserve_.Take();
        if (acceptWatcher_) acceptWatcher_->EnableRead(true);
    });
}

Connections::~Connections() {
    net_.reception.SetReadResumer(nullptr);
    ConnectTimer.stop();
    sweep_.stop();
    resume_.stop();
    acceptWatcher_.reset();
    net_.identification.DropQueuedIdentifications();
    {
        // The users queued for a back-connection are this form's: the next form starts with
        // none, and its first entry starts its timer.
        BackConnectQueue& q = net_.backConnects;
        MutexLock lock(q.Lock);
        q.Users.clear();
        q.TimerEnabled.store(false);
    }
    for (auto& [fd, c] : connections_) {
        // Before this thread lets go of the descriptor: a worker may hold it last and close it.
        if (c->Watcher) c->Watcher->Stop();
        c->Link->Closed.store(true);
        c->Link->Sock.Shutdown();
    }
    connections_.clear();
    listener_.Close();
    reserve_.Release();
    // The users outlive the form (and the application object): their sockets go quietly now,
    // and what was queued on them with them.
    for (Group& g : net_.groups)
        for (User& u : g.Users)
            if (u.BackSocket) u.BackSocket->Discard();
    // What workers touch (the registry, the sockets, the log) is destroyed after this. A worker
    // in a name lookup is outside and finds the gate closed when it comes back.
    net_.workers.Close();
    net_.identification.SetSink(nullptr);
    if (net_.backRoutes.Sink == this) net_.backRoutes.Sink = nullptr;
    net_.reception.Spare().Drop();
    if (net_.connections == this) net_.connections = nullptr;
}

void Connections::OnCreate() {
    caption_ = "Planvora";
}

void Connections::Listen(int port) {
    AssertUiThread();
    listener_ = Socket::Listen(port);
    reserve_.Take();
    acceptWatcher_ = std::make_unique<SocketWatcher>(net_.watchHub);
    acceptWatcher_->Watch(
        listener_.Fd(), [this] { Accept(); }, nullptr);
    sweep_.start();
    // Start-up has cleared POP3 by now.
    net_.reception.Spare().Keep();
}

void Connections::SweepUnread() {
    AssertUiThread();
    // A connection that is not being read (not recorded, or superseded by a newer connection of
    // its user) gets no events, so its end would go unnoticed and its descriptor stay for good.
    // One held for its user's mail is not read either: when its peer has gone and left nothing
    // behind to answer, it goes now, so that the user is offline and may come back at once.
    std::vector<int> gone;
    for (auto& [fd, c] : connections_) {
        const bool held = c->Recorded && c->user && net_.reception.ReadingHeld(c->user->Host);
        if ((!c->Recorded || (held && c->Available() == 0)) && !c->Closing && !c->Connected())
            gone.push_back(fd);
    }
    for (int fd : gone) CloseConnection(fd);
}

void Connections::Accept() {
    AssertUiThread();
    // A bounded batch per event: the listener's event comes again while more are waiting.
    for (int i = 0; i < 64; ++i) {
        Socket s = listener_.Accept();
        if (!s.Valid()) {
            const int code = LastSocketError();
            if (!IsOutOfDescriptors(code)) return;
            if (!outOfDescriptors_) {
                outOfDescriptors_ = true;
                AddLog(Msg(Row::ListenerClientError) + SockErrName(code));
            }
            // The waiting connection is taken and closed at once rather than left to wait; when
            // not even that is possible, the listener rests a moment.
            if (!ShedWithReserve()) {
                PauseListening();
                return;
            }
            continue;
        }
        outOfDescriptors_ = false;
        QString address = s.PeerAddress();
        auto counted = identifying_.find(address);
        if (counted != identifying_.end() && counted->second >= kMaxIdentifyingPerAddress)
            continue;  // one address may not fill the identification queue: closed at once
        // Strangers together may not either, however slow their lookups; a configured address
        // is never turned away for them.
        if (!FindUserByHost(address) && !net_.identification.StrangerMayWait()) continue;
        s.SetKeepAlive();
        const int fd = s.Fd();
        auto client =
            std::make_shared<IncomingConnection>(std::make_shared<IncomingLink>(std::move(s)));
        client->Address = address;
        client->Identifying = true;
        ++identifying_[address];
        client->Watcher = new SocketWatcher(net_.watchHub, this);
        client->Watcher->Watch(
            fd, [this, fd] { ReadIncoming(fd); }, nullptr);
        connections_[fd] = client;
        IncomingConnected(client);
    }
}

bool Connections::ShedWithReserve() {
    if (!reserve_.Held()) return false;
    reserve_.Release();
    {
        Socket s = listener_.Accept();
        if (s.Valid()) s.SetLingerReset();
    }
    return reserve_.Take();
}

void Connections::PauseListening() {
    if (acceptWatcher_) acceptWatcher_->EnableRead(false);
    resume_.start();
}

void Connections::IdentificationOver(IncomingConnection& c) {
    AssertUiThread();
    if (!c.Identifying) return;
    c.Identifying = false;
    auto it = identifying_.find(c.Address);
    if (it != identifying_.end() && --it->second <= 0) identifying_.erase(it);
}

void Connections::IncomingConnected(const std::shared_ptr<IncomingConnection>& socket) noexcept {
    AssertUiThread();
    if (net_.identification.QueueIdentification(socket->Link, socket->Address))
        IdentificationOver(*socket);
    SetNoDelay(socket->Link->Sock);
}

void QueueBackConnect(User& user, const QString& address) {
    // The queue lock makes the append and the enabling one step for the timer, which takes the
    // whole queue under the same lock: an entry is always seen by the timer's next run. So a
    // worker joins the batch that is waiting instead of waiting for it to be handled first, and
    // a crowd of workstations coming at once is opened in a few batches, not one user per run
    // of the timer.
    bool start = false;
    {
        BackConnectQueue& q = Net().backConnects;
        MutexLock lock(q.Lock);
        q.Users.push_back({&user, address});
        start = !q.TimerEnabled.exchange(true);
    }
    if (start)
        PostToUi([] {
            AssertUiThread();
            if (Net().connections && !Net().connections->ConnectTimer.isActive())
                Net().connections->ConnectTimer.start();
        });
}

void Connections::QueueBackConnect(User& user, const QString& address) {
    pv::QueueBackConnect(user, address);
}

void Connections::RecordConnection(int handle, const std::shared_ptr<IncomingLink>& link,
                                   User& user) {
    AssertUiThread();
    // The connection the user had recorded will never be read again once a newer one has been
    // identified, even if that one has gone meanwhile: it goes now rather than when its peer
    // lets go of it.
    auto previous = recordedOf_.find(&user);
    if (previous != recordedOf_.end() && previous->second != handle &&
        previous->second != user.ServerHandle.load())
        CloseConnection(previous->second, /*quiet=*/true);
    auto it = connections_.find(handle);
    if (it == connections_.end() || it->second->Link != link || it->second->Closing) return;
    std::shared_ptr<IncomingConnection> c = it->second;
    IdentificationOver(*c);
    if (user.ServerHandle.load() != handle) {
        // A newer connection of the user was identified first: this one will never be read.
        CloseConnection(handle, /*quiet=*/true);
        return;
    }
    recordedOf_[&user] = handle;
    c->user = &user;
    // A new connection never continues a body that an earlier one left unfinished.
    net_.reception.ClearReceiveState(user);
    c->Recorded = true;
    c->Watcher->EnableRead(true);
}

void Connections::DropConnection(int handle, const std::shared_ptr<IncomingLink>& link) {
    AssertUiThread();
    auto it = connections_.find(handle);
    if (it != connections_.end() && it->second->Link == link) CloseConnection(handle);
}

void Connections::IdentificationEnded(int handle, const std::shared_ptr<IncomingLink>& link) {
    AssertUiThread();
    auto it = connections_.find(handle);
    if (it != connections_.end() && it->second->Link == link) IdentificationOver(*it->second);
}

void Connections::ReadIncoming(int handle) noexcept {
    AssertUiThread();
    auto it = connections_.find(handle);
    if (it == connections_.end()) return;
    std::shared_ptr<IncomingConnection> c = it->second;
    if (c->Closing) return;
    int available = c->Available();
    if (available <= 0) {
        // Readable with nothing waiting: the end of the stream, a reset or an error.
        int code = c->Link->Sock.PendingError();
        if (code != 0 && code != kWsaConnReset) IncomingError(*c, code);
        if (!c->Connected() || code != 0 || available < 0) CloseConnection(handle);
        return;
    }
    if (!c->Recorded) {
        // Until its worker has recorded it, the connection is not read; level-triggered events
        // would otherwise repeat row 18 for ever.
        if (!FindUserByHandle(handle)) AddLog(Msg(Row::UnregisteredUserMessage));
        c->Watcher->EnableRead(false);
        return;
    }
    switch (net_.reception.ReadIncoming(*c)) {
        case ReadOutcome::Drained:
            break;
        case ReadOutcome::Held:
            // Not watched until the hold goes (ResumeReading); the workstation waits meanwhile.
            c->Watcher->EnableRead(false);
            break;
        case ReadOutcome::Unidentified:
            c->Recorded = false;
            c->Watcher->EnableRead(false);
            break;
        case ReadOutcome::Stalled:
            c->Watcher->EnableRead(false);
            if (!c->StallTimer) {
                try {
                    c->StallTimer = new QTimer(c->Watcher);
                } catch (const std::bad_alloc&) {
                    // Never looked at again without its timer: the connection cannot go on.
                    CloseConnection(handle);
                    return;
                }
                c->StallTimer->setInterval(kStallPollMs);
                connect(c->StallTimer, &QTimer::timeout, this,
                        [this, handle] { StallCheck(handle); });
            }
            c->StallTimer->start();
            break;
        case ReadOutcome::Close:
            CloseConnection(handle);
            break;
    }
}

void Connections::ResumeReading(const QString& host) {
    AssertUiThread();
    // Found again by the user's host: the connection that was held may have gone meanwhile, or
    // been replaced by a newer one of the same workstation, which was held with it.
    User* user = FindUserByHost(host);
    if (!user) return;
    auto it = connections_.find(user->ServerHandle.load());
    if (it == connections_.end()) return;
    IncomingConnection& c = *it->second;
    if (c.Closing || !c.Recorded || c.user != user || !c.Watcher) return;
    if (c.StallTimer && c.StallTimer->isActive()) return;  // its timer looks at it
    // Level-triggered: the bytes that waited meanwhile (or the end of the stream) are read in
    // the loop's next turn.
    c.Watcher->EnableRead(true);
}

void Connections::StallCheck(int handle) {
    AssertUiThread();
    auto it = connections_.find(handle);
    if (it == connections_.end()) return;
    std::shared_ptr<IncomingConnection> c = it->second;
    int available = c->Available();
    // Reception has taken what came of the length: any byte more may complete it.
    if (available > 0) {
        c->StallTimer->stop();
        c->Watcher->EnableRead(true);
        ReadIncoming(handle);
    } else if (!c->Connected() || available < 0) {
        c->StallTimer->stop();
        CloseConnection(handle);
    }
}

bool Connections::CloseConnection(int handle, bool quiet) {
    AssertUiThread();
    auto it = connections_.find(handle);
    if (it == connections_.end()) return false;
    std::shared_ptr<IncomingConnection> c = it->second;
    if (c->Closing) return true;
    c->Closing = true;
    c->Link->Closed.store(true);
    c->Watcher->Stop();
    c->Link->Sock.Shutdown();
    IdentificationOver(*c);
    if (c->user) {
        auto rec = recordedOf_.find(c->user);
        if (rec != recordedOf_.end() && rec->second == handle) recordedOf_.erase(rec);
    }
    if (!quiet) IncomingDisconnected(*c);
    connections_.erase(handle);
    // Never destroyed inside its own event; the descriptor closes with the last holder.
    c->Watcher->deleteLater();
    c->Watcher = nullptr;
    c->StallTimer = nullptr;
    return true;
}

void Connections::IncomingDisconnected(IncomingConnection& socket) noexcept {
    AssertUiThread();
    try {
        UserDisconnected(socket.Handle(), ConnectionSide::Incoming);
    } catch (...) {
    }
}

void Connections::IncomingError(IncomingConnection&, int& errorCode) noexcept {
    AssertUiThread();
    AddLog(Msg(Row::ListenerClientError) + SockErrName(errorCode));
    errorCode = 0;
}

void Connections::ConnectTimerFired() noexcept {
    AssertUiThread();
    BackConnectQueue& queue = net_.backConnects;
    std::vector<BackConnectQueue::Entry> batch;
    {
        MutexLock lock(queue.Lock);
        batch.swap(queue.Users);
    }
    for (BackConnectQueue::Entry& q : batch) {
        try {
            User& user = *q.user;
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
    MutexLock lock(queue.Lock);
    // Users queued while this batch was opened go with the next run.
    if (queue.Users.empty()) {
        queue.TimerEnabled.store(false);
        ConnectTimer.stop();
    }
}

void Connections::OnClose() noexcept {
    AssertUiThread();
    try {
        acceptWatcher_.reset();
        listener_.Close();
        for (Group& g : net_.groups)
            for (User& u : g.Users)
                if (u.BackSocket) u.BackSocket->Close();
    } catch (...) {
    }
}

void UserDisconnected(int handle, ConnectionSide side) {
    AssertUiThread();
    User* user = nullptr;
    if (side == ConnectionSide::Incoming) {
        if (handle == -1) {
            AddLog("Disconnect INVALID_SOCKET");
            return;
        }
        user = FindUserByHandle(handle);
    } else {
        user = FindUserByBackSocket(handle);
    }
    if (!user) {
        AddLog(Msg(Row::UnidentifiedDisconnect));
        return;
    }
    if (side == ConnectionSide::Incoming) {
        user->ServerHandle.store(-1);
        // A body the lost connection cut short would otherwise keep its spool file until the
        // user connects again.
        Net().reception.ClearReceiveState(*user);
    }
    if (!user->Connected) return;
    // Cleared before the close, whose own disconnect event then finds the user already offline
    // instead of taking it offline a second time.
    user->Connected = 0;
    if (user->BackSocket) user->BackSocket->Close();
    Net().connectionCount = std::max(0, Net().connectionCount - 1);
    user->ReconnectCount = 0;
    SetDirectoryOnline(*user, false);
    QByteArray status = StatusBody(*user);
    SendToUsers(user, status.constData(), static_cast<std::int32_t>(status.size()), QString(),
                ToAll);
    ShowConnections();
}

}  // namespace pv
