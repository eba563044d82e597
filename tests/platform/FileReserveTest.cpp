// Room reserved behind a file's end is on the disk but not in the file: its size, which the
// database goes by to count its days, stays as it was, the reserved room takes the writes that
// come later, and a cut gives it back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/File.h"
#include "support/TempDir.h"

namespace {

constexpr std::int64_t kRecord = 55766;

std::int64_t BytesOnDisk(const pv::File& f) {
    struct stat st {};
    EXPECT_EQ(::fstat(f.Descriptor(), &st), 0);
    return static_cast<std::int64_t>(st.st_blocks) * 512;
}

TEST(FileReserve, KeepsTheSizeTakesTheWritesAndGoesWithACut) {
    pvtest::TempDir dir;
    const QByteArray day(kRecord, 'd');
    pv::File f = pv::File::Create(dir.File("days.pvd"), pv::FileMode::Private());
    f.WriteAt(0, day.constData(), kRecord);
    f.Sync();
    const std::int64_t held = BytesOnDisk(f);
    {
        // Where the file system keeps no reservations, only the size can be checked.
        const int probe = ::fallocate(f.Descriptor(), FALLOC_FL_KEEP_SIZE, 0, 1);
        if (probe != 0 && errno == EOPNOTSUPP) GTEST_SKIP() << "no fallocate here";
    }

    f.Reserve(kRecord, 20 * kRecord);
    EXPECT_EQ(f.Size(), kRecord);
    EXPECT_GE(BytesOnDisk(f), 21 * kRecord);
    EXPECT_GT(BytesOnDisk(f), held);

    // Writes into the reserved room take no more of the disk.
    const std::int64_t reserved = BytesOnDisk(f);
    f.WriteAt(5 * kRecord, day.constData(), kRecord);
    f.Sync();
    EXPECT_EQ(f.Size(), 6 * kRecord);
    EXPECT_EQ(BytesOnDisk(f), reserved);

    // A cut to the file's own size gives back what lies behind it.
    f.SetSize(f.Size());
    EXPECT_EQ(f.Size(), 6 * kRecord);
    EXPECT_LT(BytesOnDisk(f), reserved);

    // Room inside the file, and none at all, change nothing.
    const std::int64_t now = BytesOnDisk(f);
    f.Reserve(0, kRecord);
    f.Reserve(kRecord, 0);
    EXPECT_EQ(f.Size(), 6 * kRecord);
    EXPECT_EQ(BytesOnDisk(f), now);
}

TEST(FileReserve, AFileOpenedForReadingCannotReserve) {
    pvtest::TempDir dir;
    dir.Write("days.pvd", QByteArray(kRecord, 'd'));
    pv::File f = pv::File::OpenExclusive(dir.File("days.pvd"), pv::OpenMode::Read);
    EXPECT_THROW(f.Reserve(kRecord, kRecord), pv::IoError);
    EXPECT_EQ(f.Size(), kRecord);
}

}  // namespace
