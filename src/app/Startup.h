// The server's start-up: InitServer.
#pragma once

#include <QString>

#include "core/CoreState.h"
#include "core/Messages.h"

namespace pv {

class MainWindow;
class ServerFrames;

// Start-up: the POP3 directory, Server.ini (written with defaults when missing), the language,
// the registry, each group's template and database, and the verdict line. Never refuses to
// serve; every failure is logged. Throws IoError only when POP3 cannot be created. True when
// the verdict was "Initialization -> Ok!"; verdict, when given, gets the row start-up ended with
// (row 10, 11, or 12 for a settings error).
//
// While Core().lookOnly it creates and writes nothing (a missing POP3 or Server.ini becomes a
// note on standard output, the defaults are looked at in memory); the caller puts a database file
// system in place that keeps the preparation's changes in memory. The window, when there is one,
// gets its captions in the chosen language, and the toolkit its translation. Reception hands its
// complete bodies to frames from now on; the mailboxes that frames' stored mail goes into are
// recovered before it returns (unless look-only).
bool InitServer(const ServerFrames& frames, MainWindow* window, Row* verdict = nullptr);
// A line of its own on standard output, for what only a look-only start-up has to say.
void LookOnlyNote(const QString& text);

}  // namespace pv
