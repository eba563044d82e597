// The moves on a disk that is full or nearly so. A move reserves all the room it needs before
// it moves a record, so for every amount of free room it either goes through whole or is
// refused with every file as it was, its room given back, and the group's days still readable;
// once the room is there the same change goes through. A move that a crash left and that the
// full disk does not let finish is read as it will be once finished.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <cstring>
#include <optional>
#include <ostream>

#include "db/Days.h"
#include "db/DbFixture.h"
#include "db/GroupDatabase.h"
#include "db/LeftBehind.h"
#include "db/MoveLog.h"
#include "db/Moves.h"
#include "db/PrepareAndRecover.h"

namespace {

using pvtest::kToday;
constexpr double D = kToday;
constexpr std::int64_t R = pv::kDayRecordSize;
constexpr int kDays = 12;

enum class Move {
    InFront,      // a change to the day before the first: insertion at the start
    Between,      // a change to a missing day between two stored ones
    Behind,       // a change to the day after the last: append
    CopyInFront,  // a Copy Data onto the day before the first
    InPlace,      // a change to a stored day, the first one, which makes the rewrites' side file
    FillGaps,     // the start-up's gap filling
    Archive,      // the start-up's archiving into a new archive
    ArchiveMore,  // ... into an archive that holds days already, gaps filled on the way
};

struct DiskFullCase {
    const char* name;
    Move move;
};
void PrintTo(const DiskFullCase& c, std::ostream* os) {
    *os << c.name;
}

// What the files of the group are: the database, the archive and the side file (each absent,
// or its bytes).
struct Files {
    std::optional<QByteArray> db, arc, side;
    bool operator==(const Files& o) const = default;
};

class DiskFull : public pvtest::DbTest, public ::testing::WithParamInterface<DiskFullCase> {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        db.MoveBlockRecords = 4;  // several blocks and the scratch area in a small file
    }
    void TearDown() override {
        db.MoveBlockRecords = 0;
        DbTest::TearDown();
    }

    // The group's files as the case starts from.
    void Build(Move m) {
        pv::DeleteFileIfExists(ArchiveFile());
        pv::DeleteFileIfExists(pv::MoveLogPath(group->Name));
        group->CanPrepend = 1;
        group->Count = 1000;
        std::vector<double> dates;
        for (int i = 0; i < kDays; ++i) dates.push_back(D + i);
        switch (m) {
            case Move::Between:
                dates.erase(dates.begin() + 4);  // D + 4 is missing
                break;
            case Move::FillGaps:
                dates = {D, D + 1, D + 4, D + 5, D + 6, D + 9, D + 10, D + 11};
                break;
            case Move::Archive:
                group->Count = 2;  // of the days before D + 9, all but 2 go
                break;
            case Move::ArchiveMore:
                group->Count = 2;
                dates = {D, D + 1, D + 3, D + 4, D + 5, D + 6, D + 7, D + 10, D + 11};
                WriteDates({D - 3, D - 2, D - 1});
                pv::RenameFile(group->Name, ArchiveFile());
                break;
            default:
                break;
        }
        WriteDates(dates);
    }

    // Runs the move; its result as a request would see it: true when the day went in.
    bool Run(Move m) {
        pv::Request r{};
        r.Code = pv::kChangeTitle;
        r.Text.assign(QString("new day"));
        switch (m) {
            case Move::InFront:
                r.Date = D - 1;
                break;
            case Move::Between:
                r.Date = D + 4;
                break;
            case Move::Behind:
                r.Date = D + kDays;
                break;
            case Move::InPlace:
                r.Date = D + 3;
                break;
            case Move::CopyInFront:
                group->CopyRequest = {};
                group->CopyRequest.Code = pv::kCopyDataCode;
                group->CopyRequest.SourceDate = D + 2;
                group->CopyRequest.Date = D - 1;
                group->CopyRequest.CopyTitle = 1;
                group->LastWriteFailed = false;
                return pv::CopyDay(*group) == 0 && !group->LastWriteFailed;
            case Move::FillGaps:
            case Move::Archive:
            case Move::ArchiveMore:
                pv::PrepareDatabase(*group, kToday + 9);
                return Log().isEmpty();
        }
        return pv::ApplyChange(*group, r.Code, 0, r) == 0;
    }

    // The rows a refusal of the move logs.
    QStringList RefusalLog(Move m) const {
        const QString rewrite = "Warning! Rewrite the file: " + group->Name;
        const QString failed = "Error occurred while writing to file: " + group->Name;
        switch (m) {
            case Move::CopyInFront:
                return {failed};
            case Move::FillGaps:
                return {"Office -> Error correction of database."};
            case Move::Archive:
            case Move::ArchiveMore:
                return {"Error in structure of Database:Office"};
            default:
                return {rewrite, failed};
        }
    }

    Files Now() const {
        auto read = [](const QString& path) -> std::optional<QByteArray> {
            if (!QFileInfo::exists(path)) return std::nullopt;
            return pv::ReadWholeFile(path);
        };
        return {read(group->Name), read(ArchiveFile()), read(pv::MoveLogPath(group->Name))};
    }

