// planvora-db backup: a copy taken while the server writes holds each day and each mailbox in a
// state the live server had, and a move that a crash left in the source comes out finished in
// the copy, as the server's next operation would finish it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "OpsSupport.h"
#include "cli/Cli.h"
#include "core/EventLog.h"
#include "core/WireCodes.h"
#include "db/Days.h"
#include "db/DbFixture.h"
#include "db/Journal.h"
#include "db/MoveLog.h"
#include "db/PrepareAndRecover.h"
#include "db/RestructureFinish.h"
#include "db/RestructureFixture.h"
#include "dbtool/Backup.h"
#include "dbtool/FileCopy.h"
#include "dbtool/Inspect.h"
#include "mail/Mailbox.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "proto/Requests.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"
#include "ws/Mail.h"
#include "ws/Protocol.h"

using opstest::RunProgram;
using opstest::Snapshot;
using pvtest::TempDir;

namespace {

const QString kOneGroupIni =
    "[Options]\nLanguage=0\n\n[DataBases]\nCount=1\nAlias1=Office\n\n[DataBase - 1]\n"
    "Name=days.pvd\n";

// ---- A move left behind in the source -------------------------------------------------------

enum class MoveKind { Insertion, Archiving };

const char* NameOf(MoveKind kind) {
    return kind == MoveKind::Insertion ? "Insertion" : "Archiving";
}
void PrintTo(MoveKind kind, std::ostream* os) {
    *os << NameOf(kind);
}

class BackupOfAMove : public pvtest::DbTest, public ::testing::WithParamInterface<MoveKind> {
  protected:
    static constexpr double D = 46000;

    // The source as the operation leaves it when its write number `writes` + 1 and every
    // later one fail; true when that left a side file.
    bool Interrupt(int writes) {
        db.MoveBlockRecords = 2;  // many steps in a small file
        dir.Write("Server.ini", kOneGroupIni.toUtf8());
        pv::DeleteFileIfExists(ArchiveFile());
        pv::DeleteFileIfExists(pv::MoveLogPath(group->Name));
        pvtest::FaultyFiles files;
        files.writesLeft = writes;
        pvtest::ScopedFiles scoped(db, &files);
        if (GetParam() == MoveKind::Insertion) {
            WriteDates({D, D + 1, D + 4, D + 5, D + 6, D + 7, D + 8});
            pv::Request r = pvws::NewRequest(pv::kChangeTitle);
            r.Date = D + 2;
            r.Text.assign(QString("inserted"));
            pv::ApplyChange(*group, pv::kChangeTitle, 0, r);
        } else {
            WriteRun(D, 9);
            group->Count = 2;
            pv::PrepareDatabase(*group, static_cast<std::int32_t>(D + 9));
        }
        return pv::FileExists(pv::MoveLogPath(group->Name));
    }
    void TearDown() override {
        db.MoveBlockRecords = 0;
        DbTest::TearDown();
    }
};

TEST_P(BackupOfAMove, ComesOutFinishedAndTheSourceStaysAsItIs) {
    int interrupted = 0;
    for (int writes = 1; writes < 200 && Interrupt(writes); ++writes, ++interrupted) {
        SCOPED_TRACE(writes);
        const auto before = Snapshot(dir.Path());
        // What the server's next operation makes of the source: its own roll-forward.
        TempDir next;
        for (auto it = before.begin(); it != before.end(); ++it)
            next.Write(it.key().mid(1), it.value());
        {
            auto file = db.Files().Open(next.File("days.pvd"), pv::OpenMode::ReadWrite);
            ASSERT_TRUE(pv::FinishInterruptedMove(db.Files(), *file));
        }
        TempDir out;
        pvdb::BackupReport report = pvdb::Backup(dir.Path(), out.File("copy"));

        EXPECT_EQ(Snapshot(dir.Path()), before);
        const auto copy = Snapshot(out.File("copy"));
        EXPECT_FALSE(copy.contains("/days.pvd.move"));
        EXPECT_EQ(copy.value("/days.pvd"), next.Read("days.pvd"));
        EXPECT_EQ(copy.value("/days.arc"),
                  QFile::exists(next.File("days.arc")) ? next.Read("days.arc") : QByteArray());
        EXPECT_TRUE(report.problems.isEmpty()) << report.problems.join("\n").toStdString();
        EXPECT_TRUE(report.notes.join("\n").contains("finished on the copy"));
    }
    // Crash points all through the move, not only its first or last step.
    EXPECT_GE(interrupted, 4);
}

// The tool itself, on a source whose move was left half-way: the copy comes out finished, and
// the roll-forward's word on it goes into the report, not into a crash.
TEST_P(BackupOfAMove, TheProgramFinishesTheMoveOnTheCopy) {
    bool left = false;
    for (int writes = 1; writes < 200 && !left; ++writes) left = Interrupt(writes);
    ASSERT_TRUE(left) << "a move left half-way";
    const auto before = Snapshot(dir.Path());
    TempDir out;
    auto r = RunProgram(PV_DB_EXE, {"backup", dir.Path(), out.File("copy")});
    EXPECT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("note: finished on the copy the move that days.pvd.move recorded"))
        << r.out.toStdString();
    EXPECT_FALSE(QFile::exists(out.File("copy/days.pvd.move")));
    EXPECT_EQ(Snapshot(dir.Path()), before);
}

