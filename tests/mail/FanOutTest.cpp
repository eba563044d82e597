// The mail packet: recipient lists, stored mail with its notice, live messages, bad packets.
#include <sys/file.h>
#include <sys/stat.h>

#include <QFile>
#include <QSet>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "MailFixture.h"
#include "mail/StoredMail.h"

using namespace pvtest;

namespace {

TEST(MailText, TrimAndSplit) {
    EXPECT_EQ(pv::TrimChar(' ', "  a b  "), "a b");
    EXPECT_EQ(pv::TrimChar('x', "xxaxbxx"), "axb");
    EXPECT_EQ(pv::TrimChar(' ', "   "), "");
    struct Case {
        QString text;
        QStringList pieces;
    } cases[] = {
        {"a, b ,,c,", {"a", "b", "", "c"}},
        {"alone", {"alone"}},
        {",", {""}},
        {"a,,", {"a", ""}},
        {" x , y ", {"x", "y"}},
        {"\tBoris ,Vera\t", {"\tBoris", "Vera\t"}},  // blanks only: a tab is part of the name
    };
    for (const Case& c : cases) {
        QStringList out;
        pv::SplitList(',', c.text, out);
        EXPECT_EQ(out, c.pieces) << c.text.toStdString();
    }
}

TEST(MailText, MessageFileNames) {
    QDateTime when(QDate(2024, 3, 5), QTime(14, 7, 9));
    EXPECT_EQ(pv::MessageFileName(2, 1047, when), "247240305140709.mpv");
    EXPECT_EQ(pv::MessageFileName(0, 2000, when), "00240305140709.mpv");
    EXPECT_EQ(pv::MessageFileName(3, -5, when), "3-5240305140709.mpv");
}

class FanOut : public MailTest {
  protected:
    // The frames that came to ws from index from on, up to and with the first one whose body is
    // body (waiting for it); empty when it never comes.
    static std::vector<QByteArray> UpTo(const pvws::Workstation& ws, std::size_t from,
                                        const QByteArray& body) {
        std::vector<QByteArray> out;
        WaitUntil([&] {
            out.clear();
            std::vector<pvws::Frame> frames = ws.Frames();
            for (std::size_t i = from; i < frames.size(); ++i) {
                out.push_back(frames[i].Body);
                if (frames[i].Body == body) return true;
            }
            return false;
        });
        if (out.empty() || out.back() != body) out.clear();
        return out;
    }
    static bool Has(const std::vector<QByteArray>& frames, const QByteArray& body) {
        return std::find(frames.begin(), frames.end(), body) != frames.end();
    }
};

TEST_F(FanOut, StoredMailGoesIntoEachMailboxAndTheOnlineRecipientIsTold) {
    StartMailServer();
    pvws::Workstation& anna = Online("127.0.0.2");
    pvws::Workstation& boris = Online("127.0.0.3");
    ASSERT_TRUE(anna.WaitFrames(3, 10000));  // Boris came online
    const std::size_t annaFrames = anna.FrameCount(), borisFrames = boris.FrameCount();
    QByteArray body = Stored("Boris,Vera,anna", "hello");
    SendAndWait(anna, body);

    ASSERT_TRUE(boris.WaitFrames(borisFrames + 1, 10000));
    pvws::Frame notice = boris.Frames().back();
    EXPECT_EQ(notice.Length, 4);
    EXPECT_EQ(notice.Code(), 6000);
    for (QString host : {"127.0.0.3", "127.0.0.4"}) {
        std::vector<pv::MailboxEntry> e = Entries(host);
        ASSERT_EQ(e.size(), 1u) << host.toStdString();
        EXPECT_EQ(e[0].EntryFlag, 1);
        EXPECT_EQ(e[0].EntryReserved, 0);
        EXPECT_EQ(e[0].FromName.text(), "Anna");
        EXPECT_EQ(e[0].FromHost.text(), "127.0.0.2");
        EXPECT_EQ(Message(e[0].FileName.text()), body) << "byte for byte";
    }
    EXPECT_TRUE(Names("127.0.0.3")[0].startsWith("0"));
    EXPECT_TRUE(Names("127.0.0.4")[0].startsWith("1"));
    EXPECT_EQ(IndexSize("127.0.0.2"), 0) << "anna is not Anna";
    SpinFor(50);
    EXPECT_EQ(anna.FrameCount(), annaFrames) << "Vera is offline, and nobody else is told";
    EXPECT_EQ(Leftovers().size(), 2);
}

TEST_F(FanOut, MailsInTheSameMomentNeverShareAFile) {
    StartMailServer();
    pvws::Workstation& anna = Online("127.0.0.2");
    QByteArray frames;
    for (int i = 0; i < 30; ++i) frames += Framed(Stored("Boris", QByteArray::number(i)));
    int handled = 0;
    WatchDispatch([&](const pv::DispatchRecord&) { ++handled; });
    ASSERT_TRUE(anna.Send(frames));
    ASSERT_TRUE(WaitUntil([&] { return handled == 30; }));
    dispatch_.Stop();
    WaitStored();
    QStringList names = Names("127.0.0.3");
    ASSERT_EQ(names.size(), 30);
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(Message(names[i]).mid(sizeof(pv::MailHeader)), QByteArray::number(i));

    // The rule itself: the next free of name, name-1, name-2, ...
    pv::WriteFileAtomically(Pop3() + "/7.mpv", "x");
    pv::WriteFileAtomically(Pop3() + "/7-1.mpv", "x");
    EXPECT_EQ(pv::UniqueMessageName(mailboxes_, "7.mpv"), "7-2.mpv");
    EXPECT_EQ(pv::UniqueMessageName(mailboxes_, "8.mpv"), "8.mpv");
}

TEST_F(FanOut, LiveMessagesGoOnlyToOthersOnlineAndAreNeverStored) {
    StartMailServer();
    pvws::Workstation& anna = Online("127.0.0.2");
    pvws::Workstation& boris = Online("127.0.0.3");
    ASSERT_TRUE(anna.WaitFrames(3, 10000));
    const std::size_t annaFrames = anna.FrameCount(), borisFrames = boris.FrameCount();
    QByteArray body = Live("Anna,Boris,Vera", "now!");
    SendAndWait(anna, body);
    ASSERT_TRUE(boris.WaitFrames(borisFrames + 1, 10000));
    EXPECT_EQ(boris.Frames().back().Body, body);
    SpinFor(50);
    EXPECT_EQ(anna.FrameCount(), annaFrames) << "not back to its sender";
    EXPECT_TRUE(MessageFiles().isEmpty());
    for (QString host : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) EXPECT_EQ(IndexSize(host), 0);
}

// The sender is who the header names, not who sent the packet: a live message skips the user
// of its SenderName and reaches the workstation it came from.
TEST_F(FanOut, ALiveMessageSkipsTheUserItsHeaderNamesAsSender) {
    StartMailServer();
    pvws::Workstation& anna = Online("127.0.0.2");
    pvws::Workstation& boris = Online("127.0.0.3");
    pvws::Workstation& vera = Online("127.0.0.4");
    const std::size_t annaFrames = anna.FrameCount(), borisFrames = boris.FrameCount(),
                      veraFrames = vera.FrameCount();
    QByteArray body = Live("Anna,Boris,Vera", "signed by Boris", "Boris");
    SendAndWait(anna, body);
    EXPECT_FALSE(UpTo(anna, annaFrames, body).empty());
    EXPECT_FALSE(UpTo(vera, veraFrames, body).empty());
    // Sends to one user keep their order: had Boris been sent the message, it would come first.
    QByteArray mark = Live("Boris", "mark");
    SendAndWait(anna, mark);
    std::vector<QByteArray> got = UpTo(boris, borisFrames, mark);
    ASSERT_FALSE(got.empty());
    EXPECT_FALSE(Has(got, body));
}

// Only kind bytes 10 and 11 make a live message, forwarded and never stored; every other kind
// is stored mail.
TEST_F(FanOut, KindsTenAndElevenAreLiveAndEveryOtherKindIsStored) {
    StartMailServer();
    pvws::Workstation& anna = Online("127.0.0.2");
    pvws::Workstation& boris = Online("127.0.0.3");
    struct Case {
        int kind;
        bool live;
    } cases[] = {{10, true}, {11, true}, {0, false}, {1, false}, {12, false}, {255, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        QByteArray body = Stored("Boris", "of kind " + QByteArray::number(c.kind));
        body[4] = static_cast<char>(c.kind);
        const std::size_t entries = Entries("127.0.0.3").size(), frames = boris.FrameCount();
        const qsizetype files = MessageFiles().size();
        SendAndWait(anna, body);
        if (c.live) {
            EXPECT_FALSE(UpTo(boris, frames, body).empty());
            EXPECT_EQ(Entries("127.0.0.3").size(), entries);
            EXPECT_EQ(MessageFiles().size(), files);
        } else {
            EXPECT_FALSE(UpTo(boris, frames, Int32(6000)).empty()) << "new-mail notice";
            ASSERT_EQ(Entries("127.0.0.3").size(), entries + 1);
            EXPECT_EQ(Message(Names("127.0.0.3").back()), body);
        }
    }
}

// A live message is forwarded from memory: up to 524,288 bytes, the most reception keeps there;
// one byte more and it is spooled, and nobody gets it.
TEST_F(FanOut, ALiveMessageIsForwardedUpTo524288Bytes) {
    StartMailServer();
    pvws::Workstation& anna = Online("127.0.0.2");
    pvws::Workstation& boris = Online("127.0.0.3");
    const int header = static_cast<int>(sizeof(pv::MailHeader));
    struct Case {
        int size;
        bool forwarded;
    } cases[] = {{524288, true}, {524289, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        QByteArray body = Live("Boris", QByteArray(c.size - header, 'z'));
        ASSERT_EQ(body.size(), c.size);
        const std::size_t frames = boris.FrameCount();
        SendAndWait(anna, body);
        QByteArray mark = Live("Boris", "mark " + QByteArray::number(c.size));
        SendAndWait(anna, mark);
        std::vector<QByteArray> got = UpTo(boris, frames, mark);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(Has(got, body), c.forwarded);
        EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(",").toStdString();
    }
}

TEST_F(FanOut, TheLongRecipientListFollowsTheHeader) {
    StartMailServer();
    pvws::Workstation& anna = Online("127.0.0.2");
    // Exactly as a workstation writes it: "Boris,Vera" and two zero bytes end the list early.
    QByteArray body = Stored(QString(), "content");
    pv::MailHeader h;
    std::memcpy(&h, body.constData(), sizeof h);
    h.Recipients.assignBytes(pv::kLongAddress, 13);
    QByteArray list("Boris,Vera\0\0", 12);
    body = QByteArray(reinterpret_cast<const char*>(&h), sizeof h) + Int32(12) + list + "content";
    SendAndWait(anna, body);
    EXPECT_EQ(Names("127.0.0.3").size(), 1);
    EXPECT_EQ(Names("127.0.0.4").size(), 1);
    EXPECT_EQ(Message(Names("127.0.0.4")[0]), body);

    // Ten thousand names, one of them known, at the very end.
    QStringList many;
    for (int i = 0; i < 9999; ++i) many << QString("nobody%1").arg(i);
    many << "Gleb";
    QByteArray big = Stored(many.join(","), "to Gleb");
    SendAndWait(anna, big);
    ASSERT_EQ(Names("127.0.0.5").size(), 1);
    EXPECT_TRUE(Names("127.0.0.5")[0].startsWith("9999"));
    EXPECT_EQ(Message(Names("127.0.0.5")[0]), big);
}

TEST_F(FanOut, BadPacketsStoreNothingAndTheNextMailIsServed) {
    StartMailServer();
    pvws::Workstation& anna = Online("127.0.0.2");
    QByteArray good = Stored("Boris", "fine");
    auto withLong = [&](std::int32_t length, const QByteArray& rest) {
        pv::MailHeader h;
        std::memcpy(&h, good.constData(), sizeof h);
        h.Recipients.assignBytes(pv::kLongAddress, 13);
        return QByteArray(reinterpret_cast<const char*>(&h), sizeof h) + Int32(length) + rest;
    };
    struct Case {
        const char* what;
        QByteArray body;
        QString logged;  // empty: nothing at all
    } cases[] = {
        {"header cut short", good.left(1000), pv::Msg(pv::Row::RequestError) + "127.0.0.2"},
        {"L negative", withLong(-1, "Boris"), pv::Msg(pv::Row::RequestError) + "127.0.0.2"},
        {"L beyond the body", withLong(6, "Boris"), pv::Msg(pv::Row::RequestError) + "127.0.0.2"},
        {"no length behind the header", good.left(1056).replace(32, 14, "\x0dLONG@@ADDRESS"),
         pv::Msg(pv::Row::RequestError) + "127.0.0.2"},
        {"empty list", Stored("", "x"), pv::Msg(pv::Row::IncorrectRecipient)},
        {"empty long list", withLong(0, ""), pv::Msg(pv::Row::IncorrectRecipient)},
        {"nobody known", Stored("nobody, boris ,ANNA", "x"), QString()},
        {"only separators", Stored(" , ,", "x"), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pv::EventLog::Instance().Clear();
        SendAndWait(anna, c.body);
        EXPECT_TRUE(MessageFiles().isEmpty());
        EXPECT_TRUE(Leftovers().isEmpty());
        QStringList log = Log();
        if (c.logged.isEmpty()) {
            EXPECT_TRUE(log.isEmpty()) << log.join("|").toStdString();
        } else {
            EXPECT_EQ(log, QStringList{c.logged});
        }
    }
    SendAndWait(anna, good);
    EXPECT_EQ(Names("127.0.0.3").size(), 1);
}

TEST_F(FanOut, ASpooledMailGivesEveryRecipientItsOwnCompleteFile) {
    StartMailServer();
    pvws::Workstation& anna = Online("127.0.0.2");
    QByteArray content(600000, '\0');
    for (int i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + 1);
    QByteArray body = Stored("Boris,Vera,nobody,Boris", content);
    SendAndWait(anna, body);
    QStringList boris = Names("127.0.0.3"), vera = Names("127.0.0.4");
    ASSERT_EQ(boris.size(), 2);
    ASSERT_EQ(vera.size(), 1);
    EXPECT_TRUE(boris[1].startsWith("3"));
    for (const QString& n : boris + vera) EXPECT_EQ(Message(n), body) << n.toStdString();
    EXPECT_EQ(Leftovers().size(), 3) << "no spool file, no temporary file";

    // A spooled live message reaches nobody (too large to forward), and its spool file goes.
    pvws::Workstation& boriss = Online("127.0.0.3");
    const std::size_t before = boriss.FrameCount();
    SendAndWait(anna, Live("Boris", content));
    SpinFor(100);
    EXPECT_EQ(boriss.FrameCount(), before);
    EXPECT_EQ(Leftovers().size(), 3);
}

}  // namespace

namespace {

// The file seam with the links and syncs watched and refused as a test asks; everything else is
// the real file system's.
class WatchedMailFiles : public pv::DbFileSystem {
  public:
    WatchedMailFiles() { previous_ = pv::Net().db.ReplaceFiles(this); }
    ~WatchedMailFiles() override { pv::Net().db.ReplaceFiles(previous_); }
    WatchedMailFiles(const WatchedMailFiles&) = delete;
    WatchedMailFiles& operator=(const WatchedMailFiles&) = delete;

    std::unique_ptr<pv::DbFile> Open(const QString& path, pv::OpenMode mode) override {
        return Watch(pv::RealFileSystem().Open(path, mode));
    }
    std::unique_ptr<pv::DbFile> TryOpen(const QString& path, pv::OpenMode mode) override {
        return Watch(pv::RealFileSystem().TryOpen(path, mode));
    }
    std::unique_ptr<pv::DbFile> Create(const QString& path, pv::FileMode mode) override {
        return Watch(pv::RealFileSystem().Create(path, mode));
    }
    bool Exists(const QString& path) override { return pv::RealFileSystem().Exists(path); }
    bool TryLink(const QString& existing, const QString& newName) override {
        ++links;
        if (refuseLinks) return false;
        return pv::RealFileSystem().TryLink(existing, newName);
    }
    void SyncDirectoryOf(const QString& path) override {
        Count("sync directory");
        pv::RealFileSystem().SyncDirectoryOf(path);
    }

    // The first index sync waits until Release (or, should it run on the UI thread that would
    // release it, until a bound, so that such a fault fails the test instead of hanging it).
    void HoldIndexSyncs() { hold_ = true; }
    // The same for the sync of a spool file's content, before the worker renames it into place.
    void HoldSpoolSyncs() {
        holdSuffix_ = ".buf";
        hold_ = true;
    }
    bool Held() const { return held_; }
    void Release() {
        std::lock_guard<std::mutex> lock(m_);
        hold_ = false;
        released_.notify_all();
    }

    // What happened to the files, "sync <path>" and "close <path>", in order.
    std::vector<QString> Events() {
        std::lock_guard<std::mutex> lock(m_);
        return events_;
    }

    std::atomic<int> links{0}, syncs{0}, uiThreadSyncs{0};
    std::atomic<bool> refuseLinks{false};
    std::atomic<int> failAt{-1};  // the sync (counted from 0) that fails, as a full disk would
    std::atomic<bool> failAfter{false};  // and every one after it too, as a failing disk would
    std::atomic<int> indexWrites{0};
    std::atomic<int> failIndexWrite{-1};  // the write to an index (from 0) that finds no space

  private:
    class WatchedFile : public pv::PassThroughDbFile {
      public:
        WatchedFile(WatchedMailFiles& owner, std::unique_ptr<pv::DbFile> file)
            : PassThroughDbFile(std::move(file)), owner_(owner) {}
        ~WatchedFile() override { owner_.Note("close " + Path()); }
        WatchedFile(const WatchedFile&) = delete;
        WatchedFile& operator=(const WatchedFile&) = delete;
        void Sync() override {
            owner_.Count("sync " + Path());
            owner_.Note("sync " + Path());
            if (Path().endsWith(owner_.holdSuffix_)) owner_.HoldIfAsked();
            Inner().Sync();
        }
        void WriteAt(std::int64_t offset, const void* data, std::size_t n) override {
            if (Path().endsWith(".bin") && owner_.indexWrites++ == owner_.failIndexWrite)
                pv::ThrowIoError("pwrite()", Path(), ENOSPC);
            Inner().WriteAt(offset, data, n);
        }

      private:
        WatchedMailFiles& owner_;
    };

    std::unique_ptr<pv::DbFile> Watch(std::unique_ptr<pv::DbFile> file) {
        if (!file) return nullptr;
        return std::make_unique<WatchedFile>(*this, std::move(file));
    }
    void Count(const QString& what) {
        const int n = syncs++;
        if (pv::IsUiThread()) ++uiThreadSyncs;
        if (n == failAt || (failAfter && failAt >= 0 && n > failAt))
            pv::ThrowIoError("fdatasync()", what, EIO);
    }
    void Note(const QString& what) {
        std::lock_guard<std::mutex> lock(m_);
        events_.push_back(what);
    }
    void HoldIfAsked() {
        std::unique_lock<std::mutex> lock(m_);
        if (!hold_) return;
        held_ = true;
        released_.wait_for(lock, std::chrono::seconds(5), [&] { return !hold_.load(); });
        hold_ = false;
    }

    pv::DbFileSystem* previous_;
    QString holdSuffix_ = ".bin";  // set before any mail is handed over
    std::mutex m_;
    std::condition_variable released_;
    std::atomic<bool> hold_{false}, held_{false};
    std::vector<QString> events_;  // under m_
};

struct stat Stat(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.toLocal8Bit().constData(), &st), 0) << path.toStdString();
    return st;
}

// Each recipient has a name of its own for one stored file; a delivery deletes its own name
// only, and the others still read the whole mail. Where the file system refuses links, each
// gets a copy instead, and the same holds.
TEST_F(FanOut, EachRecipientsDeliveryDeletesItsOwnNameOnly) {
    StartMailServer();
    pvws::Workstation& anna = Online("127.0.0.2");
    pvws::Workstation& boris = Online("127.0.0.3");
    pvws::Workstation& vera = Online("127.0.0.4");
    QByteArray big(600000, '\0');
    for (int i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    struct Case {
        const char* what;
        QByteArray content;
        bool refuseLinks;
    } cases[] = {
        {"in memory", "a short one", false},
        {"spooled", big, false},
        {"in memory, links refused", "short, copied", true},
        {"spooled, links refused", big, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WatchedMailFiles files;
        files.refuseLinks = c.refuseLinks;
        const QByteArray body = Stored("Boris,Vera,Gleb", c.content);
        SendAndWait(anna, body);
        const QString b = Names("127.0.0.3").value(0), v = Names("127.0.0.4").value(0),
                      g = Names("127.0.0.5").value(0);
        ASSERT_FALSE(b.isEmpty() || v.isEmpty() || g.isEmpty());
        EXPECT_EQ(QSet<QString>({b, v, g}).size(), 3) << "a name of its own each";
        EXPECT_EQ(files.links, 2);
        EXPECT_EQ(Stat(Pop3() + "/" + b).st_ino == Stat(Pop3() + "/" + v).st_ino, !c.refuseLinks);
        EXPECT_EQ(Stat(Pop3() + "/" + b).st_nlink, c.refuseLinks ? 1u : 3u);
        EXPECT_EQ(MessageFiles().size(), 3);

        const std::size_t borisHad = MailBodies(boris).size(), veraHad = MailBodies(vera).size();
        Fetch(boris);
        ASSERT_EQ(MailBodies(boris).size(), borisHad + 1);
        EXPECT_EQ(MailBodies(boris).back(), body);
        EXPECT_FALSE(pv::FileExists(Pop3() + "/" + b));
        EXPECT_EQ(Message(v), body);
        EXPECT_EQ(Message(g), body);
        EXPECT_EQ(Stat(Pop3() + "/" + v).st_nlink, c.refuseLinks ? 1u : 2u);

        Fetch(vera);
        ASSERT_EQ(MailBodies(vera).size(), veraHad + 1);
        EXPECT_EQ(MailBodies(vera).back(), body);
        EXPECT_EQ(Message(g), body);
        EXPECT_EQ(Leftovers(), QStringList{g});
        pv::DeleteFileIfExists(Pop3() + "/" + g);
        QFile::resize(IndexPath("127.0.0.5"), 0);
    }
}

// The disk work of a fan-out is not the UI thread's: another workstation's day read is answered
// while the fan-out is held at its index syncs, before the recipients are told, and no sync of
// it ever runs on the UI thread.
TEST_F(FanOut, OtherUsersAreAnsweredWhileAFanOutRuns) {
    dir_.Write("second.pvd", QByteArray());
    ServerOptions opt;
    opt.Databases = {QString(), "second.pvd"};
    StartMailServer(opt);
    pvws::Workstation& anna = Online("127.0.0.2");
    pvws::Workstation& boris = Online("127.0.0.3");
    pvws::Workstation& gleb = Online("127.0.0.5");
    SpinFor(100);  // the status frames of everybody coming online are through

    WatchedMailFiles files;
    files.HoldIndexSyncs();
    const std::size_t borisFrames = boris.FrameCount(), glebFrames = gleb.FrameCount();
    QStringList many;
    for (int i = 0; i < 40; ++i) many << (i % 2 ? "Boris" : "Vera");
    ASSERT_TRUE(anna.SendFrame(Stored(many.join(","), QByteArray(700000, 'q'))));
    ASSERT_TRUE(WaitUntil([&] { return files.Held(); }, 20000));

    ASSERT_TRUE(gleb.SendFrame(pvws::ReadRequest(45000, 7)));
    const bool answered = WaitUntil([&] { return gleb.FrameCount() > glebFrames; });
    const std::size_t toldWhileHeld = boris.FrameCount() - borisFrames;
    files.Release();
    WaitStored();
    EXPECT_TRUE(answered) << "the read waited behind the fan-out";
    EXPECT_EQ(toldWhileHeld, 0u) << "told before the entries were on the disk";
    ASSERT_TRUE(boris.WaitFrames(borisFrames + 20, 10000));
    for (std::size_t i = borisFrames; i < borisFrames + 20; ++i)
        EXPECT_EQ(boris.Frames()[i].Code(), 6000);
    ASSERT_GT(gleb.FrameCount(), glebFrames);
    EXPECT_LT(gleb.Frames()[glebFrames].Arrived, boris.Frames()[borisFrames].Arrived)
        << "the read's reply came after the notices";
    EXPECT_EQ(Names("127.0.0.3").size(), 20);
    EXPECT_EQ(Names("127.0.0.4").size(), 20);
    EXPECT_EQ(files.uiThreadSyncs, 0);
    EXPECT_EQ(files.syncs, 1 + 1 + 1 + 2 + 1)
        << "one file, its fan-out record, one directory, one per index, the record's progress";
}

// A failure at any sync, or a full disk at an append, leaves no half of any recipient's mail:
// every entry has its whole file, every file its entry or the fan-out record that the next
// start finishes, nothing temporary stays, and row 41 names the sender. An entry is kept only
// once it is synced; those recipients are told. When the disk refuses even the taking back, the
// record stays and the next start gives the mail to all three.
TEST_F(FanOut, AFailedSyncLeavesNoHalfOfTheMail) {
    StartMailServer();
    pvws::Workstation& anna = Online("127.0.0.2");
    pvws::Workstation& boris = Online("127.0.0.3");
    SpinFor(100);
    QByteArray big(600000, 'b');
    // Syncs: 0 the first file, 1 the fan-out record, 2 the directory, 3, 4, 5 the indexes of
    // Boris, Vera and Gleb, written first and synced after, 6 the record's progress.
    struct Case {
        const char* what;
        int failAt;
        bool failAfter;  // every sync from failAt on fails
        int failIndexWrite;
        bool spooled;
        int kept;  // Boris, Vera and Gleb in this order
        bool leftForStart;
    } cases[] = {
        {"first file", 0, false, -1, false, 0, false},
        {"first file, spooled", 0, false, -1, true, 0, false},
        {"fan-out record", 1, false, -1, true, 0, false},
        {"directory", 2, false, -1, true, 0, false},
        {"first index", 3, false, -1, false, 0, false},
        {"last index", 5, false, -1, true, 2, false},
        {"the record's progress", 6, false, -1, false, 3, false},
        {"no room for the second entry", -1, false, 1, true, 0, false},
        {"every sync from the last index on", 5, true, -1, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WatchedMailFiles files;
        files.failAt = c.failAt;
        files.failAfter = c.failAfter;
        files.failIndexWrite = c.failIndexWrite;
        pv::EventLog::Instance().Clear();
        const std::size_t frames = boris.FrameCount();
        const QByteArray body = Stored("Boris,Vera,Gleb", c.spooled ? big : "small");
        SendAndWait(anna, body);
        EXPECT_EQ(Log(), QStringList{pv::Msg(pv::Row::RequestError) + "127.0.0.2"});
        QStringList named;
        const char* hosts[] = {"127.0.0.3", "127.0.0.4", "127.0.0.5"};
        for (int k = 0; k < 3; ++k) {
            const QStringList names = Names(hosts[k]);
            EXPECT_EQ(names.size(), k < c.kept ? 1 : 0) << hosts[k];
            for (const QString& n : names) EXPECT_EQ(Message(n), body);
            named += names;
        }
        QStringList left = Leftovers();
        left.sort();
        named.sort();
        if (c.leftForStart) {
            EXPECT_EQ(left.size(), 4) << "three names and their record";
            files.failAt = -1;
            pv::RecoverMailboxes(mailboxes_);
            named.clear();
            for (const char* h : hosts) {
                const QStringList names = Names(h);
                EXPECT_EQ(names.size(), 1) << h;
                for (const QString& n : names) EXPECT_EQ(Message(n), body);
                named += names;
            }
            left = Leftovers();
            left.sort();
            named.sort();
        }
        EXPECT_EQ(left, named) << "no file without its entry, nothing temporary";
        SpinFor(20);
        EXPECT_EQ(boris.FrameCount(), frames + (c.kept > 0 ? 1 : 0));
        for (const QString& n : named) pv::DeleteFileIfExists(Pop3() + "/" + n);
        for (const char* h : hosts) QFile::resize(IndexPath(h), 0);
    }
    // And the next mail is stored as usual.
    SendAndWait(anna, Stored("Boris", "fine"));
    EXPECT_EQ(Names("127.0.0.3").size(), 1);
}

// A mail to more mailboxes than one batch of indexes holds: every index is let go only once the
// fan-out record counts its recipients done, on the disk, so a delivery can never take an entry
// that the next start would give again.
TEST_F(FanOut, EachBatchIsCountedInTheRecordBeforeItsIndexesAreLetGo) {
    QStringList users{"127.0.0.2::Anna"}, names;
    for (int i = 0; i < 70; ++i) {
        users << QString("127.0.1.%1::w%2").arg(i + 1).arg(i);
        names << QString("w%1").arg(i);
    }
    StartServer({users});
    pvws::Workstation& anna = Online("127.0.0.2");
    WatchedMailFiles files;
    SendAndWait(anna, Stored(names.join(","), "to everybody"));
    ASSERT_EQ(Leftovers().size(), 70) << "a file each, and no record left";

    const std::vector<QString> events = files.Events();
    int progress = 0;  // the record's syncs after its first: one per batch
    QSet<QString> appended, counted;
    for (const QString& e : events) {
        if (e.startsWith("sync ") && e.contains(".fan")) {
            ++progress;
            counted += appended;
        } else if (e.startsWith("sync ") && e.endsWith(".bin")) {
            appended.insert(e.mid(5));
        } else if (e.startsWith("close ") && appended.contains(e.mid(6))) {
            EXPECT_TRUE(counted.contains(e.mid(6)))
                << e.toStdString() << " before its batch counted";
        }
    }
    EXPECT_EQ(appended.size(), 70);
    EXPECT_EQ(progress, 1 + 2) << "the record, then one progress per batch";
    for (int i = 0; i < 70; ++i) EXPECT_EQ(Names(QString("127.0.1.%1").arg(i + 1)).size(), 1);
}

// Spool names go by host and millisecond, so two large mails from one workstation can come
// under one name. The first waits for the worker under the name it was renamed to; the second
// must never be renamed over it.
TEST_F(FanOut, TwoSpooledMailsUnderOneSpoolNameAreBothStored) {
    StartMailServer();
    Online("127.0.0.2");
    WatchedMailFiles files;
    files.HoldSpoolSyncs();
    const QString spoolName = Pop3() + "/127.0.0.2777.buf";
    const QByteArray first = Stored("Boris", QByteArray(600000, '1'));
    const QByteArray second = Stored("Boris", QByteArray(600000, '2'));
    for (const QByteArray* body : {&first, &second}) {
        pv::MailBody mail;
        mail.Size = body->size();
        std::unique_ptr<pv::DbFile> spool =
            pv::Net().db.Files().Create(spoolName, pv::FileMode::Private());
        spool->WriteAt(0, body->constData(), static_cast<std::size_t>(body->size()));
        mail.Spool = &spool;
        pv::HandleMailPacket(storedMail_, User("127.0.0.2"), "127.0.0.2", mail, spoolName);
        ASSERT_FALSE(spool) << "the fan-out takes the spool file over";
        ASSERT_TRUE(WaitUntil([&] { return files.Held(); }, 20000));
    }
    files.Release();
    WaitStored();
    const QStringList names = Names("127.0.0.3");
    ASSERT_EQ(names.size(), 2) << Log().join('\n').toStdString();
    EXPECT_EQ(Message(names[0]), first);
    EXPECT_EQ(Message(names[1]), second);
    EXPECT_EQ(Leftovers().size(), 2) << Leftovers().join(",").toStdString();
}

// Starting the worker's thread is a turn of its own: the frame's turn ends without it, so that a
// request that came in behind the mail is answered first. The mail is stored once the loop turns.
TEST_F(FanOut, TheWorkersStartIsATurnOfItsOwn) {
    StartMailServer();
    ASSERT_TRUE(WaitUntil([] { return pv::LiveWorkers() == 0; }));
    WatchedMailFiles files;
    files.HoldIndexSyncs();
    const QByteArray body = Stored("Boris", QByteArray(1000, 'a'));
    pv::MailBody mail;
    mail.Size = body.size();
    mail.Memory = &body;
    pv::HandleMailPacket(storedMail_, User("127.0.0.2"), "127.0.0.2", mail, QString());
    EXPECT_EQ(pv::LiveWorkers(), 0) << "a thread was started in the frame's own turn";
    EXPECT_EQ(storedMail_.Pending(), 1);
    ASSERT_TRUE(WaitUntil([&] { return files.Held(); }, 20000)) << "and none once it turned";
    files.Release();
    WaitStored();
    EXPECT_EQ(Names("127.0.0.3").size(), 1);
}

}  // namespace
