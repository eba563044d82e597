// SIGTERM, SIGINT and SIGHUP as an event of the UI thread: the handler only writes a byte to a
// pipe, and a notifier on the pipe runs the callback from the event loop.
#pragma once

#include <functional>

namespace pv {

// A log reader that goes away (a closed standard output) must not end the server: writes to it
// then fail quietly instead of raising SIGPIPE.
void IgnoreBrokenPipe();

// Call once the application object exists.
void InstallQuitSignals(std::function<void()> onSignal);

}  // namespace pv
