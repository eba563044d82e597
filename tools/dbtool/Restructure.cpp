/*
 * Restructures one group's database and archive from the command line. RunRestructure parses the
 * arguments and turns exceptions into an exit status; Restructure finds the group in Server.ini,
 * locks its two files, finishes what an earlier run left, plans from the record dates alone, and
 * then either reports or has the engine rewrite the files. HeldFiles owns the locked files and is
 * the file system the engine works through, so one pair of locks covers the plan and the rewrite.
 * The checks that refuse a plan come before the call to pv::Restructure.
 */
#include "dbtool/Restructure.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/Messages.h"
#include "core/SettingsKeys.h"
#include "core/UiThreadAccess.h"
#include "db/DbFile.h"
#include "db/DbState.h"
#include "db/MoveLog.h"
#include "db/PrepareAndRecover.h"
#include "db/Records.h"
#include "db/Restructure.h"
#include "db/RestructureFinish.h"
#include "dbtool/Inspect.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Profile.h"
#include "platform/Text.h"

namespace pvdb {

// The defaults and exit statuses told here are decided in Parse, Restructure and RunRestructure,
// so a change there has to be made here too.
const char* const kRestructureUsage =
    "  restructure DATA_DIR GROUP [--split DATE] [--first DATE] [--last DATE]\n"
    "              [--no-copy] [--dry-run] [--allow-empty]\n"
    "                   the DB Structure dialog's Restructure, for a server without a\n"
    "                   display: every day of the group's archive and database, sorted,\n"
    "                   one record per date (the database's wins), the days from --first\n"
    "                   to --last kept, those before --split in the archive (at most\n"
    "                   CountArc records, read from the oldest) and the rest in the\n"
    "                   database. GROUP is the group's number in Server.ini or its name.\n"
    "                   Without options the split stays where it is (the database's\n"
    "                   first day), nothing is cut at either end, and a copy of every\n"
    "                   record is made first, named like the dialog's (--no-copy: none).\n"
    "                   A --first after the --last takes the --last's date. --dry-run\n"
    "                   shows what would be kept and changes nothing; a plan that keeps\n"
    "                   no day is refused without --allow-empty. A restructure left\n"
    "                   unfinished is finished (or undone) first, and a missing database\n"
    "                   file is made anew. Refused, with nothing changed, while the server\n"
    "                   or another program holds the group's files; while it runs, the\n"
    "                   server's requests for the group wait. Exit status 0 done, 1\n"
    "                   refused, 2 wrong arguments or a failure.\n";

namespace {

using pv::File;
using pv::OpenMode;

// The server holds these files for one operation, milliseconds (a start-up's archiving of a
// large group, seconds at most); held longer, they are held by something else.
constexpr std::uint32_t kLockPatienceMs = 2000;
// The job's MaxDatabase is the same for every group; only the archive's limit is read from
// Server.ini.
constexpr std::int32_t kMaxDatabase = 2000000;

void Out(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
}

void Err(const QString& text) {
    std::fputs(("planvora-db: restructure: " + text + "\n").toUtf8().constData(), stderr);
}

// Wrong arguments, or a Server.ini that names no such group: status 2.
struct ArgError {
    QString text;
};
// Nothing was changed, and why: status 1.
struct Refused {
    QString text;
};

// A date that was not given stays empty, which is different from day 0: Restructure then takes it
// from the group's files.
struct Options {
    QString dataDir, group;
    std::optional<std::int64_t> split, first, last;
    bool copy = true;
    bool dryRun = false;
    bool allowEmpty = false;
};

// Options and positional arguments may be mixed in any order, and of a repeated option with a date
// the last one wins. A lone "-" is positional. Any other argument that starts with a dash is taken
// as an option, so a group whose name starts so has to be given by its number.
Options Parse(const QStringList& a) {
    Options o;
    QStringList positional;
    for (qsizetype i = 0; i < a.size(); ++i) {
        const QString& arg = a[i];
        if (arg == "--split" || arg == "--first" || arg == "--last") {
            // A missing value and one that is no date both end as an empty day and give the same
            // message; the index moves past the value only once it is accepted.
            const std::optional<std::int64_t> day =
                i + 1 < a.size() ? DayFromIso(a[i + 1]) : std::nullopt;
            if (!day) throw ArgError{arg + " needs a date YYYY-MM-DD"};
            ++i;
            (arg == "--split" ? o.split : arg == "--first" ? o.first : o.last) = *day;
        } else if (arg == "--no-copy") {
            o.copy = false;
        } else if (arg == "--dry-run") {
            o.dryRun = true;
        } else if (arg == "--allow-empty") {
            o.allowEmpty = true;
        } else if (arg.startsWith("-") && arg.size() > 1) {
            throw ArgError{"unknown option: " + arg};
        } else {
            positional << arg;
        }
    }
    if (positional.size() < 2) throw ArgError{"needs DATA_DIR and GROUP"};
    if (positional.size() > 2) throw ArgError{"unexpected argument: " + positional[2]};
    o.dataDir = positional[0];
    o.group = positional[1];
    return o;
}

// The database path is absolute, and the archive's path is derived from it later. maxArchive is 0
// when its setting does not read as a number.
struct GroupFiles {
    QString alias;
    QString database;
    std::int32_t maxArchive = 0;
    bool russian = false;
};

// The group by its number ("DataBase - N") or its name (AliasN), as Server.ini has them. A text
// that is one group's number and another's name is refused rather than guessed.
GroupFiles FindGroup(const Options& o) {
    const QString iniPath = o.dataDir + "/" + pv::kIniFileName;
    if (!pv::FileExists(iniPath)) throw ArgError{"no " + pv::kIniFileName + " in " + o.dataDir};
    const pv::ProfileFile ini(iniPath);
    const pv::ProfileSection dbs = ini.ReadSection(pv::SectionName(pv::SettingSection::DataBases));
    // A count that is negative or no number becomes 0, so that neither search below finds a group.
    const int count = std::max(pv::StrToInt(pv::ValueOf(dbs, pv::key::GroupCount)).value_or(0), 0);
    int byNumber = 0, byName = 0;
    // A number outside 1 to count is not an error yet: "2024" may still be a group's name.
    if (const std::optional<std::int32_t> n = pv::StrToInt(o.group); n && *n >= 1 && *n <= count)
        byNumber = *n;
    // The first group with the name wins; a later one with the same name can be reached only by
    // its number.
    for (int n = 1; n <= count && byName == 0; ++n)
        if (pv::ValueOf(dbs, pv::key::Alias, n) == o.group) byName = n;
    // With group 3 named "2", GROUP "2" is refused. Where group 2 itself is named "2", both
    // searches agree and it is accepted.
    if (byNumber && byName && byNumber != byName)
        throw ArgError{QString("GROUP %1 is group %2's number and group %3's name: give the "
                               "other group's number")
                           .arg(o.group)
                           .arg(byNumber)
                           .arg(byName)};
    const int n = byNumber ? byNumber : byName;
    if (n == 0)
        throw ArgError{"no group " + o.group + " in " + iniPath + " (give its number or its name)"};
    const pv::ProfileSection s = ini.ReadSection(pv::GroupSectionName(n));
    GroupFiles g;
    g.alias = pv::ValueOf(dbs, pv::key::Alias, n);
    const QString name = pv::ValueOf(s, pv::key::Name);
    if (name.isEmpty()) throw ArgError{"group " + g.alias + " has no database file"};
    // A relative name is taken from the data directory, an absolute one stays as it is.
    g.database = QFileInfo(QDir(o.dataDir), name).absoluteFilePath();
    g.maxArchive = pv::StrToInt(pv::ValueOf(s, pv::key::ArchiveDays)).value_or(0);
    const pv::ProfileSection options =
        ini.ReadSection(pv::SectionName(pv::SettingSection::Options));
    g.russian = pv::StrToInt(pv::ValueOf(options, pv::key::Language)).value_or(0) == pv::kRussian;
    return g;
}

// The real files, with the group's database and archive under the locks this run holds; one
// of them that the run makes is held from its making on. Every open of such a file is a view
// of the held descriptor: a second open would find the run's own lock taken.
class HeldFiles final : public pv::DbFileSystem {
  public:
    // guarded names the paths that must be held if the run creates them; files that exist already
    // come in through Hold.
    explicit HeldFiles(QSet<QString> guarded) : guarded_(std::move(guarded)) {}