INSTANTIATE_TEST_SUITE_P(Moves, BackupOfAMove,
                         ::testing::Values(MoveKind::Insertion, MoveKind::Archiving),
                         [](const auto& info) { return std::string(NameOf(info.param)); });

// A day rewritten in place leaves its side file emptied for the next rewrite: no move to copy
// or to finish.
class BackupAfterARewrite : public pvtest::DbTest {};

TEST_F(BackupAfterARewrite, LeavesTheEmptiedSideFileOut) {
    dir.Write("Server.ini", kOneGroupIni.toUtf8());
    WriteRun(46000, 3);
    pv::Request r = pvws::NewRequest(pv::kChangeTitle);
    r.Date = 46001;
    r.Text.assign(QString("rewritten"));
    ASSERT_EQ(pv::ApplyChange(*group, pv::kChangeTitle, 0, r), 0);
    ASSERT_TRUE(pv::FileExists(pv::MoveLogPath(group->Name)));
    ASSERT_FALSE(pv::MoveLeftBehind(db.Files(), group->Name));

    TempDir out;
    pvdb::BackupReport report = pvdb::Backup(dir.Path(), out.File("copy"));
    const auto copy = Snapshot(out.File("copy"));
    EXPECT_FALSE(copy.contains("/days.pvd.move"));
    EXPECT_EQ(copy.value("/days.pvd"), pv::ReadWholeFile(group->Name));
    EXPECT_FALSE(report.notes.join("\n").contains("move")) << report.notes.join("\n").toStdString();
    EXPECT_TRUE(report.problems.isEmpty()) << report.problems.join("\n").toStdString();
}

// ---- A Restructure left behind in the source -----------------------------------------------

// A run whose rewrite failed twice leaves its intent record with a complete sorted file (days in
// S alone); a crash before S was complete leaves it without, beside scratch files. The copy comes
// out as the server's next start makes the source: whole, with no record or scratch file beside it.
class BackupOfARestructure : public pvtest::DbTest {};

