// Mailbox delivery: order, what a failed delivery or a cut puts back, bad entries, and the side
// file that keeps the entries while a delivery runs.
#include <dirent.h>
#include <sys/inotify.h>

#include <algorithm>

#include "MailFixture.h"
#include "core/Messages.h"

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
    pv::AssertUiThread();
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
    ASSERT_TRUE(WaitUntil([&] {
        pv::AssertUiThread();
        return !User("127.0.0.3").Connected;
    })) << "the back-connection is closed";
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
    ASSERT_TRUE(WaitUntil([&] {
        pv::AssertUiThread();
        return !User("127.0.0.3").Connected;
    }));
    EXPECT_TRUE(LogHas(pv::Msg(pv::Row::MailSendError) + "127.0.0.3"));
    EXPECT_EQ(MailBodies(boris).size(), 1u);
    EXPECT_EQ(Names("127.0.0.3"), (QStringList{"m1.mpv", "m2.mpv"}));
    EXPECT_FALSE(QFile::exists(Pop3() + "/m0.mpv"));
    EXPECT_FALSE(QFile::exists(pv::MailboxSidePath("127.0.0.3")));
}

TEST_F(Delivery, BadFileNamesAreNeverOpenedAndDropped) {
    pv::AssertUiThread();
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
    ASSERT_TRUE(WaitUntil([&] {
        pv::AssertUiThread();
        return !User("127.0.0.3").Connected;
    }));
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
    SendAndWait(boris, pvws::MailboxRequest());
    ASSERT_TRUE(WaitUntil([&] { return IndexSize("127.0.0.3") == 0; }));
    QByteArray late = Stored("Boris", "late");
    SendAndWait(anna, late);
    EXPECT_EQ(Names("127.0.0.3").size(), 1);
    boris.SetReading(true);
    ASSERT_TRUE(WaitUntil([&] { return !pv::SendsPending(u); }));
    // Acknowledged by the workstation's TCP stack; its reader may not have them all yet.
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

// Entries of one of this process's /proc directories: its threads, its descriptors.
int ProcEntries(const char* path) {
    int n = 0;
    DIR* dir = ::opendir(path);
    if (!dir) return -1;
    while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(dir);
    return n;
}

// Counts the opens of one file in a directory, as the kernel reports them (its closes are
// watched too: the kernel folds an event into the one before when they are the same).
class OpenCounter {
  public:
    OpenCounter(const QString& dir, QString name)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
        if (fd_ >= 0) ::inotify_add_watch(fd_, dir.toLocal8Bit().constData(), IN_OPEN | IN_CLOSE);
    }
    ~OpenCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;
    int Opens() {
        alignas(inotify_event) char buf[65536];
        for (ssize_t n; fd_ >= 0 && (n = ::read(fd_, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                if ((e->mask & IN_OPEN) && e->len > 0 && name_ == QString::fromLocal8Bit(e->name))
                    ++opens_;
                p += sizeof(inotify_event) + e->len;
            }
        }
        return opens_;
    }

  private:
    int fd_;
    QString name_;
    int opens_ = 0;
};

// A workstation that stops reading half-way through a delivery and asks for its mailbox again
// and again: the requests hold no thread, no descriptor and no queue item each, and once it
// reads again it has every message once, without asking again: the mail stored after the
// delivery took its entries, and the mail stored between the requests, included.
TEST_F(Delivery, AFloodOfRequestsFromAWorkstationThatDoesNotReadCostsOneDeliveryWaiting) {
    pv::AssertUiThread();
    StartMailServer();
    std::vector<QByteArray> sent;
    for (int i = 0; i < 8; ++i) {
        sent.push_back(Msg4000(QString(2 * 1024 * 1024, QChar('a' + i))));
        Put("127.0.0.3", QString("m%1.mpv").arg(i), sent.back());
    }
    pvws::Workstation& anna = Online("127.0.0.2");
    pvws::Workstation& boris = Online("127.0.0.3");
    pv::User& u = User("127.0.0.3");
    boris.SetReading(false);
    SendAndWait(boris, pvws::MailboxRequest());
    ASSERT_TRUE(WaitUntil([&] { return IndexSize("127.0.0.3") == 0; })) << "it took its entries";
    auto store = [&](const char* text) {
        sent.push_back(Stored("Boris", text));
        SendAndWait(anna, sent.back());
        ASSERT_TRUE(WaitUntil([] { return pv::LiveWorkers() == 0; }));
    };
    store("stored after the delivery took its entries");
    SpinFor(20);  // the fan-out's thread has gone
    ASSERT_EQ(pv::DeliveriesWaiting(u), 1) << "the delivery is half-way";

    QByteArray flood;
    for (int i = 0; i < 1000; ++i) flood += Framed(pvws::MailboxRequest());
    OpenCounter index(Pop3(), "127.0.0.3.bin");
    const int threads = ProcEntries("/proc/self/task");
    const int descriptors = ProcEntries("/proc/self/fd");
    int mostThreads = 0, mostDescriptors = 0, mostDeliveries = 0, handled = 0;
    auto sample = [&] {
        mostThreads = std::max(mostThreads, ProcEntries("/proc/self/task"));
        mostDescriptors = std::max(mostDescriptors, ProcEntries("/proc/self/fd"));
        mostDeliveries = std::max(mostDeliveries, pv::DeliveriesWaiting(u));
    };
    auto requests = [&] {
        const int until = handled + 1000;
        WatchDispatch([&](const pv::DispatchRecord&) {
            ++handled;
            sample();
        });
        ASSERT_TRUE(boris.Send(flood));
        ASSERT_TRUE(WaitUntil([&] { return handled == until; }));
        dispatch_.Stop();
        sample();
    };
    pv::EventLog::Instance().Clear();
    requests();
    store("stored between the requests");
    ASSERT_TRUE(WaitUntil([&] { return ProcEntries("/proc/self/task") <= threads; }));
    requests();
    EXPECT_EQ(mostThreads, threads);
    EXPECT_LE(mostDescriptors, descriptors + 2);
    EXPECT_LE(mostDeliveries, 2) << "the one running and the one waiting";
    EXPECT_TRUE(u.Connected);

    boris.SetReading(true);
    ASSERT_TRUE(WaitUntil([&] { return !pv::SendsPending(u); }, 30000));
    ASSERT_TRUE(WaitUntil([&] { return MailBodies(boris).size() >= sent.size(); }));
    SpinFor(50);  // time for a message that should not come twice
    std::vector<QByteArray> got = MailBodies(boris);
    EXPECT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(std::count(got.begin(), got.end(), sent[i]), 1) << i;
    EXPECT_EQ(IndexSize("127.0.0.3"), 0);
    EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(",").toStdString();
    EXPECT_LT(index.Opens(), 10) << "the index is not opened once for each request";
    // A burst can reach the server split inside a frame's length, which it notes (row 19) and
    // waits out; nothing else is to be said.
    QStringList said = Log();
    said.removeIf(
        [](const QString& l) { return l.startsWith(pv::Msg(pv::Row::PacketSizeUnknown)); });
    EXPECT_TRUE(said.isEmpty()) << said.join("|").toStdString();
    EXPECT_TRUE(u.Connected);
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
    ASSERT_TRUE(pv::RequeueEntries(mailboxes_, "127.0.0.3", taken, 1));  // m0 was sent
    EXPECT_EQ(Names("127.0.0.3"), (QStringList{"meanwhile.mpv", "m1.mpv", "m2.mpv"}));
}

// A delivery goes out in its place among the user's other sends: after the frames sent before
// it was asked for, before those sent after, whether the first frame went directly or not.
class DeliveryOrder : public MailTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeliveryOrder, ADeliveryKeepsItsPlaceAmongTheOtherSends) {
    StartMailServer({.DirectSend = GetParam()});
    Put("127.0.0.3", "m0.mpv", Msg4000("mail"));
    Put("127.0.0.3", "m1.mpv", Msg4000(QString(300000, 'x')));
    pvws::Workstation& boris = Online("127.0.0.3");
    pv::User& u = User("127.0.0.3");
    // The notice that mail waits is the last frame of the log-in.
    ASSERT_TRUE(boris.WaitFrames(3, 10000));
    ASSERT_EQ(boris.Frames()[2].Code(), 6000);
    QByteArray first = Body(70001, 300000), between = Body(70002, 50), after = Body(70003, 50);
    const std::size_t before = boris.FrameCount();
    pv::SendToUsers(&u, first.constData(), static_cast<std::int32_t>(first.size()), "", pv::ToUser);
    pv::StartMailboxSend(mailboxes_, u);
    pv::SendToUsers(&u, between.constData(), 50, "", pv::ToUser);
    PumpEvents();
    pv::SendToUsers(&u, after.constData(), 50, "", pv::ToUser);
    ASSERT_TRUE(boris.WaitFrames(before + 5, 10000));
    std::vector<pvws::Frame> f = boris.Frames();
    EXPECT_EQ(f[before].Body, first);
    EXPECT_EQ(f[before + 1].Body, Msg4000("mail"));
    EXPECT_EQ(f[before + 2].Body, Msg4000(QString(300000, 'x')));
    EXPECT_EQ(f[before + 3].Body, between);
    EXPECT_EQ(f[before + 4].Body, after);
    ASSERT_TRUE(WaitUntil([&] { return !pv::SendsPending(u); }));
    EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(",").toStdString();
}

