// A user's back-connection socket component: the server's own connection to the workstation's
// listener at BackPort. It is built closed at start-up with the user's address or host name;
// opening, closing and its events belong to the Sockets form.
//
// Send workers send on the connection from their own threads, so each connection is a
// BackLink that every worker holds while it may send. Deactivating shuts the link down (a
// worker's next send fails at once); the descriptor is closed when the last holder lets go, so
// its number is never reused while somebody could still send on it.
#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Socket.h"

namespace pv {

class BackLink {
  public:
    // onDown runs once, on whichever thread shuts the link down: it wakes the workers that wait
    // for a turn on it.
    explicit BackLink(Socket s, std::function<void()> onDown = nullptr)
        : socket_(std::move(s)), onDown_(std::move(onDown)) {}
    int Handle() const { return socket_.Fd(); }
    // Any thread.
    long Send(const void* data, std::size_t n, bool more = false) const {
        return socket_.Send(data, n, more);
    }
    bool WaitWritable(int ms) const { return socket_.WaitWritable(ms); }
    bool Connected() const { return !down_.load() && socket_.Connected(); }
    // Declared gone (deactivated, failed, or past its bound): nothing is sent on it any more.
    bool Down() const { return down_.load(); }
    // wake false: the owner of what onDown touches is being destroyed.
    void Shutdown(bool wake = true) {
        if (down_.exchange(true)) return;
        socket_.Shutdown();
        if (wake && onDown_) onDown_();
    }
    const Socket& Sock() const { return socket_; }

    // Sends handed to workers and not yet over, and their bytes: what a workstation that stops
    // reading makes the server hold for it.
    std::atomic<int> PendingSends{0};
    // Set once the server has given up on the connection (a failed worker, a stall, the bound):
    // the disconnect is handed to the UI thread, and workers fail on it without a word.
    std::atomic<bool> DeclaredGone{false};
    std::atomic<std::int64_t> PendingBytes{0};

  private:
    Socket socket_;
    std::atomic<bool> down_{false};
    std::function<void()> onDown_;
};

class BackConnection {
  public:
    BackConnection(QString address, QString host, int port);
    ~BackConnection();
    BackConnection(const BackConnection&) = delete;
    BackConnection& operator=(const BackConnection&) = delete;

    // Numeric address when the user is configured by dotted address, else empty.
    const QString& Address() const { return address_; }
    // Host name when the user is configured by name, else empty.
    const QString& HostName() const { return host_; }
    int Port() const { return port_; }
    // The address identification confirmed for a user configured by host name.
    void SetConfirmedAddress(const QString& address) { confirmed_ = address; }
    // Given to every connection this socket makes (see BackLink).
    void SetLinkDownHandler(std::function<void()> onDown) { onDown_ = std::move(onDown); }

    // Established and not yet closed.
    bool Active() const { return state_ == State::Connected; }
    // Connecting or established.
    bool Opened() const { return state_ != State::Closed; }
    // Descriptor of the current connection, -1 when there is none.
    int Handle() const { return link_ ? link_->Handle() : -1; }
    // The current connection, for a worker to hold while it sends.
    std::shared_ptr<BackLink> Link() const { return link_; }

    // Activate: a new asynchronous connect (any earlier connection is closed first). Completion
    // runs BackConnected or BackError of the Sockets form.
    void Open();
    // Deactivate: closes the connection, running BackDisconnected when it was connected.
    void Close();
    // Closes without any event, and lets go of the notifiers: the Sockets form is going away.
    void Discard();

    // Number of connects started since creation (tests count attempts with it).
    int Activations() const { return activations_; }

  private:
    enum class State { Closed, Connecting, Connected };
    void OnWritable(std::uint64_t attempt);
    void OnReadable(std::uint64_t attempt);
    void ConnectFinished(std::uint64_t attempt, int code);
    void Release();

    QString address_;
    QString host_;
    QString confirmed_;
    int port_;
    State state_ = State::Closed;
    std::shared_ptr<BackLink> link_;
    std::function<void()> onDown_;
    std::unique_ptr<SocketWatcher> watcher_;
    std::uint64_t attempt_ = 0;
    int activations_ = 0;
};

}  // namespace pv
