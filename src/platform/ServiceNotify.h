// Tells the service manager how start-up and shutdown go (readiness, stopping) and what the
// server has (a status line). Nothing happens when the server was not started by one:
// NOTIFY_SOCKET is then unset.
#pragma once

#include <QString>

namespace pv {

class UiThread;

// The port listens and start-up has logged what it found: clients may come.
void NotifyReady();
// The quit signal arrived and the server is on its way out.
void NotifyStopping();

// Whether a service manager listens (NOTIFY_SOCKET names a socket this process can reach).
bool ServiceManagerListens(const UiThread& ui);
// Sends STATUS=text. Never waits: when the manager's queue is full, or nobody listens, the
// line is not sent and the result is false, so that the caller can send it again later. UI
// thread (ui's).
bool NotifyStatus(const UiThread& ui, const QString& text);

// Whether standard output is the system journal's stream: JOURNAL_STREAM, which the service
// manager sets to the device and inode of the stream it connects, names this process's
// standard output (a child that inherited the variable but writes elsewhere sees false).
// Decided once, at the first call.
bool StdoutIsJournal();

}  // namespace pv
