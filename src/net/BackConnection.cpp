#include "net/BackConnection.h"

#include <QTimer>
#include <algorithm>
#include <deque>

#include "core/EventLog.h"
#include "core/UiThreadAccess.h"
#include "platform/Clock.h"

namespace pv {

void DropSendQueue(BackLink& link) {
    SendQueue& q = link.Queue;
    // A frame the connection was still taking when it ended: the workstation never gets it.
    // (A delivery says so itself when it puts its messages back.)
    if (!link.DeclaredGone.load() && !q.Items.empty() && !q.Items.front().Source && q.Bytes > 0)
        AddLog("Reset send proccess");
    std::deque<SendQueue::Item> items;
    items.swap(q.Items);
    q.HeadSent = 0;
    q.Bytes = 0;
    q.Sources = 0;
    q.LastSource.reset();
    for (SendQueue::Item& item : items)
        if (item.Source) item.Source->Abandon();
}

BackConnection::BackConnection(QString address, QString host, int port, const BackRoutes& routes)
    : routes_(routes), address_(std::move(address)), host_(std::move(host)), port_(port) {}

BackConnection::~BackConnection() {
    if (watcher_) watcher_->Stop();
    if (link_) {
        link_->Shutdown();
        DropSendQueue(*link_);
    }
}

void BackConnection::Release() {
    if (watcher_) watcher_->Stop();
    if (sendTimer_) sendTimer_->stop();
    if (link_) {
        link_->Shutdown();
        // What waited for this connection never goes out on another one.
        std::shared_ptr<BackLink> link = std::move(link_);
        DropSendQueue(*link);
    }
}

void BackConnection::FlushSoon() {
    AssertUiThread();
    if (!link_ || link_->Queue.FlushPosted || !watcher_) return;
    link_->Queue.FlushPosted = true;
    const std::uint64_t a = attempt_;
    QTimer::singleShot(0, watcher_.get(), [this, a] {
        AssertUiThread();
        if (a != attempt_ || !link_) return;
        link_->Queue.FlushPosted = false;
        Flush();
    });
}

void BackConnection::OnSendable(std::uint64_t a) {
    AssertUiThread();
    if (a != attempt_ || state_ != State::Connected) return;
    Flush();
}

void BackConnection::Flush() {
    AssertUiThread();
    if (state_ != State::Connected || !link_ || !watcher_ || !routes_.Queue) return;
    const FlushOutcome r = routes_.Queue->Flush(*link_);
    watcher_->EnableWrite(r == FlushOutcome::WantWrite);
    if (r == FlushOutcome::Idle || r == FlushOutcome::Gone) {
        if (sendTimer_) sendTimer_->stop();
        return;
    }
    if (!sendTimer_) {
        sendTimer_ = std::make_unique<QTimer>();
        sendTimer_->setSingleShot(true);
        QObject::connect(sendTimer_.get(), &QTimer::timeout, [this] { Flush(); });
    }
    // Acknowledgements come without an event of their own: they are looked for often while a
    // delivery waits. A full socket wakes the queue itself; the timer only keeps the stall count.
    const int limit = routes_.Queue->StallLimitMs();
    const int waited = static_cast<int>(TicksSince(link_->Queue.LastProgress));
    const int toStall = std::max(1, limit - waited + 1);
    sendTimer_->start(r == FlushOutcome::WaitAck ? std::min(2, toStall) : std::min(500, toStall));
}

void BackConnection::Open() {
    AssertUiThread();
    Release();
    state_ = State::Connecting;
    ++activations_;
    const std::uint64_t a = ++attempt_;
    if (!watcher_) watcher_ = std::make_unique<SocketWatcher>(*routes_.Hub);
    int immediate = -1;
    Socket s = Socket::ConnectStart(address_.isEmpty() ? confirmed_ : address_, port_, &immediate);
    if (s.Valid()) {
        s.SetKeepAlive();
        link_ = std::make_shared<BackLink>(std::move(s));
    }
    if (immediate == -1) {
        watcher_->Watch(link_->Handle(), nullptr, [this, a] { OnWritable(a); });
    } else {
        // Events never run inside the call that activates: the caller may be a handler itself.
        QTimer::singleShot(0, watcher_.get(),
                           [this, a, immediate] { ConnectFinished(a, immediate); });
    }
}

void BackConnection::OnWritable(std::uint64_t a) {
    AssertUiThread();
    if (a != attempt_ || !link_) return;
    ConnectFinished(a, link_->Sock().PendingError());
}

void BackConnection::ConnectFinished(std::uint64_t a, int code) {
    AssertUiThread();
    if (a != attempt_ || state_ != State::Connecting) return;
    if (code == 0 && link_) {
        state_ = State::Connected;
        watcher_->Watch(
            link_->Handle(), [this, a] { OnReadable(a); }, [this, a] { OnSendable(a); });
        watcher_->EnableWrite(false);
        if (routes_.Sink) routes_.Sink->BackConnected(*this);
        return;
    }
    // Inactive from here on, but the handle stays until the handler has found its user.
    state_ = State::Closed;
    if (watcher_) watcher_->Stop();
    int c = code;
    if (routes_.Sink) routes_.Sink->BackError(*this, c);
    if (a == attempt_ && state_ == State::Closed) Release();
}

void BackConnection::OnReadable(std::uint64_t a) {
    AssertUiThread();
    if (a != attempt_ || state_ != State::Connected) return;
    // Workstations send nothing on the back-connection; what comes is read and dropped.
    char buffer[4096];
    long r = link_->Sock().Receive(buffer, sizeof buffer);
    if (r > 0) return;
    if (r < 0) {
        int code = LastSocketError();
        if (code == kWsaWouldBlock) return;
        int c = code;
        if (routes_.Sink) routes_.Sink->BackError(*this, c);
        if (a != attempt_ || state_ != State::Connected) return;
        // An error that leaves the connection readable would be reported again at once.
        if (link_->Sock().Connected()) return;
    }
    Close();
}

void BackConnection::Discard() {
    AssertUiThread();
    Release();
    watcher_.reset();
    sendTimer_.reset();
    state_ = State::Closed;
    ++attempt_;
}

void BackConnection::Close() {
    AssertUiThread();
    const std::uint64_t a = attempt_;
    if (state_ == State::Connected) {
        state_ = State::Closed;
        if (watcher_) watcher_->Stop();
        link_->Shutdown();
        if (routes_.Sink) routes_.Sink->BackDisconnected(*this);
        if (a == attempt_ && state_ == State::Closed) {
            Release();
            ++attempt_;
        }
        return;
    }
    state_ = State::Closed;
    Release();
    ++attempt_;
}

}  // namespace pv
