// planvora-db: the administrator's look inside the server's files. It only reads, and without
// the server's lock, so it may run while the server runs.
//
//   planvora-db info FILE        what a database, archive, mailbox index or journal holds
//   planvora-db check FILE       the same, as problems; exit status 1 when there is any
//   planvora-db dump FILE [--from DATE] [--to DATE] [--json]
//   planvora-db export-ics FILE --out FILE.ics [--from DATE] [--to DATE] [--begin H] [--step S]
//   planvora-db journal FILE     the change journal of a database (FILE or FILE.journal)
//   planvora-db backup DATA_DIR DEST   a consistent copy of a data directory, checked; the one
//                                command that takes the server's lock, one file at a time
//   planvora-db status DATA_DIR  users, messages waiting, and each group's files
//   planvora-db restructure DATA_DIR GROUP [options]   the DB Structure dialog's Restructure,
//                                under the group's locks for the whole run

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>

#include "core/EventLog.h"
#include "core/SettingsKeys.h"
#include "db/Journal.h"
#include "dbtool/Backup.h"
#include "dbtool/Export.h"
#include "dbtool/Inspect.h"
#include "dbtool/Restructure.h"
#include "dbtool/Status.h"
#include "platform/File.h"
#include "platform/Profile.h"
#include "platform/Text.h"