TEST_F(BackupOfARestructure, ComesOutFinishedOrAsBeforeItAndTheSourceStaysAsItIs) {
    pv::EventLog::Instance().SetEcho(nullptr);
    constexpr double D = 46000;
    dir.Write("Server.ini", kOneGroupIni.toUtf8());
    pv::RestructureJob job;
    job.DBPath = group->Name;
    job.MaxArchive = 365;
    job.BeginDate = D + 1;
    job.EndDate = D + 30;
    job.SplitDate = D + 12;
    job.Now = QDateTime(QDate(2026, 3, 3), QTime(9, 5));
    const pv::RestructureFiles files = pv::RestructureFilesFor(group->Name, job.Now);
    int complete = 0, incomplete = 0;
    for (int k = 0; k < 60; ++k) {
        SCOPED_TRACE(k);  // 0: a crash, else writes fail from the k-th on
        for (const QString& f : {files.Intent, files.Merge, files.Sorted, files.CopyPart})
            pv::DeleteFileIfExists(f);
        pvtest::WriteRecords(files.Archive, pvtest::Days(D + 1, D + 20, "arc"));
        pvtest::WriteRecords(files.Database, pvtest::Days(D + 21, D + 30, "db"));
        if (k > 0) {
            pvtest::FaultyFiles faulty;
            faulty.writesLeft = k - 1;
            pvtest::ScopedFiles scoped(db, &faulty);
            try {
                pv::Restructure(db, job);
            } catch (const pv::IoError&) {
            }
        }
        if (k == 0) {
            // A run stopped by a crash before S was complete: no failure path cleans up after it.
            pv::WriteRestructureStarted(db.Files(), files, pv::SplitParamsOf(job, false));
            pvtest::WriteRecords(files.Merge, pvtest::Days(D + 1, D + 5, "arc"));
            pvtest::WriteRecords(files.Sorted, pvtest::Days(D + 1, D + 3, "arc"));
        }
        if (!pv::FileExists(files.Intent)) continue;
        const bool sorted = pv::RestructureSortedIsComplete(db.Files(), files.Intent);
        ++(sorted ? complete : incomplete);
        const auto before = Snapshot(dir.Path());
        TempDir next;  // what the server's next start makes of the source
        for (auto it = before.begin(); it != before.end(); ++it)
            next.Write(it.key().mid(1), it.value());
        ASSERT_TRUE(pv::FinishInterruptedRestructure(db.Files(), next.File("days.pvd")));

        TempDir out;
        pvdb::BackupReport report = pvdb::Backup(dir.Path(), out.File("copy"));
        EXPECT_EQ(Snapshot(dir.Path()), before);
        const auto copy = Snapshot(out.File("copy"));
        for (const char* scratch : {"/days.pvd.restructure", "/days.tmp", "/days.tm~", "/days.cp~"})
            EXPECT_FALSE(copy.contains(scratch)) << scratch;
        EXPECT_EQ(copy.value("/days.pvd"), next.Read("days.pvd"));
        EXPECT_EQ(copy.value("/days.arc"), next.Read("days.arc"));
        EXPECT_TRUE(report.problems.isEmpty()) << report.problems.join("\n").toStdString();
        EXPECT_TRUE(report.notes.join("\n").contains(sorted
                                                         ? "finished on the copy the restructure"
                                                         : "left out the unfinished restructure"))
            << report.notes.join("\n").toStdString();
        if (k == 0) {
            // The tool itself as well: the start's word on the unfinished run is a row of the
            // table, which the tool's process has.
            TempDir byTool;
            auto r = RunProgram(PV_DB_EXE, {"backup", dir.Path(), byTool.File("copy")});
            EXPECT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
            EXPECT_EQ(Snapshot(byTool.File("copy")).value("/days.pvd"), next.Read("days.pvd"));
        }
    }
    EXPECT_GE(complete, 1) << "no run failed in its rewrite";
    EXPECT_GE(incomplete, 1) << "no run failed before its sorted file was complete";
}

// ---- What the command refuses, keeps and leaves ---------------------------------------------

