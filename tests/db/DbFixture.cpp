/*
 * Gives database tests a fresh group with generated day files, and two file systems that fail in
 * controlled ways on top of the real one. Open and Create wrap each real file in an object that
 * refers back to its file system, so all files opened through one instance draw on the same
 * counters or free bytes. A call that may not pass throws an I/O error with the errno of the
 * simulated failure. SetUp has to run before days are made, since they are copied from the group's
 * template.
 */
#include "db/DbFixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "core/EventLog.h"
#include "core/Messages.h"
#include "db/PrepareAndRecover.h"
#include "support/LogTexts.h"

namespace pvtest {
namespace {

class FaultyFile : public pv::PassThroughDbFile {
  public:
    FaultyFile(FaultyFiles& owner, std::unique_ptr<pv::DbFile> inner)
        : PassThroughDbFile(std::move(inner)), owner_(owner) {}
    void SetSize(std::int64_t size) override {
        // Resizing spends the same budget as WriteAt, so writesLeft counts both kinds of call. The
        // check comes first: a refused call leaves the real file untouched.
        if (!owner_.TakeWrite()) pv::ThrowIoError("ftruncate()", Path(), EIO);
        Inner().SetSize(size);
    }
    std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t n) override {
        if (!owner_.TakeRead()) pv::ThrowIoError("pread()", Path(), EIO);
        return Inner().ReadAt(offset, buffer, n);
    }
    void WriteAt(std::int64_t offset, const void* data, std::size_t n) override {
        if (!owner_.TakeWrite()) pv::ThrowIoError("pwrite()", Path(), ENOSPC);
        Inner().WriteAt(offset, data, n);
    }
    void Reserve(std::int64_t offset, std::int64_t n) override {
        if (!owner_.TakeReserve()) pv::ThrowIoError("fallocate()", Path(), ENOSPC);
        Inner().Reserve(offset, n);
    }

  private:
    FaultyFiles& owner_;
};

class FullDiskFile : public pv::PassThroughDbFile {
  public:
    FullDiskFile(FullDiskFiles& owner, std::unique_ptr<pv::DbFile> inner)
        : PassThroughDbFile(std::move(inner)), owner_(owner) {}
    void SetSize(std::int64_t size) override {
        const std::int64_t was = Size(), taken = Allocated();
        if (size > was) {
            // Growth into reserved room is already paid for; only the part past it is charged.
            if (size > taken) Take(size - taken, "ftruncate()");
            Inner().SetSize(size);
            return;
        }
        Inner().SetSize(size);
        // Cutting, even to the present size, drops the reservation: a file of 100 bytes reserved
        // up to 160 and set to 100 gives back 60.
        owner_.reservedEnd.erase(Path());
        if (owner_.bytesFree >= 0) owner_.bytesFree += taken - size;
    }
    void WriteAt(std::int64_t offset, const void* data, std::size_t n) override {
        const std::int64_t end = offset + static_cast<std::int64_t>(n);
        const std::int64_t taken = Allocated();
        // The furthest offset the file can reach. With 100 bytes taken and 20 free it is 120, so a
        // write of 50 bytes at 90 stores 30 of them and then fails.
        const std::int64_t room = owner_.bytesFree < 0 ? end : taken + owner_.bytesFree;
        if (end > room) {
            if (room > offset)
                Inner().WriteAt(offset, data, static_cast<std::size_t>(room - offset));
            if (owner_.bytesFree >= 0) owner_.bytesFree = 0;
            pv::ThrowIoError("pwrite()", Path(), ENOSPC);
        }
        // Cannot throw here, because the check above has shown that the free bytes cover it.
        if (end > taken) Take(end - taken, "pwrite()");
        Inner().WriteAt(offset, data, n);
    }
    void Reserve(std::int64_t offset, std::int64_t n) override {
        if (!owner_.reserves) return;
        const std::int64_t end = offset + n;
        const std::int64_t taken = Allocated();
        // Charged before anything is reserved, so a refusal leaves both the file and the accounts
        // as they were.
        if (end > taken) Take(end - taken, "fallocate()");
        Inner().Reserve(offset, n);
        // The larger end is kept, so a shorter reservation made later does not lose room already
        // paid for.
        if (end > Size()) owner_.reservedEnd[Path()] = std::max(end, taken);
    }

  private:
    // What the file holds on the disk: its bytes, and the room reserved behind them.
    std::int64_t Allocated() {
        auto it = owner_.reservedEnd.find(Path());
        // Writes may have carried the file past its recorded reservation, hence the larger of the
        // two.
        return std::max(Size(), it == owner_.reservedEnd.end() ? 0 : it->second);
    }
    // Takes all the bytes or none; a negative bytesFree means no limit and stays unchanged.
    void Take(std::int64_t bytes, const char* call) {
        if (owner_.bytesFree < 0) return;
        if (bytes > owner_.bytesFree) pv::ThrowIoError(call, Path(), ENOSPC);
        owner_.bytesFree -= bytes;
    }
    FullDiskFiles& owner_;
};

// What path holds on the disk for files: its size and the room reserved behind it.
std::int64_t Held(FullDiskFiles& files, const QString& path) {
    const std::int64_t size = std::max<qint64>(QFileInfo(path).size(), 0);
    auto it = files.reservedEnd.find(path);
    return std::max(size, it == files.reservedEnd.end() ? 0 : it->second);
}

}  // namespace

std::unique_ptr<pv::DbFile> FullDiskFiles::Open(const QString& path, pv::OpenMode mode) {
    return std::make_unique<FullDiskFile>(*this, real_.Open(path, mode));
}

