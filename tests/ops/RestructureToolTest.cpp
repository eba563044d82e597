// planvora-db restructure: the dialog's plan from the command line, applied to a data directory;
// refused while another holder has the group's files; wrong arguments said in one line.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <limits>

#include "OpsSupport.h"
#include "core/CoreState.h"
#include "core/EventLog.h"
#include "db/DbFile.h"
#include "db/DbState.h"
#include "db/Restructure.h"
#include "db/RestructureLog.h"
#include "dbtool/Inspect.h"
#include "platform/File.h"
#include "support/TempDir.h"

using opstest::DayOf;
using opstest::RunProgram;
using opstest::Snapshot;
using opstest::WriteDayFile;
using pvtest::TempDir;

namespace {

constexpr double D = 46000;  // 2025-12-09

QString Iso(double day) {
    return pvdb::IsoFromDay(static_cast<std::int64_t>(day));
}

std::vector<pv::DayRecord> DaysFrom(double first, double last) {
    std::vector<pv::DayRecord> out;
    for (double d = first; d <= last; ++d) out.push_back(DayOf(d, "day " + Iso(d)));
    return out;
}

// The dates of a day file's records, in file order; none when it is missing.
std::vector<double> DatesIn(const QString& path) {
    std::vector<double> out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return out;
    const QByteArray bytes = f.readAll();
    for (qsizetype at = 0; at + pv::kDayRecordSize <= bytes.size(); at += pv::kDayRecordSize) {
        double d;
        std::memcpy(&d, bytes.constData() + at, sizeof d);
        out.push_back(d);
    }
    return out;
}

std::vector<double> Span(double first, double last) {
    std::vector<double> out;
    for (double d = first; d <= last; ++d) out.push_back(d);
    return out;
}

// A data directory with group 1 "Office" (CountArc 30) on office.pvd: days 0-19 in the
// archive, 20-29 in the database.
class RestructureTool : public ::testing::Test {
  protected:
    void SetUp() override {
        QFile ini(data_.File("Server.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write(opstest::IniWith(6340, "office.pvd").toUtf8());
        ini.close();
        WriteDayFile(Arc(), DaysFrom(D, D + 19));
        WriteDayFile(Db(), DaysFrom(D + 20, D + 29));
    }
    QString Db() const { return data_.File("office.pvd"); }
    QString Arc() const { return data_.File("office.arc"); }
    opstest::Run Tool(const QStringList& args) const {
        return RunProgram(PV_DB_EXE, QStringList{"restructure", data_.Path()} + args);
    }
    // Files of the data directory besides Server.ini and the group's two.
    QStringList Others() const {
        QStringList out = QDir(data_.Path()).entryList(QDir::Files | QDir::Hidden);
        for (const char* f : {"Server.ini", "office.pvd", "office.arc"}) out.removeAll(f);
        return out;
    }

    TempDir data_;
};

TEST_F(RestructureTool, AppliesTheDialogsPlan) {
    struct Case {
        const char* name;
        QStringList args;
        std::vector<double> archive, database;
        bool copy;
        QString note;  // a line the output holds
    };
    const Case cases[] = {
        {"as it is, by name", {"Office"}, Span(D, D + 19), Span(D + 20, D + 29), true, {}},
        {"split moved back, by number",
         {"1", "--split", Iso(D + 12)},
         Span(D, D + 11),
         Span(D + 12, D + 29),
         true,
         {}},
        {"both ends cut, no copy",
         {"Office", "--first", Iso(D + 3), "--split", Iso(D + 25), "--last", Iso(D + 27),
          "--no-copy"},
         Span(D + 3, D + 24),
         Span(D + 25, D + 27),
         false,
         "dropping: 5 days"},
        // The dialog's rule: a start after the end takes the end's date.
        {"start after the end",
         {"Office", "--first", Iso(D + 28), "--last", Iso(D + 22), "--no-copy"},
         {},
         {D + 22},
         false,
         "it takes the last's date, " + Iso(D + 22)},
        // The split lies before the end: at least the last two days stay in the database.
        {"split past the end",
         {"Office", "--split", Iso(D + 40), "--no-copy"},
         Span(D, D + 27),
         Span(D + 28, D + 29),
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (const QString& f : Others()) QFile::remove(data_.File(f));
        const opstest::Run r = Tool(c.args);
        ASSERT_EQ(r.status, 0) << r.err.toStdString() << r.out.toStdString();
        EXPECT_EQ(DatesIn(Arc()), c.archive);
        EXPECT_EQ(DatesIn(Db()), c.database);
        EXPECT_TRUE(r.out.contains("restructure complete: Office")) << r.out.toStdString();
        if (!c.note.isEmpty()) {
            EXPECT_TRUE(r.out.contains(c.note)) << r.out.toStdString();
        }
        const QStringList others = Others();
        if (c.copy) {
            ASSERT_EQ(others.size(), 1) << others.join(" ").toStdString();
            EXPECT_TRUE(others[0].startsWith("office.pvd_Copy_"));
            EXPECT_EQ(DatesIn(data_.File(others[0])), Span(D, D + 29));
        } else {
            EXPECT_EQ(others, QStringList());
        }
    }
}

TEST_F(RestructureTool, ADryRunShowsThePlanAndChangesNothing) {
    const auto before = Snapshot(data_.Path());
    const opstest::Run r = Tool({"Office", "--split", Iso(D + 12), "--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("archive would hold: 12 days, " + Iso(D) + " to " + Iso(D + 11)))
        << r.out.toStdString();
    EXPECT_TRUE(
        r.out.contains("database would hold: 18 days, " + Iso(D + 12) + " to " + Iso(D + 29)));
    EXPECT_TRUE(Snapshot(data_.Path()) == before);
}

// A database file removed by hand: made anew with the days after the split.
TEST_F(RestructureTool, MakesAMissingDatabaseAnew) {
    QFile::remove(Db());
    WriteDayFile(Arc(), DaysFrom(D, D + 29));
    const opstest::Run r = Tool({"Office", "--split", Iso(D + 20), "--no-copy"});
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(DatesIn(Arc()), Span(D, D + 19));
    EXPECT_EQ(DatesIn(Db()), Span(D + 20, D + 29));
    EXPECT_EQ(Others(), QStringList());
}

// The real file system, except that the database can be neither opened nor made: how a run
// stopped on a missing database before it was made anew.
class WithoutDatabase final : public pv::DbFileSystem {
  public:
    explicit WithoutDatabase(QString path) : path_(std::move(path)) {}
    std::unique_ptr<pv::DbFile> Open(const QString& path, pv::OpenMode mode) override {
        if (path == path_) pv::ThrowIoError("open()", path, ENOENT);
        return pv::RealFileSystem().Open(path, mode);
    }
    std::unique_ptr<pv::DbFile> Create(const QString& path, pv::FileMode mode) override {
        if (path == path_) pv::ThrowIoError("open()", path, ENOENT);
        return pv::RealFileSystem().Create(path, mode);
    }
    bool Exists(const QString& path) override { return pv::RealFileSystem().Exists(path); }

  private:
    QString path_;
};

// What such a run left (the archive rewritten, days 20-29 in the sorted file alone) is finished
// by the command before its own plan, and no day is lost.
TEST_F(RestructureTool, FinishesARunLeftFailingOnAMissingDatabase) {
    QFile::remove(Db());
    WriteDayFile(Arc(), DaysFrom(D, D + 29));
    {
        pv::CoreState core;
        pv::EventLog::Instance().SetEcho(nullptr);
        WithoutDatabase files(Db());
        pv::DbState db(files);
        pv::RestructureJob job;
        job.DBPath = Db();
        job.MaxArchive = 30;
        job.BeginDate = 10;
        job.EndDate = std::numeric_limits<double>::infinity();
        job.SplitDate = D + 20;
        EXPECT_THROW(pv::Restructure(db, job), pv::IoError);
        pv::EventLog::Instance().Clear();
    }
    ASSERT_EQ(DatesIn(Arc()), Span(D, D + 19));
    ASSERT_FALSE(QFile::exists(Db()));

    const opstest::Run r = Tool({"Office", "--no-copy"});
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("Finished an interrupted restructure of " + Db()))
        << r.out.toStdString();
    EXPECT_EQ(DatesIn(Arc()), Span(D, D + 19));
    EXPECT_EQ(DatesIn(Db()), Span(D + 20, D + 29));
    EXPECT_EQ(Others(), QStringList());
}

// The server holds a group's files (an flock, as each of its operations takes it) for as long as
// it works on them; so does any program that holds them. The command waits a moment for the
// lock and then refuses, saying why, with nothing changed.
TEST_F(RestructureTool, IsRefusedWhileTheGroupsFilesAreHeld) {
    for (const QString& held : {Db(), Arc()}) {
        SCOPED_TRACE(held.toStdString());
        const auto before = Snapshot(data_.Path());
        const int fd = ::open(held.toLocal8Bit().constData(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        const opstest::Run r = Tool({"Office", "--split", Iso(D + 12)});
        ::close(fd);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.startsWith("planvora-db: restructure: refused: " + held +
                                     " is held by a running server or another program"))
            << r.err.toStdString();
        EXPECT_EQ(r.err.count('\n'), 1);
        EXPECT_TRUE(Snapshot(data_.Path()) == before);
    }
}

// A plan that keeps no day is carried out only when asked for by name.
TEST_F(RestructureTool, EmptiesTheGroupOnlyWhenToldTo) {
    const QStringList beyond{"Office", "--first", Iso(D + 40), "--last", Iso(D + 50), "--no-copy"};
    const auto before = Snapshot(data_.Path());
    opstest::Run r = Tool(beyond);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.contains("the plan keeps none of the group's 30 days"))
        << r.err.toStdString();
    EXPECT_TRUE(Snapshot(data_.Path()) == before);

    r = Tool(beyond + QStringList{"--allow-empty"});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(DatesIn(Arc()), std::vector<double>());
    EXPECT_EQ(DatesIn(Db()), std::vector<double>());
}

TEST_F(RestructureTool, WrongArgumentsAreSaidInOneLineAndChangeNothing) {
    struct Case {
        QStringList args;  // after DATA_DIR
        QString error;     // the first line of standard error
    };
    const Case cases[] = {
        {{}, "needs DATA_DIR and GROUP"},
        {{"Office", "--first", "09.12.2025"}, "--first needs a date YYYY-MM-DD"},
        {{"Office", "--split"}, "--split needs a date YYYY-MM-DD"},
        {{"Office", "--copy"}, "unknown option: --copy"},
        {{"Office", "extra"}, "unexpected argument: extra"},
        {{"Sales"},
         "no group Sales in " + data_.File("Server.ini") + " (give its number or its name)"},
        {{"2"}, "no group 2 in " + data_.File("Server.ini") + " (give its number or its name)"},
    };
    const auto before = Snapshot(data_.Path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(" ").toStdString());
        const opstest::Run r = Tool(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.section('\n', 0, 0), "planvora-db: restructure: " + c.error);
        EXPECT_EQ(r.out, QString());
    }
    const opstest::Run noIni = RunProgram(PV_DB_EXE, {"restructure", data_.File("none"), "1"});
    EXPECT_EQ(noIni.status, 2);
    EXPECT_EQ(noIni.err, "planvora-db: restructure: no Server.ini in " + data_.File("none") + "\n");
    EXPECT_TRUE(Snapshot(data_.Path()) == before);
}

}  // namespace
