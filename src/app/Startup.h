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
// serve; every failure is logged. Throws IoError only when POP3 cannot be created. True when
// the verdict was "Initialization -> Ok!".
//
// While IsLookOnly() it creates and writes nothing (a missing POP3 or Server.ini becomes a note
// on standard output, the defaults are looked at in memory); the caller puts a database file
// system in place that keeps the preparation's changes in memory.
bool InitServer();
// A line of its own on standard output, for what only a look-only start-up has to say.
void LookOnlyNote(const QString& text);

}  // namespace pv