std::unique_ptr<pv::DbFile> FullDiskFiles::Create(const QString& path, pv::FileMode mode) {
    // Measured before the call replaces the old file, but credited only after it succeeds, so a
    // throw changes no accounts.
    const std::int64_t was = Held(*this, path);
    auto file = std::make_unique<FullDiskFile>(*this, real_.Create(path, mode));
    reservedEnd.erase(path);
    if (bytesFree >= 0) bytesFree += was;
    return file;
}

void FullDiskFiles::Remove(const QString& path) {
    // Has to be read first: once the file is gone its size reads as 0.
    const std::int64_t was = Held(*this, path);
    real_.Remove(path);
    reservedEnd.erase(path);
    if (bytesFree >= 0) bytesFree += was;
}

// Uses up the successes first, then the failures. With left 2 and failing 1, two calls pass, the
// third fails and the fourth passes again.
bool FaultyFiles::Take(int& left, int& failing) {
    if (left < 0) return true;
    if (left > 0) {
        --left;
        return true;
    }
    if (failing == 0) return true;
    --failing;
    return false;
}

std::unique_ptr<pv::DbFile> FaultyFiles::Wrap(std::unique_ptr<pv::DbFile> inner) {
    // The wrapper keeps a reference to this object, which must therefore outlive the files it
    // hands out.
    return std::make_unique<FaultyFile>(*this, std::move(inner));
}

std::unique_ptr<pv::DbFile> FaultyFiles::Open(const QString& path, pv::OpenMode mode) {
    // Counts attempts, refused ones included; Create adds to the same count and shares the open
    // budget.
    ++opens;
    if (!TakeOpen()) pv::ThrowIoError("open()", path, EAGAIN);
    return Wrap(real_.Open(path, mode));
}

std::unique_ptr<pv::DbFile> FaultyFiles::Create(const QString& path, pv::FileMode mode) {
    ++opens;
    if (!TakeOpen()) pv::ThrowIoError("open()", path, EAGAIN);
    return Wrap(real_.Create(path, mode));
}

pv::DayRecord Day(const pv::DayRecord& tmpl, double date) {
    pv::DayRecord day = tmpl;
    day.Date = date;
    day.Title.assign(QString("day %1").arg(date, 0, 'f', 2));
    // The title rounds to two decimals, so 45000.001 and 45000.002 both read "day 45000.00"; the
    // raw date in the memo still tells them apart.
    std::memcpy(day.Memo + 100, &date, sizeof date);
    return day;
}

void DbTest::SetUp() {
    pv::EventLog::Instance().SetEcho(nullptr);
    pv::EventLog::Instance().Clear();
    group = std::make_unique<pv::Group>();
    // The group shares the fixture's db, so file systems swapped in by ScopedFiles reach its
    // operations too.
    group->Db = &db;
    group->Alias = "Office";
    group->Name = dir.File("days.pvd");
    group->Count = 7;
    group->CountArc = 365;
    pv::BuildTemplate(group->Template, 9, 20, 0);
    WriteDays({});
}

void DbTest::TearDown() {
    pv::EventLog::Instance().Clear();
}

void DbTest::WriteDays(const std::vector<pv::DayRecord>& days, const QString& path) {
    // The file is the bare records end to end, in the order given; no days make an empty file.
    QByteArray bytes(reinterpret_cast<const char*>(days.data()),
                     static_cast<qsizetype>(days.size() * sizeof(pv::DayRecord)));
    pv::WriteFileAtomically(path.isEmpty() ? group->Name : path, bytes);
}

void DbTest::WriteRun(double first, int count) {
    std::vector<pv::DayRecord> days;
    for (int i = 0; i < count; ++i) days.push_back(Day(first + i));
    WriteDays(days);
}

void DbTest::WriteDates(const std::vector<double>& dates) {
    std::vector<pv::DayRecord> days;
    for (double d : dates) days.push_back(Day(d));
    WriteDays(days);
}

std::vector<pv::DayRecord> DbTest::ReadDays(const QString& path) const {
    QByteArray bytes = pv::ReadWholeFile(path.isEmpty() ? group->Name : path);
    // The division drops an incomplete record at the end: two and a half records read as two.
    std::vector<pv::DayRecord> days(static_cast<std::size_t>(bytes.size()) / sizeof(pv::DayRecord));
    if (!days.empty())
        std::memcpy(days.data(), bytes.constData(), days.size() * sizeof(pv::DayRecord));
    return days;
}

std::vector<double> DbTest::Dates(const QString& path) const {
    std::vector<double> dates;
    for (const auto& d : ReadDays(path))
        dates.push_back(double{d.Date});  // a copy: the field is packed
    return dates;
}

QString DbTest::ArchiveFile() const {
    return pv::ArchivePath(group->Name);
}

QStringList DbTest::Log() const {
    return LogTexts();
}

void DbTest::ClearLog() {
    pv::EventLog::Instance().Clear();
}

bool SameBytes(const pv::DayRecord& a, const pv::DayRecord& b) {
    // Compares raw bytes, not values: 0.0 and -0.0 in a double field would differ.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

QString TitleOf(const pv::DayRecord& day) {
    return day.Title.text();
}

FileHolder::FileHolder(const QString& path) {
    fd_ = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    // The lock belongs to this one open of the file, so it also conflicts with other opens in the
    // same process. LOCK_NB reports a lock already held at once instead of hanging the test.
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0)
        ADD_FAILURE() << "cannot hold " << path.toStdString();
}

FileHolder::~FileHolder() {
    // Closing the descriptor releases the lock; it is negative when the open failed.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace pvtest
