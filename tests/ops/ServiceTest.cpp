// The server as a service: its options, the data directory, the look-only check, and the
// readiness notices to the service manager.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <chrono>
#include <functional>

#include "OpsSupport.h"
#include "mail/Mailbox.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"
#include "ws/Mail.h"
#include "ws/Protocol.h"
#include "ws/Workstation.h"

using opstest::IniWith;
using opstest::RunProgram;
using pvtest::ConnectsNow;
using pvtest::ServerProcess;
using pvtest::TempDir;

namespace {

// Runs the server's executable (a copy in its own directory) to its end.
opstest::Run RunServer(const ServerProcess& s, const QStringList& args,
                       const QStringList& env = {}) {
    return RunProgram(s.Dir().File("planvora-server"), args,
                      QStringList{"XDG_RUNTIME_DIR=" + s.RuntimeDir()} + env);
}

TEST(Service, HelpAndVersionInformAndAnUnknownOptionIsRefused) {
    ServerProcess s;
    auto help = RunServer(s, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.contains("--data-dir DIR"));
    EXPECT_TRUE(help.out.contains("--check"));
    auto version = RunServer(s, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.startsWith("planvora-server "));
    auto bad = RunServer(s, {"--listen-everywhere"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(bad.err.contains("unknown option: --listen-everywhere"));
    // Informing creates nothing beside the executable.
    EXPECT_EQ(QDir(s.Dir().Path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              QStringList{"planvora-server"});
}

// Every command answers --help with its usage on standard output and status 0, and names no
// source file there; wrong arguments still give the usage on standard error and status 2.
TEST(Service, EveryCommandAnswersHelp) {
    const QString bin = QFileInfo(PV_SERVER_EXE).absolutePath();
    struct Case {
        const char* program;
        QStringList args;
        int status;
    } cases[] = {
        {"planvora-server", {"--help"}, 0},
        {"planvora-server", {"-h"}, 0},
        {"planvora-db", {"--help"}, 0},
        {"planvora-db", {"-h"}, 0},
        {"planvora-db", {"dump", "a.pvd", "--help"}, 0},
        {"planvora-db", {}, 2},
        {"planvora-ws", {"--help"}, 0},
        {"planvora-ws", {"--server", "127.0.0.1:1", "-h"}, 0},
        {"planvora-ws", {"change", "--help"}, 0},
        {"planvora-ws", {}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.program + (" " + c.args.join(' '))).toStdString());
        TempDir dir;
        auto r = RunProgram(bin + "/" + c.program, c.args, {"XDG_RUNTIME_DIR=" + dir.Path()});
        EXPECT_EQ(r.status, c.status) << r.err.toStdString();
        const QString usage = c.status == 0 ? r.out : r.err;
        // (After wrong arguments, below the line that says what was wrong.)
        EXPECT_TRUE(usage.contains("Usage: " + QString(c.program)) ||
                    usage.contains("usage: " + QString(c.program)))
            << usage.toStdString();
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
        }
        static const QRegularExpression kSourceFile("\\b\\w+\\.(cpp|h)\\b");
        EXPECT_FALSE(kSourceFile.match(usage).hasMatch()) << usage.toStdString();
    }
}

// Both ways of naming the data directory: Server.ini, POP3 and a relative database name live
// there, and nothing is created beside the executable.
TEST(Service, TheDataDirectoryHoldsEveryFile) {
    for (bool byEnvironment : {false, true}) {
        SCOPED_TRACE(byEnvironment ? "PLANVORA_DATA_DIR" : "--data-dir");
        ServerProcess s;
        TempDir data;
        const int port = pvws::FindFreePort();
        data.Write("Server.ini", IniWith(port, "office.pvd", {"127.0.0.2::Anna"}).toUtf8());
        opstest::WriteDayFile(data.File("office.pvd"), {});
        if (byEnvironment) {
            s.SetEnv("PLANVORA_DATA_DIR", data.Path().toLocal8Bit());
            s.Start();
        } else
            s.Start({"--data-dir", data.Path()});
        ASSERT_TRUE(s.WaitForLogText("Initialization -> Ok!"));
        EXPECT_TRUE(s.LogTexts().contains("OK! DB correction - Office"));
        EXPECT_TRUE(QFile::exists(data.File("POP3/127.0.0.2.bin")));
        EXPECT_EQ(s.Stop(SIGTERM), 0);
        EXPECT_EQ(QDir(s.Dir().Path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                  QStringList{"planvora-server"});
    }
}

TEST(Service, AMissingDataDirectoryEndsStartUp) {
    ServerProcess s;
    auto r = RunServer(s, {"--data-dir", s.Dir().File("nowhere")});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.contains("planvora-server: cannot use data directory: "));
}

// The check logs what start-up would log, while the database still wants its gap filled, its
// partial tail cut and days archived; afterwards every file is as it was and nothing new exists.
// It needs no lock: the database held by someone and the single-instance lock taken change
// nothing.
TEST(Check, ReportsWhatStartUpWouldAndWritesNothing) {
    ServerProcess s;
    TempDir data;
    data.Write("Server.ini", IniWith(pvws::FindFreePort(), "office.pvd", {"pc1::Anna"}).toUtf8());
    std::vector<pv::DayRecord> days;
    for (int d = 40000; d < 40060; ++d)
        if (d != 40030) days.push_back(opstest::DayOf(d, "day"));
    opstest::WriteDayFile(data.File("office.pvd"), days, QByteArray(100, 'x'));
    const auto before = opstest::Snapshot(data.Path());

    QFile db(data.File("office.pvd"));
    ASSERT_TRUE(db.open(QIODevice::ReadOnly));
    ASSERT_EQ(::flock(db.handle(), LOCK_EX | LOCK_NB), 0);
    QFile lock(s.RuntimeDir() + "/planvora-server.lock");
    ASSERT_TRUE(lock.open(QIODevice::ReadWrite));
    ASSERT_EQ(::flock(lock.handle(), LOCK_EX | LOCK_NB), 0);

    auto r = RunServer(s, {"--check", "--data-dir", data.Path()});
    EXPECT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("Start!"));
    EXPECT_TRUE(r.out.contains("Error in structure of Database:Office"));  // the partial tail
    EXPECT_TRUE(r.out.contains("OK! DB correction - Office"));
    EXPECT_TRUE(r.out.contains("Initialization -> Ok!"));
    EXPECT_TRUE(r.out.contains("note: POP3 directory missing"));
    EXPECT_EQ(opstest::Snapshot(data.Path()), before);
}

// What makes the check fail: every verdict that is not Ok, and the database rows start-up
// reports without changing its verdict.
TEST(Check, ExitsOneWhenStartUpWouldReportAProblem) {
    struct Case {
        const char* what;
        QString ini;
        int status;
        const char* expected;
    };
    const int port = pvws::FindFreePort();
    QString badPort = IniWith(port, "");
    badPort.replace(QString("Port=%1").arg(port), "Port=abc");
    const std::vector<Case> cases = {
        {"all well", IniWith(port, "", {"pc1::Anna"}), 0, "Initialization -> Ok!"},
        {"database missing", IniWith(port, "missing.pvd", {"pc1::Anna"}), 1,
         "Error in creating database index or correction:Office"},
        {"port not a number", badPort, 1, "Incorrect Initialization -> Error in settings."},
        {"duplicate user", IniWith(port, "", {"pc1::Anna", "pc2::Anna"}), 1,
         "Initialization -> with errors!"},
        {"no Server.ini", QString(), 0, "note: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerProcess s;
        TempDir data;
        if (!c.ini.isNull()) data.Write("Server.ini", c.ini.toUtf8());
        const auto before = opstest::Snapshot(data.Path());
        auto r = RunServer(s, {"--check", "--data-dir", data.Path()});
        EXPECT_EQ(r.status, c.status) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(c.expected)) << r.out.toStdString();
        EXPECT_EQ(opstest::Snapshot(data.Path()), before);
    }
}

// The service manager's socket, as systemd opens it for a Type=notify service.
class NotifySocket {
  public:
    explicit NotifySocket(const QString& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        QByteArray p = path.toLocal8Bit();
        std::memcpy(a.sun_path, p.constData(), static_cast<std::size_t>(p.size()));
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~NotifySocket() { ::close(fd_); }
    bool ok() const { return ok_; }
    // The next message, or empty after timeoutMs.
    QByteArray Next(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return {};
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? QByteArray(buf, n) : QByteArray();
    }
    // The next message that holds text, passing over the others; empty after timeoutMs of
    // silence.
    QByteArray NextWith(const QByteArray& text, int timeoutMs) {
        for (;;) {
            QByteArray m = Next(timeoutMs);
            if (m.isEmpty() || m.contains(text)) return m;
        }
    }
    // The next status line alone ("STATUS=" and the text being the whole message), or empty.
    std::string NextStatus(int timeoutMs = 10000) {
        for (;;) {
            QByteArray m = Next(timeoutMs);
            if (m.isEmpty()) return {};
            if (m.startsWith("STATUS=") && !m.contains('\n')) return m.mid(7).toStdString();
        }
    }

    // Fills the socket's queue, as a manager that stops reading would leave it: a sender that
    // waits for room now waits until the queue is read.
    void Fill() {
        const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        QByteArray p = path_.toLocal8Bit();
        std::memcpy(a.sun_path, p.constData(), static_cast<std::size_t>(p.size()));
        while (::sendto(sender, "X", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == 1) {
        }
        ::close(sender);
    }

  private:
    QString path_;
    int fd_ = -1;
    bool ok_ = false;
};

// READY=1 comes once the port accepts connections and the verdict is logged: the moment it
// arrives the server is stopped in its tracks and the port must already answer. The quit signal
// brings STOPPING=1.
TEST(Service, ReadinessComesOnlyOnceThePortAcceptsConnections) {
    ServerProcess s;
    const int port = pvws::FindFreePort();
    s.WriteIni(IniWith(port, "", {"127.0.0.2::Anna"}));
    NotifySocket notify(s.RuntimeDir() + "/notify");
    ASSERT_TRUE(notify.ok());
    s.SetEnv("NOTIFY_SOCKET", (s.RuntimeDir() + "/notify").toLocal8Bit());
    s.Start();

    QByteArray ready = notify.Next(30000);
    ASSERT_GT(s.Pid(), 0);
    ::kill(s.Pid(), SIGSTOP);
    EXPECT_TRUE(ready.contains("READY=1")) << ready.toStdString();
    EXPECT_TRUE(ConnectsNow(port));
    ::kill(s.Pid(), SIGCONT);
    EXPECT_TRUE(s.WaitForLogText("Initialization -> Ok!", std::chrono::milliseconds(100)));

    EXPECT_EQ(s.Stop(SIGTERM), 0);
    EXPECT_TRUE(notify.NextWith("STOPPING=1", 5000).contains("STOPPING=1"));
}

QByteArray MailboxEntryBytes(const QString& from, const QString& host, const QString& file) {
    pv::MailboxEntry e{};
    e.EntryFlag = 1;
    e.FromName.assign(from);
    e.FromHost.assign(host);
    e.FileName.assign(file);
    return QByteArray(reinterpret_cast<const char*>(&e), sizeof e);
}

// The service manager's status line follows what the server has: the mail found at start-up,
// each workstation that logs in, a mail stored, the mailbox delivered. A user start-up refuses
// (a name used before) is not counted.
TEST(Service, TheStatusLineFollowsLoginsAndMail) {
    ServerProcess s;
    const int port = pvws::FindFreePort({"127.0.0.2", "127.0.0.3"});
    s.WriteIni(IniWith(port, "", {"127.0.0.2::Anna", "127.0.0.3::Boris", "127.0.0.4::Anna"}));
    ASSERT_TRUE(QDir().mkpath(s.Dir().File("POP3")));
    s.Dir().Write("POP3/127.0.0.3.bin", MailboxEntryBytes("Anna", "127.0.0.2", "0 old.mpv"));
    s.Dir().Write("POP3/0 old.mpv", "from the last run");
    NotifySocket notify(s.RuntimeDir() + "/notify");
    ASSERT_TRUE(notify.ok());
    s.SetEnv("NOTIFY_SOCKET", (s.RuntimeDir() + "/notify").toLocal8Bit());
    s.Start();
    ASSERT_FALSE(notify.NextWith("READY=1", 30000).isEmpty());
    // The refused user leaves start-up's verdict in front of every line.
    const std::string refused = "Initialization -> with errors! ";
    EXPECT_EQ(notify.NextStatus(), refused + "0 of 2 users online, 1 message waiting");

    pvws::Workstation anna("127.0.0.2", "127.0.0.1", port);
    ASSERT_TRUE(anna.Listen());
    ASSERT_TRUE(anna.Connect());
    EXPECT_EQ(notify.NextStatus(), refused + "1 of 2 users online, 1 message waiting");

    ASSERT_TRUE(
        anna.SendFrame(pvws::MailPacket(pvws::MailKind::Stored, "Boris", "Anna", "Lunch at one")));
    EXPECT_EQ(notify.NextStatus(), refused + "1 of 2 users online, 2 messages waiting");

    pvws::Workstation boris("127.0.0.3", "127.0.0.1", port);
    ASSERT_TRUE(boris.Listen());
    ASSERT_TRUE(boris.Connect());
    EXPECT_EQ(notify.NextStatus(), refused + "2 of 2 users online, 2 messages waiting");
    ASSERT_TRUE(boris.SendFrame(pvws::MailboxRequest()));
    EXPECT_EQ(notify.NextStatus(), refused + "2 of 2 users online, 0 messages waiting");

    anna.CloseConnection();
    EXPECT_EQ(notify.NextStatus(), refused + "1 of 2 users online, 0 messages waiting");
    EXPECT_EQ(s.Stop(SIGTERM), 0);
}

// A manager that does not read its socket holds nothing up. The queue has room for readiness
// alone, so the first status line finds it full; a workstation logs in and is served all the
// same, and the line it changed arrives once the queue is read.
TEST(Service, AManagerThatDoesNotReadHoldsNothingUp) {
    ServerProcess s;
    const int port = pvws::FindFreePort({"127.0.0.2"});
    s.WriteIni(IniWith(port, "", {"127.0.0.2::Anna"}));
    NotifySocket notify(s.RuntimeDir() + "/notify");
    ASSERT_TRUE(notify.ok());
    notify.Fill();
    ASSERT_EQ(notify.Next(0), "X");
    s.SetEnv("NOTIFY_SOCKET", (s.RuntimeDir() + "/notify").toLocal8Bit());
    s.Start();
    ASSERT_TRUE(s.WaitForLogText("Initialization -> Ok!"));
    // The verdict is logged before the port opens.
    ASSERT_TRUE(s.Listening(port));

    pvws::Workstation anna("127.0.0.2", "127.0.0.1", port);
    ASSERT_TRUE(anna.Listen());
    ASSERT_TRUE(anna.Connect());
    // The directory, the status and the answer: the UI thread is not stuck in a send.
    EXPECT_TRUE(anna.WaitFrames(2, 10000));
    ASSERT_TRUE(anna.SendFrame(pvws::IdentifyRequest()));
    EXPECT_TRUE(anna.WaitFrames(3, 10000));

    // A tick that found room while the queue was being read may have told the state before the
    // login; the line that counts is the one after it.
    std::string status = notify.NextStatus();
    while (status == "0 of 1 users online, 0 messages waiting") status = notify.NextStatus();
    EXPECT_EQ(status, "1 of 1 users online, 0 messages waiting");
    EXPECT_EQ(s.Stop(SIGTERM), 0);
}

// A start-up that ended with an error leaves the service active (start-up never refuses to
// serve), so the status line says how start-up ended, in front of the figures. A settings error
// leaves the built-in port 6340: that server runs in a network of its own.
TEST(Service, TheStatusLineSaysWhenStartUpEndedWithAnError) {
    struct Case {
        const char* what;
        bool ownNetwork;
        std::function<QString(int)> ini;
        std::string status;
    };
    const Case cases[] = {
        {"a settings error", true,
         [](int port) {
             return IniWith(port, "").replace(QString("Port=%1").arg(port), "Port=abc");
         },
         "Incorrect Initialization -> Error in settings. 0 of 0 users online, 0 messages waiting"},
        {"a duplicate user", false,
         [](int port) {
             return IniWith(port, "", {"127.0.0.2::Anna", "127.0.0.3::Anna"});
         },
         "Initialization -> with errors! 0 of 1 users online, 0 messages waiting"},
        {"a clean start-up", false, [](int port) { return IniWith(port, "", {"127.0.0.2::Anna"}); },
         "0 of 1 users online, 0 messages waiting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.ownNetwork && !ServerProcess::OwnNetworkRefusal().isEmpty()) continue;
        ServerProcess s;
        if (c.ownNetwork) s.UseOwnNetwork();
        s.WriteIni(c.ini(pvws::FindFreePort()));
        NotifySocket notify(s.RuntimeDir() + "/notify");
        ASSERT_TRUE(notify.ok());
        s.SetEnv("NOTIFY_SOCKET", (s.RuntimeDir() + "/notify").toLocal8Bit());
        s.Start();
        ASSERT_FALSE(notify.NextWith("READY=1", 30000).isEmpty()) << s.Stderr().toStdString();
        EXPECT_EQ(notify.NextStatus(), c.status);
        EXPECT_EQ(s.Stop(SIGTERM), 0);
    }
}

// Without a service manager nothing is sent and nothing changes.
TEST(Service, WithoutANotifySocketTheServerRunsAsBefore) {
    ServerProcess s;
    const int port = pvws::FindFreePort();
    s.WriteIni(IniWith(port, ""));
    s.Start();
    ASSERT_TRUE(s.WaitForLogText("Initialization -> Ok!"));
    EXPECT_EQ(s.Stop(SIGTERM), 0);
}

}  // namespace
