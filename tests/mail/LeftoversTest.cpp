// What a start finds in POP3 after a crash, and what it makes of it: a fan-out record left at
// each step of a mail to Boris, Vera and Gleb is finished for all of them or for none; message
// files that nothing names go; everything else in POP3 stays.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QMap>
#include <QString>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/Messages.h"
#include "core/UiThreadAccess.h"
#include "db/DbFile.h"
#include "mail/FanOutRecord.h"
#include "mail/Mailbox.h"
#include "net/NetState.h"
#include "net/Registry.h"
#include "platform/File.h"
#include "support/FileModes.h"
#include "support/LogTexts.h"
#include "support/MailHandOver.h"
#include "support/TempDir.h"
#include "ws/Mail.h"

namespace {

// Lays out a mail directory file by file as an interrupted server could leave it, runs
// RecoverMailboxes over it in the same process, and compares the indexes, the directory listing
// and the event log with exact expectations. The fixture's helpers write message files, index
// entries and fan-out records under pv::Core().pop3Dir, which SetUp fills in, so nothing may call
// them earlier. One test walks a table of crash states and recovers each twice, one swaps the file
// system under the database for one that fails, and one checks the clean-up file by file.
const QString kBoris = "127.0.0.3", kVera = "127.0.0.4", kGleb = "127.0.0.5";

class Leftovers : public ::testing::Test {
  public:  // the cases below make their files through a Leftovers&
    void SetUp() override {
        pv::Core().ui.Open();
        pv::EventLog::Instance().SetEcho(nullptr);
        pv::EventLog::Instance().Clear();
        pv::Core().pop3Dir = dir_.Path() + "/POP3";
        QDir().mkpath(pv::Core().pop3Dir);
        pv::CreateGroups(1);
        pv::CreateUsers(pv::Net().groups[0], 4);
        pv::BuildUser(0, 1, "127.0.0.2::Anna");
        pv::BuildUser(0, 2, kBoris + "::Boris");
        pv::BuildUser(0, 3, kVera + "::Vera");
        pv::BuildUser(0, 4, kGleb + "::Gleb");
    }
    void TearDown() override { pv::EventLog::Instance().Clear(); }

    // The name is joined on unchecked, so "../f1.mpv" would land in the temporary directory above
    // POP3, which is where the case about leaving POP3 looks for it.
    static QString Path(const QString& name) { return pv::Core().pop3Dir + "/" + name; }
    static void Write(const QString& name, const QByteArray& bytes) {
        pv::WriteFileAtomically(Path(name), bytes);
    }
    static bool Has(const QString& name) { return pv::FileExists(Path(name)); }

    // The entry is zeroed first, so the bytes written raw into an index are the same each time. An
    // empty name gives the template that a record carries, with the file names coming from its
    // targets.
    static pv::MailboxEntry EntryFor(const QString& name) {
        pv::MailboxEntry e{};
        e.EntryFlag = 1;
        e.FromName.assign(QString("Anna"));
        e.FromHost.assign(QString("127.0.0.2"));
        e.FileName.assign(name);
        return e;
    }
    // Takes the file's full name, so it serves both .bin indexes and .bin.out side files, and
    // creates the file if it is missing. It adds the entry only: the message file must come from
    // elsewhere. The three-argument overload takes a bare host and writes the message as well.
    static void Append(const QString& file, const QString& name) {
        QByteArray bytes = Has(file) ? pv::ReadWholeFile(Path(file)) : QByteArray();
        const pv::MailboxEntry e = EntryFor(name);
        bytes.append(reinterpret_cast<const char*>(&e), sizeof e);
        Write(file, bytes);
    }
    static void Append(const QString& host, const QString& name, const QByteArray& content) {
        Write(name, content);
        Append(host + ".bin", name);
    }
    // Reads the index back in stored order and keeps duplicates, so a mail entered twice shows up
    // as two names.
    static QStringList Names(const QString& host) {
        const QByteArray bytes = pv::ReadWholeFile(pv::MailboxIndexPath(host));
        QStringList out;
        // Stops before a partial entry at the end: with two entries and five stray bytes, it reads
        // at offset 0 and at one entry's size, then ends.
        for (qsizetype at = 0; at + qsizetype(sizeof(pv::MailboxEntry)) <= bytes.size();
             at += sizeof(pv::MailboxEntry)) {
            pv::MailboxEntry e;
            // Copied out rather than cast in place, because the byte array promises no alignment
            // for the struct.
            std::memcpy(&e, bytes.constData() + at, sizeof e);
            out << e.FileName.text();
        }
        return out;
    }

