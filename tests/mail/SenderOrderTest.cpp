// A sender's frames in the order they came: the frame behind a stored mail is handled once the
// mail is on the disk for every recipient, as the file seam's record of writes and syncs shows
// at the moment that frame is handed on. Meanwhile that sender is not read (everybody else is);
// past the bound on mail waiting in memory the senders of mail wait for it to drain; and a
// frame over the mail size limit is refused at its length.
#include <gtest/gtest.h>

#include <QDir>
#include <QSet>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/Messages.h"
#include "core/UiThreadAccess.h"
#include "db/DbFile.h"
#include "mail/MailFixture.h"
#include "mail/MailPacket.h"
#include "mail/Mailbox.h"
#include "net/NetState.h"

namespace {

using pvtest::MailTest;
using pvtest::ServerOptions;
using pvtest::WaitUntil;

// The real file system, with a record of what reaches the disk for certain: the writes to each
// file and its syncs, and the names made and the syncs of their directory. Its first index sync
// can be held, to keep a mail waiting.
class SyncRecord : public pv::DbFileSystem {
  public:
    explicit SyncRecord(const pv::StoredMailQueue& storedMail) : storedMail_(storedMail) {
        previous_ = pv::Net().db.ReplaceFiles(this);
    }
    ~SyncRecord() override {
        {
            std::lock_guard<std::mutex> lock(m_);
            holds_ = 0;
            released_ = reached_;
            changed_.notify_all();
        }
        // A test that stopped half-way leaves a mail in the worker, which still uses this.
        EXPECT_TRUE(WaitUntil([this] { return storedMail_.Pending() == 0; }, 30000));
        pv::Net().db.ReplaceFiles(previous_);
    }
    SyncRecord(const SyncRecord&) = delete;
    SyncRecord& operator=(const SyncRecord&) = delete;

    std::unique_ptr<pv::DbFile> Open(const QString& path, pv::OpenMode mode) override {
        return Watch(real_.Open(path, mode));
    }
    std::unique_ptr<pv::DbFile> TryOpen(const QString& path, pv::OpenMode mode) override {
        return Watch(real_.TryOpen(path, mode));
    }
    std::unique_ptr<pv::DbFile> Create(const QString& path, pv::FileMode mode) override {
        return Watch(real_.Create(path, mode));
    }
    bool Exists(const QString& path) override { return real_.Exists(path); }
    void Rename(const QString& from, const QString& to) override {
        real_.Rename(from, to);
        Note({Event::Named, to, from, 0});
    }
    bool TryLink(const QString& existing, const QString& newName) override {
        if (!real_.TryLink(existing, newName)) return false;
        Note({Event::Named, newName, existing, 0});
        return true;
    }
    void SyncDirectoryOf(const QString& path) override {
        real_.SyncDirectoryOf(path);
        Note({Event::SyncDir, path, {}, 0});
    }

    std::size_t Size() const {
        std::lock_guard<std::mutex> lock(m_);
        return events_.size();
    }
    // Of the first `point` events: the bytes of path's content that a sync had covered, counted
    // from its start (an index is appended to only), and whether its name was on the disk.
    std::int64_t SyncedBytes(const QString& path, std::size_t point) const {
        std::lock_guard<std::mutex> lock(m_);
        std::int64_t written = 0, synced = 0;
        for (std::size_t i = 0; i < point && i < events_.size(); ++i) {
            const Event& e = events_[i];
            if (e.path != path) continue;
            if (e.kind == Event::Write) written = std::max(written, e.end);
            if (e.kind == Event::Sync) synced = written;
        }
        return synced;
    }
    // Whether a message file's name was made, its directory synced after that, and its content
    // (written under the name it was made by) synced before it got its name.
    bool Durable(const QString& path, std::size_t point) const {
        std::lock_guard<std::mutex> lock(m_);
        return DurableLocked(path, std::min(point, events_.size()));
    }