    // The days a workstation reads from the first stored day on match the database's records.
    void ExpectReadable(const char* when) {
        const std::vector<pv::DayRecord> stored = ReadDays();
        ASSERT_FALSE(stored.empty());
        const double first = stored.front().Date;
        ASSERT_TRUE(pv::ReadDays(*group, pv::kReplyDays, first)) << when;
        for (int i = 0; i < pv::kReplyDays && i < static_cast<int>(stored.size()); ++i) {
            pv::DayRecord shown;
            std::memcpy(&shown, pv::DayBlock(group->ReplyBuffer, i), sizeof shown);
            if (stored[static_cast<std::size_t>(i)].Date != first + i) break;  // a gap
            EXPECT_TRUE(pvtest::SameBytes(shown, stored[static_cast<std::size_t>(i)]))
                << when << ", day " << i;
        }
    }
};

// For every amount of free room, from none up to what the move needs: refused with nothing
// moved and the room given back, or through whole; never a move left half done. Then the
// refused move goes through as soon as the room is back.
TEST_P(DiskFull, RefusedWithNothingMovedUntilTheRoomIsThere) {
    const Move m = GetParam().move;
    Build(m);
    const Files original = Now();
    ASSERT_TRUE(Run(m)) << Log().join("\n").toStdString();
    const Files moved = Now();
    ASSERT_NE(moved, original);

    int refusals = 0;
    bool through = false;
    for (std::int64_t room = 0; room < 40 * R && !through; room += R / 4) {
        SCOPED_TRACE(room);
        Build(m);
        ClearLog();
        pvtest::FullDiskFiles files;
        pvtest::ScopedFiles scoped(db, &files);
        files.bytesFree = room;
        through = Run(m);
        if (through) {
            EXPECT_TRUE(Now() == moved) << "not the files of the move on a roomy disk";
            break;
        }
        ++refusals;
        EXPECT_EQ(Log(), RefusalLog(m));
        EXPECT_TRUE(Now() == original) << "the refused move changed the files";
        EXPECT_FALSE(pv::MoveLeftBehind(db.Files(), group->Name));
        EXPECT_EQ(files.bytesFree, room) << "room stays taken after the refusal";
        ClearLog();
        ExpectReadable("disk full");
        EXPECT_EQ(Log(), QStringList{});
        EXPECT_TRUE(Now() == original);
        if (HasFailure()) return;
    }
    EXPECT_TRUE(through) << "the move never went through";
    EXPECT_GE(refusals, 4);

    // Refused on a full disk, then the room comes back: the same change goes through.
    Build(m);
    pvtest::FullDiskFiles files;
    pvtest::ScopedFiles scoped(db, &files);
    files.bytesFree = 0;
    ASSERT_FALSE(Run(m));
    files.bytesFree = -1;
    ClearLog();
    ASSERT_TRUE(Run(m)) << Log().join("\n").toStdString();
    EXPECT_TRUE(Now() == moved) << "not the files of the move on a roomy disk";
    ExpectReadable("room again");
}

