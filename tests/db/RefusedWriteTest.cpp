// A change refused after its write failed twice (the sender hears 7000) never reaches the
// files later: not when the space comes back and the server starts again, not when the next
// write finishes what the refused one left in the side file.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "db/Days.h"
#include "db/DbFixture.h"
#include "db/MoveLog.h"
#include "db/PrepareAndRecover.h"

namespace {

using pvtest::kToday;
constexpr double D = kToday;
constexpr int kDays = 10;

enum class Refused { InFront, Behind, InPlace };
enum class Then { Restart, AnotherWrite };

struct RefusedCase {
    const char* name;
    Refused refused;
    Then then;
};
void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedWrite : public pvtest::DbTest, public ::testing::WithParamInterface<RefusedCase> {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        group->CanPrepend = 1;
        group->Count = 1000;
        WriteRun(D, kDays);
        before = ReadDays();
    }

    static double DateOf(Refused r) {
        switch (r) {
            case Refused::InFront:
                return D - 1;
            case Refused::Behind:
                return D + kDays;
            case Refused::InPlace:
                break;
        }
        return D + 3;
    }

    std::int32_t Title(double date, const char* text) {
        pv::Request r{};
        r.Code = pv::kChangeTitle;
        r.Date = date;
        r.Text.assign(QString(text));
        return pv::ApplyChange(*group, r.Code, 0, r);
    }

    // The refused change, on a disk that reserves nothing, where its side file fits and the
    // records it moves do not (a disk that does reserve refuses before anything moves, see
    // DiskFullTest), or (in place, where nothing grows) with the day's writes failing after its
    // record.
    void Refuse(Refused refused) {
        if (refused == Refused::InPlace) {
            ASSERT_EQ(Title(D + 5, "earlier"), 0);  // the side file is there, emptied
            before = ReadDays();
            pvtest::FaultyFiles files;
            pvtest::ScopedFiles scoped(db, &files);
            files.writesLeft = 1;     // the record
            files.failingWrites = 2;  // the day in place, and again on the retry
            ASSERT_EQ(Title(DateOf(refused), "refused"), pv::kWriteFailed);
        } else {
            pvtest::FullDiskFiles files;
            pvtest::ScopedFiles scoped(db, &files);
            files.reserves = false;
            files.bytesFree = 30000;
            ASSERT_EQ(Title(DateOf(refused), "refused"), pv::kWriteFailed);
        }
        EXPECT_EQ(Log(), (QStringList{"Warning! Rewrite the file: " + group->Name,
                                      "Error occurred while writing to file: " + group->Name}));
        ASSERT_TRUE(pv::MoveLeftBehind(db.Files(), group->Name))
            << "the refused write left nothing";
    }

    std::vector<pv::DayRecord> before;
};

TEST_P(RefusedWrite, NeverReachesTheFilesOnceTheSpaceIsBack) {
    const RefusedCase c = GetParam();
    Refuse(c.refused);
    if (HasFatalFailure()) return;

    std::vector<pv::DayRecord> expected = before;
    if (c.then == Then::Restart) {
        pv::PrepareDatabase(*group, kToday);
    } else {
        ASSERT_EQ(Title(D + 7, "later"), 0);
        expected[7].Title.assign(QString("later"));
    }

    EXPECT_FALSE(pv::MoveLeftBehind(db.Files(), group->Name));
    std::vector<pv::DayRecord> now = ReadDays();
    for (const pv::DayRecord& day : now) EXPECT_NE(pvtest::TitleOf(day), "refused");
    // Every other day as it was; the refused one, where it was to be new, a template day.
    if (c.refused == Refused::InFront || c.refused == Refused::Behind) {
        pv::DayRecord tmpl = group->Template;
        tmpl.Date = DateOf(c.refused);
        expected.insert(c.refused == Refused::InFront ? expected.begin() : expected.end(), tmpl);
    }
    ASSERT_EQ(now.size(), expected.size());
    for (std::size_t i = 0; i < now.size(); ++i)
        EXPECT_TRUE(pvtest::SameBytes(now[i], expected[i])) << "day " << i;
}

// The days a workstation reads right after the refusal, before any other write or start: while
// the disk is still full the move left behind cannot be finished, and the read shows the days as
// finishing it will leave them (the refused one a template day), not the half-moved files, and
// changes nothing; with room again the read finishes the move and shows the same days.
TEST_F(RefusedWrite, ReadAfterTheRefusalShowsTheFinishedDays) {
    std::vector<pv::DayRecord> expected = before;
    pv::DayRecord tmpl = group->Template;
    tmpl.Date = D - 1;
    expected.insert(expected.begin(), tmpl);
    // The blocks of a read from day D - 1 + first on.
    auto expectShown = [&](const char* when, int first) {
        for (int i = 0; i < pv::kReplyDays; ++i) {
            pv::DayRecord shown;
            std::memcpy(&shown, pv::DayBlock(group->ReplyBuffer, i), sizeof shown);
            EXPECT_TRUE(pvtest::SameBytes(shown, expected[static_cast<std::size_t>(first + i)]))
                << when << ", day " << first + i;
        }
    };
    pvtest::FullDiskFiles files;
    {
        pvtest::ScopedFiles scoped(db, &files);
        files.reserves = false;
        files.bytesFree = 30000;
        ASSERT_EQ(Title(D - 1, "refused"), pv::kWriteFailed);
        ASSERT_TRUE(pv::MoveLeftBehind(db.Files(), group->Name));
        const QByteArray halfMoved = pv::ReadWholeFile(group->Name);
        ClearLog();
        for (int first : {0, 3}) {
            std::memset(group->ReplyBuffer, 0, sizeof group->ReplyBuffer);
            ASSERT_TRUE(pv::ReadDays(*group, pv::kReplyDays, D - 1 + first));
            expectShown("disk full", first);
        }
        EXPECT_EQ(Log(), QStringList{});
        EXPECT_EQ(pv::ReadWholeFile(group->Name), halfMoved);
        EXPECT_TRUE(pv::MoveLeftBehind(db.Files(), group->Name));
    }
    std::memset(group->ReplyBuffer, 0, sizeof group->ReplyBuffer);
    ASSERT_TRUE(pv::ReadDays(*group, pv::kReplyDays, D - 1));
    EXPECT_FALSE(pv::MoveLeftBehind(db.Files(), group->Name));
    expectShown("room again", 0);
}

