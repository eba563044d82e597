/*
 * Prepares the input of the operations tests and runs the programs they examine. A test writes a
 * configuration and raw day records into a directory, runs a command to its end and compares its
 * output, or compares two snapshots of the directory. Day files are the records' bytes in memory
 * order, so they follow the layout of pv::DayRecord.
 */
#include "OpsSupport.h"

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

namespace opstest {

QString IniWith(int port, const QString& name, const QStringList& users) {
    QString ini = QString(
                      "[Options]\nLanguage=0\n\n[NetWork]\nPort=%1\nDirectSend=1\nReconnect=5\n"
                      "TCPNoDelay=1\nDebug=0\n\n[DataBases]\nCount=1\nAlias1=Office\n\n"
                      "[DataBase - 1]\nName=%2\nCount=7\nCountArc=30\nTime Begin=9\n"
                      "Time End=20\nStep=0\nUserCount=%3\nArchive Link=0\n")
                      .arg(port)
                      .arg(name)
                      .arg(users.size());
    for (int k = 0; k < users.size(); ++k) ini += QString("User_%1=%2\n").arg(k + 1).arg(users[k]);
    return ini;
}

pv::DayRecord DayOf(double date, const QString& title) {
    pv::DayRecord day{};
    pv::BuildTemplate(day, 9, 20, 0);
    day.Date = date;
    day.Title.assign(title);
    return day;
}

void WriteDayFile(const QString& path, const std::vector<pv::DayRecord>& days,
                  const QByteArray& tail) {
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    for (const auto& d : days) f.write(reinterpret_cast<const char*>(&d), sizeof d);
    f.write(tail);
}

Run RunProgram(const QString& program, const QStringList& args, const QStringList& env) {
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("LC_ALL", "C");
    e.insert("TZ", "UTC");
    // Inserted last, so a caller's LC_ALL or TZ replaces the defaults above.
    for (const QString& kv : env) {
        qsizetype eq = kv.indexOf('=');
        e.insert(kv.left(eq), kv.mid(eq + 1));
    }
    p.setProcessEnvironment(e);
    p.start(program, args);
    Run r;
    // Also false when the program could not be started. That, a timeout and a crash all give
    // status -1, which no normal exit has.
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

QMap<QString, QByteArray> Snapshot(const QString& dir) {
    QMap<QString, QByteArray> files;
    QDirIterator it(dir, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QString path = it.next();
        QFile f(path);
        // A directory cannot be read as a file, so it gets a marker; even a new empty directory
        // then changes the snapshot.
        QByteArray bytes = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<dir>");
        files[path.mid(dir.size())] = bytes;
    }
    return files;
}

}  // namespace opstest