    // The next n syncs of a mailbox index each wait until Release.
    void HoldIndexSyncs(int n) {
        std::lock_guard<std::mutex> lock(m_);
        holds_ = n;
    }
    // Whether a sync waits now.
    bool Held() const {
        std::lock_guard<std::mutex> lock(m_);
        return reached_ > released_;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_);
        ++released_;
        changed_.notify_all();
    }

  private:
    struct Event {
        enum Kind { Write, Sync, Named, SyncDir } kind;
        QString path;
        QString from;  // Named: the name it had, or the file it is a link to
        std::int64_t end = 0;
    };
    class File : public pv::PassThroughDbFile {
      public:
        File(SyncRecord& owner, std::unique_ptr<pv::DbFile> f)
            : PassThroughDbFile(std::move(f)), owner_(owner) {}
        void WriteAt(std::int64_t offset, const void* data, std::size_t n) override {
            Inner().WriteAt(offset, data, n);
            owner_.Note({Event::Write, Path(), {}, offset + static_cast<std::int64_t>(n)});
        }
        void Sync() override {
            if (Path().endsWith(".bin")) owner_.HoldIfAsked();
            Inner().Sync();
            owner_.Note({Event::Sync, Path(), {}, 0});
        }

      private:
        SyncRecord& owner_;
    };
    std::unique_ptr<pv::DbFile> Watch(std::unique_ptr<pv::DbFile> f) {
        if (!f) return nullptr;
        return std::make_unique<File>(*this, std::move(f));
    }
    void Note(Event e) {
        std::lock_guard<std::mutex> lock(m_);
        events_.push_back(std::move(e));
    }
    void HoldIfAsked() {
        std::unique_lock<std::mutex> lock(m_);
        if (holds_ <= 0) return;
        --holds_;
        const int mine = ++reached_;
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return released_ >= mine; });
    }
    static QString DirOf(const QString& p) { return p.left(p.lastIndexOf('/')); }
    // The last event before point that made the name path; npos when none did.
    std::size_t NamedAt(const QString& path, std::size_t point) const {
        for (std::size_t i = point; i-- > 0;)
            if (events_[i].kind == Event::Named && events_[i].path == path) return i;
        return std::string::npos;
    }
    // Whether the content a name had at point had been synced: a link shares its first name's
    // content; a file renamed into place was synced under the name it had before.
    bool ContentSynced(const QString& path, std::size_t point) const {
        const std::size_t i = NamedAt(path, point);
        if (i == std::string::npos) return false;
        const Event& e = events_[i];
        if (e.from.endsWith(".mpv")) return ContentSynced(e.from, i);
        for (std::size_t k = 0; k < i; ++k)
            if (events_[k].kind == Event::Sync && events_[k].path == e.from) return true;
        return false;
    }
    bool DurableLocked(const QString& path, std::size_t point) const {
        const std::size_t i = NamedAt(path, point);
        if (i == std::string::npos) return false;
        bool dirSynced = false;
        for (std::size_t k = i + 1; k < point && !dirSynced; ++k)
            dirSynced = events_[k].kind == Event::SyncDir && DirOf(events_[k].path) == DirOf(path);
        return dirSynced && ContentSynced(path, point);
    }

    pv::DbFileSystem* previous_;
    pv::RealFileSystem real_;
    const pv::StoredMailQueue& storedMail_;
    mutable std::mutex m_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    int holds_ = 0, reached_ = 0, released_ = 0;
};

class SenderOrder : public MailTest {
  protected:
    // The record's length when each day request was handed on, in order.
    void WatchRequests(SyncRecord& files) {
        WatchDispatch([this, &files](const pv::DispatchRecord& r) {
            if (r.Command != pv::kMailCode) requestsAt_.push_back(files.Size());
        });
    }
    static std::size_t Replies(const pvws::Workstation& ws) {
        std::size_t n = 0;
        for (const pvws::Frame& f : ws.Frames()) n += f.Code() == 2000 && f.Int(4) == 1;
        return n;
    }
    std::vector<std::size_t> requestsAt_;
};

