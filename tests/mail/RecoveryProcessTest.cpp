// The real server started after a delivery was killed half-way: the mail the delivery had taken
// out of the index is back in it before the first workstation can log in.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <cstring>

#include "mail/Mailbox.h"
#include "platform/File.h"
#include "support/ServerProcess.h"
#include "ws/Workstation.h"

using pvtest::ServerIni;
using pvtest::ServerProcess;

namespace {

QByteArray Entry(const QString& from, const QString& host, const QString& file) {
    pv::MailboxEntry e;
    std::memset(&e, 0, sizeof e);
    e.FromName.assign(from);
    e.FromHost.assign(host);
    e.FileName.assign(file);
    return QByteArray(reinterpret_cast<const char*>(&e), sizeof e);
}

TEST(MailRecoveryProcess, EntriesLeftBesideTheIndexAreBackBeforeThePortOpens) {
    const int port = pvws::FindFreePort();
    ServerProcess server;
    server.WriteIni(
        ServerIni().Port(port).AddGroup("Office", {"127.0.0.2::Anna", "127.0.0.3::Boris"}));
    ASSERT_TRUE(QDir().mkpath(server.Dir().File("POP3")));
    // A delivery to Boris emptied his index and was killed before it had sent the one message.
    const QByteArray entry = Entry("Anna", "127.0.0.2", "0 left.mpv");
    server.Dir().Write("POP3/127.0.0.3.bin", QByteArray());
    server.Dir().Write("POP3/127.0.0.3.bin.out", entry);
    server.Dir().Write("POP3/0 left.mpv", "the message");

    server.Start();
    ASSERT_TRUE(server.Listening(port)) << server.Stderr().toStdString();
    EXPECT_EQ(server.Dir().Read("POP3/127.0.0.3.bin"), entry);
    EXPECT_FALSE(QFileInfo::exists(server.Dir().File("POP3/127.0.0.3.bin.out")));
    EXPECT_EQ(server.Dir().Read("POP3/0 left.mpv"), "the message");
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
