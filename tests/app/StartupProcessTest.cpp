// The real server started headless, as an administrator starts it, judged by its event log on
// standard output and by what it leaves on disk.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFileInfo>
#include <QRegularExpression>
#include <atomic>
#include <cerrno>
#include <csignal>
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
        // Changes a configuration that has no groups and already holds the test's port, so each
        // case states only what is different about it.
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
             // Both entries have the name Anna with different hosts. The second one is reported,
             // which is why the expected line shows 127.0.0.3.
             ini.AddGroup("Office", {"127.0.0.2::Anna", "127.0.0.3::Anna"});
         },
         {"Start!", "This user or hostname already exist! -> Anna (127.0.0.3)",
          "Initialization -> with errors!"}},
        {"step that is not a number",
         [](ServerIni& ini) {
             // The second group has nothing wrong and adds no line: one bad group gives "with
             // errors!" but does not stop start-up. An empty DirectSend or an unusable host
             // further down does stop it, and the log then ends with the settings error.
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
        // Holds for each case, also for those whose log ends with the settings error.
        EXPECT_TRUE(server.Listening(port));
        EXPECT_EQ(server.Stop(), 0);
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

}  // namespace
