// The hidden Sockets form: owner of the listening socket, of every incoming connection and of the
// connect timer; its handlers are also the handlers of every user's back-connection. Chief header
// of the connection code: back-connections, disconnects and socket errors (identification has its
// own, Identification.h).
#pragma once

#include <QObject>
#include <QTimer>
#include <atomic>
#include <map>
#include <memory>

#include "core/UiThreadAccess.h"
#include "net/BackConnection.h"
#include "net/Identification.h"
#include "net/Reception.h"
#include "platform/Socket.h"
#include "platform/ThreadAnnotations.h"

namespace pv {

struct User;
class BackConnection;

// One of the listening socket's open connections. Its link is shared with the connection's
// identification worker; the rest is the Sockets form's, on the UI thread.
class IncomingConnection : public ReceiveSource {
  public:
    explicit IncomingConnection(std::shared_ptr<IncomingLink> link) : Link(std::move(link)) {}
    int Handle() const override { return Link->Sock.Fd(); }
    int Available() override { return Link->Sock.Available(); }
    long Receive(void* buffer, std::size_t n) override { return Link->Sock.Receive(buffer, n); }
    bool Connected() override { return Link->Sock.Connected(); }

    std::shared_ptr<IncomingLink> Link;
    // Child of the form, deleted after the connection closes.
    SocketWatcher* Watcher GUARDED_BY(kUiThread) = nullptr;
    QTimer* StallTimer GUARDED_BY(kUiThread) = nullptr;  // child of Watcher
    QString Address GUARDED_BY(kUiThread);               // the peer's dotted address
    User* user GUARDED_BY(kUiThread) = nullptr;  // whose connection identification recorded it as
    bool Identifying GUARDED_BY(kUiThread) = false;  // waiting for its identification worker
    bool Recorded GUARDED_BY(kUiThread) = false;  // identification has recorded it: it may be read
    bool Closing GUARDED_BY(kUiThread) = false;
};

enum class ConnectionSide { Incoming, Back };

struct NetState;

class Connections : public QObject,
                    public BackConnectionSink,
                    private ReadResumer,
                    private IdentificationSink {
    Q_OBJECT
  public:
    // The network state it serves (its registry and its reception) outlives it.
    explicit Connections(NetState& net, QObject* parent = nullptr);
    ~Connections() override;

    QString Caption() const { return caption_; }
    // Opens Listener on all addresses at port. Throws IoError (with errno) when it cannot.
    void Listen(int port);

    // Handlers of Listener and its connections.
    void IncomingConnected(const std::shared_ptr<IncomingConnection>& socket) noexcept;
    void ReadIncoming(int handle) noexcept;
    void IncomingDisconnected(IncomingConnection& socket) noexcept;
    void IncomingError(IncomingConnection& socket, int& errorCode) noexcept;
    void ConnectTimerFired() noexcept;
    // Handlers of every back-connection (BackConnection's).
    void BackConnected(BackConnection& socket) noexcept override;
    void BackDisconnected(BackConnection& socket) noexcept override;
    void BackError(BackConnection& socket, int& errorCode) noexcept override;
    void OnClose() noexcept;

    // Closes the open connection with this handle (running IncomingDisconnected unless
    // quiet: a connection that belongs to nobody); false when there is none.
    bool CloseConnection(int handle, bool quiet = false);
    std::size_t OpenConnections() const {
        AssertUiThread();
        return connections_.size();
    }
    QTimer ConnectTimer GUARDED_BY(kUiThread);

    // Posted by an identification worker once it has written the user's ServerHandle.
    void RecordConnection(int handle, const std::shared_ptr<IncomingLink>& link,
                          User& user) override;
    // Posted by an identification worker for a peer that matches no user.
    void DropConnection(int handle, const std::shared_ptr<IncomingLink>& link) override;
    // Posted by an identification worker that recorded nothing (the connection went meanwhile).
    void IdentificationEnded(int handle, const std::shared_ptr<IncomingLink>& link) override;

  private:
    void OnCreate();
    void Accept();
    bool ShedWithReserve() REQUIRES(kUiThread);
    void PauseListening() REQUIRES(kUiThread);
    void IdentificationOver(IncomingConnection& c);
    void ResumeReading(const QString& host) override;
    void QueueBackConnect(User& user, const QString& address) override;
    void StallCheck(int handle);
    void SweepUnread();
    NetState& net_;
    QString caption_;
    QTimer sweep_ GUARDED_BY(kUiThread);
    // The listener, the open connections and what is counted of them are the UI thread's: the
    // identification workers get only a connection's link, and post what they find.
    Socket listener_ GUARDED_BY(kUiThread);
    std::unique_ptr<SocketWatcher> acceptWatcher_ GUARDED_BY(kUiThread);
    std::map<int, std::shared_ptr<IncomingConnection>> connections_ GUARDED_BY(kUiThread);
    // Connections waiting for identification, by address.
    std::map<QString, int> identifying_ GUARDED_BY(kUiThread);
    std::map<User*, int> recordedOf_ GUARDED_BY(kUiThread);  // each user's recorded connection
    DescriptorReserve reserve_ GUARDED_BY(kUiThread);
    bool outOfDescriptors_ GUARDED_BY(kUiThread) = false;  // logged once for each time they run out
    QTimer resume_ GUARDED_BY(kUiThread);
};

// Queues a user that identification found at address for the connect timer, which opens the
// user's back-connection; starts the timer when it is idle. Any thread.
void QueueBackConnect(User& user, const QString& address);
void BackConnectionUp(User& user);
void UserDisconnected(int handle, ConnectionSide side);
void SetNoDelay(const Socket& socket);
// Users queued for the connect timer (tests look).
std::size_t ConnectQueueLength();

}  // namespace pv
