#include "net/SocksServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/File.h"

namespace pv {

TFormSocksServer* FormSocksServer = nullptr;

TFormSocksServer::TFormSocksServer(QObject* parent) : QObject(parent) { FormCreate(); }

TFormSocksServer::~TFormSocksServer() {
    connections_.clear();
    acceptNotifier_.reset();
    if (listenFd_ >= 0) ::close(listenFd_);
    if (FormSocksServer == this) FormSocksServer = nullptr;
}

void TFormSocksServer::FormCreate() { caption_ = "Planvora"; }

void TFormSocksServer::Listen(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) ThrowIoError("socket()", QString::number(port), errno);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (port < 0 || port > 65535 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        int err = port < 0 || port > 65535 ? EINVAL : errno;
        ::close(fd);
        ThrowIoError("listen()", QString::number(port), err);
    }
    listenFd_ = fd;
    acceptNotifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(acceptNotifier_.get(), &QSocketNotifier::activated, this, &TFormSocksServer::Accept);
}

void TFormSocksServer::Accept() {
    for (;;) {
        int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) return;
        // Until connections are served, an accepted one is only watched for its end.
        auto n = std::make_unique<QSocketNotifier>(c, QSocketNotifier::Read);
        connect(n.get(), &QSocketNotifier::activated, this, [this, c] {
            char buf[4096];
            ssize_t r = ::recv(c, buf, sizeof buf, 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                // Never destroy the notifier inside its own handler.
                connections_[c].release()->deleteLater();
                connections_.erase(c);
                ::close(c);
            }
        });
        connections_[c] = std::move(n);
    }
}

}  // namespace pv
