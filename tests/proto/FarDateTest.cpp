// A write far in front of the first stored day: the next start would fill every day in
// between, so anything more than ten years in front is refused before the file is touched.
#include "ProtoFixture.h"

using namespace pvtest;

namespace {

const QString kA = "127.0.0.2", kB = "127.0.0.3";
// Must match the server's log text exactly: a refused case expects it once, an accepted case not
// at all.
const QString kFarLine =
    "Unable to save data more than 3660 days before the first day of database - Group 1";

enum class Kind { Change, Copy };

struct Case {
    const char* name;
    Kind kind;
    int storedDays;  // from today on; 0: an empty database
    // The first stored day is today, so with days stored -3660 is the last offset accepted and
    // -3661 the first refused.
    double offset;   // the target day, counted from today
    bool accepted;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class FarDates : public ProtoTest, public ::testing::WithParamInterface<Case> {};

TEST_P(FarDates, AreRefusedBeforeAnythingIsWritten) {
    const Case c = GetParam();
    if (c.storedDays > 0)
        WriteDatabase("g.pvd", today_, c.storedDays);
    else
        dir_.Write("g.pvd", {});
    StartServer({{kA + "::Anna", kB + "::Boris"}}, {.Databases = {"g.pvd"}});
    pvws::Workstation& a = Online(kA);
    pvws::Workstation& b = Online(kB);
    // Waits out the frames from both coming online, so that what is counted from mb on stems from
    // the request alone.
    SentSoFar(a, 0);
    SentSoFar(b, 0);
    const std::size_t mb = b.FrameCount();
    const QByteArray before = dir_.Read("g.pvd");
    const double target = today_ + c.offset;

    // Both kinds end up as a Request, so the refusal can be compared with it byte for byte. The
    // copy's source, today + 1, is one of the five stored days.
    const pv::Request sent =
        c.kind == Kind::Change
            ? TitleChange(target, "far", 5)
            : pvws::RequestOf(pvws::CopyRequest(today_ + 1, target, pvws::CopySections{}));
    // Takes acceptance and refusal alike, so a wrong outcome fails in the checks below instead of
    // running out the wait.
    pvws::Frame answer = Ask(a, pvws::Bytes(sent), [](const pvws::Frame& f) {
        return f.Code() == pv::kNoticeCode || f.Code() == pv::kRefusalCode ||
               Matches(f, pv::kDayReplyCode, pv::kDayReplyCopy);
    });

    if (c.accepted) {
        EXPECT_NE(answer.Code(), pv::kRefusalCode);
        EXPECT_FALSE(LogHas(kFarLine));
        bool stored = false;
        // Looked up by date, because a day's position in the file depends on where the database
        // now starts.
        for (const pv::DayRecord& d : StoredDays("g.pvd")) stored = stored || d.Date == target;
        EXPECT_TRUE(stored) << "day " << target;
        EXPECT_FALSE(SentSoFar(b, mb).empty()) << "the group hears of it";
    } else {
        // A refusal is the request itself with two fields changed: a title change comes back with
        // OrigCode 2.
        pv::Request expected = sent;
        expected.Code = pv::kRefusalCode;
        expected.OrigCode = sent.Code;
        EXPECT_EQ(answer.Body, pvws::Bytes(expected));
        EXPECT_EQ(dir_.Read("g.pvd"), before);
        EXPECT_FALSE(pv::FileExists(dir_.File("g.pvd.journal")));
        EXPECT_EQ(LogCount(kFarLine), 1) << Log().join('\n').toStdString();
        // The identify reply SentSoFar waits for comes behind anything sent earlier, so empty
        // means nothing was passed on.
        EXPECT_TRUE(SentSoFar(b, mb).empty());
    }
}

// The limit counts only in front of a first day: 20000 days behind is accepted, and so is 20000
// before today in an empty database.
INSTANTIATE_TEST_SUITE_P(
    TenYears, FarDates,
    ::testing::Values(Case{"ChangeTenYearsBefore", Kind::Change, 5, -3660, true},
                      Case{"ChangeOneDayMore", Kind::Change, 5, -3661, false},
                      Case{"ChangeFarBefore", Kind::Change, 5, -20000, false},
                      Case{"CopyTenYearsBefore", Kind::Copy, 5, -3660, true},
                      Case{"CopyOneDayMore", Kind::Copy, 5, -3661, false},
                      Case{"ChangeFarBehind", Kind::Change, 5, 20000, true},
                      Case{"ChangeInAnEmptyDatabase", Kind::Change, 0, -20000, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
