// The server's entry and start-up: process-wide state and InitServer.
#pragma once

#include <QString>
#include <atomic>
#include <cstdint>

namespace pv {

extern QString ExeDir;   // directory of the executable, no trailing slash
extern QString Pop3Dir;  // ExeDir + "/POP3": mailboxes, message files and spool files
extern std::atomic<bool> LoopEnded;
extern std::atomic<std::int32_t> ForwardFailures;

// True when no person is there to answer a window: no display, or Qt's offscreen or minimal
// platform. Dialogs then answer their default at once.
bool IsHeadless();
void SetHeadless(bool headless);

// Start-up: the POP3 directory, Server.ini (written with defaults when missing), the language,
// the registry, each group's template and database, and the verdict line. Never refuses to
// serve; every failure is logged. Throws IoError only when POP3 cannot be created.
void InitServer();

}  // namespace pv
