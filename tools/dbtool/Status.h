// The figures of a server's data directory, read from its files as `planvora-db status` prints
// them: the users Server.ini configures, the messages waiting in their mailboxes, and per group
// its database, archive and journal. It reads without the server's lock like the rest of the
// tool, so it may run beside a running server; the figures are then those of the moment each
// file was read.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace pvdb {

// The lines to print; none when dataDir holds no Server.ini.
std::optional<QStringList> DataDirStatus(const QString& dataDir);

}  // namespace pvdb
