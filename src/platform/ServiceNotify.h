// Tells the service manager how start-up and shutdown go (readiness, stopping). Nothing
// happens when the server was not started by one: NOTIFY_SOCKET is then unset.
#pragma once

namespace pv {

// The port listens and start-up has logged what it found: clients may come.
void NotifyReady();
// The quit signal arrived and the server is on its way out.
void NotifyStopping();

}  // namespace pv