// Mails to several recipients (one of them twice), then a day read: when the read is handed on,
// every entry of every one of those mails is synced in its index, and every file it names has
// its content and its name on the disk.
TEST_F(SenderOrder, TheFrameBehindStoredMailIsHandledOnceTheMailIsSyncedForEveryRecipient) {
    dir_.Write("office.pvd", QByteArray());
    ServerOptions opt;
    opt.Databases = {"office.pvd"};
    StartMailServer(opt);
    pvws::Workstation& anna = Online("127.0.0.2");
    SyncRecord files(storedMail_);
    WatchRequests(files);
    constexpr int kMails = 12;
    const QStringList hosts{"127.0.0.3", "127.0.0.4", "127.0.0.5"};
    for (int i = 0; i < kMails; ++i)
        ASSERT_TRUE(
            anna.SendFrame(Stored("Boris,Vera,Gleb,Boris", QByteArray(30000 + i, 'a' + i))));
    ASSERT_TRUE(anna.SendFrame(pvws::ReadRequest(45000, 7)));
    ASSERT_TRUE(WaitUntil([&] { return Replies(anna) == 1; }, 30000));
    ASSERT_EQ(requestsAt_.size(), 1u);
    const std::size_t at = requestsAt_[0];
    for (const QString& host : hosts) {
        SCOPED_TRACE(host.toStdString());
        const int expected = host == "127.0.0.3" ? 2 * kMails : kMails;
        EXPECT_GE(files.SyncedBytes(IndexPath(host), at),
                  expected * static_cast<std::int64_t>(sizeof(pv::MailboxEntry)));
        const QStringList names = Names(host);
        ASSERT_EQ(names.size(), expected);
        for (const QString& n : names)
            EXPECT_TRUE(files.Durable(Pop3() + "/" + n, at)) << n.toStdString();
    }
}

// While Anna's mail waits at its index sync, her day read is not read off her connection, and
// Gleb's is answered; once the mail is stored her read comes in and is answered.
TEST_F(SenderOrder, TheSenderIsNotReadWhileItsMailWaitsAndEverybodyElseIs) {
    dir_.Write("office.pvd", QByteArray());
    dir_.Write("second.pvd", QByteArray());
    ServerOptions opt;
    opt.Databases = {"office.pvd", "second.pvd"};
    StartMailServer(opt);
    pvws::Workstation& anna = Online("127.0.0.2");
    pvws::Workstation& gleb = Online("127.0.0.5");
    SyncRecord files(storedMail_);
    files.HoldIndexSyncs(1);
    ASSERT_TRUE(anna.SendFrame(Stored("Boris,Vera", "waiting")));
    ASSERT_TRUE(anna.SendFrame(pvws::ReadRequest(45000, 7)));
    ASSERT_TRUE(WaitUntil([&] { return files.Held(); }, 20000));
    ASSERT_TRUE(gleb.SendFrame(pvws::ReadRequest(45000, 7)));
    EXPECT_TRUE(WaitUntil([&] { return Replies(gleb) == 1; }));
    pvtest::SpinFor(50);
    EXPECT_FALSE(ServerTookWhatItCan("127.0.0.2")) << "her read was taken off the socket";
    EXPECT_EQ(Replies(anna), 0u);
    files.Release();
    EXPECT_TRUE(WaitUntil([&] { return Replies(anna) == 1; }));
    EXPECT_EQ(Names("127.0.0.3").size(), 1);
}

