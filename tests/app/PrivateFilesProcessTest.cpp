// The real server, started with a umask that would leave its files open to every local user:
// the mail directory and everything the server makes in it are its user's alone, the files it
// makes beside a database are as readable as that database, and files that are there already
// keep their modes.
#include <gtest/gtest.h>

#include <QDir>

#include "core/WireCodes.h"
#include "db/Journal.h"
#include "db/PrepareAndRecover.h"
#include "db/Records.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "support/FileModes.h"
#include "support/ServerProcess.h"
#include "ws/Mail.h"
#include "ws/Protocol.h"
#include "ws/Workstation.h"

using pvtest::ModeOf;
using pvtest::ServerIni;
using pvtest::ServerProcess;

namespace {

// 30 days from 20 days ago: with Count 5 the start-up moves the older ones to the archive.
void WriteDatabase(const QString& path, int mode) {
    QByteArray bytes;
    const double today = pv::TodayDayNumber();
    for (int i = 0; i < 30; ++i) {
        pv::DayRecord day{};
        day.Date = today - 20 + i;
        bytes.append(reinterpret_cast<const char*>(&day), sizeof day);
    }
    pv::WriteFileAtomically(path, bytes);
    ASSERT_TRUE(pvtest::SetModeOf(path, mode));
}

QStringList Pop3Files(const ServerProcess& s, const QString& pattern) {
    return QDir(s.Dir().File("POP3")).entryList({pattern}, QDir::Files, QDir::Name);
}

// Waits for what another process does, however loaded the machine is.
bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// A title change, acknowledged once it is on the disk (its journal line written first).
void ChangeTitle(pvws::Workstation& ws) {
    pv::Request r = pvws::NewRequest(pv::kChangeTitle);
    r.Date = pv::TodayDayNumber();
    r.Text.assign(QString("Inventory"));
    const std::size_t before = ws.FrameCount();
    ASSERT_TRUE(ws.SendFrame(pvws::Bytes(r)));
    ASSERT_TRUE(Eventually([&] {
        const auto frames = ws.Frames();
        for (std::size_t i = before; i < frames.size(); ++i)
            if (frames[i].Code() == pv::kNoticeCode) return true;
        return false;
    }));
}

struct Case {
    mode_t umask;
    int dbMode;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << "umask " << std::oct << c.umask << ", database " << c.dbMode << std::dec;
}

class PrivateFiles : public ::testing::TestWithParam<Case> {};

TEST_P(PrivateFiles, MailIsTheServersAloneAndDatabaseFilesGoWithTheirDatabase) {
    const Case c = GetParam();
    const int port = pvws::FindFreePort({"127.0.0.2", "127.0.0.3", "127.0.0.4"});
    ServerProcess server;
    server.SetUmask(c.umask);
    const QString office = server.Dir().File("office.pvd");
    const QString stock = server.Dir().File("stock.pvd");
    WriteDatabase(office, c.dbMode);
    WriteDatabase(stock, c.dbMode);
    // Stock's archive and journal are there already, with a mode of their own.
    server.Dir().Write("stock.arc", QByteArray());
    server.Dir().Write("stock.pvd.journal", QByteArray());
    ASSERT_TRUE(pvtest::SetModeOf(server.Dir().File("stock.arc"), 0604));
    ASSERT_TRUE(pvtest::SetModeOf(server.Dir().File("stock.pvd.journal"), 0604));
    server.WriteIni(
        ServerIni()
            .Port(port)
            .AddGroup("Office", {"127.0.0.2::Anna", "127.0.0.3::Boris", "127.0.0.5::Gleb"})
            .Set("DataBase - 1", "Name", office)
            .Set("DataBase - 1", "Count", "5")
            .Set("DataBase - 1", "CountArc", "100")
            .AddGroup("Stock", {"127.0.0.4::Vera"})
            .Set("DataBase - 2", "Name", stock)
            .Set("DataBase - 2", "Count", "5")
            .Set("DataBase - 2", "CountArc", "100"));
    server.Start();
    ASSERT_TRUE(server.Listening(port)) << server.Stderr().toStdString();

    EXPECT_EQ(ModeOf(server.Dir().File("POP3")), 0700);
    for (const char* index : {"127.0.0.2.bin", "127.0.0.3.bin", "127.0.0.4.bin", "127.0.0.5.bin"})
        EXPECT_EQ(ModeOf(server.Dir().File("POP3/") + index), 0600) << index;
    EXPECT_EQ(ModeOf(pv::ArchivePath(office)), c.dbMode);
    EXPECT_EQ(ModeOf(server.Dir().File("stock.arc")), 0604);
    EXPECT_GT(pv::FileSizeOf(server.Dir().File("stock.arc")), 0) << "the archive was written";

    pvws::Workstation anna("127.0.0.2", "127.0.0.1", port);
    pvws::Workstation vera("127.0.0.4", "127.0.0.1", port);
    for (pvws::Workstation* ws : {&anna, &vera}) {
        ASSERT_TRUE(ws->Listen());
        ASSERT_TRUE(ws->Connect());
        ASSERT_TRUE(ws->WaitFrames(2, 10000));
    }
    ChangeTitle(anna);
    ChangeTitle(vera);
    EXPECT_EQ(ModeOf(pv::JournalPath(office)), c.dbMode);
    EXPECT_EQ(ModeOf(pv::JournalPath(stock)), 0604);
    EXPECT_GT(pv::FileSizeOf(pv::JournalPath(stock)), 0) << "the journal was written";

    // A short mail for one who is away, then one too large to be held in memory for two (and
    // larger than what a workstation that stops reading takes in). The spool file is looked at
    // while the frame is still coming in.
    ASSERT_TRUE(anna.SendFrame(pvws::MailPacket(pvws::MailKind::Stored, "Boris", "Anna", "short")));
    const QByteArray body =
        pvws::MailPacket(pvws::MailKind::Stored, "Boris,Gleb", "Anna", QByteArray(600 * 1024, 'm'));
    const auto n = static_cast<std::int32_t>(body.size());
    ASSERT_TRUE(anna.Send(QByteArray(reinterpret_cast<const char*>(&n), 4) + body.left(4096)));
    ASSERT_TRUE(Eventually([&] { return !Pop3Files(server, "*.buf").isEmpty(); }));
    EXPECT_EQ(ModeOf(server.Dir().File("POP3/") + Pop3Files(server, "*.buf").value(0)), 0600);
    ASSERT_TRUE(anna.Send(body.mid(4096)));
    // The files are in place before their entries are appended.
    ASSERT_TRUE(Eventually([&] {
        return Pop3Files(server, "*.mpv").size() == 3 &&
               pv::FileSizeOf(server.Dir().File("POP3/127.0.0.3.bin")) == 2 * 249;
    })) << server.LogTexts().join('\n').toStdString();
    for (const QString& message : Pop3Files(server, "*.mpv"))
        EXPECT_EQ(ModeOf(server.Dir().File("POP3/") + message), 0600) << message.toStdString();

    // Boris takes his mail and stops reading it: the entries the delivery has taken out of his
    // index wait in the side file beside it.
    pvws::Workstation boris("127.0.0.3", "127.0.0.1", port);
    ASSERT_TRUE(boris.Listen());
    ASSERT_TRUE(boris.Connect());
    ASSERT_TRUE(boris.WaitFrames(2, 10000));
    boris.SetReading(false);
    ASSERT_TRUE(boris.SendFrame(pvws::MailboxRequest()));
    const QString side = server.Dir().File("POP3/127.0.0.3.bin.out");
    ASSERT_TRUE(Eventually([&] { return pv::FileExists(side); }))
        << server.LogTexts().join('\n').toStdString();
    EXPECT_EQ(ModeOf(side), 0600);
    boris.SetReading(true);
    EXPECT_TRUE(Eventually([&] { return !pv::FileExists(side); }));

    EXPECT_EQ(ModeOf(office), c.dbMode);
    EXPECT_EQ(server.Stop(), 0) << server.Stderr().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Umasks, PrivateFiles,
                         ::testing::Values(Case{022, 0640}, Case{0, 0600}, Case{0, 0640}),
                         [](const auto& info) {
                             return QString("Umask%1Database%2")
                                 .arg(info.param.umask, 3, 8, QChar('0'))
                                 .arg(info.param.dbMode, 4, 8, QChar('0'))
                                 .toStdString();
                         });

}  // namespace