INSTANTIATE_TEST_SUITE_P(DirectSend, DeliveryOrder, ::testing::Bool());

TEST_F(Delivery, MessagesOfEverySizeGoOutWholeAsOneFrameEach) {
    StartMailServer();
    const int sizes[] = {0, 1, 65535, 65536, 65537, 200000, 3 * 1024 * 1024 + 5};
    for (int i = 0; i < 7; ++i)
        Put("127.0.0.3", QString("m%1.mpv").arg(i),
            Body(4000, sizes[i]).isEmpty() ? QByteArray("") : Body(4000, sizes[i]));
    pvws::Workstation& boris = Online("127.0.0.3");
    const std::size_t before = boris.FrameCount();
    Fetch(boris);
    ASSERT_TRUE(boris.WaitFrames(before + 7, 10000));
    std::vector<pvws::Frame> f = boris.Frames();
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(f[before + static_cast<std::size_t>(i)].Length, sizes[i]) << i;
        EXPECT_EQ(f[before + static_cast<std::size_t>(i)].Body, Body(4000, sizes[i])) << i;
    }
    EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(",").toStdString();
}

// A message counts as sent only once the workstation's TCP stack has all of its bytes: one that
// was written into the socket but not acknowledged when the back-connection was cut goes back
// into the mailbox, file and all. (A workstation that reads nothing acknowledges what its
// receive buffer holds, far less than the megabyte here, while the sending side takes it all.)
TEST_F(Delivery, ACutBeforeTheAcknowledgementPutsTheMessageBack) {
    StartMailServer();
    Put("127.0.0.3", "big.mpv", Msg4000(QString(1024 * 1024, 'b')));
    pvws::Workstation& boris = Online("127.0.0.3");
    pv::User& u = User("127.0.0.3");
    boris.SetReading(false);
    SendAndWait(boris, pvws::MailboxRequest());
    ASSERT_TRUE(WaitUntil([&] {
        return IndexSize("127.0.0.3") == 0 && pv::QueuedBytes(u) == 0 && pv::SendsPending(u);
    })) << "every byte is in the socket, and the delivery waits for the acknowledgement";
    SpinFor(50);
    ASSERT_TRUE(pv::SendsPending(u));
    ASSERT_TRUE(QFile::exists(Pop3() + "/big.mpv"));
    boris.DropBackConnection(/*reset=*/true);
    ASSERT_TRUE(WaitUntil([&] {
        pv::AssertUiThread();
        return !u.Connected;
    }));
    DrainUiWork();
    EXPECT_EQ(Names("127.0.0.3"), QStringList{"big.mpv"});
    EXPECT_TRUE(QFile::exists(Pop3() + "/big.mpv"));
    EXPECT_FALSE(QFile::exists(pv::MailboxSidePath("127.0.0.3")));
    EXPECT_TRUE(LogHas(pv::Msg(pv::Row::MailSendError) + "127.0.0.3"));
}

