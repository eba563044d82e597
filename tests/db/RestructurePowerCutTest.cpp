// Power cuts in a restructure: every state a cut could leave in one run (tests/support/
// PowerCutSim.h) is checked after the next start. Each day must then be there once, with its
// newest content: the files are the old ones (the run had not made its sorted file durable) or
// the finished run's, with no scratch file beside them and a copy only when it is whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "RestructureFixture.h"
#include "core/CoreState.h"
#include "core/EventLog.h"
#include "db/DbFixture.h"
#include "db/DbState.h"
#include "db/GroupDatabase.h"
#include "db/PrepareAndRecover.h"
#include "db/Restructure.h"
#include "db/RestructureLog.h"
#include "support/PowerCutSim.h"

namespace {

using pvtest::Records;
using pvtest::SimFiles;

constexpr double kBase = 45000;
constexpr const char* kDb = "cut.pvd";
constexpr const char* kArc = "cut.arc";
constexpr const char* kCopy = "cut.pvd_Copy_03-03-26 - 9-05";

struct CutCase {
    const char* name;
    bool overlap;             // a day in both files: S is written out, not linked to T
    bool noDatabase = false;  // the database file removed by hand: the run makes it anew
};
void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.name;
}

QByteArray Bytes(const Records& records) {
    QByteArray out;
    for (const QByteArray& r : records) out += r;
    return out;
}

class RestructurePowerCut : public ::testing::TestWithParam<CutCase> {
  protected:
    void SetUp() override { pv::EventLog::Instance().SetEcho(nullptr); }
    void TearDown() override { pv::EventLog::Instance().Clear(); }

    pv::RestructureJob Job() const {
        pv::RestructureJob job;
        job.DBPath = kDb;
        job.MaxArchive = 365;
        job.BeginDate = kBase + 1;
        job.EndDate = kBase + 20;
        job.SplitDate = kBase + 6;  // days 6-12 leave the archive for the database
        job.MakeCopy = true;
        job.Now = QDateTime(QDate(2026, 3, 3), QTime(9, 5));
        return job;
    }

    // The next start-up's preparation of the group. A database still missing fails it, as it
    // fails the start-up of that group.
    void NextStart() {
        auto g = std::make_unique<pv::GroupDatabase>();
        g->Db = &db;
        g->Alias = "Cut";
        g->Name = kDb;
        g->Count = 1000;
        g->CountArc = 1000;
        pv::BuildTemplate(g->Template, 9, 20, 0);
        try {
            pv::PrepareDatabase(*g, static_cast<std::int32_t>(kBase + 20));
        } catch (const pv::IoError&) {
        }
    }

    pv::CoreState core;

    pv::DbState db;  // the real file system, given to every operation
};

TEST_P(RestructurePowerCut, EveryDayIsThereOnceWithItsNewestContentAfterTheNextStart) {
    const bool noDatabase = GetParam().noDatabase;
    const Records archive = pvtest::Days(kBase + 1, noDatabase ? kBase + 20 : kBase + 12, "arc");
    const Records database =
        noDatabase ? Records{}
                   : pvtest::Days(GetParam().overlap ? kBase + 12 : kBase + 13, kBase + 20, "db");
    SimFiles before;
    if (!noDatabase) before.Put(kDb, Bytes(database));
    before.Put(kArc, Bytes(archive));

    SimFiles live = before;
    live.StartRecording();
    {
        pvtest::ScopedFiles scoped(db, &live);
        pv::Restructure(db, Job());
    }
    live.StopRecording();
    const auto ref = pvtest::ReferenceRestructure(archive, database, 365, 2000000, kBase + 1,
                                                  kBase + 20, kBase + 6);
    ASSERT_EQ(live.Get(kDb), Bytes(ref.database));
    ASSERT_EQ(live.Get(kArc), Bytes(ref.archive));

    // What the next start leaves after no run, and after the uninterrupted one.
    SimFiles oldAfter = before, newAfter = live;
    for (SimFiles* fs : {&oldAfter, &newAfter}) {
        pvtest::ScopedFiles scoped(db, fs);
        NextStart();
    }
    const QByteArray wholeCopy = Bytes(archive) + Bytes(database);
    ASSERT_EQ(live.Get(kCopy), wholeCopy);

    int finished = 0, discarded = 0;
    const pvtest::CutStatesResult result = pvtest::ForEachCutState(
        db, before, live.Events(),
        [&](SimFiles& state) {
            const bool sorted = state.Has(pv::RestructureLogPath(kDb));
            const bool scratch =
                state.Has("cut.tmp") || state.Has("cut.tm~") || state.Has("cut.cp~");
            NextStart();
            if (sorted && state.Get(kDb) == newAfter.Get(kDb) &&
                state.Get(kArc) == newAfter.Get(kArc))
                ++finished;
            else if (sorted || scratch)
                ++discarded;
        },
        [&](const SimFiles& state, bool done) -> std::string {
            const bool isOld = state.Has(kDb) == oldAfter.Has(kDb) &&
                               state.Get(kDb) == oldAfter.Get(kDb) &&
                               state.Get(kArc) == oldAfter.Get(kArc);
            const bool isNew =
                state.Get(kDb) == newAfter.Get(kDb) && state.Get(kArc) == newAfter.Get(kArc);
            if (done && !isNew) return "the run had returned, but its files are not on the disk";
            if (!isOld && !isNew) return "the files are neither the old ones nor the finished ones";
            for (const QString& p : state.Paths()) {
                if (p == kDb || p == kArc) continue;
                if (p != kCopy) return "left behind: " + p.toStdString();
                if (state.Get(p) != wholeCopy) return "a copy that is not whole";
            }
            return {};
        });
    EXPECT_TRUE(result.failure.empty()) << result.failure;
    if (!std::getenv("PV_POWERCUT_STATE")) {
        EXPECT_GT(finished, 0) << "no state was finished from its sorted file";
        EXPECT_GT(discarded, 0) << "no state had scratch files to remove";
    }
    std::printf("%s: %d states, %d finished from the sorted file, %d with scratch removed\n",
                GetParam().name, result.states, finished, discarded);
}

INSTANTIATE_TEST_SUITE_P(Files, RestructurePowerCut,
                         ::testing::Values(CutCase{"InOrder", false}, CutCase{"Overlap", true},
                                           CutCase{"NoDatabase", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
