// A user's back-connection socket component: the server's own connection to the workstation's
// listener at BackPort. It is built closed at start-up with the user's address or host name;
// opening, closing and its events belong to the Sockets form.
//
// Each connection is a BackLink, which holds the connection's send queue. Everything on it
// runs on the UI thread; it is shared only so that a disconnect handed on for later can find
// its connection again, and the descriptor is closed when the last holder lets go.
#pragma once

#include <QString>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/UiThreadAccess.h"
#include "net/SendQueue.h"
#include "platform/Socket.h"
#include "platform/ThreadAnnotations.h"

namespace pv {

class BackLink : public std::enable_shared_from_this<BackLink> {
  public:
    explicit BackLink(Socket s) : socket_(std::move(s)) {}
    int Handle() const { return socket_.Fd(); }
    long Send(const void* data, std::size_t n, bool more = false) const {
        return socket_.Send(data, n, more);
    }
    bool WaitWritable(int ms) const { return socket_.WaitWritable(ms); }
    bool Connected() const { return !down_.load() && socket_.Connected(); }
    // Declared gone (deactivated, failed, or past its bound): nothing is sent on it any more.
    bool Down() const { return down_.load(); }
    void Shutdown() {
        if (down_.exchange(true)) return;
        socket_.Shutdown();
    }
    const Socket& Sock() const { return socket_; }

    // Set once the server has given up on the connection (a failed send, a stall, the bound):
    // the disconnect is handed on, and nothing more is logged for it.
    std::atomic<bool> DeclaredGone{false};
    // UI thread only.
    SendQueue Queue GUARDED_BY(kUiThread);

  private:
    Socket socket_;
    std::atomic<bool> down_{false};
};

class BackConnection;

// Drops what the link's queue holds; each source in it is abandoned (a delivery puts its
// messages back). The connection has ended or is being replaced.
void DropSendQueue(BackLink& link) REQUIRES(kUiThread);

// What a flush leaves to its caller.
enum class FlushOutcome {
    Idle,       // the queue is empty
    WantWrite,  // the socket is full: flush again once it has room
    WaitAck,    // a delivery at the head waits for acknowledgements: flush again soon
    Gone,       // the connection is given up; its disconnect has been handed on
};

// Where a back-connection's queue is flushed: sending (net/Sending.h), which sits
// above this. UI thread.
class BackLinkQueue {
  public:
    virtual ~BackLinkQueue() = default;
    virtual FlushOutcome Flush(BackLink& link) REQUIRES(kUiThread) = 0;
    // How long a connection may take no byte while something waits for it. Any thread.
    virtual int StallLimitMs() const = 0;
};

// Where a back-connection's events go: the Sockets form (net/Connections.h) while it lives.
// UI thread.
class BackConnectionSink {
  public:
    virtual ~BackConnectionSink() = default;
    virtual void BackConnected(BackConnection& socket) noexcept REQUIRES(kUiThread) = 0;
    virtual void BackDisconnected(BackConnection& socket) noexcept REQUIRES(kUiThread) = 0;
    virtual void BackError(BackConnection& socket, int& errorCode) noexcept REQUIRES(kUiThread) = 0;
};

// The two, as the network state installs them for every user's back-connection: the queue for
// as long as its sending lives, the sink while a Sockets form does. Null: not installed.
struct BackRoutes {
    BackLinkQueue* Queue = nullptr;
    BackConnectionSink* Sink GUARDED_BY(kUiThread) = nullptr;
    // Where its socket is watched.
    WatchHub* Hub = nullptr;
};

class BackConnection {
  public:
    // routes outlives this, and has its queue installed before anything is queued.
    BackConnection(QString address, QString host, int port, const BackRoutes& routes);
    ~BackConnection();
    BackConnection(const BackConnection&) = delete;
    BackConnection& operator=(const BackConnection&) = delete;

    // Numeric address when the user is configured by dotted address, else empty.
    const QString& Address() const { return address_; }
    // Host name when the user is configured by name, else empty.
    const QString& HostName() const { return host_; }
    int Port() const { return port_; }
    // The address identification confirmed for a user configured by host name.
    void SetConfirmedAddress(const QString& address) REQUIRES(kUiThread) { confirmed_ = address; }

    // What it is now, as its events on the UI thread leave it. Each checks that it is asked on
    // that thread: the mail code and tests ask from places the lock analysis cannot see into.
    // Established and not yet closed.
    bool Active() const {
        AssertUiThread();
        return state_ == State::Connected;
    }
    // Connecting or established.
    bool Opened() const {
        AssertUiThread();
        return state_ != State::Closed;
    }
    // Descriptor of the current connection, -1 when there is none.
    int Handle() const {
        AssertUiThread();
        return link_ ? link_->Handle() : -1;
    }
    // The current connection.
    std::shared_ptr<BackLink> Link() const {
        AssertUiThread();
        return link_;
    }
    // Writes what the queue holds as far as the socket takes it now, and arranges for the rest:
    // the socket's readiness, the acknowledgements a delivery waits for, the stall limit.
    void Flush();
    // Flush at the end of this event-loop turn, so that the frames of one turn go out together.
    void FlushSoon();

    // Activate: a new asynchronous connect (any earlier connection is closed first). Completion
    // runs BackConnected or BackError of the Sockets form.
    void Open();
    // Deactivate: closes the connection, running BackDisconnected when it was connected.
    void Close();
    // Closes without any event, and lets go of the notifiers: the Sockets form is going away.
    void Discard();

    // Number of connects started since creation (tests count attempts with it).
    int Activations() const {
        AssertUiThread();
        return activations_;
    }

  private:
    enum class State { Closed, Connecting, Connected };
    void OnWritable(std::uint64_t attempt);
    void OnReadable(std::uint64_t attempt);
    void ConnectFinished(std::uint64_t attempt, int code);
    void Release() REQUIRES(kUiThread);
    void OnSendable(std::uint64_t attempt);

    const BackRoutes& routes_;
    // Fixed when the user is built.
    QString address_;
    QString host_;
    int port_;
    // The rest is the UI thread's, where its events and the Sockets form's handlers run.
    QString confirmed_ GUARDED_BY(kUiThread);
    State state_ GUARDED_BY(kUiThread) = State::Closed;
    std::shared_ptr<BackLink> link_ GUARDED_BY(kUiThread);
    std::unique_ptr<SocketWatcher> watcher_ GUARDED_BY(kUiThread);
    // Wakes the queue while a delivery waits for acknowledgements, and for the stall limit.
    std::unique_ptr<QTimer> sendTimer_ GUARDED_BY(kUiThread);
    std::uint64_t attempt_ GUARDED_BY(kUiThread) = 0;
    int activations_ GUARDED_BY(kUiThread) = 0;
};

}  // namespace pv
