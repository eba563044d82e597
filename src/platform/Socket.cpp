#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "platform/File.h"
#include "platform/Mutex.h"

namespace pv {
namespace {

// errno's counterpart, and per thread for the same reason: it is set by the failing call and read
// right after it on the same thread, behind interfaces that return only a count (Receive, Send,
// ReceiveSource). An owner object would be shared by every thread that uses a socket.
thread_local int t_lastError = 0;

int Fail(int err) {
    // A call that succeeds does not reset the code, so it has meaning only right after a failure.
    t_lastError = WsaFromErrno(err);
    return -1;
}

bool ParseAddress(const QString& address, int port, sockaddr_in* out) {
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<std::uint16_t>(port));
    QByteArray a = address.toLatin1();
    return ::inet_pton(AF_INET, a.constData(), &out->sin_addr) == 1;
}

// errno to its Windows Sockets code; an errno without one keeps its number.
struct ErrnoCode {
    int Errno;
    int Wsa;
};
constexpr ErrnoCode kWsaCodes[] = {
    {EINTR, 10004},           {EBADF, 10009},
    {EACCES, 10013},          {EFAULT, 10014},
    {EINVAL, 10022},          {EMFILE, 10024},
    {EAGAIN, 10035},          {EINPROGRESS, 10036},
    {EALREADY, 10037},        {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039},    {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},      {ENOPROTOOPT, 10042},
    {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},      {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049},   {ENETDOWN, 10050},
    {ENETUNREACH, 10051},     {ENETRESET, 10052},
    {ECONNABORTED, 10053},    {ECONNRESET, 10054},
    {EPIPE, 10054},  // a send on a connection the peer has reset
    {ENOBUFS, 10055},         {EISCONN, 10056},
    {ENOTCONN, 10057},        {ESHUTDOWN, 10058},
    {ETOOMANYREFS, 10059},    {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061},    {ELOOP, 10062},
    {ENAMETOOLONG, 10063},    {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},    {ENOTEMPTY, 10066},
    {EUSERS, 10068},          {EDQUOT, 10069},
    {ESTALE, 10070},          {EREMOTE, 10071},
};

}  // namespace

int WsaFromErrno(int err) {
    for (const ErrnoCode& c : kWsaCodes)
        if (c.Errno == err) return c.Wsa;
    return err;  // no Windows Sockets counterpart: logged with an empty name
}

int LastSocketError() {
    return t_lastError;
}
void SetLastSocketError(int code) {
    t_lastError = code;
}

Socket& Socket::operator=(Socket&& o) noexcept {
    // Without this test a self-assignment would close the descriptor and lose it. The source is
    // left at -1, so one object owns the descriptor.
    if (this != &o) {
        Close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

Socket Socket::Listen(int port) {
    return ListenOn(QString(), port);
}

Socket Socket::ListenOn(const QString& address, int port) {
    // Checked before the cast to 16 bits, which would turn 65536 into 0. Port 0 itself passes: the
    // kernel then picks a free port, which LocalPort reports.
    if (port < 0 || port > 65535) ThrowIoError("listen()", QString::number(port), EINVAL);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) ThrowIoError("socket()", QString::number(port), errno);
    Socket s(fd);
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    if (address.isEmpty()) {
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
    } else if (!ParseAddress(address, port, &addr)) {
        ThrowIoError("listen()", address, EINVAL);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, SOMAXCONN) != 0)
        ThrowIoError("listen()", QString::number(port), errno);
    return s;
}

Socket Socket::Accept() const {
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the flags
    // are given again. With no connection waiting, the result holds -1 and the last error is
    // 10035.
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) Fail(errno);
    return Socket(c);
}

// Sets immediate to 0 when the connection is already up, to -1 while it is under way, and
// otherwise to the Windows Sockets code of the failure.
Socket Socket::ConnectStart(const QString& address, int port, int* immediate,
                            const QString& bindAddress) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *immediate = WsaFromErrno(errno);
        t_lastError = *immediate;
        return Socket();
    }
    Socket s(fd);
    sockaddr_in addr{};
    if (!ParseAddress(address, port, &addr)) {
        // The socket stays, so that its handle names the connection in the error event.
        *immediate = kWsaHostNotFound;
        t_lastError = kWsaHostNotFound;
        return s;
    }
    if (!bindAddress.isEmpty()) {
        sockaddr_in local{};
        // A connection from another address than the one asked for would be a different
        // station: a failed bind is the connect's failure.
        if (ParseAddress(bindAddress, 0, &local) &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            *immediate = WsaFromErrno(errno);
            t_lastError = *immediate;
            return s;
        }
    }
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // EINTR counts as under way because the kernel goes on connecting after the interruption.
    if (r == 0)
        *immediate = 0;
    else if (errno == EINPROGRESS || errno == EINTR)
        *immediate = -1;
    else
        *immediate = WsaFromErrno(errno);
    return s;
}

