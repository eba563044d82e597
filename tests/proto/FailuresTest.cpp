// What a workstation hears when the database file fails under its request: nothing that is
// not so. No day reply from reads that failed, no acknowledgement of a change that is not on
// disk.
#include <QFile>
#include <atomic>
#include <ostream>

#include "ProtoFixture.h"
#include "db/DbFile.h"
#include "db/Journal.h"
#include "platform/File.h"

using namespace pvtest;

namespace {

// The real files, with reads of whole day records, writes, syncs or reservations of room
// failing while switched on (writes and reservations as on a full disk).
class FailingFiles : public pv::DbFileSystem {
  public:
    std::atomic<bool> failRecordReads{false}, failWrites{false}, failSyncs{false},
        failReserves{false};

    std::unique_ptr<pv::DbFile> Open(const QString& path, pv::OpenMode mode) override {
        return std::make_unique<File>(*this, pv::RealFileSystem().Open(path, mode));
    }
    std::unique_ptr<pv::DbFile> Create(const QString& path, pv::FileMode mode) override {
        return std::make_unique<File>(*this, pv::RealFileSystem().Create(path, mode));
    }
    bool Exists(const QString& path) override { return pv::RealFileSystem().Exists(path); }
    void Remove(const QString& path) override { pv::RealFileSystem().Remove(path); }
    void SyncDirectoryOf(const QString& path) override {
        pv::RealFileSystem().SyncDirectoryOf(path);
    }

  private:
    class File : public pv::PassThroughDbFile {
      public:
        File(FailingFiles& owner, std::unique_ptr<pv::DbFile> inner)
            : PassThroughDbFile(std::move(inner)), owner_(owner) {}
        void SetSize(std::int64_t size) override {
            if (owner_.failWrites) pv::ThrowIoError("ftruncate()", Path(), EIO);
            Inner().SetSize(size);
        }
        std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t n) override {
            if (owner_.failRecordReads && n >= sizeof(pv::DayRecord))
                pv::ThrowIoError("pread()", Path(), EIO);
            return Inner().ReadAt(offset, buffer, n);
        }
        void WriteAt(std::int64_t offset, const void* data, std::size_t n) override {
            if (owner_.failWrites) pv::ThrowIoError("pwrite()", Path(), ENOSPC);
            Inner().WriteAt(offset, data, n);
        }
        void Sync() override {
            if (owner_.failSyncs) pv::ThrowIoError("fdatasync()", Path(), EIO);
            Inner().Sync();
        }
        void Reserve(std::int64_t offset, std::int64_t n) override {
            if (owner_.failReserves) pv::ThrowIoError("fallocate()", Path(), ENOSPC);
            Inner().Reserve(offset, n);
        }

      private:
        FailingFiles& owner_;
    };
};

const QString kA = "127.0.0.2", kB = "127.0.0.3";

class Failures : public ProtoTest {
  protected:
    void SetUp() override {
        ProtoTest::SetUp();
        previous_ = pv::Net().db.ReplaceFiles(&files);
        path_ = WriteDatabase("g.pvd", today_, 10);
        StartServer({{kA + "::Anna", kB + "::Boris"}}, {.Databases = {"g.pvd"}});
        a = &Online(kA);
        b = &Online(kB);
        SentSoFar(*a, 0);
        SentSoFar(*b, 0);
    }
    void TearDown() override {
        ProtoTest::TearDown();
        pv::Net().db.ReplaceFiles(previous_);
    }
    FailingFiles files;
    pv::DbFileSystem* previous_ = nullptr;
    QString path_;
    pvws::Workstation *a = nullptr, *b = nullptr;
};

// The reply buffer still holds the days of an earlier read; none of them may go out under the
// date of a read that failed.
TEST_F(Failures, AReadThatFailedTwiceSendsNothing) {
    Ask(*a, pvws::ReadRequest(today_, 7),
        [](const pvws::Frame& f) { return Matches(f, pv::kDayReplyCode, pv::kDayReplyRead); });
    const std::size_t ma = a->FrameCount(), mb = b->FrameCount();
    files.failRecordReads = true;
    ASSERT_TRUE(a->SendFrame(pvws::ReadRequest(today_ + 1, 3)));
    ASSERT_TRUE(a->SendFrame(pvws::CopyRequest(today_ + 2, today_ + 3, {})));
    EXPECT_TRUE(SentSoFar(*a, ma).empty());
    EXPECT_TRUE(SentSoFar(*b, mb).empty());
    QStringList log = Log();
    EXPECT_EQ(log.count("Error occurred while reading the file: " + path_), 2);
    EXPECT_TRUE(log.contains("Error processing of request from " + kA));
    EXPECT_TRUE(log.contains("Error processing of request from " + kA + " (Copy Data)"));
}

// A change or a copy that never reached the disk is neither acknowledged nor shown to the
// others, nor journalled: the sender hears it refused. Written but not synced counts as not on
// disk.
struct NotOnDiskCase {
    const char* name;
    bool copy;
    bool syncFails;
};
void PrintTo(const NotOnDiskCase& c, std::ostream* os) {
    *os << c.name;
}

