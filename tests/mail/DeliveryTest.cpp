// Mailbox delivery: order, what a failed delivery puts back, bad entries, and the side file
// that keeps the entries while a delivery runs.
#include "MailFixture.h"

using namespace pvtest;

namespace {

class Delivery : public MailTest {};

QByteArray Msg4000(const QString& text) {
    return pvws::MailPacket(pvws::MailKind::Stored, "Boris", "Anna", text.toUtf8());
}

TEST_F(Delivery, AnEmptyMailboxSendsNothingAndLogsNothing) {
    StartMailServer();
    pvws::Workstation& boris = Online("127.0.0.3");
    const std::size_t before = boris.FrameCount();
    pv::EventLog::Instance().Clear();
    Fetch(boris);
    EXPECT_EQ(boris.FrameCount(), before);
    EXPECT_TRUE(Log().isEmpty()) << Log().join("|").toStdString();
    EXPECT_TRUE(Leftovers().isEmpty());
}

TEST_F(Delivery, MessagesGoInIndexOrderAndTheMailboxIsEmptyAfter) {
    StartMailServer();
    for (int i = 0; i < 3; ++i)
        Put("127.0.0.3", QString("m%1.mpv").arg(i), Msg4000(QString::number(i)));
    pvws::Workstation& boris = Online("127.0.0.3");
    ASSERT_TRUE(boris.WaitFrames(3, 10000));
    EXPECT_EQ(boris.Frames()[2].Code(), 6000) << "told at once that mail waits";
    Fetch(boris);
    std::vector<QByteArray> got = MailBodies(boris);
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], Msg4000(QString::number(i)));
    EXPECT_EQ(IndexSize("127.0.0.3"), 0);
    EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(",").toStdString();
    EXPECT_TRUE(User("127.0.0.3").Connected);

    // A second request in a row finds nothing more.
    Fetch(boris);
    EXPECT_EQ(MailBodies(boris).size(), 3u);
}

TEST_F(Delivery, AMissingFileIsDroppedAndTheRestWaitsForTheNextRequest) {
    StartMailServer();
    for (int i = 0; i < 3; ++i)
        Put("127.0.0.3", QString("m%1.mpv").arg(i), Msg4000(QString::number(i)));
    QFile::remove(Pop3() + "/m1.mpv");
    pvws::Workstation& boris = Online("127.0.0.3");
    std::weak_ptr<pv::BackLink> link = User("127.0.0.3").BackSocket->Link();
    Fetch(boris);
    ASSERT_TRUE(WaitUntil([&] { return !User("127.0.0.3").Connected; }))
        << "the back-connection is closed";
    ASSERT_TRUE(WaitUntil([] { return pv::LiveWorkers() == 0; }));
    DrainUiWork();
    EXPECT_TRUE(link.expired()) << "nothing keeps the closed connection open";
    EXPECT_EQ(MailBodies(boris).size(), 1u);
    EXPECT_TRUE(LogHas(pv::Msg(pv::Row::MailSendError) + "127.0.0.3 - m1.mpv"));
    EXPECT_EQ(Names("127.0.0.3"), QStringList{"m2.mpv"});
    EXPECT_TRUE(Leftovers() == QStringList{"m2.mpv"}) << Leftovers().join(",").toStdString();
}

TEST_F(Delivery, AFileThatCannotBeSentIsPutBackWithTheRest) {
    StartMailServer();
    for (int i = 0; i < 3; ++i)
        Put("127.0.0.3", QString("m%1.mpv").arg(i), Msg4000(QString::number(i)));
    pvws::Workstation& boris = Online("127.0.0.3");
    // Another program holds the second file.
    pv::File held = pv::File::OpenExclusive(Pop3() + "/m1.mpv", pv::OpenMode::Read);
    Fetch(boris);
    ASSERT_TRUE(WaitUntil([&] { return !User("127.0.0.3").Connected; }));
    EXPECT_TRUE(LogHas(pv::Msg(pv::Row::MailSendError) + "127.0.0.3"));
    EXPECT_EQ(MailBodies(boris).size(), 1u);
    EXPECT_EQ(Names("127.0.0.3"), (QStringList{"m1.mpv", "m2.mpv"}));
    EXPECT_FALSE(QFile::exists(Pop3() + "/m0.mpv"));
    EXPECT_FALSE(QFile::exists(pv::MailboxSidePath("127.0.0.3")));
}

