// Helpers of the operations tests: a server configuration with one group, day files written
// from a template, commands run to their end, a directory's bytes for a before/after look.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <vector>

#include "db/Records.h"

namespace opstest {

// Server.ini with one group "Office" on database name (may be empty) and the given users
// ("host::name" values).
QString IniWith(int port, const QString& name, const QStringList& users = {});

// A template day (begin 9, end 20, step 0) of whole day date, titled title.
pv::DayRecord DayOf(double date, const QString& title = {});
void WriteDayFile(const QString& path, const std::vector<pv::DayRecord>& days,
                  const QByteArray& tail = {});

struct Run {
    int status = -1;
    QString out;
    QString err;
};
// Runs program to its end (at most 60 s) with LC_ALL=C and TZ=UTC added to the environment.
Run RunProgram(const QString& program, const QStringList& args, const QStringList& env = {});

// Every file under dir (relative name -> bytes).
QMap<QString, QByteArray> Snapshot(const QString& dir);

}  // namespace opstest
