// planvora-db restructure: the DB Structure dialog's Restructure for a server without a display.
// The same engine (db/Restructure) with the same plan and the same recovery: what an earlier run
// left behind is finished (or undone) first, a missing database file is made anew, and the
// dates the options give follow the dialog's rules (a start after the end takes the end's date;
// a start or end left out cuts nothing).
//
// The group's database and archive are held under the server's own lock (the flock each of its
// operations takes) for the whole run, so that no change of a day can come between the merge and
// the rewrite and be lost; a file the server (or another program) holds when the command starts
// makes it refuse, with nothing changed. A running server's requests for the group wait for the
// lock meanwhile, as they wait for a backup, and fail when the run is longer.
//
// Only the options drop days: no --first, no cut in front; no --last, none behind. The dialog's
// slider also moves its start date when more days lie before the split than the archive takes,
// which drops the older ones; here that takes a --first, and without one those days stay in the
// database (the output says so). A plan that keeps no day at all is refused without
// --allow-empty.
#pragma once

#include <QStringList>

namespace pvdb {

// The lines of the usage text that describe the command.
extern const char* const kRestructureUsage;

// Runs `planvora-db restructure` with the arguments after the command's name: prints what it
// did on standard output, an error in one line on standard error. Returns the exit status: 0
// done (or shown, with --dry-run), 1 refused with nothing changed, 2 wrong arguments or a
// failure.
int RunRestructure(const QStringList& args);

}  // namespace pvdb
