#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/File.h"
#include "platform/Mutex.h"

namespace pv {
namespace {

thread_local int t_lastError = 0;

int Fail(int err) {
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

}  // namespace

int WsaFromErrno(int err) {
    switch (err) {
        case 0:
            return 0;
        case EINTR:
            return 10004;
        case EBADF:
            return 10009;
        case EACCES:
            return 10013;
        case EFAULT:
            return 10014;
        case EINVAL:
            return 10022;
        case EMFILE:
            return 10024;
        case EAGAIN:
            return 10035;
        case EINPROGRESS:
            return 10036;
        case EALREADY:
            return 10037;
        case ENOTSOCK:
            return 10038;
        case EDESTADDRREQ:
            return 10039;
        case EMSGSIZE:
            return 10040;
        case EPROTOTYPE:
            return 10041;
        case ENOPROTOOPT:
            return 10042;
        case EPROTONOSUPPORT:
            return 10043;
        case ESOCKTNOSUPPORT:
            return 10044;
        case EOPNOTSUPP:
            return 10045;
        case EPFNOSUPPORT:
            return 10046;
        case EAFNOSUPPORT:
            return 10047;
        case EADDRINUSE:
            return 10048;
        case EADDRNOTAVAIL:
            return 10049;
        case ENETDOWN:
            return 10050;
        case ENETUNREACH:
            return 10051;
        case ENETRESET:
            return 10052;
        case ECONNABORTED:
            return 10053;
        case ECONNRESET:
        case EPIPE:  // a send on a connection the peer has reset
            return 10054;
        case ENOBUFS:
            return 10055;
        case EISCONN:
            return 10056;
        case ENOTCONN:
            return 10057;
        case ESHUTDOWN:
            return 10058;
        case ETOOMANYREFS:
            return 10059;
        case ETIMEDOUT:
            return 10060;
        case ECONNREFUSED:
            return 10061;
        case ELOOP:
            return 10062;
        case ENAMETOOLONG:
            return 10063;
        case EHOSTDOWN:
            return 10064;
        case EHOSTUNREACH:
            return 10065;
        case ENOTEMPTY:
            return 10066;
        case EUSERS:
            return 10068;
        case EDQUOT:
            return 10069;
        case ESTALE:
            return 10070;
        case EREMOTE:
            return 10071;
        default:
            return err;  // no Windows Sockets counterpart: logged with an empty name
    }
}

int LastSocketError() {
    return t_lastError;
}
void SetLastSocketError(int code) {
    t_lastError = code;
}

Socket& Socket::operator=(Socket&& o) noexcept {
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
    if (port < 0 || port > 65535) ThrowIoError("listen()", QString::number(port), EINVAL);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) ThrowIoError("socket()", QString::number(port), errno);
    Socket s(fd);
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
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) Fail(errno);
    return Socket(c);
}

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
    if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &n) != 0) return Fail(fd_ < 0 ? EBADF : errno);
    return n;
}

long Socket::Receive(void* buffer, std::size_t n) const {
    ssize_t r = ::recv(fd_, buffer, n, MSG_DONTWAIT);
    if (r < 0) return Fail(errno);
    return static_cast<long>(r);
}

long Socket::Send(const void* data, std::size_t n, bool more) const {
    ssize_t r = ::send(fd_, data, n, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    if (r < 0) return Fail(errno);
    return static_cast<long>(r);
}

bool Socket::WaitWritable(int ms) const {
    pollfd p{fd_, POLLOUT, 0};
    return ::poll(&p, 1, ms) > 0;
}

bool Socket::WaitReadable(int ms) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

int Socket::PendingError() const {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    return WsaFromErrno(err);
}

bool Socket::Connected() const {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0) return false;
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
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void Socket::Shutdown() const {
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

namespace {
// Never destroyed: a lookup that outlasts the end of the process still finds it.
struct LookupSeam {
    Mutex Lock;
    HostNameLookup Installed GUARDED_BY(Lock);
};
LookupSeam& Seam() {
    static LookupSeam* seam = new LookupSeam;
    return *seam;
}
}  // namespace

void SetHostNameLookup(HostNameLookup lookup) {
    LookupSeam& seam = Seam();
    MutexLock lock(seam.Lock);
    seam.Installed = std::move(lookup);
}

bool IsOutOfDescriptors(int wsaCode) {
    return wsaCode == WsaFromErrno(EMFILE) || wsaCode == WsaFromErrno(ENFILE) ||
           wsaCode == WsaFromErrno(ENOBUFS) || wsaCode == WsaFromErrno(ENOMEM);
}

bool DescriptorReserve::Take() {
    if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
}

void DescriptorReserve::Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

QString ConfirmedHostName(const QString& dottedAddress) {
    HostNameLookup installed;
    {
        LookupSeam& seam = Seam();
        MutexLock lock(seam.Lock);
        installed = seam.Installed;
    }
    if (installed) return installed(dottedAddress);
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

SocketWatcher::~SocketWatcher() {
    Stop();
}

void SocketWatcher::Retire(QSocketNotifier*& n) {
    if (!n) return;
    n->setEnabled(false);
    n->disconnect();
    n->deleteLater();  // parented to us, so it goes with us if the loop never runs again
    n = nullptr;
}

void SocketWatcher::Watch(int fd, std::function<void()> onReadable,
                          std::function<void()> onWritable) {
    Stop();
    if (onReadable) {
        read_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(read_, &QSocketNotifier::activated, this, [f = std::move(onReadable)] { f(); });
    }
    if (onWritable) {
        write_ = new QSocketNotifier(fd, QSocketNotifier::Write, this);
        connect(write_, &QSocketNotifier::activated, this, [f = std::move(onWritable)] { f(); });
    }
}

void SocketWatcher::Stop() {
    Retire(read_);
    Retire(write_);
}

void SocketWatcher::EnableRead(bool on) {
    if (read_) read_->setEnabled(on);
}

void SocketWatcher::EnableWrite(bool on) {
    if (write_) write_->setEnabled(on);
}

}  // namespace pv