    // The record of the mail to Boris (f0.mpv), Vera (f1.mpv) and Gleb (f2.mpv), counting the
    // first done recipients done; to stands for the recipients when given.
    void Record(std::size_t done, std::vector<pv::FanOutTarget> to = {}) {
        // An empty list means the usual three recipients, so this helper cannot write a record
        // without targets.
        if (to.empty()) to = {{kBoris, "f0.mpv"}, {kVera, "f1.mpv"}, {kGleb, "f2.mpv"}};
        // The record's path is derived from the first message file, so f0.mpv gives f0.fan. The
        // object goes away at the end of this helper while the file stays behind, as after a
        // crash.
        std::unique_ptr<pv::FanOutRecord> r =
            pv::FanOutRecord::Write(pv::Net().db.Files(), pv::FanOutRecordPath(Path("f0.mpv")),
                                    mail_.size(), EntryFor(QString()), to);
        EXPECT_EQ(pvtest::ModeOf(Path("f0.fan")), 0600);
        // Progress counts from the front of the list: Done(1) covers Boris alone, Done(3) all
        // three.
        if (done > 0) r->Done(done);
    }
    // Writes separate files with equal content, not links to one file. Recovery is judged by names
    // and bytes, so the difference does not show.
    void Files(const QStringList& names) {
        for (const QString& n : names) Write(n, mail_);
    }

