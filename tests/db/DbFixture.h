// Small generated database files for the engine's tests: a group with its template, days with
// recognisable titles, the files read back, the event log's texts, and a file system that
// fails on request (the fault-injecting seam for the day operations).
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core/CoreState.h"
#include "db/DbFile.h"
#include "db/DbState.h"
#include "db/Records.h"
#include "net/Registry.h"
#include "support/TempDir.h"

namespace pvtest {

constexpr std::int32_t kToday = 45000;

// The real file system, with failures on request: after `opensLeft` / `readsLeft` /
// `writesLeft` / `reservesLeft` calls have succeeded (negative: no failures), the next
// `failingOpens` / `failingReads` / `failingWrites` / `failingReserves` calls fail, and later
// ones succeed again. Writes and reservations fail as on a full disk (ENOSPC).
class FaultyFiles : public pv::DbFileSystem {
  public:
    int opensLeft = -1, failingOpens = 1 << 30;
    int readsLeft = -1, failingReads = 1 << 30;
    int writesLeft = -1, failingWrites = 1 << 30;
    int reservesLeft = -1, failingReserves = 1 << 30;
    int opens = 0;

    std::unique_ptr<pv::DbFile> Open(const QString& path, pv::OpenMode mode) override;
    std::unique_ptr<pv::DbFile> Create(const QString& path, pv::FileMode mode) override;
    bool Exists(const QString& path) override { return real_.Exists(path); }
    void Remove(const QString& path) override { real_.Remove(path); }
    void SyncDirectoryOf(const QString& path) override { real_.SyncDirectoryOf(path); }

    bool TakeOpen() { return Take(opensLeft, failingOpens); }
    bool TakeRead() { return Take(readsLeft, failingReads); }
    bool TakeWrite() { return Take(writesLeft, failingWrites); }
    bool TakeReserve() { return Take(reservesLeft, failingReserves); }

  private:
    pv::RealFileSystem real_;
    static bool Take(int& left, int& failing);
    std::unique_ptr<pv::DbFile> Wrap(std::unique_ptr<pv::DbFile> inner);
};

// The real file system on a nearly full disk: the files may grow by bytesFree bytes in all
// (negative: no limit). A write past that writes what still fits and fails with ENOSPC, as on
// a full disk; overwriting bytes a file has takes no room, cutting or removing a file gives
// its room back. A reservation takes the room behind a file's end that it asks for, or fails
// with ENOSPC taking nothing; writes into it take no more, and a cut of the file (to its own
// size too) or its removal gives it back. With reserves false the file system reserves
// nothing: a reservation passes and takes no room, as where a disk that looked roomy enough
// fills up before the writes.
class FullDiskFiles : public pv::DbFileSystem {
  public:
    std::int64_t bytesFree = -1;
    bool reserves = true;
    // Per path, the end of the room reserved behind the file's size.
    std::map<QString, std::int64_t> reservedEnd;

    std::unique_ptr<pv::DbFile> Open(const QString& path, pv::OpenMode mode) override;
    std::unique_ptr<pv::DbFile> Create(const QString& path, pv::FileMode mode) override;
    bool Exists(const QString& path) override { return real_.Exists(path); }
    void Remove(const QString& path) override;
    void SyncDirectoryOf(const QString& path) override { real_.SyncDirectoryOf(path); }

  private:
    pv::RealFileSystem real_;
};

// Puts a file system in place of db's own for one scope: every operation given db (the
// groups that hold it among them) goes through files until the scope ends.
class ScopedFiles {
  public:
    ScopedFiles(pv::DbState& db, pv::DbFileSystem* files)
        : db_(db), previous_(db.ReplaceFiles(files)) {}
    ~ScopedFiles() { db_.ReplaceFiles(previous_); }
    ScopedFiles(const ScopedFiles&) = delete;
    ScopedFiles& operator=(const ScopedFiles&) = delete;

  private:
    pv::DbState& db_;
    pv::DbFileSystem* previous_;
};

// A template day of date with title "day <date>" and a memo that tells the days apart.
pv::DayRecord Day(const pv::DayRecord& tmpl, double date);

class DbTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    pv::DayRecord Day(double date) const { return pvtest::Day(group->Template, date); }
    void WriteDays(const std::vector<pv::DayRecord>& days, const QString& path = {});
    // Days dated first, first + 1, ... (count of them).
    void WriteRun(double first, int count);
    // One day of each date, in the order given.
    void WriteDates(const std::vector<double>& dates);
    std::vector<pv::DayRecord> ReadDays(const QString& path = {}) const;
    std::vector<double> Dates(const QString& path = {}) const;
    QString ArchiveFile() const;
    // The event log's texts without their time, oldest first.
    QStringList Log() const;
    void ClearLog();

    pv::CoreState core;  // made first and gone last
    pv::DbState db;      // the db layer's state the group is given
    TempDir dir;
    std::unique_ptr<pv::Group> group;
};

bool SameBytes(const pv::DayRecord& a, const pv::DayRecord& b);
QString TitleOf(const pv::DayRecord& day);

// Holds an exclusive lock on a file as another program would: every open of it fails.
class FileHolder {
  public:
    explicit FileHolder(const QString& path);
    ~FileHolder();

  private:
    int fd_;
};

}  // namespace pvtest