int Socket::Available() const {
    int n = 0;
    // A closed socket never reaches ioctl, so errno would be left over from some other call;
    // EBADF, 10009, stands in for it.
    if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &n) != 0) return Fail(fd_ < 0 ? EBADF : errno);
    return n;
}

long Socket::Receive(void* buffer, std::size_t n) const {
    // 0 means the peer has finished sending, or that n was 0. An open connection with nothing to
    // read gives -1 and 10035.
    ssize_t r = ::recv(fd_, buffer, n, MSG_DONTWAIT);
    if (r < 0) return Fail(errno);
    return static_cast<long>(r);
}

long Socket::Send(const void* data, std::size_t n, bool more) const {
    // MSG_NOSIGNAL makes a broken connection an EPIPE, reported as 10054, instead of a signal.
    // MSG_MORE holds back a partly filled segment for the data to come. The result may be less
    // than n.
    ssize_t r = ::send(fd_, data, n, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    if (r < 0) return Fail(errno);
    return static_cast<long>(r);
}

long Socket::SendPieces(const Piece* pieces, int count) const {
    iovec v[64];
    // At most 64 pieces go out in one call: of 100, the last 36 are not offered. The caller has to
    // go by the returned byte count, which can also end inside a piece.
    const int n = std::min(count, 64);
    for (int i = 0; i < n; ++i) {
        v[i].iov_base = const_cast<void*>(pieces[i].data);
        v[i].iov_len = pieces[i].size;
    }
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = static_cast<std::size_t>(n);
    ssize_t r = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0) return Fail(errno);
    return static_cast<long>(r);
}

long Socket::Unacknowledged() const {
    // The count takes in bytes still waiting to be sent as well as those sent but not
    // acknowledged.
    int n = 0;
    if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &n) != 0) return Fail(fd_ < 0 ? EBADF : errno);
    return n;
}

bool Socket::WaitWritable(int ms) const {
    pollfd p{fd_, POLLOUT, 0};
    // True also on an error or hang-up, so it does not prove that a send will work. A timeout and
    // an interrupted poll both give false.
    return ::poll(&p, 1, ms) > 0;
}

bool Socket::WaitReadable(int ms) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

int Socket::PendingError() const {
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so a second call gives 0 unless something new has failed. 0
    // is not in the table and comes back as 0.
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    return WsaFromErrno(err);
}

bool Socket::Connected() const {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    // A peer that has closed only its sending side counts as gone, even if data it sent is still
    // unread.
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
}

void Socket::SetNoDelay() const {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void Socket::SetKeepAlive() const {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
}

void Socket::SetLingerReset() const {
    // On with a time of zero: closing then drops unsent data and resets the connection instead of
    // ending it in the normal way.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void Socket::Shutdown() const {
    // Ends both directions but keeps the descriptor, so its number cannot be given to another
    // socket before Close.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

QString Socket::PeerAddress() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return QString();
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return QString::fromLatin1(text);
}

int Socket::LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    return ntohs(a.sin_port);
}

bool IsOutOfDescriptors(int wsaCode) {
    // ENFILE and ENOMEM have no row in the table and compare by their own errno numbers; EMFILE is
    // 10024 and ENOBUFS 10055.
    return wsaCode == WsaFromErrno(EMFILE) || wsaCode == WsaFromErrno(ENFILE) ||
           wsaCode == WsaFromErrno(ENOBUFS) || wsaCode == WsaFromErrno(ENOMEM);
}

bool DescriptorReserve::Take() {
    // Holds a descriptor only to occupy a place in the process's table; Release frees that place
    // for another call. Taking it twice opens nothing new.
    if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
}

void DescriptorReserve::Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

// The system's answer, asked on a lookup thread.
QString SystemConfirmedHostName(const QString& dottedAddress) {
    sockaddr_in a{};
    if (!ParseAddress(dottedAddress, 0, &a)) return QString();
    char host[NI_MAXHOST] = {};
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0,
                      NI_NAMEREQD) != 0)
        return QString();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &res) != 0) return QString();
    bool confirmed = false;
    for (addrinfo* p = res; p && !confirmed; p = p->ai_next) {
        auto* in = reinterpret_cast<sockaddr_in*>(p->ai_addr);
        confirmed = in->sin_addr.s_addr == a.sin_addr.s_addr;
    }
    ::freeaddrinfo(res);
    return confirmed ? QString::fromLocal8Bit(host) : QString();
}

