// The workstation command against an in-process server, and the decoding it prints.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/Clock.h"
#include "proto/Requests.h"
#include "support/NetFixture.h"
#include "ws/Decode.h"
#include "ws/Protocol.h"
#include "ws/Workstation.h"

using namespace pvtest;

namespace {

// ThreadSanitizer does not support starting a process from one that runs a workstation's thread
// at the same time (the forked child dies); the watching it would show is covered under it by the
// in-process tests. Nor does it keep, across such a start, what orders a name lookup's thread
// (idle in the resolver's pool meanwhile) against the resolver's end: it reports the two steps
// taken under one lock as a race. Those lookups are covered under it without a process started.
#if defined(__SANITIZE_THREAD__)
constexpr bool kForkUnsupported = true;
#else
// A plain constant rather than conditional compilation around the tests: their bodies still
// compile in both builds, and the ones that check it skip at run time.
constexpr bool kForkUnsupported = false;
#endif

// Builds a frame as if received, without a socket. Length counts the body alone, not the four
// length bytes that go in front of it on the wire.
pvws::Frame FrameOf(const QByteArray& body) {
    pvws::Frame f;
    f.Body = body;
    f.Length = static_cast<std::int32_t>(body.size());
    return f;
}

QByteArray Entry(int online, const QString& name, const QString& host) {
    pv::DirectoryEntry e;
    // Zeroed before the fields are set, because the whole struct is handed out as raw bytes:
    // whatever the assignments below leave untouched would otherwise be indeterminate.
    std::memset(&e, 0, sizeof e);
    e.Online = online;
    e.UserName.assign(name);
    e.Host.assign(host);
    return QByteArray(reinterpret_cast<const char*>(&e), sizeof e);
}

// A request record as the server sends it: code, the answered code, sub-code, day 1.
QByteArray Record(std::int32_t code, std::int32_t orig, std::int32_t sub, int tag,
                  const QString& label, const QString& text) {
    pv::Request r = pvws::NewRequest(code, sub);
    r.OrigCode = orig;
    // Day 1 prints as 1899-12-31, since day 0 is 1899-12-30; the expected texts below rest on
    // this.
    r.Date = 1;
    r.Tag = static_cast<std::uint8_t>(tag);
    r.Label.assign(label);
    r.Text.assign(text);
    return pvws::Bytes(r);
}

// The first four bytes are the code, but code 2000 is told apart by what follows: 3 and an entry
// is a status, 1 and 16 bytes is an answer with days, and one byte more (4 + 4 + 17 = 25) fits no
// form and is shown by code and size. A body too short for a code reads as code 0. For list
// entries a label of "1" means inserted, which is why the records with codes 6 and 7 carry it.
TEST(Decode, NamesEachKindOfFrame) {
    struct Case {
        QByteArray body;
        QString text;
    } cases[] = {
        {Int32(5000) + Entry(1, "Anna", "127.0.0.2") + Entry(0, "Борис", "pc12"),
         "directory: 2 users\n  online  Anna (127.0.0.2)\n  offline Борис (pc12)"},
        {Int32(2000) + Int32(3) + Entry(0, "Anna", "127.0.0.2"),
         "status: offline Anna (127.0.0.2)"},
        {Int32(6000), "new mail"},
        {Int32(2000) + Int32(1) + QByteArray(16, '\0'), "days (read) from 1899-12-30: 0"},
        {Int32(2000) + Int32(1) + QByteArray(17, '\0'), "frame: code 2000, 25 bytes"},
        {QByteArray("\x01", 1), "frame: code 0, 1 bytes"},
        {Int32(4000) + QByteArray(6, 'm'), "mail frame of 10 bytes"},
        {Record(3000, 4, 2, 1, "10.00", "old"),
         "notice: row 2 on 1899-12-31 done (tag 1); saved label \"10.00\", text \"old\""},
        {Record(3000, 41, 0, 0, "", ""),
         "notice: row 0 deleted on 1899-12-31 done (tag 0); saved label \"\", text \"\""},
        {Record(7000, 6, 5, 0, "1", "x"), "refused: list 1 entry 5 inserted on 1899-12-31"},
        {Record(7, 0, 59, 3, "1", "new"),
         "change: list 2 entry 59 inserted on 1899-12-31 (tag 3); label \"1\", text \"new\""},
        {Record(1000, 0, 2, 0, "", "Anna"),
         "identify: user Anna, server , first date open (days may go in front)"},
    };
    // EXPECT, not ASSERT, so one run reports every case that differs.
    for (const Case& c : cases) EXPECT_EQ(pvws::Describe(FrameOf(c.body)), c.text);
}

// Runs the built command line tools as separate processes against a server living in the test's
// own process. Two runs share nothing but that server and the files in dir_, so what a second run
// prints must have gone through them. The address given to --from decides which user the server
// takes the command for.
class Command : public NetTest {
  protected:
    // Runs planvora-ws while the server in this process keeps being served.
    QString Run(const QStringList& args, int* exitCode, QString* errors = nullptr) {
        QProcess p;
        p.start(Exe(), args);
        // EXPECT here because gtest's ASSERT macros return without a value and do not compile in a
        // function that returns a string.
        EXPECT_TRUE(p.waitForStarted(5000));
        // Waits in steps of 1 ms instead of one long waitForFinished: blocking here would leave
        // the server in this process unserved while the command waits for its answer. The state is
        // tested, not the return value, because waitForFinished also returns false for a process
        // that has already ended.
        EXPECT_TRUE(WaitUntil(
            [&] {
                p.waitForFinished(1);
                return p.state() == QProcess::NotRunning;
            },
            20000));
        // After 20 seconds the command is killed, so that a hanging one fails its test instead of
        // stalling the whole program; the wait that follows collects its exit status.
        if (p.state() != QProcess::NotRunning) p.kill();
        p.waitForFinished(2000);
        *exitCode = p.exitCode();
        // The two channels are kept apart, so tests can compare standard output exactly without
        // error text mixed in.
        if (errors) *errors = QString::fromUtf8(p.readAllStandardError());
        return QString::fromUtf8(p.readAllStandardOutput());
    }
    // The tools are expected in the same directory as the server's executable.
    static QString Exe() { return QFileInfo(PV_SERVER_EXE).absolutePath() + "/planvora-ws"; }
    static QString DbExe() { return QFileInfo(PV_SERVER_EXE).absolutePath() + "/planvora-db"; }
    // The options come first; callers append the command and its arguments to the returned list.
    QStringList From(const QString& address) const {
        return {"--server", QString("127.0.0.1:%1").arg(port_), "--from", address};
    }
    // Day d from today as YYYY-MM-DD.
    static QString Day(int d) { return pvws::FormatDate(pv::TodayDayNumber() + d); }
    // A group of Anna and Boris whose database holds today and the next two days, titled.
    void StartWithDatabase() {
        QByteArray bytes;
        for (int i = 0; i < 3; ++i) {
            pv::DayRecord day;
            // Zeroed so that the rows, lists and notes start out empty and the record's raw bytes
            // are all determinate.
            std::memset(&day, 0, sizeof day);
            day.Date = pv::TodayDayNumber() + i;
            day.Title.assign(QString("day %1").arg(i));
            bytes.append(reinterpret_cast<const char*>(&day), sizeof day);
        }
        // The database is the bare records one after another in date order, today's first, so
        // today's record sits at offset 0. It has to be written before the server starts with it.
        dir_.Write("g.pvd", bytes);
        StartServer({{"127.0.0.2::Anna", "127.0.0.3::Boris"}}, {.Databases = {"g.pvd"}});
    }
};

// Boris shows as online because the command itself connects from his address; nothing connects
// from Anna's.
TEST_F(Command, IdentifyPrintsTheDirectoryAndTheStatus) {
    StartServer({{"127.0.0.2::Anna", "127.0.0.3::Boris"}});
    int code = -1;
    QString out = Run(
        {"--server", QString("127.0.0.1:%1").arg(port_), "--from", "127.0.0.3", "identify"}, &code);
    EXPECT_EQ(code, 0) << out.toStdString();
    EXPECT_TRUE(out.startsWith(
        "directory: 2 users\n  offline Anna (127.0.0.2)\n  online  Boris (127.0.0.3)\n"))
        << out.toStdString();
    EXPECT_TRUE(out.contains("status: online  Boris (127.0.0.3)")) << out.toStdString();
}

TEST_F(Command, WatchPrintsWhatArrivesUntilTheServerCloses) {
    if (kForkUnsupported) GTEST_SKIP() << "forks a process while a lookup thread waits";
    StartServer({{"127.0.0.2::Anna"}}, {.Reconnect = 0});
    int code = -1;
    // An address the server does not know: it is closed without an answer.
    QString out = Run({"--server", QString("127.0.0.1:%1").arg(port_), "--from", "127.0.0.9",
                       "--timeout", "15", "watch"},
                      &code);
    // For watch the server closing the connection is a normal end, hence status 0; a read cut off
    // in the same way ends with status 1, as the last case of ErrorsNameWhatWasWrong shows.
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "server closed the connection\n");
}

