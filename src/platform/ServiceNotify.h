// Tells the service manager how start-up and shutdown go (readiness, stopping) and what the
// server has (a status line). Nothing happens when the server was not started by one:
// NOTIFY_SOCKET is then unset.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <QString>

namespace pv {

class UiThread;

// The port listens and start-up has logged what it found: clients may come.
void NotifyReady();
// The quit signal arrived and the server is on its way out.
void NotifyStopping();

// The status line goes out from the UI thread whenever the figures change, for the life of the
// server, so it takes a socket of its own that never blocks: sd_notify's blocks while the
// manager's queue is full, and a manager that stops reading would stop the server with it. Made
// once, by whoever sends the status, on ui's thread, which alone uses it.
class StatusNotifier {
  public:
    // Reads NOTIFY_SOCKET and makes the socket (close-on-exec).
    explicit StatusNotifier(const UiThread& ui);
    ~StatusNotifier();
    StatusNotifier(const StatusNotifier&) = delete;
    StatusNotifier& operator=(const StatusNotifier&) = delete;

    // Whether a service manager listens (NOTIFY_SOCKET names a socket this process can reach).
    bool Listens() const;
    // Sends STATUS=text. Never waits: when the manager's queue is full, or nobody listens, the
    // line is not sent and the result is false, so that the caller can send it again later.
    bool Send(const QString& text);

  private:
    const UiThread& ui_;
    int fd_ = -1;
    sockaddr_un address_{};
    socklen_t length_ = 0;
};

// Whether standard output is the system journal's stream: JOURNAL_STREAM, which the service
// manager sets to the device and inode of the stream it connects, names this process's
// standard output (a child that inherited the variable but writes elsewhere sees false).
// Decided once, at the first call.
bool StdoutIsJournal();

}  // namespace pv