// One lookup's answer, shared by the thread that runs it and the one that asked: whichever lets
// go last frees it, so a lookup that ends after its asker gave up writes into a slot that still
// exists and that nobody reads any more.
struct LookupSlot {
    explicit LookupSlot(QString address) : Address(std::move(address)) {}
    const QString Address;
    Mutex Lock;
    CondVar Finished;
    bool Done GUARDED_BY(Lock) = false;
    QString Name GUARDED_BY(Lock);
};

}  // namespace

// Threads are started as lookups come, up to kMaxLookupsInFlight, and kept: each holds this
// (with the resolver), so a lookup that outlasts the resolver's owner, or the process's orderly
// end, still finds its queue and the installed lookup. A lookup waits in Queue for a free thread;
// an asker that gives up takes its lookup off again, so the queue never holds more than the
// askers still waiting.
struct NameResolver::Shared {
    Mutex SeamLock;
    HostNameLookup Installed GUARDED_BY(SeamLock);
    Mutex Lock;
    CondVar Queued;
    std::deque<std::shared_ptr<LookupSlot>> Queue GUARDED_BY(Lock);
    std::size_t Threads GUARDED_BY(Lock) = 0;
    std::size_t Idle GUARDED_BY(Lock) = 0;
    // The owner has gone: a thread that finds nothing queued ends instead of waiting.
    bool Closed GUARDED_BY(Lock) = false;
};

namespace {

QString ConfirmedHostNameOf(NameResolver::Shared& shared, const QString& dottedAddress) {
    HostNameLookup installed;
    {
        MutexLock lock(shared.SeamLock);
        installed = shared.Installed;
    }
    if (installed) return installed(dottedAddress);
    return SystemConfirmedHostName(dottedAddress);
}

void LookupThread(const std::shared_ptr<NameResolver::Shared>& held) {
    NameResolver::Shared& pool = *held;
    for (;;) {
        std::shared_ptr<LookupSlot> slot;
        {
            MutexLock lock(pool.Lock);
            ++pool.Idle;
            while (pool.Queue.empty() && !pool.Closed) pool.Queued.Wait(lock);
            --pool.Idle;
            if (pool.Queue.empty()) {
                --pool.Threads;
                return;
            }
            slot = std::move(pool.Queue.front());
            pool.Queue.pop_front();
        }
        QString name;
        try {
            name = ConfirmedHostNameOf(pool, slot->Address);
        } catch (...) {
        }
        {
            MutexLock lock(slot->Lock);
            slot->Name = std::move(name);
            slot->Done = true;
        }
        slot->Finished.NotifyAll();
    }
}

}  // namespace

NameResolver::NameResolver() : shared_(std::make_shared<Shared>()) {}

NameResolver::~NameResolver() {
    {
        MutexLock lock(shared_->Lock);
        shared_->Closed = true;
    }
    shared_->Queued.NotifyAll();
}

void NameResolver::SetLookup(HostNameLookup lookup) {
    MutexLock lock(shared_->SeamLock);
    shared_->Installed = std::move(lookup);
}

QString NameResolver::ConfirmedHostName(const QString& dottedAddress) const {
    return ConfirmedHostNameOf(*shared_, dottedAddress);
}

std::optional<QString> NameResolver::ConfirmedHostNameWithin(
    const QString& dottedAddress, std::chrono::milliseconds timeout) const {
    return Share().ConfirmedHostNameWithin(dottedAddress, timeout);
}

std::optional<QString> NameResolver::Asker::ConfirmedHostNameWithin(
    const QString& dottedAddress, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto slot = std::make_shared<LookupSlot>(dottedAddress);
    Shared& pool = *shared_;
    bool startThread = false;
    {
        MutexLock lock(pool.Lock);
        pool.Queue.push_back(slot);
        // Idle threads each take one of the queued lookups; only what they leave needs another.
        if (pool.Queue.size() > pool.Idle && pool.Threads < kMaxLookupsInFlight) {
            ++pool.Threads;
            startThread = true;
        }
    }
    pool.Queued.NotifyOne();
    if (startThread) {
        try {
            std::thread([held = shared_] { LookupThread(held); }).detach();
        } catch (...) {
            // The lookup waits for a thread that is there, or runs out of time.
            MutexLock lock(pool.Lock);
            --pool.Threads;
        }
    }
    {
        MutexLock lock(slot->Lock);
        while (!slot->Done && slot->Finished.WaitUntil(lock, deadline)) {
        }
        if (slot->Done) return slot->Name;
    }
    MutexLock lock(pool.Lock);
    auto queued = std::find(pool.Queue.begin(), pool.Queue.end(), slot);
    if (queued != pool.Queue.end()) pool.Queue.erase(queued);
    return std::nullopt;
}

}  // namespace pv