// The steps build on each other: the title and row 4 written to tomorrow are copied to the day
// after, and the final read finds both there.
TEST_F(Command, ChangesReadsAndCopiesDays) {
    StartWithDatabase();
    int code = -1;
    QString out = Run(From("127.0.0.2") << "change" << Day(1) << "title"
                                        << "Planning"
                                        << "--tag"
                                        << "7",
                      &code);
    EXPECT_EQ(code, 0) << out.toStdString();
    // The notice gives back the tag sent and the value replaced: "day 1" is the title
    // StartWithDatabase gave that day. A title has no label, so the saved one is empty.
    EXPECT_EQ(out,
              "notice: title on " + Day(1) + " done (tag 7); saved label \"\", text \"day 1\"\n");

    out = Run(From("127.0.0.2") << "change" << Day(1) << "row"
                                << "4"
                                << "10.00"
                                << "Review",
              &code);
    EXPECT_EQ(code, 0) << out.toStdString();
    // Run from the other user's address, so the copied values can have come only through the
    // server.
    out = Run(From("127.0.0.3") << "copy" << Day(1) << Day(2) << "title,schedule", &code);
    EXPECT_EQ(code, 0) << out.toStdString();
    EXPECT_TRUE(out.startsWith("days (after copy) from " + Day(2) + ": 7\n  " + Day(2) +
                               " \"Planning\"\n    row 4 [10.00] Review\n"))
        << out.toStdString();

    out = Run(From("127.0.0.3") << "--json"
                                << "read" << Day(2) << "1",
              &code);
    EXPECT_EQ(code, 0);
    // The whole line can be compared because QJsonObject keeps its keys sorted, which fixes their
    // order in the output.
    EXPECT_EQ(out, "{\"count\":1,\"date\":\"" + Day(2) + "\",\"days\":[{\"date\":\"" + Day(2) +
                       "\",\"list1\":[],\"list2\":[],\"notes\":\"\",\"rows\":[{\"label\":\"10.00\","
                       "\"row\":4,\"text\":\"Review\"}],\"title\":\"Planning\"}],\"kind\":\"read\","
                       "\"type\":\"days\"}\n");
}

