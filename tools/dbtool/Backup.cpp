#include "dbtool/Backup.h"

#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QSet>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "core/SettingsKeys.h"
#include "db/DbFile.h"
#include "db/Journal.h"
#include "db/MoveLog.h"
#include "db/PrepareAndRecover.h"
#include "db/Restructure.h"
#include "db/RestructureFinish.h"
#include "dbtool/FileCopy.h"
#include "dbtool/Inspect.h"
#include "mail/Mailbox.h"
#include "platform/Clock.h"
#include "platform/Profile.h"
#include "platform/Text.h"

namespace pvdb {
namespace {

using pv::File;
using pv::OpenMode;

// The server holds a file for one operation, milliseconds; a file held this long is held by
// something else, and the backup gives up rather than wait for ever.
constexpr std::uint32_t kDefaultLockPatienceMs = 10000;
std::uint32_t lockPatienceMs = kDefaultLockPatienceMs;
// The server opens an archive only while it holds its database, which the backup holds then:
// an archive still held is held by something else (the restructuring of the Structure dialog),
// and the database is let go at once for the server's sake, to be taken again later.
constexpr std::uint32_t kArchivePatienceMs = 20;
// Copies of one mailbox index, when deliveries keep taking its entries meanwhile.
constexpr int kMailboxTries = 5;
const QString kPop3 = "POP3";
// Where the copy keeps a database that lies outside the data directory: under its real path.
const QString kExternal = "external";

QString PatienceText() {
    return QString("%1 s").arg(lockPatienceMs / 1000.0);
}

[[noreturn]] void Fail(const QString& text) {
    throw BackupError(text.toStdString());
}

// Set when a lock was not had within its patience.
struct Busy {};

// The file under the server's lock, or none when it is gone. Throws Busy when it stays held
// for patienceMs.
std::optional<File> Lock(const QString& path, std::uint32_t patienceMs) {
    const std::int32_t start = pv::TickCount();
    for (;;) {
        if (std::optional<File> f = File::TryOpenExclusive(path, OpenMode::Read)) return f;
        if (errno == ENOENT) return std::nullopt;
        if (errno != EWOULDBLOCK) pv::ThrowIoError("open()", path, errno);
        if (pv::TicksSince(start) >= patienceMs) throw Busy{};
        pv::SleepMs(1);
    }
}

std::optional<File> Lock(const QString& path) {
    try {
        return Lock(path, lockPatienceMs);
    } catch (const Busy&) {
        Fail(path + " stayed locked for " + PatienceText() +
             ": is something besides the server holding it?");
    }
}

std::optional<File> OpenIfThere(const QString& path) {
    try {
        return File::OpenShared(path);
    } catch (const pv::IoError& e) {
        if (e.error() == ENOENT) return std::nullopt;
        throw;
    }
}

QByteArray ReadAll(const File& file) {
    QByteArray all(static_cast<qsizetype>(file.Size()), '\0');
    all.resize(static_cast<qsizetype>(file.ReadAt(0, all.data(), all.size())));
    return all;
}

QString Fact(const Findings& f, const QString& name) {
    for (const QString& l : f.facts)
        if (l.startsWith(name + ": ")) return l.mid(name.size() + 2);
    return {};
}

class Copier {
  public:
    Copier(QString dataDir, QString stage) : src_(std::move(dataDir)), stage_(std::move(stage)) {}

    void CopyIni();
    void CopyGroups();
    void CopyMailboxes();
    void Check();
    void SyncDirectories();

    BackupReport report;

