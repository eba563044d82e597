// Power cuts in the moves of the day database: every state a cut could leave in one run of an
// operation (tests/support/PowerCutSim.h) is checked after the next start has finished what
// was left.
#include <gtest/gtest.h>

#include <QMap>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <set>

#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/Messages.h"
#include "db/Days.h"
#include "db/DbFixture.h"
#include "db/DbState.h"
#include "db/GroupDatabase.h"
#include "db/MoveLog.h"
#include "db/Moves.h"
#include "db/PrepareAndRecover.h"
#include "support/PowerCutSim.h"

namespace {

using pvtest::kToday;
constexpr std::int64_t R = pv::kDayRecordSize;
using pvtest::SimFiles;

enum class Op {
    FillGaps,
    FillAndArchive,
    Insertion,
    ChangeInPlace,
    TwoChangesInPlace,
    Append,
    RefusedInsertion
};

struct OpCase {
    const char* name;
    Op op;
};
// A failing case prints as its operation, not as the bytes of the struct.
void PrintTo(const OpCase& c, std::ostream* os) {
    *os << c.name;
}

class PowerCut : public ::testing::TestWithParam<OpCase> {
  protected:
    void SetUp() override {
        pv::EventLog::Instance().SetEcho(nullptr);
        state_.MoveBlockRecords = 4;
        pv::BuildTemplate(*tmpl, 9, 20, 0);
    }
    void TearDown() override {
        state_.MoveBlockRecords = 0;
        pv::EventLog::Instance().Clear();
    }

    std::unique_ptr<pv::GroupDatabase> Group(Op op) const {
        auto g = std::make_unique<pv::GroupDatabase>();
        g->Db = &state_;
        g->Alias = "Cut";
        g->Name = kDb;
        g->CountArc = 1000;
        g->Template = *tmpl;
        g->Count = op == Op::FillAndArchive ? 3 : 1000;
        g->CanPrepend = 1;
        return g;
    }

    // 24 days from 12 days ago, a gap of 2 days after every 5 (none for the day changes).
    QByteArray Original(Op op) const {
        const bool gaps = op == Op::FillGaps || op == Op::FillAndArchive;
        QByteArray out;
        double date = kToday - 12;
        for (int i = 0; i < 24; ++i) {
            pv::DayRecord day = pvtest::Day(*tmpl, date);
            std::memset(day.Reserved1, i + 1, sizeof day.Reserved1);
            out.append(reinterpret_cast<const char*>(&day), sizeof day);
            date += (gaps && i % 5 == 4) ? 3 : 1;
        }
        return out;
    }

    void Run(Op op, pv::GroupDatabase& g) const {
        pv::Request r{};
        r.Code = 2;
        r.Text.assign(QString("changed"));
        std::int32_t result = 0;
        switch (op) {
            case Op::FillGaps:
            case Op::FillAndArchive:
                pv::PrepareDatabase(g, kToday);
                return;
            case Op::Insertion:
                r.Date = kToday - 12.0 - 1;
                break;
            case Op::ChangeInPlace:
                // The notes: a change over several sectors, which a torn write can mix.
                r.Code = 3;
                std::memset(r.Memo, 'n', sizeof r.Memo);
                r.Date = kToday - 5.0;
                break;
            case Op::TwoChangesInPlace:
                // The second reuses the side file the first left, with the first's record
                // perhaps not yet emptied on the disk.
                r.Code = 3;
                std::memset(r.Memo, 'n', sizeof r.Memo);
                r.Date = kToday - 9.0;
                ASSERT_EQ(pv::ApplyChange(g, r.Code, 0, r), 0);
                r.Date = kToday - 5.0;
                break;
            case Op::Append:
                r.Date = kToday + 12.0;
                break;
            case Op::RefusedInsertion:
                // The side file fits on the disk, the moved records do not.
                r.Date = kToday - 12.0 - 1;
                result = pv::kWriteFailed;
                break;
        }
        ASSERT_EQ(pv::ApplyChange(g, r.Code, 0, r), result);
    }

    // The records an in-place change changes (index), the earlier change first.
    static std::vector<qsizetype> ChangedDays(Op op) {
        if (op == Op::TwoChangesInPlace) return {3, 7};
        return {7};
    }