TEST_F(Delivery, BadFileNamesAreNeverOpenedAndDropped) {
    StartMailServer();
    QDir().mkpath(dir_.Path() + "/outside");
    pv::WriteFileAtomically(dir_.Path() + "/outside/secret.mpv", Msg4000("secret"));
    for (const QString& bad :
         {QString(), QString("."), QString(".."), QString("../outside/secret.mpv"), QString("a/b")})
        Put("127.0.0.3", bad, QByteArray());
    Put("127.0.0.3", "good.mpv", Msg4000("good"));
    pvws::Workstation& boris = Online("127.0.0.3");
    Fetch(boris);
    std::vector<QByteArray> got = MailBodies(boris);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Msg4000("good"));
    EXPECT_TRUE(QFile::exists(dir_.Path() + "/outside/secret.mpv"));
    EXPECT_TRUE(LogHas(pv::Msg(pv::Row::MailSendError) + "127.0.0.3 - ../outside/secret.mpv"));
    EXPECT_TRUE(LogHas(pv::Msg(pv::Row::MailSendError) + "127.0.0.3 - "));
    EXPECT_EQ(IndexSize("127.0.0.3"), 0);
    EXPECT_TRUE(User("127.0.0.3").Connected);
}

TEST_F(Delivery, AMessageFileReplacedByADirectoryIsDroppedAndTheRestKept) {
    StartMailServer();
    Put("127.0.0.3", "m0.mpv", Msg4000("0"));
    Put("127.0.0.3", "m1.mpv", QByteArray());
    QDir().mkdir(Pop3() + "/m1.mpv");
    Put("127.0.0.3", "m2.mpv", Msg4000("2"));
    pvws::Workstation& boris = Online("127.0.0.3");
    Fetch(boris);
    ASSERT_TRUE(WaitUntil([&] { return !User("127.0.0.3").Connected; }));
    std::vector<QByteArray> got = MailBodies(boris);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Msg4000("0"));
    EXPECT_EQ(Names("127.0.0.3"), QStringList{"m2.mpv"});
}

TEST_F(Delivery, AnIndexOfPartEntriesIsLeftAsItIs) {
    StartMailServer();
    Put("127.0.0.3", "m0.mpv", Msg4000("0"));
    QByteArray index = pv::ReadWholeFile(IndexPath("127.0.0.3")) + "x";
    pv::WriteFileAtomically(IndexPath("127.0.0.3"), index);
    pvws::Workstation& boris = Online("127.0.0.3");
    Fetch(boris);
    EXPECT_TRUE(LogHas(pv::Msg(pv::Row::InboxOpenError) + "127.0.0.3"));
    EXPECT_EQ(pv::ReadWholeFile(IndexPath("127.0.0.3")), index);
    EXPECT_TRUE(MailBodies(boris).empty());
    EXPECT_TRUE(QFile::exists(Pop3() + "/m0.mpv"));
    EXPECT_FALSE(QFile::exists(pv::MailboxSidePath("127.0.0.3")));
}

TEST_F(Delivery, MailStoredDuringADeliveryWaitsForTheNextRequest) {
    StartMailServer();
    QByteArray big(400000, 'b');
    for (int i = 0; i < 8; ++i) Put("127.0.0.3", QString("m%1.mpv").arg(i), Msg4000(QString(big)));
    pvws::Workstation& anna = Online("127.0.0.2");
    pvws::Workstation& boris = Online("127.0.0.3");
    pv::User& u = User("127.0.0.3");
    boris.SetReading(false);  // the delivery stalls half-way
    const std::int32_t issued = u.TicketsIssued;
    SendAndWait(boris, pvws::MailboxRequest());
    ASSERT_TRUE(WaitUntil([&] { return u.TicketsIssued > issued && IndexSize("127.0.0.3") == 0; }));
    QByteArray late = Stored("Boris", "late");
    SendAndWait(anna, late);
    EXPECT_EQ(Names("127.0.0.3").size(), 1);
    boris.SetReading(true);
    ASSERT_TRUE(
        WaitUntil([&] { return u.TicketDone == u.TicketsIssued && pv::LiveWorkers() == 0; }));
    // The worker is done once the last frame is in the socket; the workstation may not have read it
    // yet.
    WaitUntil([&] { return MailBodies(boris).size() >= 8; });
    std::vector<QByteArray> got = MailBodies(boris);
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(Names("127.0.0.3").size(), 1);
    Fetch(boris);
    WaitUntil([&] { return MailBodies(boris).size() >= 9; });
    got = MailBodies(boris);
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got.back(), late);
    EXPECT_EQ(IndexSize("127.0.0.3"), 0);
}

// What a failed delivery puts back goes behind the mail stored while it ran (the index was
// empty then, and is not any more): written over from the start, that mail would be lost.
TEST_F(Delivery, PutBackEntriesGoBehindMailStoredMeanwhile) {
    StartMailServer();
    Put("127.0.0.3", "meanwhile.mpv", Msg4000("meanwhile"));
    pv::MailboxEntries taken(3);  // zeroed
    for (std::size_t i = 0; i < taken.size(); ++i) {
        taken[i].EntryFlag = 1;
        taken[i].FileName.assign(QString("m%1.mpv").arg(i));
    }
    ASSERT_TRUE(pv::RequeueEntries("127.0.0.3", taken, 1));  // m0 was sent
    EXPECT_EQ(Names("127.0.0.3"), (QStringList{"meanwhile.mpv", "m1.mpv", "m2.mpv"}));
}