// Anna's connection goes while her mail waits: its end is noticed although it is not read, and
// she comes back on a new one. That one is hers, so it waits for the mail too; once the mail is
// stored, it is read and answered.
TEST_F(SenderOrder, ANewConnectionOfAHeldSenderWaitsForItsMailToo) {
    dir_.Write("office.pvd", QByteArray());
    ServerOptions opt;
    opt.Databases = {"office.pvd"};
    StartMailServer(opt);
    pvws::Workstation& anna = Online("127.0.0.2");
    SyncRecord files(storedMail_);
    files.HoldIndexSyncs(1);
    ASSERT_TRUE(anna.SendFrame(Stored("Boris,Vera", "waiting")));
    ASSERT_TRUE(WaitUntil([&] { return files.Held(); }, 20000));
    anna.CloseConnection();
    ASSERT_TRUE(WaitUntil([] {
        pv::AssertUiThread();
        return !pv::FindUserByHost("127.0.0.2")->Connected;
    }));
    stations_.clear();
    pvws::Workstation& again = Online("127.0.0.2");
    ASSERT_TRUE(again.SendFrame(pvws::ReadRequest(45000, 7)));
    pvtest::SpinFor(50);
    EXPECT_EQ(Replies(again), 0u) << "answered before the mail was stored";
    EXPECT_FALSE(ServerTookWhatItCan("127.0.0.2"));
    files.Release();
    EXPECT_TRUE(WaitUntil([&] { return Replies(again) == 1; }));
    EXPECT_EQ(Names("127.0.0.3").size(), 1);
    EXPECT_EQ(Names("127.0.0.4").size(), 1);
}

// Past the bound (here any mail passes it), a sender of mail is not read until the mail waiting
// in memory has drained, even once its own mail is stored: Anna's read waits for Boris's mail
// too. Both go on once it is all stored.
TEST_F(SenderOrder, PastTheBoundSendersOfMailWaitUntilTheWaitingMailHasDrained) {
    dir_.Write("office.pvd", QByteArray());
    ServerOptions opt;
    opt.Databases = {"office.pvd"};
    StartMailServer(opt);
    pv::Core().settings.MailWaitingLimit = 1;
    pvws::Workstation& anna = Online("127.0.0.2");
    pvws::Workstation& boris = Online("127.0.0.3");
    SyncRecord files(storedMail_);
    files.HoldIndexSyncs(2);
    ASSERT_TRUE(anna.SendFrame(Stored("Vera", QByteArray(5000, 'a'))));
    ASSERT_TRUE(WaitUntil([&] { return files.Held(); }, 20000));
    ASSERT_TRUE(boris.SendFrame(Stored("Vera", QByteArray(7000, 'b'))));
    ASSERT_TRUE(boris.SendFrame(pvws::ReadRequest(45000, 7)));
    ASSERT_TRUE(anna.SendFrame(pvws::ReadRequest(45000, 7)));
    ASSERT_TRUE(WaitUntil([this] { return storedMail_.InMemory() >= 12000; }));
    files.Release();  // Anna's mail is stored; Boris's is written and waits at its sync
    ASSERT_TRUE(WaitUntil([&] { return files.Held() && Names("127.0.0.4").size() == 2; }, 20000));
    pvtest::SpinFor(50);
    EXPECT_FALSE(ServerTookWhatItCan("127.0.0.2")) << "read although the bound was passed";
    EXPECT_FALSE(ServerTookWhatItCan("127.0.0.3"));
    EXPECT_EQ(Replies(anna) + Replies(boris), 0u);
    files.Release();
    EXPECT_TRUE(WaitUntil([&] { return Replies(anna) == 1 && Replies(boris) == 1; }));
    EXPECT_EQ(storedMail_.InMemory(), 0);
    EXPECT_EQ(Names("127.0.0.4").size(), 2);
}