INSTANTIATE_TEST_SUITE_P(Moves, DiskFull,
                         ::testing::Values(DiskFullCase{"InsertionInFront", Move::InFront},
                                           DiskFullCase{"InsertionBetween", Move::Between},
                                           DiskFullCase{"Append", Move::Behind},
                                           DiskFullCase{"CopyInFront", Move::CopyInFront},
                                           DiskFullCase{"ChangeInPlace", Move::InPlace},
                                           DiskFullCase{"GapFilling", Move::FillGaps},
                                           DiskFullCase{"Archiving", Move::Archive},
                                           DiskFullCase{"ArchivingIntoAnArchive",
                                                        Move::ArchiveMore}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A move left behind ----------------------------------------------------------------------

enum class Left { Insertion, RefusedInsertion, GapFilling, GapFillingAndArchiving };

struct LeftCase {
    const char* name;
    Left left;
};
void PrintTo(const LeftCase& c, std::ostream* os) {
    *os << c.name;
}

class MoveLeftOnAFullDisk : public pvtest::DbTest, public ::testing::WithParamInterface<LeftCase> {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        db.MoveBlockRecords = 4;
    }
    void TearDown() override {
        db.MoveBlockRecords = 0;
        DbTest::TearDown();
    }

    std::int32_t Today() const {
        return GetParam().left == Left::GapFillingAndArchiving ? kToday + 9 : kToday;
    }

    // The files as a process that died after `writes` writes of the operation leaves them
    // (every later write fails, the retry's and the refusal's too); a refused insertion has
    // its refusal recorded afterwards, as the retry's failure does when it can.
    void Interrupt(int writes) {
        pv::DeleteFileIfExists(ArchiveFile());
        pv::DeleteFileIfExists(pv::MoveLogPath(group->Name));
        group->CanPrepend = 1;
        group->Count = GetParam().left == Left::GapFillingAndArchiving ? 2 : 1000;
        const bool insertion =
            GetParam().left == Left::Insertion || GetParam().left == Left::RefusedInsertion;
        if (insertion)
            WriteRun(D, kDays);
        else
            WriteDates({D, D + 1, D + 4, D + 5, D + 6, D + 9, D + 10, D + 11});
        {
            pvtest::FaultyFiles files;
            pvtest::ScopedFiles scoped(db, &files);
            files.writesLeft = writes;
            if (insertion) {
                pv::Request r{};
                r.Code = pv::kChangeTitle;
                r.Date = D - 1;
                r.Text.assign(QString("new day"));
                pv::ApplyChange(*group, r.Code, 0, r);
            } else {
                pv::PrepareDatabase(*group, Today());
            }
        }
        if (GetParam().left == Left::RefusedInsertion &&
            pv::MoveLeftBehind(db.Files(), group->Name))
            pv::RefuseMoveLeftBehind(db.Files(),
                                     *db.Files().Open(group->Name, pv::OpenMode::ReadWrite));
        db.LeftBehind.Clear(group->Name);  // the next process knows nothing of this one
        ClearLog();
    }

    // All the bytes of the database as the move left behind will leave it; empty when no
    // move record is left.
    QByteArray Viewed() {
        auto file = db.Files().Open(group->Name, pv::OpenMode::Read);
        std::unique_ptr<pv::DbFile> view = pv::FinishedMoveView(db.Files(), *file);
        if (!view) return {};
        QByteArray bytes(static_cast<qsizetype>(view->Size()), '\0');
        view->ReadExactAt(0, bytes.data(), static_cast<std::size_t>(bytes.size()));
        return bytes;
    }
};

// For every point a move can be cut short at: the view of it finished is what finishing it
// gives, byte for byte. A start on a full disk that cannot finish it logs the structure error,
// not a misordered file, and the days a workstation reads then are the finished ones; the
// files stay as they were until the room is back and the move is finished.
TEST_P(MoveLeftOnAFullDisk, IsReadAsFinishedUntilItCanBe) {
    int left = 0, unfinished = 0;
    for (int writes = 0; writes < 200; ++writes) {
        SCOPED_TRACE(writes);
        Interrupt(writes);
        if (!pv::FileExists(pv::MoveLogPath(group->Name))) break;  // the operation got through
        const QByteArray viewed = Viewed();
        if (viewed.isEmpty()) continue;  // its record never got written: nothing has moved
        ++left;

        pvtest::FullDiskFiles files;
        {
            pvtest::ScopedFiles scoped(db, &files);
            files.bytesFree = 0;
            const QByteArray before = pv::ReadWholeFile(group->Name);
            pv::OpenGroupDatabase(*group, Today());
            EXPECT_FALSE(Log().contains(
                "Database Structure Error. Correction required. See Settings -> Office"));
            if (!pv::MoveLeftBehind(db.Files(), group->Name)) {
                // The rest needed no room: the start finished it.
                EXPECT_EQ(pv::ReadWholeFile(group->Name), viewed);
                continue;
            }
            ++unfinished;
            EXPECT_EQ(Log().value(0), "Error in structure of Database:Office");
            EXPECT_EQ(pv::ReadWholeFile(group->Name), before);
            ClearLog();
            for (double from : {D - 1, D + 3}) {
                ASSERT_TRUE(pv::ReadDays(*group, pv::kReplyDays, from));
                for (int i = 0; i < pv::kReplyDays; ++i) {
                    const std::uint8_t* shown = pv::DayBlock(group->ReplyBuffer, i);
                    double date;
                    std::memcpy(&date, shown, sizeof date);
                    ASSERT_EQ(date, from + i);
                    bool found = false;
                    for (qsizetype at = 0; at < viewed.size(); at += R)
                        if (std::memcmp(viewed.constData() + at, &date, sizeof date) == 0) {
                            EXPECT_EQ(std::memcmp(viewed.constData() + at, shown, R), 0)
                                << "day " << date;
                            found = true;
                        }
                    if (!found) {
                        pv::DayRecord tmpl = group->Template;
                        tmpl.Date = date;
                        EXPECT_EQ(std::memcmp(&tmpl, shown, R), 0) << "day " << date;
                    }
                }
            }
            EXPECT_EQ(Log(), QStringList{});
            EXPECT_EQ(pv::ReadWholeFile(group->Name), before);
        }
        ASSERT_TRUE(pv::ReadDays(*group, pv::kReplyDays, D));
        EXPECT_EQ(Log(), QStringList{"Finished interrupted move in " + group->Name});
        EXPECT_FALSE(pv::MoveLeftBehind(db.Files(), group->Name));
        EXPECT_EQ(pv::ReadWholeFile(group->Name), viewed);
        if (HasFailure()) return;
    }
    EXPECT_GE(left, 4);
    EXPECT_GE(unfinished, 1);
}

INSTANTIATE_TEST_SUITE_P(Moves, MoveLeftOnAFullDisk,
                         ::testing::Values(LeftCase{"Insertion", Left::Insertion},
                                           LeftCase{"RefusedInsertion", Left::RefusedInsertion},
                                           LeftCase{"GapFilling", Left::GapFilling},
                                           LeftCase{"GapFillingAndArchiving",
                                                    Left::GapFillingAndArchiving}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