// Notes of two lines, one of them the length that once lost its first letter, written by the
// command: the day holds them as its memo's first two strings, and the command, the journal and
// the admin tool all give back what was written.
TEST_F(Command, NotesReadBackAsWrittenEverywhere) {
    StartWithDatabase();
    const QString notes = "Bring the figures\nand the keys";
    int code = -1;
    QString out = Run(From("127.0.0.2") << "change" << Day(0) << "notes" << notes, &code);
    ASSERT_EQ(code, 0) << out.toStdString();

    // Read while the server is still running: the change has to be in the file by the time the
    // command has its answer.
    const QByteArray file = dir_.Read("g.pvd");
    ASSERT_GE(file.size(), static_cast<qsizetype>(sizeof(pv::DayRecord)));
    pv::DayRecord day;
    std::memcpy(&day, file.constData(), sizeof day);
    // Each memo string takes 256 bytes, a length byte and room for 255 characters. The first has
    // its length (17) at 0 and its text from 1; the second has its length (12) at 256 and its text
    // from 257. The line break itself is not stored.
    EXPECT_EQ(day.Memo[0], 17);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(day.Memo + 1), 17), "Bring the figures");
    EXPECT_EQ(day.Memo[256], 12);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(day.Memo + 257), 12), "and the keys");

    out = Run(From("127.0.0.3") << "--json"
                                << "read" << Day(0) << "1",
              &code);
    EXPECT_EQ(code, 0);
    const QJsonObject read = QJsonDocument::fromJson(out.toUtf8()).object();
    EXPECT_EQ(read["days"].toArray()[0].toObject()["notes"].toString(), notes) << out.toStdString();

    // The notes replace nothing; a later change shows them as the old text.
    out = Run(From("127.0.0.2") << "change" << Day(0) << "notes"
                                << "Done",
              &code);
    EXPECT_EQ(code, 0);
    // The text output escapes the line break as a backslash and n, which keeps the notice on one
    // line.
    EXPECT_TRUE(out.contains("saved notes \"Bring the figures\\nand the keys\""))
        << out.toStdString();

    QProcess db;
    // A plain blocking wait will do here, unlike in Run: this tool is given the file's path and no
    // server to talk to.
    db.start(DbExe(), {"journal", dir_.Path() + "/g.pvd"});
    ASSERT_TRUE(db.waitForFinished(10000));
    EXPECT_EQ(db.exitCode(), 0);
    const QStringList lines = QString::fromUtf8(db.readAllStandardOutput()).split('\n');
    ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();  // two lines and the end
    // The first change found no notes, so its line shows the new text alone; the second shows old
    // and new with an arrow between.
    EXPECT_TRUE(lines[0].endsWith("notes  \"Bring the figures\\nand the keys\""))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith("notes  \"Bring the figures\\nand the keys\" -> \"Done\""))
        << lines[1].toStdString();

    // The file holds three days; --to with today's date leaves one.
    db.start(DbExe(), {"dump", dir_.Path() + "/g.pvd", "--json", "--to", Day(0)});
    ASSERT_TRUE(db.waitForFinished(10000));
    const QJsonArray dumped = QJsonDocument::fromJson(db.readAllStandardOutput()).array();
    ASSERT_EQ(dumped.size(), 1);
    EXPECT_EQ(dumped[0].toObject()["notes"].toString(), "Done");
}