  private:
    QString Src(const QString& rel) const { return src_ + "/" + rel; }
    QString Dst(const QString& rel) const { return stage_ + "/" + rel; }
    // A file of a group and its name in the copy, which is its name in the data directory, or
    // external/ and its real path for one outside it.
    struct Place {
        QString src, rel;
    };
    Place PlaceOf(const QString& path) const;
    // The file at path beside the one at of: the database's archive, journal and side files.
    static Place Beside(const Place& of, const QString& path);
    // The staged directory of rel's parent, made like the original's.
    void MakeParent(const QString& rel);
    // What a failed operation left for the server to finish, copied under the locks.
    struct LeftBehind {
        std::unique_ptr<CopyFile> move, intent, sorted;
    };
    LeftBehind CopyLeftBehind(const Place& db);
    void FinishLeftBehindOnCopy(const Place& db, LeftBehind& left);
    void CopyDatabase(const Place& db);
    void CopyJournal(const Place& db);
    // A message file of the copy's POP3; false when it is gone from the original.
    bool CopyMessage(const QString& name);
    void CopyMailbox(const QString& index);
    void CopyDeliverySide(const QString& side);
    void Copied(const QString& rel, const QString& what);

    QString src_, stage_;
    QSet<QString> dirs_;
    QStringList checks_;
    QSet<QString> messages_;  // copied message files, by name
    QSet<QString> named_;     // those a copied index or side file names
    std::int64_t messageBytes_ = 0;
};

void Copier::Copied(const QString& rel, const QString& what) {
    report.copied << rel + "  " + what;
}

Copier::Place Copier::PlaceOf(const QString& path) const {
    // At the name Server.ini gives it, when that is in the data directory: a restore of the
    // copy puts it back there.
    if (path.startsWith(src_ + "/")) return {path, path.mid(src_.size() + 1)};
    // Else by the real directory that holds it: a name that reaches the data directory through
    // a link is still inside, and two databases outside of one file name in two places keep
    // two names in the copy.
    const QFileInfo info(path);
    const QString dir = QFileInfo(info.path()).canonicalFilePath();
    const QString real = (dir == "/" ? "" : dir) + "/" + info.fileName();
    if (real.startsWith(src_ + "/")) return {path, real.mid(src_.size() + 1)};
    return {path, kExternal + real};
}

Copier::Place Copier::Beside(const Place& of, const QString& path) {
    const QString dir = QFileInfo(of.rel).path();
    const QString name = QFileInfo(path).fileName();
    return {path, dir == "." ? name : dir + "/" + name};
}

void Copier::MakeParent(const QString& rel) {
    const QString dir = QFileInfo(rel).path();
    if (dir == "." || dirs_.contains(dir)) return;
    MakeParent(dir);
    // The folders that lead to a database outside are no copies of anything: they are made like
    // the data directory (/tmp's mode, say, has no place in a backup).
    const bool outside = dir == kExternal || dir.startsWith(kExternal + "/");
    MakeDirectoryLike(Dst(dir), OwnershipOf(outside ? src_ : Src(dir)));
    dirs_.insert(dir);
}

void Copier::CopyIni() {
    for (const QString& name : {pv::kIniFileName, QString("License.txt")}) {
        std::optional<File> f = OpenIfThere(Src(name));
        if (!f) {
            if (name == pv::kIniFileName) Fail("no " + name + " in " + src_);
            continue;
        }
        // Server.ini is only ever replaced whole, by a rename: what opened is one version.
        CopyFile copy(Dst(name), OwnershipOf(*f));
        copy.Write(ReadAll(*f));
        copy.SyncAndClose();
        Copied(name, QString("%1 bytes").arg(f->Size()));
    }
}

void Copier::CopyGroups() {
    pv::ProfileFile ini(Dst(pv::kIniFileName));
    const pv::ProfileSection dbs = ini.ReadSection(pv::SectionName(pv::SettingSection::DataBases));
    const int count = pv::StrToInt(pv::ValueOf(dbs, pv::key::GroupCount)).value_or(0);
    QMap<QString, QString> seen;  // name in the copy -> real path of the original
    for (int n = 1; n <= count; ++n) {
        const QString name = pv::ValueOf(ini.ReadSection(pv::GroupSectionName(n)), pv::key::Name);
        if (name.isEmpty()) continue;
        const QString abs = QDir::cleanPath(QFileInfo(QDir(src_), name).absoluteFilePath());
        if (!pv::FileExists(abs)) {
            report.notes << QString("group %1: database %2 does not exist").arg(n).arg(name);
            continue;
        }
        const Place db = PlaceOf(abs);
        const QString real = QFileInfo(abs).canonicalFilePath();
        if (seen.contains(db.rel)) {
            // Two groups on one file: it is copied once.
            if (seen.value(db.rel) == real) continue;
            Fail(QString("%1 and %2 would both be %3 in the copy")
                     .arg(seen.value(db.rel), real, db.rel));
        }
        seen.insert(db.rel, real);
        if (db.rel.startsWith(kExternal + "/"))
            // Kept in the copy, but the copy's Server.ini still names the original place.
            report.notes << name + " lies outside the data directory: its files are copied under " +
                                db.rel.section('/', 0, -2) + "; put them back in " +
                                db.rel.mid(kExternal.size()).section('/', 0, -2) + " on a restore";
        MakeParent(db.rel);
        CopyDatabase(db);
        CopyJournal(db);
    }
}

// Under the database's and archive's locks a move side file or a Restructure intent record is
// no operation under way: a crash or a failed write or rewrite left it, and the server finishes
// it at its next operation (or start). They are copied with the files they are to finish: the
// side file, and the intent record with its sorted file. A side file that holds no record is
// kept by the server for its next rewrite, and a merge file or part copy is scratch nobody
// finishes from: neither is copied.
Copier::LeftBehind Copier::CopyLeftBehind(const Place& db) {
    LeftBehind left;
    const Place move = Beside(db, pv::MoveLogPath(db.src));
    std::optional<File> side = OpenIfThere(move.src);
    if (side && !pv::MoveLogIsEmpty(ReadAll(*side).left(8))) {
        left.move = std::make_unique<CopyFile>(Dst(move.rel), OwnershipOf(*side));
        left.move->CopyFrom(*side);
    }
    const pv::RestructureFiles files = pv::RestructureFilesFor(db.src, QDateTime());
    if (std::optional<File> intent = OpenIfThere(files.Intent)) {
        left.intent =
            std::make_unique<CopyFile>(Dst(Beside(db, files.Intent).rel), OwnershipOf(*intent));
        left.intent->CopyFrom(*intent);
        if (std::optional<File> sorted = OpenIfThere(files.Sorted)) {
            left.sorted =
                std::make_unique<CopyFile>(Dst(Beside(db, files.Sorted).rel), OwnershipOf(*sorted));
            left.sorted->CopyFrom(*sorted);
        }
    }
    return left;
}

// The server's own roll-forward, on the copy, in the order of its next write: the copy is what
// the live files become then, and a restored copy needs none of the side files.
void Copier::FinishLeftBehindOnCopy(const Place& db, LeftBehind& left) {
    const QString& rel = db.rel;
    if (!left.move && !left.intent) return;
    if (left.move) left.move->SyncAndClose();
    if (left.intent) left.intent->SyncAndClose();
    if (left.sorted) left.sorted->SyncAndClose();
    left = LeftBehind();
    // The copy's own files: nothing else holds them.
    pv::RealFileSystem files;
    std::unique_ptr<pv::DbFile> file = files.Open(Dst(rel), OpenMode::ReadWrite);
    const QString moveRel = rel + ".move";
    if (pv::FileExists(Dst(moveRel))) {
        if (pv::FinishInterruptedMove(files, *file))
            report.notes << "finished on the copy the move that " + moveRel + " recorded";
        else
            report.notes << "left out the incomplete move record " + moveRel +
                                " (a move that never began)";
    }
    const pv::RestructureFiles copied = pv::RestructureFilesFor(Dst(rel), QDateTime());
    const QString intentRel = rel + ".restructure";
    if (!pv::FileExists(copied.Intent)) return;
    const bool complete = pv::RestructureSortedIsComplete(files, copied.Intent);
    pv::FinishInterruptedRestructure(files, *file);
    if (complete)
        report.notes << "finished on the copy the restructure that " + intentRel + " recorded";
    else
        report.notes << "left out the unfinished restructure that " + intentRel +
                            " recorded (the files are as before it)";
}

void Copier::CopyDatabase(const Place& place) {
    const QString& rel = place.rel;
    const Place arc = Beside(place, pv::ArchivePath(place.src));
    const QString& arcRel = arc.rel;
    // Read once without the lock, so that the copy under it runs from the page cache.
    std::unique_ptr<CopyFile> dbCopy, arcCopy;
    if (std::optional<File> f = OpenIfThere(place.src)) {
        dbCopy = std::make_unique<CopyFile>(Dst(rel), OwnershipOf(*f));
        dbCopy->CopyFrom(*f);
    }
    if (std::optional<File> f = OpenIfThere(arc.src)) {
        arcCopy = std::make_unique<CopyFile>(Dst(arcRel), OwnershipOf(*f));
        arcCopy->CopyFrom(*f);
    }
    LeftBehind left;
    {
        // The server's order: the database, then its archive, which it opens only while it
        // holds the database. Held together, the two are copied between two operations.
        std::optional<File> dbLock, arcLock;
        for (const std::int32_t start = pv::TickCount();;) {
            dbLock = Lock(place.src);
            if (!dbLock) Fail(place.src + " went while it was copied");
            try {
                arcLock = Lock(arc.src, kArchivePatienceMs);
                break;
            } catch (const Busy&) {
                dbLock.reset();
                if (pv::TicksSince(start) >= lockPatienceMs)
                    Fail(arc.src + " stayed locked for " + PatienceText() +
                         ": is it being restructured?");
                pv::SleepMs(50);
            }
        }
        if (!dbCopy) dbCopy = std::make_unique<CopyFile>(Dst(rel), OwnershipOf(*dbLock));
        dbCopy->CopyFrom(*dbLock);
        if (arcLock) {
            if (!arcCopy) arcCopy = std::make_unique<CopyFile>(Dst(arcRel), OwnershipOf(*arcLock));
            arcCopy->CopyFrom(*arcLock);
        } else if (arcCopy) {
            arcCopy.reset();
            pv::DeleteFileIfExists(Dst(arcRel));
        }
        left = CopyLeftBehind(place);
    }
    dbCopy->SyncAndClose();
    if (arcCopy) arcCopy->SyncAndClose();
    FinishLeftBehindOnCopy(place, left);
    for (const QString& r : {rel, arcRel}) {
        if (!pv::FileExists(Dst(r))) continue;
        const Findings f = InspectDays(Dst(r));
        QString days = Fact(f, "records") + " days";
        if (!Fact(f, "first date").isEmpty())
            days += " " + Fact(f, "first date") + " to " + Fact(f, "last date");
        Copied(r, Fact(f, "file size") + ", " + days);
        checks_ << r;
    }
}

void Copier::CopyJournal(const Place& db) {
    // The journal before its aside file: a setting aside in between shows lines twice in the
    // copy, never loses them.
    for (const Place& journal :
         {Beside(db, pv::JournalPath(db.src)), Beside(db, pv::JournalAsidePath(db.src))}) {
        const QString& j = journal.rel;
        std::optional<File> f = OpenIfThere(journal.src);
        if (!f) continue;
        QByteArray all = ReadAll(*f);
        // A line being appended ends the copy at the line before it.
        all.truncate(static_cast<qsizetype>(all.lastIndexOf('\n') + 1));
        CopyFile copy(Dst(j), OwnershipOf(*f));
        copy.Write(all);
        copy.SyncAndClose();
        Copied(j, QString("%1 bytes, %2 changes").arg(all.size()).arg(all.count('\n')));
        checks_ << j;
    }
}

bool Copier::CopyMessage(const QString& name) {
    if (messages_.contains(name)) return true;
    std::optional<File> f = OpenIfThere(Src(kPop3 + "/" + name));
    if (!f) return false;
    CopyFile copy(Dst(kPop3 + "/" + name), OwnershipOf(*f));
    messageBytes_ += copy.CopyFrom(*f);
    copy.SyncAndClose();
    messages_.insert(name);
    return true;
}

void Copier::CopyMailbox(const QString& index) {
    const QString rel = kPop3 + "/" + index;
    constexpr qsizetype kEntry = sizeof(pv::MailboxEntry);
    for (int attempt = 1;; ++attempt) {
        QByteArray bytes;
        Ownership own;
        {
            // Entries leave the index only under this lock (a delivery empties it), and a
            // message file goes only after its entry has left: the files the index names now
            // are there until a delivery takes them.
            std::optional<File> f = Lock(Src(rel));
            if (!f) return;
            own = OwnershipOf(*f);
            bytes = ReadAll(*f);
        }
        QStringList gone;
        QByteArray kept;
        for (qsizetype at = 0; at + kEntry <= bytes.size(); at += kEntry) {
            pv::MailboxEntry e;
            std::memcpy(&e, bytes.constData() + at, sizeof e);
            const QString name = e.FileName.text();
            // A name that is no file name stays as it is: the check reports it, as for the
            // original.
            if (!pv::IsSafeMessageName(name) || CopyMessage(name)) {
                kept.append(bytes.constData() + at, kEntry);
                named_.insert(name);
            } else {
                gone << name;
            }
        }
        kept.append(bytes.mid(bytes.size() - bytes.size() % kEntry));
        if (!gone.isEmpty() && attempt < kMailboxTries) continue;  // a delivery took them
        if (!gone.isEmpty())
            report.notes << QString(
                                "%1: %2 entries are left out, their message files went while it "
                                "was copied (delivered meanwhile, or missing in the original)")
                                .arg(rel)
                                .arg(gone.size());
        CopyFile copy(Dst(rel), own);
        copy.Write(kept);
        copy.SyncAndClose();
        Copied(rel, QString("%1 bytes, %2 entries").arg(kept.size()).arg(kept.size() / kEntry));
        checks_ << rel;
        return;
    }
}

void Copier::CopyDeliverySide(const QString& side) {
    // A delivery under way holds it, and zeroes each entry it has sent; the messages it still
    // has files for go into the copy, which delivers them again after a restore (at most
    // twice, as after a crash, never lost).
    const QString rel = kPop3 + "/" + side;
    std::optional<File> f = OpenIfThere(Src(rel));
    if (!f) return;
    const QByteArray bytes = ReadAll(*f);
    int waiting = 0;
    constexpr qsizetype kEntry = sizeof(pv::MailboxEntry);
    for (qsizetype at = 0; at + kEntry <= bytes.size(); at += kEntry) {
        pv::MailboxEntry e;
        std::memcpy(&e, bytes.constData() + at, sizeof e);
        const QString name = e.FileName.text();
        if (pv::IsSafeMessageName(name) && CopyMessage(name)) {
            named_.insert(name);
            ++waiting;
        }
    }
    CopyFile copy(Dst(rel), OwnershipOf(*f));
    copy.Write(bytes);
    copy.SyncAndClose();
    Copied(rel, QString("%1 bytes").arg(bytes.size()));
    report.notes << QString(
                        "%1: a delivery was under way; its %2 unsent messages are delivered "
                        "again after a restore")
                        .arg(rel)
                        .arg(waiting);
}

void Copier::CopyMailboxes() {
    if (!pv::DirectoryExists(Src(kPop3))) {
        report.notes << "no POP3 directory: no mailboxes copied";
        return;
    }
    MakeDirectoryLike(Dst(kPop3), OwnershipOf(Src(kPop3)));
    dirs_.insert(kPop3);
    const QDir pop3(Src(kPop3));
    for (const QString& index : pop3.entryList({"*.bin"}, QDir::Files, QDir::Name))
        CopyMailbox(index);
    for (const QString& side : pop3.entryList({"*.bin.out"}, QDir::Files, QDir::Name))
        CopyDeliverySide(side);
    // Files copied for an index that a delivery then emptied belong to nobody in the copy.
    for (const QString& name : messages_)
        if (!named_.contains(name)) {
            messageBytes_ -= pv::FileSizeOf(Dst(kPop3 + "/" + name));
            pv::DeleteFileIfExists(Dst(kPop3 + "/" + name));
        }
    messages_.intersect(named_);
    Copied(kPop3 + "/*.mpv",
           QString("%1 message files, %2 bytes").arg(messages_.size()).arg(messageBytes_));
}

void Copier::Check() {
    for (const QString& rel : checks_) {
        const Findings f = Inspect(Dst(rel));
        for (const QString& n : f.notes)
            // Nobody moves days in the copy: a repeated day is a problem, not a moment.
            if (!n.contains("run again")) report.notes << rel + ": " + n;
        for (const QString& p : f.problems) report.problems << rel + ": " + p;
    }
}

void Copier::SyncDirectories() {
    for (const QString& dir : dirs_) pv::SyncDirectoryOf(Dst(dir) + "/.");
    pv::SyncDirectoryOf(stage_ + "/.");
}

// The real path dest names: an existing dest resolved, or its parent's real path and its name.
// The refusals and the copy itself go by it, so that a link can neither lead the copy into the
// data directory nor make the rename at the end land elsewhere than was checked.
QString RealDestination(const QString& dest) {
    const QFileInfo to(QDir::cleanPath(QFileInfo(dest).absoluteFilePath()));
    if (to.isSymLink() && !to.exists()) Fail(dest + " is a symbolic link to nothing");
    if (to.exists()) {
        if (!(to.isDir() && QDir(to.filePath()).isEmpty()))
            Fail(dest + " exists and is not an empty directory");
        return to.canonicalFilePath();
    }
    const QString parent = QFileInfo(to.path()).canonicalFilePath();
    if (parent.isEmpty() || !QFileInfo(parent).isDir())
        Fail("no directory " + to.path() + " to make " + dest + " in");
    return (parent == "/" ? "" : parent) + "/" + to.fileName();
}

}  // namespace

void SetLockPatience(std::uint32_t ms) {
    lockPatienceMs = ms == 0 ? kDefaultLockPatienceMs : ms;
}

BackupReport Backup(const QString& dataDir, const QString& dest) {
    const QString src = QFileInfo(dataDir).canonicalFilePath();
    if (src.isEmpty() || !pv::DirectoryExists(src)) Fail("no data directory " + dataDir);
    const QString to = RealDestination(dest);
    if ((to + "/").startsWith(src + "/"))
        Fail(dest + " lies inside " + dataDir + (to == dest ? "" : ": it is " + to));

    // The copy gets dest's name only when it is whole and on the disk. What a backup to the same
    // dest left when it was killed goes first; one that runs now holds its own.
    const QFileInfo toInfo(to);
    const QString prefix = "." + toInfo.fileName() + ".partial-";
    const QStringList removed = RemoveAbandonedStages(toInfo.path(), prefix);
    const QString stage = toInfo.path() + "/" + prefix + QString::number(::getpid());
    StageDirectory held(stage, OwnershipOf(src));
    try {
        Copier copier(src, stage);
        for (const QString& name : removed)
            copier.report.notes << "removed " + name + ", what a stopped backup had copied";
        copier.CopyIni();
        copier.CopyGroups();
        copier.CopyMailboxes();
        copier.Check();
        copier.SyncDirectories();
        RenameDirectory(stage, to);
        pv::SyncDirectoryOf(to);
        return copier.report;
    } catch (...) {
        RemoveTree(stage);
        throw;
    }
}

}  // namespace pvdb