class NotOnDisk : public Failures, public ::testing::WithParamInterface<NotOnDiskCase> {
  protected:
    pvws::Frame Send(pvws::Workstation& ws, const pv::Request& change) {
        if (!GetParam().copy) return Change(ws, change);
        return Ask(ws, pvws::CopyRequest(today_ - 1, change.Date, {}), [](const pvws::Frame& f) {
            return f.Code() == pv::kRefusalCode || Matches(f, pv::kDayReplyCode, pv::kDayReplyCopy);
        });
    }
    QByteArray Journal() const {
        QFile f(pv::JournalPath(path_));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

TEST_P(NotOnDisk, IsRefused) {
    const NotOnDiskCase& c = GetParam();
    const QByteArray before = dir_.Read("g.pvd");
    const QByteArray journalBefore = Journal();
    const std::size_t ma = a->FrameCount(), mb = b->FrameCount();
    (c.syncFails ? files.failSyncs : files.failWrites) = true;
    pv::Request change = TitleChange(today_ + 1, "lost?", 5);
    pvws::Frame answer = Send(*a, change);
    EXPECT_EQ(answer.Code(), pv::kRefusalCode);
    EXPECT_EQ(RequestOf(answer).OrigCode, c.copy ? pv::kCopyDataCode : 2);
    if (!c.copy) {
        pv::Request expected = change;
        expected.Code = pv::kRefusalCode;
        expected.OrigCode = 2;
        EXPECT_EQ(answer.Body, pvws::Bytes(expected));
    }
    EXPECT_EQ(SentSoFar(*a, ma).size(), 1u);  // the refusal, no notice
    EXPECT_TRUE(SentSoFar(*b, mb).empty());
    EXPECT_TRUE(LogHas("Error occurred while writing to file: " + path_));
    EXPECT_EQ(Journal(), journalBefore);
    if (!c.syncFails) {
        EXPECT_EQ(dir_.Read("g.pvd"), before);
    }

    // Once the file can be written again, the same change goes through.
    files.failWrites = files.failSyncs = false;
    EXPECT_NE(Send(*a, change).Code(), pv::kRefusalCode);
    if (!c.copy) {
        EXPECT_EQ(StoredDays("g.pvd")[1].Title.text(), "lost?");
    }
    EXPECT_NE(Journal(), journalBefore);
}

INSTANTIATE_TEST_SUITE_P(WriteOrSync, NotOnDisk,
                         ::testing::Values(NotOnDiskCase{"ChangeWriteFails", false, false},
                                           NotOnDiskCase{"ChangeSyncFails", false, true},
                                           NotOnDiskCase{"CopyWriteFails", true, false},
                                           NotOnDiskCase{"CopySyncFails", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A new day on a full disk (in front of the first, behind the last): the sender hears it
// refused, nobody else hears of it, nothing has moved, and the group's days are still there to
// read. Once there is room the same change goes through.
TEST_F(Failures, ANewDayOnAFullDiskIsRefusedAndTheDaysStayReadable) {
    const QByteArray before = dir_.Read("g.pvd");
    for (double date : {today_ - 1, today_ + 10}) {
        SCOPED_TRACE(date - today_);
        const std::size_t ma = a->FrameCount(), mb = b->FrameCount();
        files.failReserves = true;
        const pv::Request change = TitleChange(date, "no room", 5);
        pvws::Frame answer = Change(*a, change);
        EXPECT_EQ(answer.Code(), pv::kRefusalCode);
        EXPECT_EQ(RequestOf(answer).OrigCode, 2);
        EXPECT_EQ(dir_.Read("g.pvd"), before);
        EXPECT_FALSE(QFile::exists(path_ + ".move"));

        pvws::Frame days = Ask(*a, pvws::ReadRequest(today_, 7), [](const pvws::Frame& f) {
            return Matches(f, pv::kDayReplyCode, pv::kDayReplyRead);
        });
        ASSERT_EQ(days.Body.size(),
                  qsizetype(sizeof(pv::DayReplyHeader) + 7 * sizeof(pv::DayRecord)));
        EXPECT_EQ(days.Body.mid(sizeof(pv::DayReplyHeader)),
                  before.left(7 * sizeof(pv::DayRecord)));
        EXPECT_TRUE(SentSoFar(*b, mb).empty());
        EXPECT_EQ(SentSoFar(*a, ma).size(), 2u);  // the refusal and the days

        files.failReserves = false;
        EXPECT_EQ(Change(*a, change).Code(), pv::kNoticeCode);
        bool stored = false;
        for (const pv::DayRecord& d : StoredDays("g.pvd"))
            stored |= d.Date == date && d.Title.text() == "no room";
        EXPECT_TRUE(stored);
        WriteDatabase("g.pvd", today_, 10);
    }
}

}  // namespace
