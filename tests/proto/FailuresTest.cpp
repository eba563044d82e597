// What a workstation hears when the database file fails under its request: nothing that is
// not so. No day reply from reads that failed, no acknowledgement of a change that is not on
// disk.
#include <atomic>

#include "ProtoFixture.h"
#include "db/DbFile.h"
#include "platform/File.h"

using namespace pvtest;

namespace {

// The real files, with reads of whole day records, writes or syncs failing while switched on.
class FailingFiles : public pv::DbFileSystem {
  public:
    std::atomic<bool> failRecordReads{false}, failWrites{false}, failSyncs{false};

    std::unique_ptr<pv::DbFile> Open(const QString& path, pv::OpenMode mode) override {
        return std::make_unique<File>(*this, pv::RealDbFiles().Open(path, mode));
    }
    std::unique_ptr<pv::DbFile> Create(const QString& path, pv::FileMode mode) override {
        return std::make_unique<File>(*this, pv::RealDbFiles().Create(path, mode));
    }
    bool Exists(const QString& path) override { return pv::RealDbFiles().Exists(path); }
    void Remove(const QString& path) override { pv::RealDbFiles().Remove(path); }
    void SyncDirectoryOf(const QString& path) override { pv::RealDbFiles().SyncDirectoryOf(path); }

  private:
    class File : public pv::DbFile {
      public:
        File(FailingFiles& owner, std::unique_ptr<pv::DbFile> inner)
            : owner_(owner), inner_(std::move(inner)) {}
        std::int64_t Size() override { return inner_->Size(); }
        void SetSize(std::int64_t size) override {
            if (owner_.failWrites) pv::ThrowIoError("ftruncate()", Path(), EIO);
            inner_->SetSize(size);
        }
        std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t n) override {
            if (owner_.failRecordReads && n >= sizeof(pv::DayRecord))
                pv::ThrowIoError("pread()", Path(), EIO);
            return inner_->ReadAt(offset, buffer, n);
        }
        void WriteAt(std::int64_t offset, const void* data, std::size_t n) override {
            if (owner_.failWrites) pv::ThrowIoError("pwrite()", Path(), ENOSPC);
            inner_->WriteAt(offset, data, n);
        }
        void Sync() override {
            if (owner_.failSyncs) pv::ThrowIoError("fdatasync()", Path(), EIO);
            inner_->Sync();
        }
        const QString& Path() const override { return inner_->Path(); }

      private:
        FailingFiles& owner_;
        std::unique_ptr<pv::DbFile> inner_;
    };
};

const QString kA = "127.0.0.2", kB = "127.0.0.3";

class Failures : public ProtoTest {
  protected:
    void SetUp() override {
        ProtoTest::SetUp();
        previous_ = pv::SetDbFileSystem(&files);
        path_ = WriteDatabase("g.pvd", today_, 10);
        StartServer({{kA + "::Anna", kB + "::Boris"}}, {.Databases = {"g.pvd"}});
        a = &Online(kA);
        b = &Online(kB);
        SentSoFar(*a, 0);
        SentSoFar(*b, 0);
    }
    void TearDown() override {
        ProtoTest::TearDown();
        pv::SetDbFileSystem(previous_);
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

// A change that never reached the disk is neither acknowledged nor shown to the others: the
// sender hears it refused. Written but not synced counts as not on disk.
class NotOnDisk : public Failures, public ::testing::WithParamInterface<bool> {};

TEST_P(NotOnDisk, AChangeIsRefused) {
    const bool syncFails = GetParam();
    const QByteArray before = dir_.Read("g.pvd");
    const std::size_t ma = a->FrameCount(), mb = b->FrameCount();
    (syncFails ? files.failSyncs : files.failWrites) = true;
    pv::Request change = TitleChange(today_ + 1, "lost?", 5);
    pvws::Frame answer = Change(*a, change);
    pv::Request expected = change;
    expected.Code = pv::kRefusalCode;
    expected.OrigCode = 2;
    EXPECT_EQ(answer.Body, pvws::Bytes(expected));
    EXPECT_EQ(SentSoFar(*a, ma).size(), 1u);  // the refusal, no notice
    EXPECT_TRUE(SentSoFar(*b, mb).empty());
    EXPECT_TRUE(LogHas("Error occurred while writing to file: " + path_));
    if (!syncFails) {
        EXPECT_EQ(dir_.Read("g.pvd"), before);
    }

    // Once the file can be written again, the same change goes through.
    files.failWrites = files.failSyncs = false;
    EXPECT_EQ(Change(*a, change).Code(), pv::kNoticeCode);
    EXPECT_EQ(StoredDays("g.pvd")[1].Title.text(), "lost?");
}

INSTANTIATE_TEST_SUITE_P(WriteOrSync, NotOnDisk, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SyncFails" : "WriteFails"; });

}  // namespace