    // Empty when the files after the next start are right for the state's operation.
    // A cut after the operation has returned (done) must find all of it: that is when the
    // request layer confirms a change.
    std::string Check(Op op, bool done, const SimFiles& fs, const QByteArray& original,
                      const QByteArray& expectedDb, const QByteArray& expectedArc) const {
        if (RecordLeft(fs)) return "the side file still holds a record";
        const QByteArray db = fs.Get(kDb), arc = fs.Get(kArc);
        if (done && (db != expectedDb || arc != expectedArc))
            return "the operation had returned, but not all of it is on the disk";
        switch (op) {
            case Op::FillGaps:
            case Op::FillAndArchive:
                if (db != expectedDb) return "the database is not that of an uninterrupted run";
                if (arc != expectedArc) return "the archive is not that of an uninterrupted run";
                return {};
            case Op::Insertion:
            case Op::Append:
                if (db != original && db != expectedDb)
                    return "the database is neither the old one nor the one with the new day";
                return {};
            case Op::ChangeInPlace:
            case Op::TwoChangesInPlace: {
                // A changed day is its old or its new bytes, never a mix of both, and new only
                // when the change before it is; every other day is as it was.
                if (db.size() != original.size()) return "the database changed its size";
                const std::vector<qsizetype> changed = ChangedDays(op);
                bool earlierNew = true;
                for (qsizetype at = 0; at < db.size(); at += R) {
                    const QByteArray day = db.mid(at, R);
                    if (std::find(changed.begin(), changed.end(), at / R) == changed.end()) {
                        if (day != original.mid(at, R)) return "a day that was not changed differs";
                        continue;
                    }
                    const bool isNew = day == expectedDb.mid(at, R);
                    if (!isNew && day != original.mid(at, R))
                        return "a changed day is neither its old nor its new bytes";
                    if (isNew && !earlierNew) return "a change is there without the one before";
                    earlierNew = isNew;
                }
                return {};
            }
            case Op::RefusedInsertion:
                // Cut before the refusal was recorded, the change was never answered and may
                // be in as after any crash; once it was, the day in front is the template.
                if (db.contains("changed") && done) return "the refused change reached the files";
                if (db != original && db.mid(R) != original)
                    return "the database is neither the old one nor the old days behind one new";
                if (db != original && std::memcmp(db.constData(), expectedDb.constData(), 8) != 0)
                    return "the day in front has another date";
                return {};
        }
        return {};
    }

    // A rewrite keeps its side file, emptied, for the next one.
    static bool RecordLeft(const SimFiles& fs) {
        return fs.Has(pv::MoveLogPath(kDb)) &&
               !pv::MoveLogIsEmpty(fs.Get(pv::MoveLogPath(kDb)).left(8));
    }

    static constexpr const char* kDb = "cut.pvd";
    static constexpr const char* kArc = "cut.arc";
    pv::CoreState core;
    mutable pv::DbState state_;  // the real file system, given to every operation
    std::unique_ptr<pv::DayRecord> tmpl = std::make_unique<pv::DayRecord>();
};

TEST_P(PowerCut, EveryStateACutCanLeaveIsRecoveredAtTheNextStart) {
    const Op op = GetParam().op;
    const QByteArray original = Original(op);

    // The recorded run.
    SimFiles before;
    before.Put(kDb, original);
    SimFiles live = before;
    live.StartRecording();
    // Room for the side file and the first block's way through the scratch area behind the
    // end: the move is refused half-way. (The simulated disk reserves nothing, as a file system
    // without fallocate: on one that does, the move is refused before it starts, DiskFullTest.)
    if (op == Op::RefusedInsertion) live.SetBytesFree(5 * R + 30000);
    {
        pvtest::ScopedFiles scoped(state_, &live);
        auto g = Group(op);
        Run(op, *g);
    }
    live.StopRecording();
    live.SetBytesFree(-1);  // the space comes back before the next start
    ASSERT_NE(live.Get(kDb), original) << "the run changed nothing";
    ASSERT_TRUE(op != Op::RefusedInsertion || RecordLeft(live)) << "the refusal left no move";

    // What an uninterrupted run followed by the next start leaves.
    QByteArray expectedDb, expectedArc;
    {
        pvtest::ScopedFiles scoped(state_, &live);
        auto g = Group(op);
        pv::PrepareDatabase(*g, kToday);
        expectedDb = live.Get(kDb);
        expectedArc = live.Get(kArc);
    }
    if (op == Op::RefusedInsertion) {
        ASSERT_FALSE(expectedDb.contains("changed")) << "the refused change reached the files";
    }

    const std::vector<SimFiles::Event> events = live.Events();
    int recovered = 0;
    const pvtest::CutStatesResult result = pvtest::ForEachCutState(
        state_, before, events,
        [&](SimFiles& state) {
            if (RecordLeft(state)) ++recovered;
            auto g = Group(op);
            pv::PrepareDatabase(*g, kToday);
        },
        [&](const SimFiles& state, bool done) {
            return Check(op, done, state, original, expectedDb, expectedArc);
        });
    EXPECT_TRUE(result.failure.empty()) << result.failure;
    if (!std::getenv("PV_POWERCUT_STATE")) {
        EXPECT_GT(recovered, 0) << "no state left a move";
    }
    std::printf("%s: %d states from %zu cut points, %d left a move to finish\n", GetParam().name,
                result.states, SimFiles::CutPoints(events).size(), recovered);
}

INSTANTIATE_TEST_SUITE_P(Operations, PowerCut,
                         ::testing::Values(OpCase{"FillGaps", Op::FillGaps},
                                           OpCase{"FillAndArchive", Op::FillAndArchive},
                                           OpCase{"Insertion", Op::Insertion},
                                           OpCase{"ChangeInPlace", Op::ChangeInPlace},
                                           OpCase{"TwoChangesInPlace", Op::TwoChangesInPlace},
                                           OpCase{"Append", Op::Append},
                                           OpCase{"RefusedInsertion", Op::RefusedInsertion}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
