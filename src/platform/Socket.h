// Non-blocking IPv4 TCP sockets as the server's socket components need them, and the small
// notifier-backed watcher through which the net code sees a socket as readable or writable.
//
// Errors leave the socket layer as Windows Sockets codes (errno mapped, 11001 for a failed name
// lookup); LastSocketError() is the last such code of the calling thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace pv {

constexpr int kWsaWouldBlock = 10035;
constexpr int kWsaConnReset = 10054;
constexpr int kWsaConnRefused = 10061;
constexpr int kWsaHostNotFound = 11001;

int WsaFromErrno(int err);
int LastSocketError();
void SetLastSocketError(int code);

// One TCP descriptor, closed when the object goes. Move-only.
class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { Close(); }
    Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Socket& operator=(Socket&& o) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // A listening socket on all addresses; throws IoError with errno when it cannot.
    static Socket Listen(int port);
    // A listening socket on one address (workstations bind their own 127.0.0.N).
    static Socket ListenOn(const QString& address, int port);
    // The next waiting connection, non-blocking; invalid when none is waiting.
    Socket Accept() const;
    // Starts a non-blocking connect. Returns the socket; *immediate is 0 when the connect already
    // finished, the error code when it already failed, -1 while it is in progress. bindAddress,
    // when not empty, is the source address.
    static Socket ConnectStart(const QString& address, int port, int* immediate,
                               const QString& bindAddress = QString());

    bool Valid() const { return fd_ >= 0; }
    int Fd() const { return fd_; }

    // Bytes waiting to be read; -1 on error.
    int Available() const;
    // >0 bytes read, 0 end of stream, -1 error (LastSocketError; 10035 when it would block).
    long Receive(void* buffer, std::size_t n) const;
    // Bytes taken (>= 0), or -1 (LastSocketError). Never raises SIGPIPE. more: further bytes
    // follow at once, so the kernel may hold these back to go out with them.
    long Send(const void* data, std::size_t n, bool more = false) const;
    // One call for several pieces, in order: bytes taken (>= 0), or -1 (LastSocketError). Never
    // raises SIGPIPE. At most 64 pieces are looked at.
    struct Piece {
        const void* data;
        std::size_t size;
    };
    long SendPieces(const Piece* pieces, int count) const;
    // Bytes taken by Send that the peer's TCP stack has not acknowledged yet (sent or not);
    // -1 when it cannot be told. 0 means the peer has every byte written so far.
    long Unacknowledged() const;
    // Waits up to ms for room to send; true when there is room or the socket has failed.
    bool WaitWritable(int ms) const;
    // Waits up to ms for bytes or the end; true when readable.
    bool WaitReadable(int ms) const;
    // The pending error of the socket (SO_ERROR) as a Windows Sockets code; 0 when none.
    int PendingError() const;
    // False once the peer has closed or reset the connection, or it has failed.
    bool Connected() const;
    void SetNoDelay() const;
    void SetKeepAlive() const;
    // Closing with a reset instead of an orderly end.
    void SetLingerReset() const;
    void Shutdown() const;
    void Close();

    QString PeerAddress() const;
    int LocalPort() const;

  private:
    int fd_ = -1;
};

// What a confirmed host name lookup asks instead of the system's resolver (tests install one that
// is slow, or that names a loopback address).
using HostNameLookup = std::function<QString(const QString& dottedAddress)>;

// Lookups that may run at once. Nobody can cut a lookup short, so a resolver that never answers
// keeps each one's thread for good: this many, and no more, whatever comes.
constexpr int kMaxLookupsInFlight = 16;

// The peer host names of one server: the lookup installed in place of the system's resolver, and
// the small pool of threads the lookups run on. Its threads are detached and may stay in the
// resolver for minutes, past the owner's end: they share what they use with the owner, so that
// whichever lets go last frees it.
class NameResolver {
  public:
    NameResolver();
    ~NameResolver();
    NameResolver(const NameResolver&) = delete;
    NameResolver& operator=(const NameResolver&) = delete;

    // Installs lookup in place of the system's resolver, for the lookups that start from now on;
    // empty restores the system's. Any thread.
    void SetLookup(HostNameLookup lookup);
    // The peer's host name by reverse lookup, counted only when a forward lookup of that name
    // gives back the same address; empty otherwise. Blocks: never on the UI thread.
    QString ConfirmedHostName(const QString& dottedAddress) const;
    // ConfirmedHostName on the pool's threads, waited for until timeout has passed, so that the
    // asker is never held longer. Empty (no value) when the timeout came first: a lookup still
    // waiting for a thread is then not started, and one already running is left to end in its
    // own time, its result dropped.
    std::optional<QString> ConfirmedHostNameWithin(const QString& dottedAddress,
                                                   std::chrono::milliseconds timeout) const;

    struct Shared;
    // What an asker holds that may find the resolver's owner gone by the time its lookup ends
    // (a worker that waits outside its gate): it shares the lookups' state.
    class Asker {
      public:
        std::optional<QString> ConfirmedHostNameWithin(const QString& dottedAddress,
                                                       std::chrono::milliseconds timeout) const;

      private:
        friend class NameResolver;
        explicit Asker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        std::shared_ptr<Shared> shared_;
    };
    Asker Share() const { return Asker(shared_); }

  private:
    std::shared_ptr<Shared> shared_;
};

// Whether a failed call ran out of descriptors (or the kernel memory for one).
bool IsOutOfDescriptors(int wsaCode);

// One descriptor held back for the moment all others are in use: giving it up lets a listener
// take a waiting connection and close it, instead of leaving it to wait (and the listener's event
// to come again at once, for ever).
class DescriptorReserve {
  public:
    DescriptorReserve() = default;
    ~DescriptorReserve() { Release(); }
    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;
    bool Take();
    void Release();
    bool Held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// The epoll set that the watchers of one thread share, which the event loop sees as a single
// descriptor. Its owner (the network state) makes it and gives it to every watcher; the set
// itself is made on the thread of the first watch, as a child of the application object there,
// so that it goes with the event loop it is registered with (a later application object gets a
// fresh one). Watchers that outlive it watch nothing. One thread uses it.
class WatchHub {
  public:
    WatchHub();
    ~WatchHub();
    WatchHub(const WatchHub&) = delete;
    WatchHub& operator=(const WatchHub&) = delete;

    class Loop;
    Loop& Current();

  private:
    QPointer<QObject> loop_;
};

// Watches one descriptor on the UI thread. Level-triggered: a handler that leaves bytes waiting
// is called again, so callers switch reading off while they cannot make progress.
//
// Every watcher given one hub shares its epoll set, which the event loop sees as a single
// descriptor: a loop turn costs the same with one connection as with a thousand, where a
// notifier per socket would have the loop poll each of them on every turn.
class SocketWatcher : public QObject {
  public:
    explicit SocketWatcher(WatchHub& hub, QObject* parent = nullptr)
        : QObject(parent), hub_(hub) {}
    ~SocketWatcher() override;
    // Watches fd from now on, both directions enabled where a handler is given; an earlier
    // descriptor is no longer watched. A handler may stop or re-arm its watcher, or watch
    // another descriptor, from inside its own call.
    void Watch(int fd, std::function<void()> onReadable, std::function<void()> onWritable);
    void Stop();
    void EnableRead(bool on);
    void EnableWrite(bool on);

    struct Registration;

  private:
    WatchHub& hub_;
    std::shared_ptr<Registration> watched_;
};

}  // namespace pv