// Under the bound, a sender whose mail is stored goes on while another's waits.
TEST_F(SenderOrder, UnderTheBoundASenderGoesOnOnceItsOwnMailIsStored) {
    dir_.Write("office.pvd", QByteArray());
    ServerOptions opt;
    opt.Databases = {"office.pvd"};
    StartMailServer(opt);
    pvws::Workstation& anna = Online("127.0.0.2");
    pvws::Workstation& boris = Online("127.0.0.3");
    SyncRecord files(storedMail_);
    files.HoldIndexSyncs(2);
    ASSERT_TRUE(anna.SendFrame(Stored("Vera", QByteArray(5000, 'a'))));
    ASSERT_TRUE(WaitUntil([&] { return files.Held(); }, 20000));
    ASSERT_TRUE(boris.SendFrame(Stored("Vera", QByteArray(7000, 'b'))));
    ASSERT_TRUE(anna.SendFrame(pvws::ReadRequest(45000, 7)));
    ASSERT_TRUE(WaitUntil([this] { return storedMail_.Pending() == 2; }));
    files.Release();
    EXPECT_TRUE(WaitUntil([&] { return Replies(anna) == 1; }));
    EXPECT_EQ(storedMail_.Pending(), 1) << "Boris's mail is still waiting";
    files.Release();
    WaitStored();
}

// A spooled mail counts nothing against the bound: its body is in its file.
TEST_F(SenderOrder, ASpooledMailIsNotCountedAsMemory) {
    StartMailServer();
    pvws::Workstation& anna = Online("127.0.0.2");
    SyncRecord files(storedMail_);
    files.HoldIndexSyncs(1);
    ASSERT_TRUE(anna.SendFrame(Stored("Vera", QByteArray(700000, 's'))));
    ASSERT_TRUE(WaitUntil([&] { return files.Held(); }, 20000));
    EXPECT_EQ(storedMail_.Pending(), 1);
    EXPECT_EQ(storedMail_.InMemory(), 0);
    files.Release();
    WaitStored();
}

// The limit is decided at the frame's length: over it, the row and the close, no spool file and
// nothing stored, without the body being sent at all; at it, the mail is stored. The sender's
// later connection is served as usual.
TEST_F(SenderOrder, AFrameOverTheMailSizeLimitIsRefusedAtItsLength) {
    StartMailServer();
    constexpr std::int32_t kLimit = 600000;  // spooled: above the in-memory limit
    pv::Core().settings.MailSizeLimit = kLimit;
    struct Case {
        const char* what;
        int body;
        bool refused;
    } cases[] = {
        {"one byte over", kLimit + 1, true},
        {"far over", 100 << 20, true},
        {"at the limit", kLimit, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pv::EventLog::Instance().Clear();
        pvws::Workstation& anna = Online("127.0.0.2");
        const qint64 had = IndexSize("127.0.0.4");
        const QByteArray mail = Stored("Vera", QByteArray(c.body - 1056, 'x'));
        if (c.refused) {
            // The length and the header only: nothing more is needed for the refusal.
            ASSERT_TRUE(anna.Send(pvtest::Int32(c.body) + mail.left(2000)));
            ASSERT_TRUE(
                WaitUntil([] { return pv::FindUserByHost("127.0.0.2")->ServerHandle < 0; }));
            EXPECT_TRUE(LogHas(pv::Msg(pv::Row::MailTooLarge) + "127.0.0.2"));
            EXPECT_TRUE(SpoolFiles().isEmpty());
            EXPECT_EQ(IndexSize("127.0.0.4"), had);
            EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(" ").toStdString();
        } else {
            ASSERT_EQ(mail.size(), c.body);
            SendAndWait(anna, mail);
            EXPECT_EQ(IndexSize("127.0.0.4"), had + static_cast<qint64>(sizeof(pv::MailboxEntry)));
            EXPECT_FALSE(LogContains(pv::Msg(pv::Row::MailTooLarge)));
        }
        anna.CloseConnection();
        ASSERT_TRUE(WaitUntil([] {
            pv::AssertUiThread();
            return !pv::FindUserByHost("127.0.0.2")->Connected;
        }));
        stations_.clear();
    }
}

}  // namespace
