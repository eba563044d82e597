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
//
// Each command is an entry of the table in Commands(): the words and options it takes, which
// the parser checks for every command alike, so that a wrong command line always says in one
// line what was wrong. restructure has options of its own and checks them itself, the same way.

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/CoreState.h"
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

// A command line that is not one: what was wrong, in one line, then the usage (exit status 2).
// Anything from parsing to a command's own checks of its arguments throws it.
struct UsageError : std::runtime_error {
    explicit UsageError(const QString& what) : std::runtime_error(what.toStdString()) {}
};

struct Args {
    QString command;
    QStringList operands;  // the command's words after it, in order
    QString out;
    std::int64_t from = std::numeric_limits<std::int64_t>::min();
    std::int64_t to = std::numeric_limits<std::int64_t>::max();
    bool json = false;
    std::optional<int> begin, step;
};

// An option a command takes: its name, the value it needs (a switch needs none), and how the
// value goes into the arguments (false: it is not one).
struct Option {
    const char* name;
    const char* value;
    bool (*take)(Args&, const QString&);
};

bool TakeDay(std::int64_t& into, const QString& value) {
    const std::optional<std::int64_t> day = pvdb::DayFromIso(value);
    if (day) into = *day;
    return day.has_value();
}

bool TakeHours(std::optional<int>& into, const QString& value) {
    const std::optional<int> n = pv::StrToInt(value);
    if (!n || *n < 0 || *n > kLastHour) return false;
    into = *n;
    return true;
}

const Option kJson{"--json", nullptr, [](Args& a, const QString&) { return a.json = true; }};
const Option kFrom{"--from", "a date YYYY-MM-DD",
                   [](Args& a, const QString& v) { return TakeDay(a.from, v); }};
const Option kTo{"--to", "a date YYYY-MM-DD",
                 [](Args& a, const QString& v) { return TakeDay(a.to, v); }};
const Option kOut{"--out", "a file name", [](Args& a, const QString& v) {
                      a.out = v;
                      return !v.isEmpty();
                  }};
const Option kBegin{"--begin", "an hour count from 0 to 23",
                    [](Args& a, const QString& v) { return TakeHours(a.begin, v); }};
const Option kStep{"--step", "an hour count from 0 to 23",
                   [](Args& a, const QString& v) { return TakeHours(a.step, v); }};