TEST_F(Command, IdentifyShowsTheServersAnswer) {
    StartWithDatabase();
    int code = -1;
    QString out = Run(From("127.0.0.2") << "identify", &code);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(
        out.endsWith("identify: user Anna, server SERVER, first date open (days may go in "
                     "front)\n"))
        << out.toStdString();
}

TEST_F(Command, WatchShowsWhatOtherWorkstationsChange) {
    if (kForkUnsupported) GTEST_SKIP() << "forks a threaded process";
    StartWithDatabase();
    pvws::Workstation& anna = Online("127.0.0.2");
    QProcess watch;
    watch.start(Exe(), From("127.0.0.3") << "--json"
                                         << "--timeout"
                                         << "20"
                                         << "watch");
    QString out;
    // The change must not be sent before the watcher is known to the server, or it could miss it;
    // the directory line is the sign of that. Output is gathered in out because each read drains
    // the pipe and a line may arrive in pieces.
    ASSERT_TRUE(WaitUntil([&] {
        out += QString::fromUtf8(watch.readAllStandardOutput());
        return out.contains("\"type\":\"directory\"");
    }));
    // Code 16 with sub-code 3 is what the watcher must print as list 1 entry 3 deleted. The tag of
    // 2 must come through unchanged.
    pv::Request r = pvws::NewRequest(16, 3);
    r.Date = pv::TodayDayNumber();
    r.Tag = 2;
    ASSERT_TRUE(anna.SendFrame(pvws::Bytes(r)));
    EXPECT_TRUE(WaitUntil([&] {
        out += QString::fromUtf8(watch.readAllStandardOutput());
        return out.contains("\"type\":\"change\"");
    })) << out.toStdString();
    EXPECT_TRUE(
        out.contains("{\"code\":16,\"date\":\"" + Day(0) +
                     "\",\"label\":\"\",\"notes\":\"\",\"subCode\":3,\"tag\":2,\"text\":\"\","
                     "\"type\":\"change\",\"what\":\"list 1 entry 3 deleted\"}"))
        << out.toStdString();
    // Sends SIGTERM, which asks the command to stop, then waits in short steps so the process is
    // normally gone before its QProcess object is destroyed.
    watch.terminate();
    WaitUntil([&] {
        watch.waitForFinished(1);
        return watch.state() == QProcess::NotRunning;
    });
}