    void Hold(File file) {
        // Held files are found by the exact text of their path, so callers have to use the same
        // spelling that was locked. std::map keeps its elements in place when others are added, so
        // a view handed out earlier is not disturbed when Create adds a file.
        const QString path = file.Path();
        held_.emplace(path, std::move(file));
    }

    std::unique_ptr<pv::DbFile> Open(const QString& path, OpenMode mode) override {
        // The mode asked for is not applied to a held file: its view works on the descriptor that
        // Lock opened for reading and writing, or that Create made.
        if (auto it = held_.find(path); it != held_.end())
            return std::make_unique<pv::FileView>(it->second);
        return real_.Open(path, mode);
    }
    std::unique_ptr<pv::DbFile> TryOpen(const QString& path, OpenMode mode) override {
        if (auto it = held_.find(path); it != held_.end())
            return std::make_unique<pv::FileView>(it->second);
        return real_.TryOpen(path, mode);
    }
    std::unique_ptr<pv::DbFile> Create(const QString& path, pv::FileMode mode) override {
        auto it = held_.find(path);
        if (it != held_.end()) {
            // Emptied through the held descriptor and not created again, so the lock stays on the
            // same file. The mode given is not applied here.
            it->second.SetSize(0);
        } else if (guarded_.contains(path)) {
            // One of the group's two files that was absent when the locks were taken: once made,
            // it stays in held_ to the end of the run.
            it = held_.emplace(path, File::Create(path, mode)).first;
        } else {
            // Any other file, such as a side file or a copy, goes straight to the real file system
            // and is not kept here.
            return real_.Create(path, mode);
        }
        return std::make_unique<pv::FileView>(it->second);
    }
    bool Exists(const QString& path) override { return real_.Exists(path); }