namespace {

// The largest hour count --begin and --step take.
constexpr int kLastHour = 23;

// Every byte of the text, whatever it holds: a NUL must not end the output.
void Out(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
}

void Err(const QString& text) {
    std::fputs(("planvora-db: " + text + "\n").toUtf8().constData(), stderr);
}

// The usage text: on standard output with status 0 when asked for, on standard error with
// status 2 after wrong arguments.
int Usage(bool asked = false) {
    std::fputs(
        "Usage: planvora-db COMMAND FILE [options]\n"
        "       planvora-db status DATA_DIR\n"
        "       planvora-db --help\n"
        "\n"
        "Reads the server's files without locking them; safe while the server runs.\n"
        "\n"
        "  info FILE        records, first and last date, gaps, dates out of order,\n"
        "                   duplicates, partial tail, size; for a mailbox index (.bin) the\n"
        "                   entries, their senders and whether each message file exists\n"
        "  check FILE       the problems only; exit status 1 when there is any\n"
        "  dump FILE [--from YYYY-MM-DD] [--to YYYY-MM-DD] [--json]\n"
        "                   each day readable: title, schedule rows, entries, notes\n"
        "  export-ics FILE --out FILE.ics [--from DATE] [--to DATE] [--begin H] [--step S]\n"
        "                   titles and filled schedule rows as iCalendar events; the hours\n"
        "                   come from the group in the Server.ini beside FILE, or --begin and\n"
        "                   --step (default 9 and 0)\n"
        "  journal FILE     the change journal of database FILE, oldest first\n"
        "  backup DATA_DIR DEST\n"
        "                   copies Server.ini, the databases, archives, journals and\n"
        "                   mailboxes while the server runs, each file in one state the\n"
        "                   server had, into DEST (new or empty), then checks the copy;\n"
        "                   exit status 0 when it is whole and clean, 1 when the check\n"
        "                   finds a problem, 2 when it cannot copy. It takes each file's\n"
        "                   lock for the moment of its copy.\n"

        "  status DATA_DIR  the server's data directory at a glance: users configured,\n"
        "                   messages waiting per mailbox and in all, and per group its\n"
        "                   database (records, first and last date), archive and journal\n"
        "                   sizes; exit status 2 when DATA_DIR holds no Server.ini\n",
        asked ? stdout : stderr);
    std::fputs(pvdb::kRestructureUsage, asked ? stdout : stderr);
    return asked ? 0 : 2;
}

struct Args {
    QString command, file, out;
    std::int64_t from = std::numeric_limits<std::int64_t>::min();
    std::int64_t to = std::numeric_limits<std::int64_t>::max();
    bool json = false;
    std::optional<int> begin, step;
};

std::optional<Args> Parse(const QStringList& a) {
    if (a.size() < 2) return std::nullopt;
    Args r;
    r.command = a[0];
    r.file = a[1];
    for (qsizetype i = 2; i < a.size(); ++i) {
        const QString& o = a[i];
        auto value = [&]() -> std::optional<QString> {
            if (i + 1 >= a.size()) return std::nullopt;
            return a[++i];
        };
        if (o == "--json") {
            r.json = true;
        } else if (o == "--from" || o == "--to") {
            auto v = value();
            auto day = v ? pvdb::DayFromIso(*v) : std::nullopt;
            if (!day) {
                Err(o + " needs a date YYYY-MM-DD");
                return std::nullopt;
            }
            (o == "--from" ? r.from : r.to) = *day;
        } else if (o == "--out") {
            auto v = value();
            if (!v) return std::nullopt;
            r.out = *v;
        } else if (o == "--begin" || o == "--step") {
            auto v = value();
            auto n = v ? pv::StrToInt(*v) : std::nullopt;
            if (!n || *n < 0 || *n > kLastHour) {
                Err(o + " needs an hour count from 0 to 23");
                return std::nullopt;
            }
            (o == "--begin" ? r.begin : r.step) = *n;
        } else {
            Err("unknown option: " + o);
            return std::nullopt;
        }
    }
    return r;
}

// The group of the Server.ini beside the database that names it: its first hour and step.
pvdb::ScheduleHours HoursFor(const Args& args) {
    pvdb::ScheduleHours hours;
    const QFileInfo db(args.file);
    const QString dir = db.absolutePath();
    const QString ini = dir + "/" + pv::kIniFileName;
    if (pv::FileExists(ini)) {
        try {
            pv::ProfileFile profile(ini);
            const pv::ProfileSection dbs =
                profile.ReadSection(pv::SectionName(pv::SettingSection::DataBases));
            auto count = pv::StrToInt(pv::ValueOf(dbs, pv::key::GroupCount)).value_or(0);
            for (int n = 1; n <= count; ++n) {
                pv::ProfileSection s = profile.ReadSection(pv::GroupSectionName(n));
                QString name = pv::ValueOf(s, pv::key::Name);
                if (name.isEmpty()) continue;
                if (QFileInfo(QDir(dir), name).absoluteFilePath() != db.absoluteFilePath())
                    continue;
                hours.beginHour =
                    pv::StrToInt(pv::ValueOf(s, pv::key::TimeBegin)).value_or(hours.beginHour);
                hours.step = pv::StrToInt(pv::ValueOf(s, pv::key::Step)).value_or(hours.step);
                break;
            }
        } catch (const std::exception&) {
        }
    }
    if (args.begin) hours.beginHour = *args.begin;
    if (args.step) hours.step = *args.step;
    if (hours.beginHour < pv::key::TimeBegin.low || hours.beginHour > pv::key::TimeBegin.high)
        hours.beginHour = pv::DefaultNumber(pv::key::TimeBegin);
    // A step is taken as far as the option allows, past the three the dialog offers.
    if (hours.step < 0 || hours.step > kLastHour) hours.step = pv::DefaultNumber(pv::key::Step);
    return hours;
}

void PrintFindings(const pvdb::Findings& f, bool problemsOnly) {
    if (!problemsOnly)
        for (const QString& l : f.facts) Out(l + "\n");
    for (const QString& l : f.notes) Out("note: " + l + "\n");
    for (const QString& l : f.problems) Out("problem: " + l + "\n");
}

void RangeNotes(const pvdb::DayRange& range) {
    if (range.repeated)
        Err(QString("%1 days were seen twice (the server was moving them) and are shown once")
                .arg(range.repeated));
    if (range.changedWhileRead) Err("the file changed while it was read: run again");
}

int RunBackup(const QString& dataDir, const QString& dest) {
    // The roll-forward that finishes a move on the copy logs as the server does; here the
    // report says it.
    pv::EventLog::Instance().SetEcho(nullptr);
    pvdb::BackupReport report;
    try {
        report = pvdb::Backup(dataDir, dest);
    } catch (const std::exception& e) {
        Err("backup failed: " + QString::fromLocal8Bit(e.what()));
        return 2;
    }
    for (const QString& l : report.copied) Out("copied " + l + "\n");
    for (const QString& l : report.notes) Out("note: " + l + "\n");
    for (const QString& l : report.problems) Out("problem: " + l + "\n");
    Out(report.problems.isEmpty()
            ? "check: ok\nbackup complete: " + dest + "\n"
            : QString("check: problems: %1\nbackup complete, with problems: %2\n")
                  .arg(report.problems.size())
                  .arg(dest));
    return report.problems.isEmpty() ? 0 : 1;
}

int Run(const Args& args) {
    if (args.command == "info" || args.command == "check") {
        pvdb::Findings f = pvdb::Inspect(args.file);
        const bool check = args.command == "check";
        PrintFindings(f, check);
        if (check)
            Out(f.problems.isEmpty() ? "ok\n" : QString("problems: %1\n").arg(f.problems.size()));
        return check && !f.problems.isEmpty() ? 1 : 0;
    }
    if (args.command == "dump") {
        pvdb::DayRange range = pvdb::ReadDayRange(args.file, args.from, args.to);
        if (args.json) {
            std::fputs(pvdb::DumpDaysJson(range.days).constData(), stdout);
        } else {
            for (const auto& day : range.days) Out(pvdb::DumpDayText(day));
        }
        RangeNotes(range);
        return 0;
    }
    if (args.command == "export-ics") {
        if (args.out.isEmpty()) {
            Err("export-ics needs --out FILE.ics");
            return 2;
        }
        pvdb::DayRange range = pvdb::ReadDayRange(args.file, args.from, args.to);
        pv::WriteFileAtomically(args.out, pvdb::ExportIcs(range.days, HoursFor(args), args.file));
        RangeNotes(range);
        return 0;
    }
    if (args.command == "journal") {
        QStringList files;
        if (pvdb::KindOf(args.file) == pvdb::FileKind::Journal) {
            files << args.file;
        } else {
            for (const QString& f : {pv::JournalAsidePath(args.file), pv::JournalPath(args.file)})
                if (pv::FileExists(f)) files << f;
            if (files.isEmpty()) {
                Err("no journal beside " + args.file);
                return 1;
            }
        }
        for (const QString& f : files) {
            pv::File file = pv::File::OpenShared(f);
            QByteArray all(static_cast<qsizetype>(file.Size()), '\0');
            all.resize(static_cast<qsizetype>(file.ReadAt(0, all.data(), all.size())));
            Out(pvdb::ReadableJournal(all));
        }
        return 0;
    }
    if (args.command == "status") {
        std::optional<QStringList> lines = pvdb::DataDirStatus(args.file);
        if (!lines) {
            Err("no " + pv::kIniFileName + " in " + args.file);
            return 2;
        }
        for (const QString& l : *lines) Out(l + "\n");
        return 0;
    }
    Err("unknown command: " + args.command);
    return Usage();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList a = app.arguments().mid(1);
    if (a.contains("--help") || a.contains("-h")) return Usage(true);
    if (a.isEmpty()) return Usage();
    if (a[0] == "restructure") return pvdb::RunRestructure(a.mid(1));
    if (a[0] == "backup") {
        if (a.size() != 3) return Usage();
        return RunBackup(a[1], a[2]);
    }
    auto args = Parse(a);
    if (!args) return Usage();
    try {
        return Run(*args);
    } catch (const std::exception& e) {
        Err(QString::fromLocal8Bit(e.what()));
        return 2;
    }
}
