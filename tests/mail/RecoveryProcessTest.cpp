// The real server started after a crash: the mail a killed delivery had taken out of the index
// is back in it before the first workstation can log in, and the spool files of frames cut
// short are gone.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "core/WireCodes.h"
#include "mail/FanOutRecord.h"
#include "mail/Mailbox.h"
#include "net/Reception.h"
#include "platform/File.h"
#include "support/FileModes.h"
#include "support/ServerProcess.h"
#include "ws/Mail.h"
#include "ws/Protocol.h"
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

// Waits for what another process does, however loaded the machine is.
bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

QStringList Pop3Files(const ServerProcess& s, const QString& pattern) {
    return QDir(s.Dir().File("POP3")).entryList({pattern}, QDir::Files, QDir::Name);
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

TEST(MailRecoveryProcess, SpoolFilesLeftByACrashAreGoneAndTheMailboxesUntouched) {
    const int port = pvws::FindFreePort();
    ServerProcess server;
    server.WriteIni(
        ServerIni().Port(port).AddGroup("Office", {"127.0.0.2::Anna", "127.0.0.3::Boris"}));
    ASSERT_TRUE(QDir().mkpath(server.Dir().File("POP3")));
    const QByteArray entry = Entry("Anna", "127.0.0.2", "0 kept.mpv");
    server.Dir().Write("POP3/127.0.0.3.bin", entry);
    server.Dir().Write("POP3/127.0.0.2.bin", QByteArray());
    server.Dir().Write("POP3/0 kept.mpv", "the message");
    // Bodies that were coming in when the last run died, the way reception names them.
    server.Dir().Write("POP3/127.0.0.2183211.buf", QByteArray(70000, 'x'));
    server.Dir().Write("POP3/127.0.0.3991.buf", QByteArray());
    // A delivery's side file that was never renamed into place: the index still holds it all.
    server.Dir().Write("POP3/127.0.0.3.bin.out.new~", entry);
    // The spare spool file the last run had made ahead, here written to by a body it became.
    const QString spare = QString("POP3/") + pv::kSpareSpoolName;
    server.Dir().Write(spare, QByteArray(70000, 'x'));
    ASSERT_TRUE(pvtest::SetModeOf(server.Dir().File(spare), 0644));

    server.Start();
    ASSERT_TRUE(server.Listening(port)) << server.Stderr().toStdString();
    EXPECT_EQ(Pop3Files(server, "*.buf"), QStringList());
    EXPECT_EQ(Pop3Files(server, "*.new~"), QStringList());
    // The running server keeps a spare of its own: a new file, empty and private, where the old
    // one would have kept its mode had it only been emptied.
    ASSERT_TRUE(Eventually([&] { return Pop3Files(server, pv::kSpareSpoolName).size() == 1; }));
    EXPECT_EQ(Pop3Files(server, "*"),
              (QStringList{"0 kept.mpv", "127.0.0.2.bin", "127.0.0.3.bin", pv::kSpareSpoolName}));
    EXPECT_EQ(server.Dir().Read(spare), QByteArray());
    EXPECT_EQ(pvtest::ModeOf(server.Dir().File(spare)), 0600);
    EXPECT_EQ(server.Dir().Read("POP3/127.0.0.3.bin"), entry);
    EXPECT_EQ(server.Dir().Read("POP3/127.0.0.2.bin"), QByteArray());
    EXPECT_EQ(server.Dir().Read("POP3/0 kept.mpv"), "the message");
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(Pop3Files(server, "*"), (QStringList{"0 kept.mpv", "127.0.0.2.bin", "127.0.0.3.bin"}))
        << "a server that stops takes its spare with it";
}

// A mail to Boris and Vera whose fan-out was killed after Boris's entry and before Vera's link:
// the start gives Vera hers from Boris's file before the port opens, and removes a message file
// that nothing names.
TEST(MailRecoveryProcess, AFanOutKilledHalfWayIsWholeBeforeThePortOpens) {
    const int port = pvws::FindFreePort();
    ServerProcess server;
    server.WriteIni(ServerIni().Port(port).AddGroup(
        "Office", {"127.0.0.2::Anna", "127.0.0.3::Boris", "127.0.0.4::Vera"}));
    ASSERT_TRUE(QDir().mkpath(server.Dir().File("POP3")));
    const QByteArray mail =
        pvws::MailPacket(pvws::MailKind::Stored, "Boris,Vera", "Anna", "the whole mail");
    const QByteArray boris = Entry("Anna", "127.0.0.2", "0 mail.mpv");
    server.Dir().Write("POP3/0 mail.mpv", mail);
    server.Dir().Write("POP3/127.0.0.3.bin", boris);
    server.Dir().Write("POP3/127.0.0.4.bin", QByteArray());
    server.Dir().Write("POP3/nobodys.mpv", "left by an older crash");
    pv::MailboxEntry e;
    std::memcpy(&e, boris.constData(), sizeof e);
    e.FileName.clear();
    pv::RealFileSystem files;
    pv::FanOutRecord::Write(files, pv::FanOutRecordPath(server.Dir().File("POP3/0 mail.mpv")),
                            mail.size(), e,
                            {{"127.0.0.3", "0 mail.mpv"}, {"127.0.0.4", "1 mail.mpv"}});

    server.Start();
    ASSERT_TRUE(server.Listening(port)) << server.Stderr().toStdString();
    EXPECT_EQ(server.Dir().Read("POP3/127.0.0.3.bin"), boris);
    EXPECT_EQ(server.Dir().Read("POP3/127.0.0.4.bin"), Entry("Anna", "127.0.0.2", "1 mail.mpv"));
    EXPECT_EQ(server.Dir().Read("POP3/1 mail.mpv"), mail);
    EXPECT_EQ(Pop3Files(server, "*.mpv"), (QStringList{"0 mail.mpv", "1 mail.mpv"}));
    EXPECT_EQ(Pop3Files(server, "*.fan*"), QStringList());
    EXPECT_TRUE(server.WaitForLogText("Finished interrupted fan-out " +
                                      server.Dir().File("POP3/0 mail.fan")))
        << server.LogTexts().join('\n').toStdString();
    EXPECT_EQ(server.Stop(), 0);
}

// Boris asks for six large messages and reads none of them, so the delivery cannot finish (his
// TCP stack takes a small part of one at most); the server is killed while its side file
// holds what it took out of the index. After the restart his login brings the new-mail notice
// and his next request every message: some may come twice, none may be missing.
TEST(MailRecoveryProcess, ADeliveryKilledHalfWayIsNoticedAtLoginAndDeliveredWhole) {
    const int port = pvws::FindFreePort({"127.0.0.2", "127.0.0.3"});
    ServerProcess server;
    server.WriteIni(
        ServerIni().Port(port).AddGroup("Office", {"127.0.0.2::Anna", "127.0.0.3::Boris"}));
    server.Start();
    ASSERT_TRUE(server.Listening(port)) << server.Stderr().toStdString();
    const auto log = [&server] {
        server.WaitForLog([](const QString&) { return false; }, std::chrono::milliseconds(50));
        return server.LogTexts().join('\n').toStdString() + "\n" + server.Stderr().toStdString();
    };
    const QString index = server.Dir().File("POP3/127.0.0.3.bin");
    const QString side = server.Dir().File("POP3/127.0.0.3.bin.out");

    constexpr int kMessages = 6;
    std::vector<QByteArray> contents;
    pvws::Workstation anna("127.0.0.2", "127.0.0.1", port);
    ASSERT_TRUE(anna.Listen());
    ASSERT_TRUE(anna.Connect());
    ASSERT_TRUE(anna.WaitFrames(2, 10000));
    for (int i = 0; i < kMessages; ++i) {
        contents.push_back(QByteArray("message ") + QByteArray::number(i) + " " +
                           QByteArray(1 << 20, static_cast<char>('a' + i)));
        ASSERT_TRUE(anna.SendFrame(
            pvws::MailPacket(pvws::MailKind::Stored, "Boris", "Anna", contents.back())));
    }
    ASSERT_TRUE(Eventually([&] { return pv::FileSizeOf(index) == kMessages * 249; }))
        << pv::FileSizeOf(index) << "\n"
        << log();

    pvws::Workstation boris("127.0.0.3", "127.0.0.1", port);
    ASSERT_TRUE(boris.Listen());
    ASSERT_TRUE(boris.Connect());
    ASSERT_TRUE(boris.WaitFrames(3, 10000));
    boris.SetReading(false);
    ASSERT_TRUE(boris.SendFrame(pvws::MailboxRequest()));
    // The delivery has taken the index and not finished: the side file goes only after the
    // last message, which Boris's stack cannot have taken in.
    ASSERT_TRUE(Eventually([&] { return pv::FileExists(side) && pv::FileSizeOf(index) == 0; }))
        << log();
    EXPECT_EQ(server.Stop(9), 128 + 9);
    ASSERT_TRUE(pv::FileExists(side)) << "the kill came after the delivery";
    EXPECT_EQ(pv::FileSizeOf(index), 0);

    // What reached Boris before the kill ends with the connection.
    boris.SetReading(true);
    ASSERT_TRUE(Eventually([&] { return !boris.BackConnected(); }));

    server.Start();
    ASSERT_TRUE(server.Listening(port)) << server.Stderr().toStdString();
    const std::size_t login = boris.FrameCount();
    boris.CloseConnection();
    ASSERT_TRUE(boris.Connect());
    const auto frameFrom = [&](std::size_t from, const std::function<bool(const pvws::Frame&)>& p) {
        const std::vector<pvws::Frame> frames = boris.Frames();
        for (std::size_t i = from; i < frames.size(); ++i)
            if (p(frames[i])) return true;
        return false;
    };
    EXPECT_TRUE(Eventually([&] {
        return frameFrom(login, [](const pvws::Frame& f) {
            return f.Code() == pv::kNewMailCode && f.Length == 4;
        });
    })) << "no new-mail notice at login";

    const std::size_t asked = boris.FrameCount();
    ASSERT_TRUE(boris.SendFrame(pvws::MailboxRequest()));
    ASSERT_TRUE(Eventually([&] {
        return !pv::FileExists(side) && pv::FileSizeOf(index) == 0 &&
               Pop3Files(server, "*.mpv").isEmpty();
    })) << log();
    std::map<QByteArray, int> seen;
    int afterRestart = 0;
    // Bytes the stack acknowledged stay with it: every frame of both connections counts.
    ASSERT_TRUE(Eventually([&] {
        seen.clear();
        afterRestart = 0;
        const std::vector<pvws::Frame> frames = boris.Frames();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const pvws::MailMessage m = pvws::ParseMail(frames[i].Body);
            if (!m.Valid) continue;
            ++seen[m.Content];
            if (i >= asked) ++afterRestart;
        }
        for (const QByteArray& c : contents)
            if (seen[c] == 0) return false;
        return true;
    })) << "a message is missing";
    EXPECT_GE(afterRestart, 1) << "what the kill cut off came after the restart";
    EXPECT_EQ(seen.size(), contents.size());
    EXPECT_EQ(server.Stop(), 0) << server.Stderr().toStdString();
}

}  // namespace
