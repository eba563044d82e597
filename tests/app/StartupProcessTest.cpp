// The real server started headless, as an administrator starts it, judged by its event log on
// standard output and by what it leaves on disk.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "support/ServerProcess.h"
#include "ws/Workstation.h"

using pvtest::ServerIni;
using pvtest::ServerProcess;

namespace {

// Compared byte for byte with the file a first start writes, so the order of keys, the blank lines
// and the single newline at the end all count. Its one group has no users, which is why that start
// also logs the empty user list.
const char kDefaultIni[] =
    "[Options]\n"
    "Language=0\n"
    "\n"
    "[NetWork]\n"
    "Port=6340\n"
    "DirectSend=1\n"
    "Reconnect=5\n"
    "TCPNoDelay=1\n"
    "Debug=0\n"
    "\n"
    "[DataBases]\n"
    "Count=1\n"
    "Alias1=First Group\n"
    "\n"
    "[DataBase - 1]\n"
    "Name=\n"
    "Count=7\n"
    "CountArc=0\n"
    "Time Begin=9\n"
    "Time End=20\n"
    "Step=0\n"
    "UserCount=0\n"
    "Archive Link=0\n";

// A port no other test of this run uses: parallel test processes each get their own.
int TestPort() {
    // The port is only looked up, not held. A test that needs a port to stay taken uses BusyPort
    // instead.
    return pvws::FindFreePort();
}

// A port on every address that one listening socket holds for the object's lifetime; 0 when
// the kernel would give none.
class BusyPort {
  public:
    // The address structure is zeroed, which leaves the address at "any", so the port is taken on
    // every local IPv4 address.
    BusyPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // Zero lets the kernel choose a port; getsockname below then tells which one it was.
        a.sin_port = 0;
        socklen_t n = sizeof a;
        // The steps run in this order and stop at the first failure. Then port_ keeps its 0 and
        // errno still tells the cause, which the test prints. The kernel returns the port in
        // network byte order, hence ntohs.
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::listen(fd_, 1) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~BusyPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time and give the port up while the other
    // object still counts on it.
    BusyPort(const BusyPort&) = delete;
    BusyPort& operator=(const BusyPort&) = delete;
    int Port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

// Start-up ends with a verdict (or the settings error); every line up to it, oldest first.
QStringList StartupLog(ServerProcess& server) {
    server.Start();
    EXPECT_TRUE(server.WaitForLog([](const QString& l) {
        // "Initialization" covers both the good verdict and the one with errors. The settings
        // error needs its own prefix, as its line begins with "Incorrect" in English and with
        // another word in Russian.
        return l.startsWith("Initialization") || l.startsWith("Инициализация") ||
               l.startsWith("Incorrect Initialization") || l.startsWith("Неверная");
    })) << server.Stderr().toStdString();
    // Taken only after the wait, so the list holds the verdict as its last awaited line. If the
    // wait fails, the server's error output is shown and the lines so far are still returned.
    return server.LogTexts();
}

// A new configuration, and one whose port cannot be read, listen on the built-in port 6340: each
// such server runs in a network of its own, so none meets another or a server of the machine.
class StartupProcessBuiltInPort : public ::testing::Test {
  protected:
    void SetUp() override {
        // The refusal is a reason in words, empty when a separate network can be had. Skipping in
        // SetUp keeps the test body from running, so a machine that does not allow it reports a
        // skip and not a failure.
        QString refusal = ServerProcess::OwnNetworkRefusal();
        if (!refusal.isEmpty())
            GTEST_SKIP() << "needs its own port 6340: " << refusal.toStdString();
    }
};

TEST_F(StartupProcessBuiltInPort, ANewConfigurationIsWrittenWithItsDefaults) {
    ServerProcess server;
    // Has to come before the start, which StartupLog performs. No file is written here, so the
    // server finds no configuration and makes its own.
    server.UseOwnNetwork();
    EXPECT_EQ(StartupLog(server),
              (QStringList{"Created file Server.ini", "Start!",
                           "User list of server is empty. See Settings", "Initialization -> Ok!"}));
    EXPECT_EQ(server.Dir().Read("Server.ini"), kDefaultIni);
    QRegularExpression stamp("^\\d\\d:\\d\\d:\\d\\d Start!$");
    EXPECT_TRUE(stamp.match(server.RawStdout()[1]).hasMatch())
        << server.RawStdout()[1].toStdString();
    EXPECT_TRUE(server.Listening(6340));
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(StartupProcessBuiltInPort, APortThatIsNotANumberLeavesTheBuiltInOne) {
    ServerProcess server;
    server.UseOwnNetwork();
    server.WriteIni(ServerIni().Set("NetWork", "Port", "abc"));
    // The log ends with the settings error and no "Initialization" line follows, yet the process
    // keeps running and listens.
    EXPECT_EQ(StartupLog(server),
              (QStringList{"Start!", "Incorrect Initialization -> Error in settings."}));
    EXPECT_TRUE(server.Listening(6340));  // the listener opens whatever start-up reported
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(StartupProcessBuiltInPort, TheAgreementChoosesTheLanguageOfANewConfiguration) {
    // The word is seven bytes long. In the first case it takes bytes 100 to 106 and lies well
    // inside the limit. In the second it takes bytes 250 to 256, so the first 255 bytes hold only
    // five of its seven. The short agreement has 17 bytes in all.
    QByteArray russianWord = "\xC4\xCE\xC3\xCE\xC2\xCE\xD0";  // the agreement's heading
    struct Case {
        const char* name;
        QByteArray license;
        const char* language;
        const char* created;
    };
    const Case cases[] = {
        {"the word within the first 255 bytes",
         QByteArray(100, ' ') + russianWord + QByteArray(200, ' '), "Language=1",
         "Создан файл Server.ini"},
        {"the word beyond them", QByteArray(250, ' ') + russianWord + QByteArray(50, ' '),
         "Language=0", "Created file Server.ini"},
        // Too short to judge: the Interface dialog decides, and headless it answers English.
        {"a short agreement", russianWord + QByteArray(10, ' '), "Language=0",
         "Created file Server.ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess server;
        server.UseOwnNetwork();
        // The agreement must be in place before the start, because the language is chosen while
        // the new configuration is written.
        server.Dir().Write("License.txt", c.license);
        server.Start();
        EXPECT_TRUE(server.WaitForLogText(QString::fromUtf8(c.created)));
        EXPECT_EQ(server.Stop(), 0);
        // Read after the process has ended, so the file is in its final state. The newline in the
        // search text makes the whole value match and not just its first digit.
        EXPECT_TRUE(server.Dir().Read("Server.ini").contains(QByteArray(c.language) + "\n"));
    }
}

TEST(StartupProcess, ConfigurationCases) {
    struct Case {
        const char* name;
        std::function<void(ServerIni&)> change;
        QStringList log;
    };
    const Case cases[] = {
        {"no groups", [](ServerIni&) {}, {"Start!", "Initialization -> Ok!"}},
        {"first group empty, second with users",
         [](ServerIni& ini) { ini.AddGroup("Empty").AddGroup("Office", {"127.0.0.2::Anna"}); },
         {"Start!", "User list of server is empty. See Settings", "Initialization -> Ok!"}},
        {"duplicate user",
         [](ServerIni& ini) {
             ini.AddGroup("Office", {"127.0.0.2::Anna", "127.0.0.3::Anna"});
         },
         {"Start!", "This user or hostname already exist! -> Anna (127.0.0.3)",
          "Initialization -> with errors!"}},
        {"step that is not a number",
         [](ServerIni& ini) {
             ini.AddGroup("Bad", {"127.0.0.2::Anna"}).AddGroup("Good");
             ini.Set("DataBase - 1", "Step", "x");
         },
         {"Start!", "Incorrect time parameters of group: Bad", "Initialization -> with errors!"}},
        {"group value that is not a number",
         [](ServerIni& ini) { ini.AddGroup("Bad").Set("DataBase - 1", "Count", "seven"); },
         {"Start!", "Incorrect parameters of database: Bad",
          "Incorrect time parameters of group: Bad", "Initialization -> with errors!"}},
        {"empty DirectSend stops reading",
         [](ServerIni& ini) { ini.Set("NetWork", "DirectSend", ""); },
         {"Start!", "Incorrect Initialization -> Error in settings."}},
        {"a host that cannot name a mailbox file stops start-up",
         [](ServerIni& ini) { ini.AddGroup("Office", {"../up::Eve"}); },
         {"Start!", "Incorrect Initialization -> Error in settings."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess server;
        int port = TestPort();
        ServerIni ini = ServerIni().Port(port);
        c.change(ini);
        server.WriteIni(ini);
        EXPECT_EQ(StartupLog(server), c.log);
        EXPECT_TRUE(server.Listening(port));
        EXPECT_EQ(server.Stop(), 0) << server.Stderr().toStdString();
    }
}

TEST(StartupProcess, RussianFromStartOn) {
    ServerProcess server;
    int port = TestPort();
    // The file exists before the start, so no line about a created file comes first, and the group
    // without users gives the middle line.
    server.WriteIni(ServerIni().Port(port).Language(1).AddGroup("Office"));
    EXPECT_EQ(StartupLog(server),
              (QStringList{QString::fromUtf8("Старт!"),
                           QString::fromUtf8("Пуст список пользователей сервера. См. Настройки"),
                           QString::fromUtf8("Инициализация -> Успешно!")}));
    EXPECT_EQ(server.Stop(), 0);
}

TEST(StartupProcess, ASecondInstanceLeavesTheFirstUntouched) {
    for (bool runtimeDir : {true, false}) {
        SCOPED_TRACE(runtimeDir ? "lock in the runtime directory" : "lock in the temporary one");
        ServerProcess first;
        int port = TestPort();
        first.WriteIni(ServerIni().Port(port));
        ServerProcess second(first.RuntimeDir());  // same session, hence the same lock
        if (!runtimeDir) {
            for (ServerProcess* s : {&first, &second}) {
                // With the runtime directory set to nothing the lock goes to the temporary one.
                // Both processes get the same TMPDIR, or each would find a lock of its own and
                // both would run.
                s->SetEnv("XDG_RUNTIME_DIR", "");
                s->SetEnv("TMPDIR", first.RuntimeDir().toLocal8Bit());
            }
        }
        // Waits for the first server's verdict, so it holds the lock before the second one tries
        // for it.
        StartupLog(first);

        // The second server gets a different port, so its end can only come from the lock. The
        // status tells the same: 1 for a running server, while a busy port ends with 2.
        second.WriteIni(ServerIni().Port(TestPort()));
        second.Start();
        EXPECT_EQ(second.WaitForExit(), 1);
        EXPECT_TRUE(second.Stderr().contains("Program is already running.\n"));
        EXPECT_TRUE(second.LogTexts().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(second.Dir().File("POP3")));  // nothing was created

        EXPECT_TRUE(first.Listening(port));
        EXPECT_EQ(first.Stop(), 0);
    }
}

// Started from a shell without a login session (no XDG_RUNTIME_DIR, as under sudo or cron), the
// server writes nothing before its first log line and nothing on standard error.
TEST(StartupProcess, WithoutARuntimeDirectoryTheLogIsTheFirstThingSaid) {
    ServerProcess server;
    server.SetEnv("XDG_RUNTIME_DIR", "");
    server.SetEnv("TMPDIR", server.RuntimeDir().toLocal8Bit());
    server.WriteIni(ServerIni().Port(TestPort()));
    StartupLog(server);
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(server.Stderr(), "");
    ASSERT_FALSE(server.RawStdout().isEmpty());
    EXPECT_TRUE(server.RawStdout()[0].endsWith(" Start!")) << server.RawStdout()[0].toStdString();
}

TEST(StartupProcess, EndsInOrderOnEachQuitSignal) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        ServerProcess server;
        server.WriteIni(ServerIni().Port(TestPort()));
        // The signal goes out only once start-up has given its verdict. By default each of these
        // signals would kill the process, so an exit status of 0 shows that the server handled it
        // and left by its normal way.
        StartupLog(server);
        EXPECT_EQ(server.Stop(sig), 0);
    }
}

TEST(StartupProcess, FailuresThatEndTheProcessSayWhatAndWhere) {
    {
        ServerProcess server;
        // A plain file under this name makes creating the directory fail with "File exists", and
        // the message must carry both the full path and that reason.
        server.Dir().Write("POP3", "a file where the directory belongs");
        server.Start();
        EXPECT_EQ(server.WaitForExit(), 2);
        EXPECT_TRUE(server.Stderr().contains("planvora-server: cannot create directory: " +
                                             server.Dir().File("POP3") + ": File exists"))
            << server.Stderr().toStdString();
    }
    {
        // The kernel picks the port and this socket keeps it busy until the end: a port found
        // free and bound again later may meanwhile go to another test of the same run.
        BusyPort busy;
        ASSERT_GT(busy.Port(), 0) << std::strerror(errno);
        // The socket is declared before the server and so is destroyed after it, which keeps the
        // port taken for as long as the server lives.
        const int port = busy.Port();
        ServerProcess server;
        server.WriteIni(ServerIni().Port(port));
        server.Start();
        EXPECT_EQ(server.WaitForExit(), 2);
        const QString what =
            QString("planvora-server: cannot listen: %1: Address already in use").arg(port);
        EXPECT_TRUE(server.Stderr().contains(what)) << server.Stderr().toStdString();
        // This failure goes to the event log as well as to standard error, as its last line and
        // with the same words.
        EXPECT_EQ(server.LogTexts().last(), what);
    }
    {
        // Nowhere to put the lock: that is no second server, and no server at all.
        ServerProcess server;
        // Neither directory exists. The runtime directory is passed over and the temporary one is
        // tried next, so the error names the lock path below no-tmp, with the user's number in the
        // file name.
        server.SetEnv("XDG_RUNTIME_DIR", server.Dir().File("no-runtime").toLocal8Bit());
        server.SetEnv("TMPDIR", server.Dir().File("no-tmp").toLocal8Bit());
        server.WriteIni(ServerIni().Port(TestPort()));
        server.Start();
        EXPECT_EQ(server.WaitForExit(), 2);
        const QString lock = server.Dir().File("no-tmp/planvora-server-%1.lock").arg(::getuid());
        EXPECT_TRUE(server.Stderr().contains("planvora-server: cannot create lock file: " + lock +
                                             ": No such file or directory"))
            << server.Stderr().toStdString();
        // A lock that cannot be created must not be taken for one that another server holds; the
        // two cases also differ in exit status, 2 against 1.
        EXPECT_FALSE(server.Stderr().contains("already running"));
        EXPECT_FALSE(QFileInfo::exists(server.Dir().File("POP3")));
    }
}

// Starts the server through a shell that first runs setup, as a login session or a service
// manager prepares a process before it starts the server: the executable copy moves aside and the
// shell takes its name, so the server's directory is the same.
void StartThrough(ServerProcess& server, const QString& setup, const QStringList& args = {}) {
    const QString exe = server.Dir().File("planvora-server");
    ASSERT_TRUE(QFile::rename(exe, exe + ".real"));
    server.Dir().Write("planvora-server",
                       ("#!/bin/sh\n" + setup + "\nexec ./planvora-server.real \"$@\"\n").toUtf8());
    ASSERT_TRUE(QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    server.Start(args);
}

// Under a service manager standard output is the journal's stream, and JOURNAL_STREAM names its
// device and inode: only then does each line start with the priority the journal files it under,
// from the row it begins with (a warning at 4, an error at 3, the rest at 6). A variable that
// names another stream (a child's standard error here) is no journal.
TEST(StartupProcess, OnTheJournalsStreamEachLineStartsWithItsRowsPriority) {
    struct Case {
        const char* name;
        const char* stream;
        QStringList lines;
    };
    const Case cases[] = {
        {"standard output is the journal's stream",
         "/proc/$$/fd/1",
         {"<6>Start!", "<4>User list of server is empty. See Settings",
          "<3>This user or hostname already exist! -> Anna (127.0.0.3)",
          "<3>Initialization -> with errors!"}},
        {"the variable names another stream",
         "/proc/$$/fd/2",
         {"Start!", "User list of server is empty. See Settings",
          "This user or hostname already exist! -> Anna (127.0.0.3)",
          "Initialization -> with errors!"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess server;
        server.WriteIni(ServerIni()
                            .Port(TestPort())
                            .AddGroup("Empty")
                            .AddGroup("Office", {"127.0.0.2::Anna", "127.0.0.3::Anna"}));
        StartThrough(
            server,
            QString("JOURNAL_STREAM=$(stat -L -c %d:%i %1)\nexport JOURNAL_STREAM").arg(c.stream));
        ASSERT_TRUE(server.WaitForLogText("Initialization -> with errors!"))
            << server.Stderr().toStdString();
        QStringList lines;
        const QRegularExpression stamp("^(<\\d>)?\\d\\d:\\d\\d:\\d\\d ");
        for (const QString& raw : server.RawStdout()) {
            QRegularExpressionMatch m = stamp.match(raw);
            ASSERT_TRUE(m.hasMatch()) << raw.toStdString();
            lines << m.captured(1) + raw.mid(m.capturedLength());
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(server.Stop(), 0);
    }
}

// A session that starts the server with a soft limit of 256 descriptors, far below its hard one:
// the server runs with the hard limit, enough for every workstation online.
TEST(StartupProcess, RaisesItsDescriptorLimitToTheHardOne) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max <= 256)
        GTEST_SKIP() << "the hard limit here is no higher than 256";
    ServerProcess server;
    server.WriteIni(ServerIni().Port(TestPort()));
    StartThrough(server, "ulimit -S -n 256");
    ASSERT_TRUE(server.WaitForLogText("Initialization -> Ok!")) << server.Stderr().toStdString();
    QFile limits(QString("/proc/%1/limits").arg(server.Pid()));
    ASSERT_TRUE(limits.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(limits.readAll());
    const QRegularExpression row("^Max open files +(\\S+) +(\\S+) +files",
                                 QRegularExpression::MultilineOption);
    QRegularExpressionMatch m = row.match(text);
    ASSERT_TRUE(m.hasMatch()) << text.toStdString();
    EXPECT_EQ(m.captured(1), m.captured(2));
    EXPECT_NE(m.captured(1), "256");
    EXPECT_EQ(server.Stop(), 0);
}

// The shell lines that start the server in a mount namespace of its own where dir (and then, when
// given, the file inside it) is mounted again over itself, dir read-only: what a service's sandbox
// does to every place it is not given. Root does not heed file modes, so only a read-only mount
// shows a root test what the service's user meets.
QString InReadOnlyPlace(const QString& dir, const QString& writableFile = {}) {
    QString lines =
        "if [ -z \"$PV_OWN_MOUNTS\" ]; then\n"
        "    PV_OWN_MOUNTS=1 exec unshare -m \"$0\" \"$@\"\n"
        "fi\n";
    lines += QString("mount --bind '%1' '%1' && mount -o remount,bind,ro '%1' '%1' || exit 97\n")
                 .arg(dir);
    if (!writableFile.isEmpty())
        lines +=
            QString("mount --bind '%1' '%1' && mount -o remount,bind,rw '%1' '%1' || exit 97\n")
                .arg(writableFile);
    return lines;
}

// Whether this test may make mount namespaces and mounts in them.
bool CanMountPrivately() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread of the test runs here
    return std::system("unshare -m sh -c 'mount -t tmpfs none /mnt' >/dev/null 2>&1") == 0;
}

// A database the server may read but not write: opening it works, and every change would be
// refused later. Start-up and the check say so and the verdict is not Ok, whether the file's
// place or only the directory (where the journal and the work files are made) is read-only.
TEST(StartupProcess, ADatabaseThatCannotBeWrittenIsReportedAndSpoilsTheVerdict) {
    if (!CanMountPrivately()) GTEST_SKIP() << "no mount namespace of its own here";
    struct Case {
        const char* name;
        bool fileWritable;
        const char* readOnly;  // the path the log names, within the database's directory
    };
    const Case cases[] = {
        {"the database's place is read-only", false, "/office.pvd"},
        {"only its directory is read-only", true, ""},
    };
    for (const Case& c : cases) {
        for (bool check : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (check ? ", --check" : ", start-up"));
            pvtest::TempDir place;
            place.Write("office.pvd", QByteArray());
            const QString db = place.File("office.pvd");
            ServerProcess server;
            server.WriteIni(ServerIni()
                                .Port(TestPort())
                                .AddGroup("Office", {"127.0.0.2::Anna"})
                                .Set("DataBase - 1", "Name", db));
            StartThrough(server, InReadOnlyPlace(place.Path(), c.fileWritable ? db : QString()),
                         check ? QStringList{"--check"} : QStringList{});
            const QString refused =
                QString(
                    "Error! The database cannot be written, changes to it are refused: "
                    "Office (%1%2: Read-only file system)")
                    .arg(place.Path(), c.readOnly);
            if (check) {
                EXPECT_EQ(server.WaitForExit(), 1) << server.Stderr().toStdString();
                EXPECT_TRUE(server.RawStdout().contains("note: check found problems"));
            } else {
                ASSERT_TRUE(server.WaitForLogText("Initialization -> with errors!"))
                    << server.Stderr().toStdString();
            }
            const QStringList log = server.LogTexts();
            EXPECT_TRUE(log.contains(refused)) << log.join('\n').toStdString();
            EXPECT_TRUE(log.contains("Initialization -> with errors!"));
            if (!check) {
                EXPECT_EQ(server.Stop(), 0);
            }
        }
    }
}

}  // namespace