  private:
    pv::RealFileSystem real_;
    QSet<QString> guarded_;
    std::map<QString, File> held_;
};

// The file under its lock; none when it does not exist. Refused when the lock stays taken.
std::optional<File> Lock(const QString& path) {
    // The lock is tried at least once, then again about each millisecond until the patience is
    // used up.
    const std::int32_t start = pv::TickCount();
    for (;;) {
        if (std::optional<File> f = File::TryOpenExclusive(path, OpenMode::ReadWrite)) return f;
        // errno is the one the try above left, so no other call may come between. Only a taken
        // lock is waited for: a missing file returns at once, and any other error is thrown.
        if (errno == ENOENT) return std::nullopt;
        if (errno != EWOULDBLOCK) pv::ThrowIoError("open()", path, errno);
        // The message below says 2 s in words and has to change together with kLockPatienceMs.
        if (pv::TicksSince(start) >= kLockPatienceMs)
            throw Refused{path +
                          " is held by a running server or another program (it stayed "
                          "locked for 2 s): nothing was changed; try again, or stop the "
                          "server first"};
        pv::SleepMs(1);
    }
}

// The dates of a file's whole records, in file order; none when it does not exist.
std::vector<double> DatesOf(pv::DbFileSystem& files, const QString& path) {
    std::vector<double> dates;
    if (!files.Exists(path)) return dates;
    std::unique_ptr<pv::DbFile> f = files.Open(path, OpenMode::Read);
    // The integer division leaves out an incomplete record at the end of the file.
    const std::int64_t records = f->Size() / pv::kDayRecordSize;
    dates.resize(static_cast<std::size_t>(records));
    // The date is the first double of a record, so eight bytes are read from each and the rest is
    // left alone.
    for (std::int64_t k = 0; k < records; ++k)
        f->ReadExactAt(k * pv::kDayRecordSize, &dates[static_cast<std::size_t>(k)], sizeof(double));
    return dates;
}

// First in file order, which is the earliest day only when the file is sorted. Records without a
// real date are passed over.
std::optional<double> FirstRealDay(const std::vector<double>& dates) {
    for (double d : dates)
        if (pv::IsRealDay(d)) return d;
    return std::nullopt;
}

// Last in file order, found from the end, again passing over records without a real date.
std::optional<double> LastRealDay(const std::vector<double>& dates) {
    for (auto it = dates.rbegin(); it != dates.rend(); ++it)
        if (pv::IsRealDay(*it)) return *it;
    return std::nullopt;
}

QString Iso(double day) {
    return IsoFromDay(static_cast<std::int64_t>(day));
}

// Counts records, not distinct days, and names the dates at the two ends of the list, so the span
// is the true one only for sorted dates.
QString FileLine(const QString& what, const std::vector<double>& dates) {
    if (dates.empty()) return what + ": no day\n";
    if (dates.size() == 1) return what + ": 1 day, " + Iso(dates.front()) + "\n";
    return QString("%1: %2 days, %3 to %4\n")
        .arg(what)
        .arg(dates.size())
        .arg(Iso(dates.front()), Iso(dates.back()));
}

// The distinct real days among dates.
QSet<std::int64_t> RealDays(const std::vector<double>& dates) {
    // Whole days are compared: dates 45000.0 and 45000.5 count as one day.
    QSet<std::int64_t> days;
    for (double d : dates)
        if (pv::IsRealDay(d)) days.insert(static_cast<std::int64_t>(d));
    return days;
}

bool LeftUnfinished(const QString& database) {
    const pv::RestructureFiles f = pv::RestructureFilesFor(database, QDateTime());
    // A side file name that equals the database or the archive is passed over, since the existence
    // of those two says nothing about an unfinished run.
    for (const QString& p : {f.Intent, f.Merge, f.Sorted, f.CopyPart, pv::MoveLogPath(database)})
        if (p != f.Database && p != f.Archive && pv::FileExists(p)) return true;
    return false;
}

QString ReorderedWarning(bool russian) {
    return russian ? QString::fromUtf8(
                         "Произведена только коррекция последовательности "
                         "записей. Повторите Restructure.")
                   : QString(
                         "The correction of sequence of records is made only. You need "
                         "repeat Restructure.");
}

int Restructure(const Options& o) {
    const GroupFiles group = FindGroup(o);
    // Declared before files and state, so that it outlives both.
    pv::CoreState core;
    pv::SelectLanguage(group.russian ? pv::kRussian : pv::kEnglish);
    // What finishing an earlier run logs, the server would log at its next start; the lines are
    // added at once on this, the only, thread.
    pv::Core().ui.Open();
    // Set before any earlier run is finished below, so that the lines this logs appear as notes on
    // standard output.
    pv::EventLog::Instance().SetEcho([](const QString& line) { Out("note: " + line + "\n"); });

    const QString db = group.database;
    const QString archive = pv::ArchivePath(db);
    // Holds the locks until this function is left, by a return or by an exception; state refers to
    // it and is therefore declared after it.
    HeldFiles files({db, archive});
    // Taken as the server takes them: the database first, then the archive.
    if (std::optional<File> f = Lock(db)) files.Hold(std::move(*f));
    if (std::optional<File> f = Lock(archive)) files.Hold(std::move(*f));
    // The run goes through the held files.
    pv::DbState state(files);

    // Used only for the dry run's note. A real run finishes what was left and plans from the
    // result.
    const bool unfinished = LeftUnfinished(db);
    if (!o.dryRun) {
        // The plan is made from the files as the run will find them.
        pv::FinishInterruptedRestructure(files, db);
        // Looked for only after the restructure has been finished, so that the check sees the
        // files as that step left them.
        if (files.Exists(pv::MoveLogPath(db))) {
            std::unique_ptr<pv::DbFile> file = files.Open(db, OpenMode::ReadWrite);
            pv::FinishInterruptedMove(files, *file);
        }
    }

    const std::vector<double> archiveDates = DatesOf(files, archive);
    const std::vector<double> databaseDates = DatesOf(files, db);
    // Records are counted, whatever their dates: one in the archive and one in the database are
    // enough to go on.
    if (archiveDates.size() + databaseDates.size() < 2)
        throw Refused{"the group's files hold fewer than two days: nothing to restructure"};
    // The archive's dates come first and the database's after them; PreviewRestructure gets them
    // in this order, unsorted and with repeated dates still in.
    std::vector<double> merged = archiveDates;
    merged.insert(merged.end(), databaseDates.begin(), databaseDates.end());

    // The days the dialog would show: the first of the archive (else of the database), and the
    // first and last of the database (else of the archive).
    const std::optional<double> firstDay =
        FirstRealDay(archiveDates) ? FirstRealDay(archiveDates) : FirstRealDay(databaseDates);
    const std::optional<double> lastDay =
        LastRealDay(databaseDates) ? LastRealDay(databaseDates) : LastRealDay(archiveDates);
    // Each of the two falls back to the other file, so both are empty or neither is.
    if (!firstDay || !lastDay)
        throw Refused{"no record of the group's files has a valid date: nothing to restructure"};
    pv::RestructureChoice choice;
    choice.FirstDay = *firstDay;
    choice.LastDay = *lastDay;
    choice.Begin = o.first ? static_cast<double>(*o.first) : *firstDay;
    choice.End = o.last ? static_cast<double>(*o.last) : *lastDay;
    const std::optional<double> databaseFirst = FirstRealDay(databaseDates);
    // With a database that starts on 1 February and no --split, the split is 1 February. A
    // database without a real day puts it on the last day to keep, which may come from --last.
    choice.Split = o.split ? static_cast<double>(*o.split) : databaseFirst.value_or(choice.End);
    const pv::RestructureDates dates = pv::RestructureDatesFor(choice);
    if (dates.BeginTookEnd)
        Out("note: the first day to keep is after the last: it takes the last's date, " +
            Iso(choice.End) + "\n");

    pv::RestructureJob job;
    job.DBPath = db;
    job.MaxArchive = group.maxArchive;
    job.MaxDatabase = kMaxDatabase;
    // Taken from dates, not from choice: RestructureDatesFor may have changed what was asked for,
    // as when the first day lies after the last.
    job.BeginDate = dates.Begin;
    job.EndDate = dates.End;
    job.SplitDate = dates.Split;
    job.MakeCopy = o.copy;

    const pv::RestructurePreview preview = pv::PreviewRestructure(merged, job);
    // Sets of whole days, so that a merged duplicate is not reported as dropped: 10 archive days
    // and 5 database days with one in common make 14, and a plan that keeps those 14 drops none.
    const QSet<std::int64_t> before = RealDays(merged);
    QSet<std::int64_t> kept = RealDays(preview.Archive);
    kept.unite(RealDays(preview.Database));
    // This holds for a dry run too, which is then refused with status 1 like a real one.
    if (kept.isEmpty() && !o.allowEmpty)
        throw Refused{QString("the plan keeps none of the group's %1 days: give --allow-empty "
                              "to empty the group")
                          .arg(before.size())};

    Out("group " + group.alias + ": " + db + "\n");
    if (o.dryRun) {
        Out(FileLine("archive would hold", preview.Archive));
        Out(FileLine("database would hold", preview.Database));
    }
    if (const qsizetype dropped = (before - kept).size())
        Out(QString("%1: %2 day%3\n")
                .arg(o.dryRun ? "would drop" : "dropping")
                .arg(dropped)
                .arg(dropped == 1 ? "" : "s"));
    // Counts planned database days that lie before the split because the archive is full: with
    // CountArc 300 and 310 such days, 10 stay behind. A Reordered plan gets no such note.
    std::int64_t earlyInDatabase = 0;
    for (double d : preview.Database)
        if (d < job.SplitDate) ++earlyInDatabase;
    if (earlyInDatabase > 0 && !preview.Reordered)
        Out(QString("note: the archive takes at most %1 records (CountArc), read from the oldest: "
                    "%2 days before %3 stay in the database\n")
                .arg(group.maxArchive)
                .arg(earlyInDatabase)
                .arg(Iso(job.SplitDate)));
    // The dry run ends in this block, before the engine is called. The plan was still made under
    // both locks, so its figures belong to one state of the files.
    if (o.dryRun) {
        if (preview.Reordered)
            Out("note: the records are out of date order: a run only corrects the order, and "
                "drops no day\n");
        if (unfinished)
            Out("note: an earlier restructure or move of these files was left unfinished: a run "
                "finishes it first, and the figures above are of the files as they are now\n");
        Out("dry run: nothing was changed\n");
        return 0;
    }

    pv::RestructureResult result;
    // Caught only to add whether the sorted file holds every day, which tells the administrator
    // that nothing is lost and how the run gets finished. It is thrown on as a runtime_error,
    // which RunRestructure turns into status 2.
    try {
        result = pv::Restructure(state, job);
    } catch (const std::exception& e) {
        QString text = QString::fromLocal8Bit(e.what());
        // A rewrite that failed twice leaves its sorted file, which holds every day.
        if (pv::FileExists(pv::RestructureLogPath(db)) &&
            pv::RestructureSortedIsComplete(files, pv::RestructureLogPath(db)))
            text +=
                "; every day is in its sorted file, and the next restructure, start or "
                "change of a day of the group finishes it";
        throw std::runtime_error(text.toStdString());
    }
    // Read again from the held files, not taken from the preview, so the lines show what the run
    // really wrote.
    Out(FileLine("archive", DatesOf(files, archive)));
    Out(FileLine("database", DatesOf(files, db)));
    Out("copy: " + (result.CopyPath.isEmpty() ? QString("none") : result.CopyPath) + "\n");
    if (result.Reordered && result.DatabaseRecords > 1)
        Out("note: " + ReorderedWarning(group.russian) + "\n");
    Out("restructure complete: " + group.alias + "\n");
    return 0;
}

}  // namespace

// Returns 0 for a finished run or dry run, 1 for a refusal and 2 for wrong arguments or a failure.
// The usage text follows only errors from Parse; a group that cannot be found gives status 2 with
// its message alone.
int RunRestructure(const QStringList& args) {
    Options o;
    try {
        o = Parse(args);
    } catch (const ArgError& e) {
        Err(e.text);
        std::fputs(kRestructureUsage, stderr);
        return 2;
    }
    // ArgError and Refused do not derive from std::exception, so each needs its own handler; the
    // last one takes the I/O and engine errors that do.
    try {
        return Restructure(o);
    } catch (const ArgError& e) {
        Err(e.text);
        return 2;
    } catch (const Refused& e) {
        Err("refused: " + e.text);
        return 1;
    } catch (const std::exception& e) {
        Err("failed: " + QString::fromLocal8Bit(e.what()));
        return 2;
    }
}

}  // namespace pvdb
