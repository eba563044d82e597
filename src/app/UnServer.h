// The server's entry and start-up: process-wide state and InitServer.
#pragma once

#include <QString>
#include <atomic>
#include <cstdint>

#include "core/Paths.h"

namespace pv {

extern std::atomic<bool> LoopEnded;
extern std::atomic<std::int32_t> ForwardFailures;

// Start-up: the POP3 directory, Server.ini (written with defaults when missing), the language,
// the registry, each group's template and database, and the verdict line. Never refuses to
// serve; every failure is logged. Throws IoError only when POP3 cannot be created.
void InitServer();

}  // namespace pv