// Wrong arguments end with status 2, work that could not be done with status 1. The limits are
// tried just past their edge: row 70 of 0 to 69, a label of six characters where five fit, five
// lines of notes where four fit. The port stops at 65525 because the workstation also listens at
// port + 10, which must not pass 65535.
TEST_F(Command, ErrorsNameWhatWasWrong) {
    if (kForkUnsupported) GTEST_SKIP() << "forks a process while a lookup thread waits";
    StartWithDatabase();
    struct Case {
        QStringList args;
        int code;
        QString error;
    } cases[] = {
        {{"--server", "127.0.0.1", "--from", "127.0.0.2", "identify"}, 2, "port from 1 to 65525"},
        {From("127.0.0.2") << "read"
                           << "2026-13-01",
         2, "DATE must be a date as YYYY-MM-DD: 2026-13-01"},
        {From("127.0.0.2") << "read" << Day(0) << "x", 2,
         "COUNT must be a number from 0 to 65535: x"},
        {From("127.0.0.2") << "change" << Day(0) << "row"
                           << "70"
                           << "a"
                           << "b",
         2, "row N must be a number from 0 to 69: 70"},
        {From("127.0.0.2") << "change" << Day(0) << "row"
                           << "1"
                           << "123456"
                           << "b",
         2, "LABEL must be at most 5 characters"},
        {From("127.0.0.2") << "change" << Day(0) << "entry"
                           << "3"
                           << "1"
                           << "b",
         2, "LIST must be a number from 1 to 2: 3"},
        {From("127.0.0.2") << "change" << Day(0) << "notes"
                           << "1\n2\n3\n4\n5",
         2, "notes must fit in four lines of 255 characters"},
        {From("127.0.0.2") << "change" << Day(0) << "paint"
                           << "x",
         2, "unknown change paint"},
        {From("127.0.0.2") << "copy" << Day(0) << Day(1) << "colours", 2,
         "unknown section colours"},
        {From("127.0.0.2") << "fly", 2, "unknown command or option: fly"},
        {From("127.0.0.9") << "--timeout"
                           << "5"
                           << "read" << Day(0),
         1, "the server closed the connection"},
    };
    for (const Case& c : cases) {
        // Reset for each case, so a status left from the previous one cannot pass for this one's.
        int code = -1;
        QString errors;
        Run(c.args, &code, &errors);
        EXPECT_EQ(code, c.code) << c.args.join(' ').toStdString();
        EXPECT_TRUE(errors.contains(c.error)) << errors.toStdString();
    }
}

}  // namespace

namespace {

// A frame counts as arrived when its bytes reached the workstation's machine, not when its
// thread got round to them: here its thread does not read for 300 ms after they came.
TEST(WorkstationFrames, AFrameIsStampedWhenItsBytesArrivedNotWhenTheyWereRead) {
    const QString address = "127.0.0.9";
    const int port = pvws::FindFreePort({address});
    ASSERT_NE(port, 0);
    pvws::Workstation station(address, "127.0.0.1", port);
    ASSERT_TRUE(station.Listen());
    // Switched off before the connection exists, so the station's thread cannot take the frame
    // early and make arrival and reading coincide.
    station.SetReading(false);

    // The server's side of a back-connection, as a plain socket.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The workstation accepts the server's back-connection ten above the server's port.
    a.sin_port = htons(static_cast<std::uint16_t>(port + 10));
    ::inet_pton(AF_INET, address.toLatin1().constData(), &a.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_TRUE(station.WaitBackConnection(5000));

    const QByteArray body(1000, 'x');
    const std::int32_t length = static_cast<std::int32_t>(body.size());
    // On the wire a frame is its body's length as four bytes in the machine's own order, then the
    // body: 1,004 bytes here, with a length of 1000.
    const QByteArray frame = QByteArray(reinterpret_cast<const char*>(&length), 4) + body;
    // Taken before the send, so it is a lower bound for any true arrival time.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::send(fd, frame.constData(), static_cast<std::size_t>(frame.size()), 0),
              frame.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Taken before reading is switched on: a stamp made when the frame is read could not be
    // earlier than this, while one made on arrival lies about 300 ms before it.
    const auto readFrom = std::chrono::steady_clock::now();
    station.SetReading(true);
    std::optional<std::chrono::steady_clock::time_point> arrived;
    // Polls for up to about five seconds; FrameArrived gives nothing until the station has taken
    // its first frame.
    for (int i = 0; i < 5000 && !(arrived = station.FrameArrived(0)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::close(fd);
    ASSERT_TRUE(arrived);
    // The stamp must fall between the send, with 1 ms of tolerance, and the moment reading began.
    EXPECT_GE(*arrived, sent - std::chrono::milliseconds(1));
    EXPECT_LT(*arrived, readFrom) << "stamped as read, 300 ms after it came";
}

}  // namespace
