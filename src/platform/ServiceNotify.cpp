#include "platform/ServiceNotify.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <QByteArray>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/UiThread.h"

namespace pv {

// sd_notify returns 0 without a socket and a negative errno when sending fails; neither
// changes what the server does, so the result is not looked at.
void NotifyReady() {
    (void)sd_notify(0, "READY=1\nSTATUS=Listening");
}

void NotifyStopping() {
    (void)sd_notify(0, "STOPPING=1");
}

// NOTIFY_SOCKET as the manager sets it: a path, or "@" and the name of an abstract socket.
StatusNotifier::StatusNotifier(const UiThread& ui) : ui_(ui) {
    AssertOnUiThread(ui_);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the server changes its environment
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (!name || (name[0] != '/' && name[0] != '@')) return;
    const std::size_t n = std::strlen(name);
    if (n >= sizeof address_.sun_path) return;
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, name, n);
    if (name[0] == '@') address_.sun_path[0] = '\0';
    length_ =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (name[0] == '@' ? 0 : 1));
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

StatusNotifier::~StatusNotifier() {
    if (fd_ >= 0) ::close(fd_);
}

bool StatusNotifier::Listens() const {
    AssertOnUiThread(ui_);
    return fd_ >= 0;
}

bool StatusNotifier::Send(const QString& text) {
    AssertOnUiThread(ui_);
    if (fd_ < 0) return false;
    // One line: a line break would start a field of the manager's own.
    QString line = text;
    line.replace('\n', ' ');
    const QByteArray message = "STATUS=" + line.toUtf8();
    const ssize_t sent = ::sendto(
        fd_, message.constData(), static_cast<std::size_t>(message.size()),
        MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address_), length_);
    return sent == message.size();
}

bool StdoutIsJournal() {
    static const bool journal = [] {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the server changes its environment
        const char* stream = std::getenv("JOURNAL_STREAM");
        if (!stream) return false;
        std::uintmax_t device = 0;
        std::uintmax_t inode = 0;
        char rest = 0;
        // NOLINTNEXTLINE(cert-err34-c): a value that does not parse means no journal
        if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &rest) != 2)
            return false;
        struct stat out {};
        if (::fstat(STDOUT_FILENO, &out) != 0) return false;
        return static_cast<std::uintmax_t>(out.st_dev) == device &&
               static_cast<std::uintmax_t>(out.st_ino) == inode;
    }();
    return journal;
}

}  // namespace pv