// A workstation that stops reading in the middle of a delivery is cut off after the stall
// limit; every message is then either with the workstation or back in its mailbox.
TEST_F(Delivery, AReaderThatStopsIsCutAndLosesNoMessage) {
    struct Limit {
        Limit() { pv::SetSendStallLimitMs(300); }
        ~Limit() { pv::SetSendStallLimitMs(60000); }
    } limit;
    StartMailServer();
    std::vector<QByteArray> messages;
    for (int i = 0; i < 6; ++i) {
        messages.push_back(Msg4000(QString(2 * 1024 * 1024, QChar('a' + i))));
        Put("127.0.0.3", QString("m%1.mpv").arg(i), messages.back());
    }
    pvws::Workstation& anna = Online("127.0.0.2");
    pvws::Workstation& boris = Online("127.0.0.3");
    pv::User& u = User("127.0.0.3");
    boris.SetReading(false);
    SendAndWait(boris, pvws::MailboxRequest());
    // Notices queued behind the delivery.
    for (int i = 0; i < 3; ++i) SendAndWait(anna, Stored("Boris", "later"));
    ASSERT_TRUE(WaitUntil([&] {
        pv::AssertUiThread();
        return !u.Connected;
    }));
    EXPECT_TRUE(LogHas("Reset send proccess"));
    DrainUiWork();
    boris.SetReading(true);
    SpinFor(200);  // what reached the workstation's buffers before the cut
    std::vector<QByteArray> got = MailBodies(boris);
    QStringList names = Names("127.0.0.3");
    for (int i = 0; i < 6; ++i) {
        const QString name = QString("m%1.mpv").arg(i);
        const bool delivered = std::find(got.begin(), got.end(), messages[i]) != got.end();
        const bool kept = names.contains(name) && QFile::exists(Pop3() + "/" + name);
        EXPECT_TRUE(delivered || kept) << i;
    }
    int ours = 0;
    for (int i = 0; i < 6; ++i) ours += names.count(QString("m%1.mpv").arg(i));
    EXPECT_EQ(names.size() - ours, 3) << "and the mail stored meanwhile";
    EXPECT_FALSE(QFile::exists(pv::MailboxSidePath("127.0.0.3")));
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
    pv::RecoverMailboxes(mailboxes_);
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
    pv::RecoverMailboxes(mailboxes_);
    EXPECT_TRUE(QFile::exists(pv::MailboxSidePath("127.0.0.99")));
    EXPECT_TRUE(QFile::exists(Pop3() + "/a.mpv"));
}

}  // namespace