TEST(Backup, KeepsModesAndRefusesADestinationInUse) {
    TempDir data, out;
    data.Write("Server.ini", kOneGroupIni.toUtf8());
    opstest::WriteDayFile(data.File("days.pvd"), {opstest::DayOf(46000, "one")});
    QFile::setPermissions(data.File("days.pvd"), QFile::ReadOwner | QFile::WriteOwner);
    QDir(data.Path()).mkdir("POP3");
    QFile::setPermissions(data.File("POP3"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    auto first = RunProgram(PV_DB_EXE, {"backup", data.Path(), out.File("copy")});
    EXPECT_EQ(first.status, 0) << first.err.toStdString();
    EXPECT_TRUE(
        first.out.contains("copied days.pvd  55766 bytes, 1 days 2025-12-09 to 2025-12-09"));
    EXPECT_TRUE(first.out.contains("check: ok"));
    EXPECT_EQ(pvdb::OwnershipOf(out.File("copy/days.pvd")).mode, 0600u);
    EXPECT_EQ(pvdb::OwnershipOf(out.File("copy/POP3")).mode, 0700u);

    // A second backup into the first one's directory is refused and leaves it alone.
    const auto copied = Snapshot(out.File("copy"));
    auto again = RunProgram(PV_DB_EXE, {"backup", data.Path(), out.File("copy")});
    EXPECT_EQ(again.status, 2);
    EXPECT_TRUE(again.err.contains("not an empty directory"));
    EXPECT_EQ(Snapshot(out.File("copy")), copied);
    // Nothing half-made beside it either.
    EXPECT_EQ(QDir(out.Path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
              QStringList{"copy"});
}

TEST(Backup, ACheckProblemOfTheCopyExitsOne) {
    TempDir data, out;
    data.Write("Server.ini", kOneGroupIni.toUtf8());
    opstest::WriteDayFile(data.File("days.pvd"), {opstest::DayOf(46001), opstest::DayOf(46000)});
    auto r = RunProgram(PV_DB_EXE, {"backup", data.Path(), out.File("copy")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.contains("problem: days.pvd: record 1 (2025-12-09) comes after"));
    EXPECT_TRUE(QFile::exists(out.File("copy/days.pvd")));
}

// An entry whose message file is gone by the time it is copied (a delivery took it, or the
// original lacks it after every try) is left out of the copy's index: its entries all have files.
TEST(Backup, AMailboxEntryWithoutItsFileIsLeftOut) {
    TempDir data, out;
    data.Write("Server.ini", kOneGroupIni.toUtf8());
    opstest::WriteDayFile(data.File("days.pvd"), {opstest::DayOf(46000)});
    QDir(data.Path()).mkdir("POP3");
    QByteArray index;
    for (const char* name : {"gone.mpv", "here.mpv"}) {
        pv::MailboxEntry e{};
        e.EntryFlag = 1;
        e.FileName.assign(QString(name));
        index.append(reinterpret_cast<const char*>(&e), sizeof e);
    }
    data.Write("POP3/pc7.bin", index);
    data.Write("POP3/here.mpv", "mail");

    pvdb::BackupReport report = pvdb::Backup(data.Path(), out.File("copy"));
    EXPECT_TRUE(report.problems.isEmpty()) << report.problems.join("\n").toStdString();
    EXPECT_TRUE(report.notes.join("\n").contains("POP3/pc7.bin: 1 entries are left out"));
    EXPECT_EQ(QFile(out.File("copy/POP3/pc7.bin")).size(), qint64(sizeof(pv::MailboxEntry)));
    EXPECT_EQ(out.Read("copy/POP3/here.mpv"), "mail");
}

// ---- A database outside the data directory ------------------------------------------------

// Two groups whose databases lie outside the data directory under one file name, one named by
// an absolute path and one by a relative path that leads out, and one group inside.
struct OutsideFixture {
    TempDir data, outside;
    QString first, second;  // the two outside databases' real paths

    OutsideFixture() {
        QDir(outside.Path()).mkpath("a");
        QDir(outside.Path()).mkpath("b");
        first = QFileInfo(outside.File("a")).canonicalFilePath() + "/office.pvd";
        second = QFileInfo(outside.File("b")).canonicalFilePath() + "/office.pvd";
        // A whole configuration, so that the server's check of a restore can pass.
        QString ini =
            opstest::IniWith(6340, first)
                .replace("Count=1\nAlias1=Office", "Count=3\nAlias1=A\nAlias2=B\nAlias3=C");
        const QString group = ini.mid(ini.indexOf("[DataBase - 1]"));
        const QString relative = QDir(data.Path()).relativeFilePath(outside.File("b/office.pvd"));
        ini += "\n" +
               QString(group).replace("[DataBase - 1]", "[DataBase - 2]").replace(first, relative);
        ini += "\n" +
               QString(group).replace("[DataBase - 1]", "[DataBase - 3]").replace(first, "in.pvd");
        data.Write("Server.ini", ini.toUtf8());
        opstest::WriteDayFile(first, {opstest::DayOf(46000, "first")});
        opstest::WriteDayFile(pv::ArchivePath(first), {opstest::DayOf(45000, "first, archived")});
        pv::WriteFileAtomically(pv::JournalPath(first),
                                pv::FormatJournalLine({"2025-12-09T10:00:00Z", "Anna", "pc12", 2,
                                                       "2025-12-09", "title", "", "first"}));
        opstest::WriteDayFile(second, {opstest::DayOf(46001, "second")});
        opstest::WriteDayFile(data.File("in.pvd"), {opstest::DayOf(46002, "inside")});
    }
    // Everything of the outside databases (real path -> bytes).
    QMap<QString, QByteArray> Outside() const {
        QMap<QString, QByteArray> files;
        for (const QString& db : {first, second})
            for (const QString& f :
                 {db, pv::ArchivePath(db), pv::JournalPath(db), pv::JournalAsidePath(db)})
                if (QFile::exists(f)) files[f] = pv::ReadWholeFile(f);
        return files;
    }
};

// The copy holds each outside database with its archive and journal under external/ and its real
// path, so that two of one name never meet; a restore as the README tells it (the directory
// back, each outside folder's files back at their place) gives the server every group again.
TEST(Backup, ADatabaseOutsideTheDataDirectoryIsCopiedAndRestorable) {
    OutsideFixture f;
    const auto original = f.Outside();
    TempDir out;
    auto r = RunProgram(PV_DB_EXE, {"backup", f.data.Path(), out.File("copy")});
    ASSERT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
    const QString copy = out.File("copy");
    for (auto it = original.begin(); it != original.end(); ++it)
        EXPECT_EQ(pv::ReadWholeFile(copy + "/external" + it.key()), it.value())
            << it.key().toStdString();
    EXPECT_TRUE(r.out.contains("copied external" + f.first +
                               "  55766 bytes, 1 days 2025-12-09 to 2025-12-09"))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("copied external" + pv::JournalPath(f.first) + "  "));
    EXPECT_TRUE(r.out.contains("copied in.pvd  "));
    EXPECT_TRUE(r.out.contains("put them back in " + QFileInfo(f.second).path() + " on a restore"))
        << r.out.toStdString();

    // Lost, and put back as the README says: the data directory at its place (where the
    // relative name leads out from), each outside folder's files at theirs.
    for (auto it = original.begin(); it != original.end(); ++it) QFile::remove(it.key());
    const QString dir = f.data.Path();
    ASSERT_TRUE(QDir().rename(dir, dir + ".old"));
    ASSERT_EQ(RunProgram("cp", {"-a", copy, dir}).status, 0);
    for (const QString& db : {f.first, f.second})
        ASSERT_EQ(RunProgram("cp", {"-a", dir + "/external" + QFileInfo(db).path() + "/.",
                                    QFileInfo(db).path()})
                      .status,
                  0);
    QDir(dir + ".old").removeRecursively();
    EXPECT_EQ(f.Outside(), original);
    auto check = RunProgram(PV_SERVER_EXE, {"--check", "--data-dir", dir});
    EXPECT_EQ(check.status, 0) << check.out.toStdString() << check.err.toStdString();
    EXPECT_TRUE(check.out.contains("Initialization -> Ok!")) << check.out.toStdString();
}

// The backup copies each database and archive under the server's own locks, outside the data
// directory as inside, and each mailbox index under its lock: one held by somebody else is
// waited for, and at last refused.
TEST(Backup, TakesTheServersLocksOnEveryDatabaseInsideAndOutside) {
    OutsideFixture f;
    QDir(f.data.Path()).mkdir("POP3");
    f.data.Write("POP3/pc7.bin", "");
    pvdb::SetLockPatience(100);
    for (const QString& held : {f.data.File("in.pvd"), f.first, pv::ArchivePath(f.first), f.second,
                                f.data.File("POP3/pc7.bin")}) {
        SCOPED_TRACE(held.toStdString());
        TempDir out;
        {
            pv::File lock = pv::File::OpenExclusive(held, pv::OpenMode::ReadWrite);
            try {
                pvdb::Backup(f.data.Path(), out.File("copy"));
                ADD_FAILURE() << "copied while it was held";
            } catch (const pvdb::BackupError& e) {
                EXPECT_TRUE(QString(e.what()).contains(held + " stayed locked for 0.1 s"))
                    << e.what();
            }
            EXPECT_TRUE(
                QDir(out.Path()).isEmpty(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden));
        }
        EXPECT_NO_THROW(pvdb::Backup(f.data.Path(), out.File("copy")));
    }
    pvdb::SetLockPatience(0);
}

// ---- What a killed backup leaves -----------------------------------------------------------

QString PartialOf(const QString& parent, const QString& dest, qint64 pid) {
    return parent + "/." + dest + ".partial-" + QString::number(pid);
}

// Waits (a bounded while) for a backup process to have made its partial copy.
bool Appears(const QString& path) {
    for (int k = 0; k < 3000 && !QFileInfo::exists(path); ++k) pv::SleepMs(10);
    return QFileInfo::exists(path);
}

std::unique_ptr<QProcess> StartBackup(const QString& data, const QString& dest) {
    auto p = std::make_unique<QProcess>();
    p->setStandardOutputFile(QProcess::nullDevice());
    p->setStandardErrorFile(QProcess::nullDevice());
    p->start(PV_DB_EXE, {"backup", data, dest});
    EXPECT_TRUE(p->waitForStarted());
    return p;
}

// A backup killed while it copies leaves its partial copy; the next backup to the same
// destination removes it, and also one whose process id now belongs to a live process (the id
// used again), but neither a partial copy of another destination nor that of a backup to the
// same one which runs now. The backups are held at the database's lock so that each is still
// copying when it is killed or looked at.
TEST(Backup, RemovesThePartialCopyAKilledBackupLeftAndOnlyThat) {
    TempDir data, out;
    data.Write("Server.ini", kOneGroupIni.toUtf8());
    opstest::WriteDayFile(data.File("days.pvd"), {opstest::DayOf(46000, "one")});
    const QString dest = out.File("copy");
    QDir(out.Path()).mkpath(".copy.partial-" + QString::number(::getpid()) + "/POP3");
    QDir(out.Path()).mkpath(".other.partial-1");
    auto lock = std::make_unique<pv::File>(
        pv::File::OpenExclusive(data.File("days.pvd"), pv::OpenMode::ReadWrite));

    auto killed = StartBackup(data.Path(), dest);
    const QString killedPartial = PartialOf(out.Path(), "copy", killed->processId());
    ASSERT_TRUE(Appears(killedPartial + "/Server.ini"));
    ::kill(static_cast<pid_t>(killed->processId()), SIGKILL);
    killed->waitForFinished();
    ASSERT_TRUE(QFileInfo::exists(killedPartial + "/Server.ini"));

    auto running = StartBackup(data.Path(), dest);
    const QString runningPartial = PartialOf(out.Path(), "copy", running->processId());
    ASSERT_TRUE(Appears(runningPartial + "/Server.ini"));
    // It cleaned before it made its own.
    EXPECT_FALSE(QFileInfo::exists(killedPartial));
    EXPECT_FALSE(QFileInfo::exists(PartialOf(out.Path(), "copy", ::getpid())));

    auto another = StartBackup(data.Path(), dest);
    ASSERT_TRUE(Appears(PartialOf(out.Path(), "copy", another->processId()) + "/Server.ini"));
    EXPECT_TRUE(QFileInfo::exists(runningPartial + "/Server.ini"));

    // Both finish; the second to rename finds the copy there and gives up, clearing up.
    lock.reset();
    ASSERT_TRUE(running->waitForFinished(60000));
    ASSERT_TRUE(another->waitForFinished(60000));
    EXPECT_EQ(QSet<int>({running->exitCode(), another->exitCode()}), QSet<int>({0, 2}));
    EXPECT_EQ(QDir(out.Path())
                  .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden, QDir::Name),
              QStringList({".other.partial-1", "copy"}));
    EXPECT_EQ(pv::ReadWholeFile(dest + "/days.pvd"), pv::ReadWholeFile(data.File("days.pvd")));
}

// ---- Real paths ----------------------------------------------------------------------------

// A link in front of the destination or of the data directory does not get a copy into the
// data directory; a destination that is a link to an empty directory elsewhere gets the copy.
TEST(Backup, JudgesTheDestinationByItsRealPath) {
    TempDir data, out;
    data.Write("Server.ini", kOneGroupIni.toUtf8());
    opstest::WriteDayFile(data.File("days.pvd"), {opstest::DayOf(46000, "one")});
    QDir(data.Path()).mkdir("empty");
    QDir(out.Path()).mkdir("elsewhere");
    QFile::link(data.Path(), out.File("to-data"));
    QFile::link(data.File("empty"), out.File("to-empty"));
    QFile::link(out.File("nothing"), out.File("to-nothing"));
    QFile::link(out.File("elsewhere"), out.File("to-elsewhere"));
    const auto before = Snapshot(data.Path());
    struct Case {
        QString dataDir, dest, error;
    };
    const std::vector<Case> refused = {
        {data.Path(), out.File("to-data/copy"), "lies inside"},
        {data.Path(), out.File("to-data/empty/copy"), "lies inside"},
        {data.Path(), out.File("to-empty"), "lies inside"},
        {out.File("to-data"), data.File("copy"), "lies inside"},
        {data.Path(), out.File("to-nothing"), "is a symbolic link to nothing"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.dest.toStdString());
        auto r = RunProgram(PV_DB_EXE, {"backup", c.dataDir, c.dest});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.err.contains(c.error)) << r.err.toStdString();
        EXPECT_EQ(Snapshot(data.Path()), before);
    }
    auto r = RunProgram(PV_DB_EXE, {"backup", data.Path(), out.File("to-elsewhere")});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(out.Read("elsewhere/days.pvd"), data.Read("days.pvd"));
    EXPECT_TRUE(QFileInfo(out.File("to-elsewhere")).isSymLink());
}

// ---- Under load ----------------------------------------------------------------------------

// Days the load writes, and every value each was given (recorded before it is sent, so a copy
// that catches the write can hold it).
struct Written {
    std::mutex m;
    std::map<std::int64_t, std::set<QString>> titles;
    void Add(std::int64_t day, const QString& title) {
        std::lock_guard<std::mutex> lock(m);
        titles[day].insert(title);
    }
    bool Has(std::int64_t day, const QString& title) {
        std::lock_guard<std::mutex> lock(m);
        auto it = titles.find(day);
        return it != titles.end() && it->second.count(title) > 0;
    }
};

// A day copied whole from one of the source days carries that day's mark in its title and in
// its last list entry, 40 KB further on: a copy that caught the write half-way has two marks.
constexpr int kSources = 4;
constexpr int kLastDay = 30;
// Days put in front of the first one (each a move of every record: slow, many syncs). The
// server takes them while start-up found at most 60 days.
constexpr int kPrepends = 20;
constexpr int kAppends = 30;
// Changes of a run (two an iteration): through the new days in front and behind, and some in
// place.
constexpr int kChanges = 2 * (kPrepends + kAppends) + 60;
QString Mark(int k) {
    return QString("P%1").arg(k);
}

pvws::cli::Options StationAt(int port, const QString& address) {
    pvws::cli::Options o;
    o.ServerHost = "127.0.0.1";
    o.Port = port;
    o.From = address;
    o.TimeoutSeconds = 30;
    return o;
}

TEST(Backup, UnderLoadEveryDayAndMailboxIsOneStateTheServerHad) {
    const int port = pvws::FindFreePort({"127.0.0.2", "127.0.0.3", "127.0.0.4"});
    ASSERT_NE(port, 0);
    pvtest::ServerProcess server;
    // Mail goes between the users of a group without a database, whose workstations are spared
    // the seven-day answers to Anna's copies.
    server.WriteIni(pvtest::ServerIni()
                        .Port(port)
                        .AddGroup("Office", {"127.0.0.2::Anna"})
                        .Set("DataBase - 1", "Name", "office.pvd")
                        .AddGroup("Post", {"127.0.0.3::Boris", "127.0.0.4::Vera"}));
    const std::int64_t base = pv::TodayDayNumber() + 30;
    std::vector<pv::DayRecord> days;
    for (int k = 0; k < kSources; ++k) {
        pv::DayRecord d = opstest::DayOf(static_cast<double>(base + k), Mark(k));
        d.List2[pv::kListEntries - 1].assign(Mark(k));
        days.push_back(d);
    }
    // Start-up fills the days up to the last one with template days.
    days.push_back(opstest::DayOf(static_cast<double>(base + kLastDay)));
    Written written;
    opstest::WriteDayFile(server.Dir().File("office.pvd"), days);
    server.Start();
    ASSERT_TRUE(server.WaitForLogText("Initialization -> Ok!"));
    // The verdict is logged before the port opens.
    ASSERT_TRUE(server.Listening(port));

    std::atomic<bool> stop{false};
    std::atomic<int> changes{0}, refused{0}, mails{0};
    std::atomic<bool> failed{false};
    // Anna changes titles (new days in front and behind, and in place) and copies whole days
    // over others; Boris keeps mailing Vera, who keeps fetching her mailbox, so that deliveries
    // empty it and delete its files while backups copy them.
    std::thread anna([&] {
        try {
            // A workstation keeps every frame it was sent (a copy's answer is seven days): a
            // new session now and then keeps that small.
            for (int i = 0; !stop;) {
                pvws::cli::Session s(StationAt(port, "127.0.0.2"));
                s.Open();
                s.WaitUntilKnown();
                auto answered = [&](std::int32_t code) {
                    pvws::Frame f = s.Await(
                        [&](const pvws::Frame& f) {
                            if (f.Code() == pv::kRefusalCode) return f.Int(8) == code;
                            return code == pv::kCopyDataCode ? f.Code() == pv::kDayReplyCode &&
                                                                   f.Int(4) == pv::kDayReplyCopy
                                                             : f.Code() == pv::kNoticeCode;
                        },
                        "answer");
                    if (f.Code() == pv::kRefusalCode) ++refused;
                    ++changes;
                };
                for (int n = 0; n < 30 && !stop; ++n, ++i) {
                    // New days in front of the first one (each moves every record), then behind
                    // the last one, then in place.
                    std::int64_t day = base + 10 + i % 3;
                    if (i < kPrepends)
                        day = base - 1 - i;
                    else if (i < kPrepends + 50)
                        day = base + kLastDay + 1 + (i - kPrepends);
                    const QString title = QString("t%1-%2").arg(day).arg(i).repeated(8);
                    written.Add(day, title);
                    pv::Request r = pvws::NewRequest(pv::kChangeTitle);
                    r.Date = static_cast<double>(day);
                    r.Text.assign(title);
                    s.Send(pvws::Bytes(r));
                    answered(pv::kChangeTitle);

                    const int k = i % kSources;
                    const std::int64_t target = base + 20 + i % 5;
                    s.Send(pvws::CopyRequest(static_cast<double>(base + k),
                                             static_cast<double>(target), pvws::CopySections{}));
                    answered(pv::kCopyDataCode);
                    // Deliveries empty the mailbox and delete its files while backups copy them.
                    if (i % 10 == 0) s.Send(pvws::MailboxRequest());
                }
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << "Anna: " << e.what();
            failed = true;
        }
    });
    std::thread vera([&] {
        try {
            pvws::cli::Session s(StationAt(port, "127.0.0.4"));
            s.Open();
            s.WaitUntilKnown();
            while (!stop) {
                s.Send(pvws::MailboxRequest());
                pv::SleepMs(100);
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << "Vera: " << e.what();
            failed = true;
        }
    });
    std::thread boris([&] {
        try {
            pvws::cli::Session s(StationAt(port, "127.0.0.3"));
            s.Open();
            s.WaitUntilKnown();
            for (int i = 0; !stop; ++i) {
                s.Send(pvws::MailPacket(pvws::MailKind::Stored, "Vera", "Boris",
                                        QByteArray(1000 + i % 7 * 300, char('a' + i % 26))));
                ++mails;
                // Every frame stays in the workstations' memory: a modest stream of mail.
                pv::SleepMs(30);
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << "Boris: " << e.what();
            failed = true;
        }
    });

    // The backups run beside the load; this thread keeps reading the server's log, which
    // would otherwise fill its pipe and stop it.
    TempDir out;
    std::atomic<int> backups{0}, mailEntries{0};
    std::atomic<bool> backupsDone{false};
    QString last;
    std::thread backup([&] {
        // Until the load has gone well past its appends and insertions and a copy has caught
        // mail waiting, within a bound that a loaded machine does not reach.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (; (backups < 6 || changes < 400 || mailEntries == 0) &&
               std::chrono::steady_clock::now() < until && !failed;
             ++backups) {
            const QString copy = out.File(QString("copy%1").arg(backups.load()));
            // In this process (a program started from it while its threads run would not be
            // clean under the thread sanitizer); the command is the same call.
            pvdb::BackupReport report;
            try {
                report = pvdb::Backup(server.Dir().Path(), copy);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "backup: " << e.what();
                break;
            }
            EXPECT_TRUE(report.problems.isEmpty()) << report.problems.join("\n").toStdString();
            last = copy;

            pvdb::DayRange range = pvdb::ReadDayRange(copy + "/office.pvd", 0, 1 << 30);
            EXPECT_EQ(range.repeated, 0);
            for (const pv::DayRecord& d : range.days) {
                const std::int64_t day = pv::WholeDay(d.Date);
                const QString title = d.Title.text();
                if (day >= base + 20 && day < base + 25) {
                    EXPECT_EQ(title, d.List2[pv::kListEntries - 1].text()) << "day " << day;
                    EXPECT_TRUE(title.isEmpty() || (title.size() == 2 && title.startsWith('P')))
                        << title.toStdString();
                } else if ((day < base || day >= base + kSources) && !title.isEmpty()) {
                    // (Empty: a template day, as start-up fills the gaps.)
                    EXPECT_TRUE(written.Has(day, title))
                        << "day " << day << ": " << title.toStdString();
                }
            }
            pvdb::Findings mailbox = pvdb::InspectMailbox(copy + "/POP3/127.0.0.4.bin");
            EXPECT_TRUE(mailbox.problems.isEmpty()) << mailbox.problems.join("\n").toStdString();
            mailEntries +=
                static_cast<int>(mailbox.facts.filter(QRegularExpression("^entry \\d+:")).size());
        }
        backupsDone = true;
    });
    while (!backupsDone)
        server.WaitForLog([](const QString&) { return false; }, std::chrono::milliseconds(20));
    backup.join();
    stop = true;
    anna.join();
    boris.join();
    vera.join();
    server.WaitForLog([](const QString&) { return false; }, std::chrono::milliseconds(50));

    // The server itself takes the last copy as its data: start-up would report no problem.
    auto check = RunProgram(PV_SERVER_EXE, {"--check", "--data-dir", last});
    EXPECT_EQ(check.status, 0) << check.out.toStdString() << check.err.toStdString();
    EXPECT_GE(backups, 3);
    EXPECT_GE(changes, kChanges);
    EXPECT_GT(mailEntries, 0);
    // The server waited for each lock the backups held; no change was turned away.
    EXPECT_EQ(refused, 0);
    for (const QString& line : server.LogTexts())
        EXPECT_FALSE(line.startsWith("Error occurred")) << line.toStdString();
}

}  // namespace
