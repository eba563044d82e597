// The workstation command against an in-process server, and the decoding it prints.
#include <QFileInfo>
#include <QProcess>

#include "support/NetFixture.h"
#include "ws/Decode.h"

using namespace pvtest;

namespace {

pvws::Frame FrameOf(const QByteArray& body) {
    pvws::Frame f;
    f.Body = body;
    f.Length = static_cast<std::int32_t>(body.size());
    return f;
}

QByteArray Entry(int online, const QString& name, const QString& host) {
    pv::TMyDirEntry e;
    std::memset(&e, 0, sizeof e);
    e.Online = online;
    e.UserName.assign(name);
    e.Host.assign(host);
    return QByteArray(reinterpret_cast<const char*>(&e), sizeof e);
}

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
    };
    for (const Case& c : cases) EXPECT_EQ(pvws::Describe(FrameOf(c.body)), c.text);
}

class Command : public NetTest {
  protected:
    // Runs planvora-ws while the server in this process keeps being served.
    QString Run(const QStringList& args, int* exitCode) {
        QString exe = QFileInfo(PV_SERVER_EXE).absolutePath() + "/planvora-ws";
        QProcess p;
        p.start(exe, args);
        EXPECT_TRUE(p.waitForStarted(5000));
        EXPECT_TRUE(WaitUntil(
            [&] {
                p.waitForFinished(1);
                return p.state() == QProcess::NotRunning;
            },
            20000));
        if (p.state() != QProcess::NotRunning) p.kill();
        p.waitForFinished(2000);
        *exitCode = p.exitCode();
        return QString::fromUtf8(p.readAllStandardOutput());
    }
};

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
    StartServer({{"127.0.0.2::Anna"}}, {.Reconnect = 0});
    int code = -1;
    // An address the server does not know: it is closed without an answer.
    QString out = Run({"--server", QString("127.0.0.1:%1").arg(port_), "--from", "127.0.0.9",
                       "--timeout", "15", "watch"},
                      &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "server closed the connection\n");
}

TEST_F(Command, RefusesBadArguments) {
    StartServer({{"127.0.0.2::Anna"}});
    int code = -1;
    Run({"--server", "127.0.0.1", "--from", "127.0.0.2", "identify"}, &code);
    EXPECT_EQ(code, 2);
}

}  // namespace