// The group of the Server.ini beside the database that names it: its first hour and step.
pvdb::ScheduleHours HoursFor(const Args& args) {
    pvdb::ScheduleHours hours;
    const QFileInfo db(args.operands[0]);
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

int RunInfo(const Args& args) {
    PrintFindings(pvdb::Inspect(args.operands[0]), false);
    return 0;
}

int RunCheck(const Args& args) {
    const pvdb::Findings f = pvdb::Inspect(args.operands[0]);
    PrintFindings(f, true);
    Out(f.problems.isEmpty() ? "ok\n" : QString("problems: %1\n").arg(f.problems.size()));
    return f.problems.isEmpty() ? 0 : 1;
}

int RunDump(const Args& args) {
    pvdb::DayRange range = pvdb::ReadDayRange(args.operands[0], args.from, args.to);
    if (args.json) {
        std::fputs(pvdb::DumpDaysJson(range.days).constData(), stdout);
    } else {
        for (const auto& day : range.days) Out(pvdb::DumpDayText(day));
    }
    RangeNotes(range);
    return 0;
}

int RunExportIcs(const Args& args) {
    if (args.out.isEmpty()) throw UsageError("export-ics needs --out FILE.ics");
    const QString& file = args.operands[0];
    pvdb::DayRange range = pvdb::ReadDayRange(file, args.from, args.to);
    pv::WriteFileAtomically(args.out, pvdb::ExportIcs(range.days, HoursFor(args), file));
    RangeNotes(range);
    return 0;
}

int RunJournal(const Args& args) {
    const QString& file = args.operands[0];
    QStringList files;
    if (pvdb::KindOf(file) == pvdb::FileKind::Journal) {
        files << file;
    } else {
        for (const QString& f : {pv::JournalAsidePath(file), pv::JournalPath(file)})
            if (pv::FileExists(f)) files << f;
        if (files.isEmpty()) {
            Err("no journal beside " + file);
            return 1;
        }
    }
    for (const QString& f : files) {
        pv::File opened = pv::File::OpenShared(f);
        QByteArray all(static_cast<qsizetype>(opened.Size()), '\0');
        all.resize(static_cast<qsizetype>(opened.ReadAt(0, all.data(), all.size())));
        Out(pvdb::ReadableJournal(all));
    }
    return 0;
}

int RunBackup(const Args& args) {
    const QString& dataDir = args.operands[0];
    const QString& dest = args.operands[1];
    // The roll-forward that finishes a move on the copy logs as the server does, in the rows of
    // its table (which live in the process's state); here the report says it.
    pv::CoreState core;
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

int RunStatus(const Args& args) {
    const QString& dataDir = args.operands[0];
    std::optional<QStringList> lines = pvdb::DataDirStatus(dataDir);
    if (!lines) {
        Err("no " + pv::kIniFileName + " in " + dataDir);
        return 2;
    }
    for (const QString& l : *lines) Out(l + "\n");
    return 0;
}

// The commands: the words each takes after its name, the options it accepts, and what runs it.
// The parser checks a command line against this table, so that every command says what was
// wrong with its own arguments the same way.
struct Command {
    const char* name;
    QStringList operands;
    std::vector<Option> options;
    int (*run)(const Args&);
};

const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = {
        {"info", {"FILE"}, {}, RunInfo},
        {"check", {"FILE"}, {}, RunCheck},
        {"dump", {"FILE"}, {kFrom, kTo, kJson}, RunDump},
        {"export-ics", {"FILE"}, {kOut, kFrom, kTo, kBegin, kStep}, RunExportIcs},
        {"journal", {"FILE"}, {}, RunJournal},
        {"backup", {"DATA_DIR", "DEST"}, {}, RunBackup},
        {"status", {"DATA_DIR"}, {}, RunStatus},
    };
    return commands;
}

QString Quote(const QString& word) {
    return "'" + word + "'";
}

// The command line checked against the command's entry; throws UsageError naming what is wrong.
std::pair<const Command*, Args> Parse(const QStringList& a) {
    if (a.isEmpty()) throw UsageError("no command given");
    const Command* command = nullptr;
    for (const Command& c : Commands())
        if (a[0] == c.name) command = &c;
    if (!command) {
        if (a[0].startsWith('-')) throw UsageError("unknown option " + Quote(a[0]));
        throw UsageError("unknown command " + Quote(a[0]));
    }
    Args r;
    r.command = a[0];
    bool optionsEnd = false;
    for (qsizetype i = 1; i < a.size(); ++i) {
        const QString& word = a[i];
        if (optionsEnd || !word.startsWith('-') || word == "-") {
            if (r.operands.size() == command->operands.size())
                throw UsageError("unexpected argument " + Quote(word) + " for " + r.command);
            r.operands << word;
            continue;
        }
        if (word == "--") {
            optionsEnd = true;
            continue;
        }
        const Option* option = nullptr;
        for (const Option& o : command->options)
            if (word == o.name) option = &o;
        if (!option) throw UsageError("unknown option " + Quote(word) + " for " + r.command);
        QString value;
        if (option->value) {
            if (i + 1 >= a.size()) throw UsageError(word + " needs " + option->value + " after it");
            value = a[++i];
        }
        if (!option->take(r, value))
            throw UsageError(word + " needs " + option->value + ", not " + Quote(value));
    }
    if (r.operands.size() < command->operands.size())
        throw UsageError(r.command + " needs " + command->operands[r.operands.size()]);
    return {command, r};
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments().mid(1);
    if (a.contains("--help") || a.contains("-h")) return Usage(true);
    try {
        if (!a.isEmpty() && a[0] == "restructure") return pvdb::RunRestructure(a.mid(1));
        const auto [command, args] = Parse(a);
        return command->run(args);
    } catch (const UsageError& e) {
        Err(QString::fromStdString(e.what()));
        return Usage();
    } catch (const std::exception& e) {
        Err(QString::fromLocal8Bit(e.what()));
        return 2;
    }
}