TEST_F(Delivery, TheMailboxWorkerTakesItsTurnAmongTheOtherSends) {
    StartMailServer({.DirectSend = false});
    Put("127.0.0.3", "m0.mpv", Msg4000("mail"));
    pvws::Workstation& boris = Online("127.0.0.3");
    pv::User& u = User("127.0.0.3");
    // The notice that mail waits is the last frame of the log-in; it may still be on its way
    // once the sends are done, and would then be counted among those below.
    ASSERT_TRUE(boris.WaitFrames(3, 10000));
    ASSERT_EQ(boris.Frames()[2].Code(), 6000);
    ASSERT_TRUE(WaitUntil([&] { return u.TicketDone == u.TicketsIssued; }));
    QByteArray first = Body(70001, 300000), after = Body(70002, 50);
    const std::size_t before = boris.FrameCount();
    pv::SendToUsers(&u, first.constData(), static_cast<std::int32_t>(first.size()), "", pv::ToUser);
    pv::StartMailboxSend(u);
    pv::SendToUsers(&u, after.constData(), static_cast<std::int32_t>(after.size()), "", pv::ToUser);
    ASSERT_TRUE(boris.WaitFrames(before + 3, 10000));
    std::vector<pvws::Frame> f = boris.Frames();
    EXPECT_EQ(f[before].Body, first);
    EXPECT_EQ(f[before + 1].Body, Msg4000("mail"));
    EXPECT_EQ(f[before + 2].Body, after);
}

// The side file: what a delivery killed half-way leaves, put back at start-up and before the
// next delivery.
class SideFile : public MailTest {
  protected:
    void WriteSide(const QString& host, const QStringList& names, int zeroed = -1) {
        QByteArray bytes;
        for (int i = 0; i < names.size(); ++i) {
            pv::MailboxEntry e{};
            if (i != zeroed) {
                e.EntryFlag = 1;
                e.FileName.assign(names[i]);
            }
            bytes.append(reinterpret_cast<const char*>(&e), sizeof e);
        }
        pv::WriteFileAtomically(pv::MailboxSidePath(host), bytes);
    }
};

TEST_F(SideFile, AtStartUpEntriesWithTheirFilesGoBackOnceEach) {
    StartMailServer();
    for (const char* n : {"a.mpv", "b.mpv", "d.mpv"})
        pv::WriteFileAtomically(Pop3() + "/" + n, Msg4000(n));
    Put("127.0.0.3", "b.mpv", QByteArray());  // the delivery was killed before emptying the index
    Put("127.0.0.3", "new.mpv", Msg4000("new"));
    // a: not sent yet; b: in the index already; c: its file is gone (sent); d: marked sent.
    WriteSide("127.0.0.3", {"a.mpv", "b.mpv", "c.mpv", "d.mpv"}, 3);
    pv::WriteFileAtomically(Pop3() + "/x.mpv.new~", "half");
    pv::RecoverMailboxes();
    EXPECT_EQ(Names("127.0.0.3"), (QStringList{"b.mpv", "new.mpv", "a.mpv"}));
    EXPECT_FALSE(QFile::exists(pv::MailboxSidePath("127.0.0.3")));
    EXPECT_FALSE(QFile::exists(Pop3() + "/x.mpv.new~"));
}

TEST_F(SideFile, ADeliveryPutsBackWhatTheLastOneLeftFirst) {
    StartMailServer();
    pv::WriteFileAtomically(Pop3() + "/a.mpv", Msg4000("a"));
    WriteSide("127.0.0.3", {"a.mpv"});
    Put("127.0.0.3", "b.mpv", Msg4000("b"));
    pvws::Workstation& boris = Online("127.0.0.3");
    Fetch(boris);
    std::vector<QByteArray> got = MailBodies(boris);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], Msg4000("b"));
    EXPECT_EQ(got[1], Msg4000("a"));
    EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(",").toStdString();
}

TEST_F(SideFile, ASideFileWithoutItsMailboxWaits) {
    StartMailServer();
    pv::WriteFileAtomically(Pop3() + "/a.mpv", Msg4000("a"));
    WriteSide("127.0.0.99", {"a.mpv"});
    pv::RecoverMailboxes();
    EXPECT_TRUE(QFile::exists(pv::MailboxSidePath("127.0.0.99")));
    EXPECT_TRUE(QFile::exists(Pop3() + "/a.mpv"));
}

}  // namespace