    pv::CoreState core_;
    pv::NetState net_;
    pvtest::TempDir dir_;
    const QByteArray mail_ =
        pvws::MailPacket(pvws::MailKind::Stored, "Boris,Vera,Gleb", "Anna", QByteArray(3000, 'm'));
};

// The record at each step of the fan-out (and what a delivery did since), what the start
// makes of it: how many entries of the mail each of Boris, Vera and Gleb then hold.
TEST_F(Leftovers, AFanOutRecordIsFinishedForAllOrForNone) {
    // The three numbers are index entries after recovery, not message files made beforehand. The
    // log must match line for line and in order; an empty list demands silence.
    struct Case {
        const char* what;
        std::function<void(Leftovers&)> make;
        int boris, vera, gleb;
        QStringList log;
    } cases[] = {
        {"the record never got its name: the first file is nobody's",
         [](Leftovers& t) {
             // Only the temporary name exists, so no record vouches for f0.mpv; both files must
             // go, without a log line.
             t.Files({"f0.mpv"});
             Write("f0.fan.new~", "PVFANO1\n half of it");
         },
         0,
         0,
         0,
         {}},
        {"the record and the first file: the others are linked from it",
         [](Leftovers& t) {
             t.Files({"f0.mpv"});
             t.Record(0);
         },
         1,
         1,
         1,
         {"Finished interrupted fan-out " + Path("f0.fan")}},
        {"every name made, no entry yet",
         [](Leftovers& t) {
             t.Files({"f0.mpv", "f1.mpv", "f2.mpv"});
             t.Record(0);
         },
         1,
         1,
         1,
         {"Finished interrupted fan-out " + Path("f0.fan")}},
        {"Boris's entry appended: not twice",
         [](Leftovers& t) {
             t.Files({"f1.mpv", "f2.mpv"});
             // Boris's index already names f0.mpv although the record counts nobody done. Recovery
             // has to notice the entry itself, or he would end with two.
             Append(kBoris, "f0.mpv", t.mail_);
             t.Record(0);
         },
         1,
         1,
         1,
         {"Finished interrupted fan-out " + Path("f0.fan")}},
        {"every entry appended, the progress not yet written",
         [](Leftovers& t) {
             Append(kBoris, "f0.mpv", t.mail_);
             Append(kVera, "f1.mpv", t.mail_);
             Append(kGleb, "f2.mpv", t.mail_);
             t.Record(0);
         },
         1,
         1,
         1,
         {"Finished interrupted fan-out " + Path("f0.fan")}},
        {"Boris's batch done and delivered since: he does not get it again",
         [](Leftovers& t) {
             // f0.mpv is absent and Boris's index is empty, as after a delivery. Only the count of
             // 1 tells this from a mail he never got, so recovery must trust it and not remake
             // f0.mpv from f1.mpv.
             t.Files({"f1.mpv", "f2.mpv"});
             t.Record(1);
         },
         0,
         1,
         1,
         {"Finished interrupted fan-out " + Path("f0.fan")}},
        {"every recipient done, only the removal lost: nothing comes back",
         [](Leftovers& t) {
             // Vera's mail is still waiting while the other two have theirs. With all three
             // counted done there is nothing to finish, so the record goes without a "Finished"
             // line.
             Append(kVera, "f1.mpv", t.mail_);
             t.Record(3);
         },
         0,
         1,
         0,
         {}},
        {"the first file's name lost with its directory's sync, a link kept",
         [](Leftovers& t) {
             // Only the last name survives, so f0.mpv and f1.mpv have to be made from f2.mpv: any
             // remaining name can be the source, not just the first.
             t.Files({"f2.mpv"});
             t.Record(0);
         },
         1,
         1,
         1,
         {"Finished interrupted fan-out " + Path("f0.fan")}},
        {"no name of the mail left: nobody gets it",
         [](Leftovers& t) { t.Record(0); },
         0,
         0,
         0,
         {"Finished interrupted fan-out " + Path("f0.fan")}},
        {"a torn record: discarded, its first file is nobody's",
         [](Leftovers& t) {
             t.Files({"f0.mpv"});
             t.Record(0);
             QByteArray bytes = pv::ReadWholeFile(Path("f0.fan"));
             // Flips one bit and leaves the length alone, so the damage cannot be found from the
             // file's size.
             bytes[20] = static_cast<char>(bytes[20] ^ 1);
             Write("f0.fan", bytes);
         },
         0,
         0,
         0,
         {"Discarded incomplete fan-out record " + Path("f0.fan")}},
        {"a mailbox that is no more: the others get it",
         [](Leftovers& t) {
             t.Files({"f0.mpv"});
             // The middle host has no user. It must be passed over without stopping the work for
             // Gleb, who comes after it, and without leaving an f1.mpv behind.
             t.Record(0, {{kBoris, "f0.mpv"}, {"127.0.0.99", "f1.mpv"}, {kGleb, "f2.mpv"}});
         },
         1,
         0,
         1,
         {"Finished interrupted fan-out " + Path("f0.fan")}},
        {"a name that leaves POP3 is never made",
         [](Leftovers& t) {
             t.Files({"f0.mpv"});
             t.Record(0, {{kBoris, "f0.mpv"}, {kVera, "../f1.mpv"}, {kGleb, "f2.mpv"}});
         },
         1,
         0,
         1,
         {pv::Msg(pv::Row::MailSendError) + kVera + " - ../f1.mpv",
          "Finished interrupted fan-out " + Path("f0.fan")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty directory, since a file left by the previous one would
        // change both the counts and the listing.
        QDir(pv::Core().pop3Dir).removeRecursively();
        QDir().mkpath(pv::Core().pop3Dir);
        for (const QString& h : {kBoris, kVera, kGleb}) Write(h + ".bin", QByteArray());
        pv::EventLog::Instance().Clear();
        c.make(*this);

        pv::RecoverMailboxes(pvtest::LiveMailboxes());

        const int counts[] = {c.boris, c.vera, c.gleb};
        const QString hosts[] = {kBoris, kVera, kGleb};
        QStringList named;
        for (int k = 0; k < 3; ++k) {
            const QStringList names = Names(hosts[k]);
            EXPECT_EQ(names.size(), counts[k]) << hosts[k].toStdString();
            for (const QString& n : names)
                EXPECT_EQ(pv::ReadWholeFile(Path(n)), mail_) << n.toStdString();
            named += names;
        }
        // The listing comes sorted by name while the entries were gathered by host. Equality works
        // in both directions: an entry without a file fails, and so does a file without an entry.
        named.sort();
        EXPECT_EQ(QDir(pv::Core().pop3Dir).entryList({"*.mpv"}, QDir::Files, QDir::Name), named)
            << "a file for every entry, and none besides";
        // The trailing wildcard also catches f0.fan.new~, the temporary name from the first case.
        EXPECT_EQ(QDir(pv::Core().pop3Dir).entryList({"*.fan*"}, QDir::Files), QStringList());
        EXPECT_FALSE(QDir(dir_.Path()).exists("f1.mpv")) << "nothing made outside POP3";
        EXPECT_EQ(pvtest::LogTexts(), c.log);
        pv::EventLog::Instance().Clear();

        // The next start finds nothing more to do.
        QMap<QString, QByteArray> before;
        // Keeps names and contents, so a second run that rewrote an index with an extra entry
        // would be caught even if the set of files stayed the same.
        for (const QString& f : QDir(pv::Core().pop3Dir).entryList(QDir::Files))
            before[f] = pv::ReadWholeFile(Path(f));
        pv::RecoverMailboxes(pvtest::LiveMailboxes());
        QMap<QString, QByteArray> after;
        for (const QString& f : QDir(pv::Core().pop3Dir).entryList(QDir::Files))
            after[f] = pv::ReadWholeFile(Path(f));
        EXPECT_EQ(after, before);
        EXPECT_TRUE(pvtest::LogTexts().isEmpty());
    }
}

// The real file system whose index syncs fail while failing is set, as on a disk in trouble.
class IndexSyncsFail : public pv::DbFileSystem {
  public:
    // Looked up at each Sync, so clearing it also takes effect for files that are already open.
    bool failing = true;
    std::unique_ptr<pv::DbFile> Open(const QString& path, pv::OpenMode mode) override {
        return std::make_unique<File>(*this, pv::RealFileSystem().Open(path, mode));
    }
    std::unique_ptr<pv::DbFile> Create(const QString& path, pv::FileMode mode) override {
        return std::make_unique<File>(*this, pv::RealFileSystem().Create(path, mode));
    }
    bool Exists(const QString& path) override { return pv::RealFileSystem().Exists(path); }

  private:
    class File : public pv::PassThroughDbFile {
      public:
        File(IndexSyncsFail& owner, std::unique_ptr<pv::DbFile> inner)
            : PassThroughDbFile(std::move(inner)), owner_(owner) {}
        void Sync() override {
            // Only names ending in .bin fail, so records and message files still sync. The throw
            // comes at the sync, after any write, so entry bytes may already be in the index when
            // recovery gives up.
            if (owner_.failing && Path().endsWith(".bin"))
                pv::ThrowIoError("fdatasync()", Path(), EIO);
            Inner().Sync();
        }

      private:
        // Refers back to the file system, which must therefore outlive every file it opened.
        IndexSyncsFail& owner_;
    };
};

// A record that cannot be finished stays, and so does every file it names, for the next start,
// which finishes it without doubling what the first one wrote.
TEST_F(Leftovers, ARecordThatCannotBeFinishedStaysWithItsFilesForTheNextStart) {
    for (const QString& h : {kBoris, kVera, kGleb}) Write(h + ".bin", QByteArray());
    Files({"f0.mpv"});
    // Shows that the clean-up still runs, and still removes what nothing names, when a record
    // could not be finished.
    Write("orphan.mpv", mail_);
    Record(0);
    IndexSyncsFail files;
    // The replacement is a local object, so the previous file system has to be put back before
    // this test returns. The checks in between are EXPECT and not ASSERT, which would return early
    // and skip that.
    pv::DbFileSystem* previous = pv::Net().db.ReplaceFiles(&files);
    pv::RecoverMailboxes(pvtest::LiveMailboxes());
    EXPECT_EQ(pvtest::LogTexts(),
              QStringList{"Error finishing interrupted fan-out " + Path("f0.fan")});
    EXPECT_TRUE(Has("f0.fan"));
    // Only f0.mpv was there at first; the failed run made the other two before it reached the
    // index sync.
    EXPECT_TRUE(Has("f0.mpv") && Has("f1.mpv") && Has("f2.mpv")) << "named by the record";
    EXPECT_FALSE(Has("orphan.mpv")) << "named by nothing";

    files.failing = false;
    pv::EventLog::Instance().Clear();
    pv::RecoverMailboxes(pvtest::LiveMailboxes());
    pv::Net().db.ReplaceFiles(previous);
    EXPECT_EQ(pvtest::LogTexts(), QStringList{"Finished interrupted fan-out " + Path("f0.fan")});
    EXPECT_FALSE(Has("f0.fan"));
    // Exactly one entry each, whatever the failed run had already written to the indexes.
    EXPECT_EQ(Names(kBoris), QStringList{"f0.mpv"});
    EXPECT_EQ(Names(kVera), QStringList{"f1.mpv"});
    EXPECT_EQ(Names(kGleb), QStringList{"f2.mpv"});
}

// Beside the records: which files a start removes and which it keeps.
TEST_F(Leftovers, OnlyMessageFilesThatNothingNamesGoAndEverythingElseStays) {
    struct File {
        const char* name;
        bool kept;
    } files[] = {
        {"inindex.mpv", true},        // Boris's index names it
        {"inoldindex.mpv", true},     // so does the index of a mailbox no longer configured
        {"waiting.mpv", true},        // a side file whose mailbox is gone names it
        {"putback.mpv", true},        // a side file put back into Vera's index names it
        {"orphan.mpv", false},        // nothing names it
        {"0 with blank.mpv", false},  // nor this one
        {"127.0.0.2123.buf", false},  // a spool file of a frame the crash cut short
        {"x.mpv.new~", false},        // a temporary message file
        {"127.0.0.3.bin.out.new~", false},
        {"f.fan.new~", false},  // a fan-out record never put in place
        {"spool.spare", false},
        {"notes.txt", true},  // whatever an administrator keeps there
        {"orphan.mpv.bak", true},
        {"UPPER.MPV", true},
        {"127.0.0.98.bin", true},
        {"127.0.0.99.bin.out", true},
    };
    // Every file gets the bytes of a mail, even those with index names, so the ones that matter as
    // indexes are emptied again below.
    for (const File& f : files) Write(f.name, mail_);
    for (const QString& h : {kBoris, kVera, kGleb}) Write(h + ".bin", QByteArray());
    Append(kBoris + ".bin", "inindex.mpv");
    // Emptied first because Append adds to what is there: entries behind the mail's bytes would
    // not start at offset 0 and could not be read as entries.
    Write("127.0.0.98.bin", QByteArray());
    Append("127.0.0.98.bin", "inoldindex.mpv");
    Write("127.0.0.99.bin.out", QByteArray());
    Append("127.0.0.99.bin.out", "waiting.mpv");
    Append(kVera + ".bin.out", "putback.mpv");

    pv::RecoverMailboxes(pvtest::LiveMailboxes());

    // The kept names also pin down the matching: the .mpv ending is case-sensitive and must come
    // last, so UPPER.MPV and orphan.mpv.bak survive.
    for (const File& f : files) EXPECT_EQ(Has(f.name), f.kept) << f.name;
    EXPECT_EQ(Names(kBoris), QStringList{"inindex.mpv"});
    EXPECT_EQ(Names(kVera), QStringList{"putback.mpv"});
    EXPECT_FALSE(Has(kVera + ".bin.out"));
    EXPECT_EQ(pv::ReadWholeFile(Path("notes.txt")), mail_);
    // Removing leftovers and putting a side file back are both silent.
    EXPECT_TRUE(pvtest::LogTexts().isEmpty()) << pvtest::LogTexts().join('\n').toStdString();
}

}  // namespace