// Whichever write of the change fails, and its retry's with it: refused, nothing of it is in
// the files after the next start; accepted, all of it is.
class EveryFailingWrite : public RefusedWrite {};

TEST_P(EveryFailingWrite, RefusedLeavesNothingAcceptedLeavesAll) {
    const RefusedCase c = GetParam();
    int refusals = 0;
    for (int writes = 0; writes < 40; ++writes) {
        SCOPED_TRACE(writes);
        pv::DeleteFileIfExists(pv::MoveLogPath(group->Name));
        WriteRun(D, kDays);
        if (c.refused == Refused::InPlace) {
            ASSERT_EQ(Title(D + 5, "earlier"), 0);
        }
        const std::vector<pv::DayRecord> old = ReadDays();
        std::int32_t result;
        bool failed;
        {
            pvtest::FaultyFiles files;
            pvtest::ScopedFiles scoped(db, &files);
            files.writesLeft = writes;
            files.failingWrites = 2;
            result = Title(DateOf(c.refused), "refused");
            failed = files.failingWrites < 2;
        }
        if (!failed) break;  // past the change's last write
        pv::PrepareDatabase(*group, kToday);
        std::vector<pv::DayRecord> now = ReadDays();
        if (result == 0) {
            bool found = false;
            for (const pv::DayRecord& day : now) found |= pvtest::TitleOf(day) == "refused";
            EXPECT_TRUE(found) << "an acknowledged change is not in the files";
            continue;
        }
        ++refusals;
        ASSERT_EQ(result, pv::kWriteFailed);
        for (const pv::DayRecord& day : now) EXPECT_NE(pvtest::TitleOf(day), "refused");
        std::vector<pv::DayRecord> expected = old;
        if (now.size() > old.size()) {
            pv::DayRecord tmpl = group->Template;
            tmpl.Date = DateOf(c.refused);
            expected.insert(c.refused == Refused::InFront ? expected.begin() : expected.end(),
                            tmpl);
        }
        ASSERT_EQ(now.size(), expected.size());
        for (std::size_t i = 0; i < now.size(); ++i)
            EXPECT_TRUE(pvtest::SameBytes(now[i], expected[i])) << "day " << i;
    }
    EXPECT_GE(refusals, 2);
}

// A Copy Data from the refused day, whichever write of the refused insertion failed: what it
// copies is the day as a read shows it, the template day that finishing the refused move puts
// there, never the refused text that the half-done files may hold in its place.
TEST_F(RefusedWrite, ACopyOfTheRefusedDayNeverCarriesItsText) {
    int refusals = 0;
    for (int writes = 0; writes < 40; ++writes) {
        SCOPED_TRACE(writes);
        pv::DeleteFileIfExists(pv::MoveLogPath(group->Name));
        WriteRun(D, kDays);
        std::int32_t result;
        bool failed;
        {
            pvtest::FaultyFiles files;
            pvtest::ScopedFiles scoped(db, &files);
            files.writesLeft = writes;
            files.failingWrites = 2;
            result = Title(D - 1, "refused");
            failed = files.failingWrites < 2;
        }
        if (!failed) break;
        if (result != pv::kWriteFailed) continue;
        ++refusals;
        group->CopyRequest = {};
        group->CopyRequest.Code = pv::kCopyDataCode;
        group->CopyRequest.SourceDate = D - 1;
        group->CopyRequest.Date = D + 5;
        group->CopyRequest.CopyTitle = 1;
        ASSERT_EQ(pv::CopyDay(*group), 0);
        ASSERT_TRUE(group->ChangeWritten);
        for (const pv::DayRecord& day : ReadDays()) EXPECT_NE(pvtest::TitleOf(day), "refused");
    }
    EXPECT_GE(refusals, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedWrite,
    ::testing::Values(RefusedCase{"InFrontThenRestart", Refused::InFront, Then::Restart},
                      RefusedCase{"InFrontThenAnotherWrite", Refused::InFront, Then::AnotherWrite},
                      RefusedCase{"BehindThenRestart", Refused::Behind, Then::Restart},
                      RefusedCase{"BehindThenAnotherWrite", Refused::Behind, Then::AnotherWrite},
                      RefusedCase{"InPlaceThenRestart", Refused::InPlace, Then::Restart},
                      RefusedCase{"InPlaceThenAnotherWrite", Refused::InPlace, Then::AnotherWrite}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Cases, EveryFailingWrite,
                         ::testing::Values(RefusedCase{"InFront", Refused::InFront, Then::Restart},
                                           RefusedCase{"Behind", Refused::Behind, Then::Restart},
                                           RefusedCase{"InPlace", Refused::InPlace, Then::Restart}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
