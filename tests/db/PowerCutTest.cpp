// Power cuts: the file seam records every write, cut, sync, creation and removal of one run of
// an operation; from that record the test builds the states a power cut could leave (at each
// sync, any subset of what was written since the last sync of that file or directory, some
// writes torn at 512-byte boundaries) and checks each after the next start has finished what
// was left. Where the subsets are too many a sample is taken; every state has a seed, printed
// when it fails, and PV_POWERCUT_STATE=<seed> replays that one state alone.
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
#include "db/GroupDatabase.h"
#include "db/MoveLog.h"
#include "db/Moves.h"
#include "db/Prepare.h"

namespace {

using pvtest::kToday;
constexpr std::int64_t R = pv::kDayRecordSize;
constexpr std::int64_t kSector = 512;

// Files in memory; while recording, every change is also kept as an event.
class SimFiles : public pv::DbFileSystem {
  public:
    struct Event {
        enum Kind { Write, SetSize, Sync, Create, Remove, SyncDir } kind;
        int inode = -1;
        QString path;
        std::int64_t offset = 0;
        QByteArray bytes;
    };
    QMap<QString, int> dir;
    std::vector<QByteArray> inodes;
    std::vector<Event> events;
    bool recording = false;
    // Bytes the files may still grow by (negative: no limit); past it a write fails as on a
    // full disk.
    std::int64_t bytesFree = -1;

    void Put(const QString& path, const QByteArray& bytes) {
        dir[path] = static_cast<int>(inodes.size());
        inodes.push_back(bytes);
    }
    QByteArray Get(const QString& path) const {
        return dir.contains(path) ? inodes[static_cast<std::size_t>(dir[path])] : QByteArray();
    }

    std::unique_ptr<pv::DbFile> Open(const QString& path, pv::OpenMode) override {
        if (!dir.contains(path)) pv::ThrowIoError("open()", path, ENOENT);
        return std::make_unique<File>(*this, dir[path], path);
    }
    std::unique_ptr<pv::DbFile> Create(const QString& path, pv::FileMode) override {
        if (dir.contains(path)) {
            auto f = std::make_unique<File>(*this, dir[path], path);
            f->SetSize(0);
            return f;
        }
        Put(path, {});
        Record({Event::Create, dir[path], path, 0, {}});
        return std::make_unique<File>(*this, dir[path], path);
    }
    bool Exists(const QString& path) override { return dir.contains(path); }
    void Remove(const QString& path) override {
        if (!dir.contains(path)) return;
        Record({Event::Remove, dir[path], path, 0, {}});
        dir.remove(path);
    }
    void SyncDirectoryOf(const QString&) override { Record({Event::SyncDir, -1, {}, 0, {}}); }

  private:
    void Record(Event e) {
        if (recording) events.push_back(std::move(e));
    }
    class File : public pv::DbFile {
      public:
        File(SimFiles& fs, int inode, QString path)
            : fs_(fs), inode_(inode), path_(std::move(path)) {}
        QByteArray& Bytes() { return fs_.inodes[static_cast<std::size_t>(inode_)]; }
        std::int64_t Size() override { return Bytes().size(); }
        void SetSize(std::int64_t size) override {
            Grow(size);
            Bytes().resize(size, '\0');
            fs_.Record({Event::SetSize, inode_, path_, size, {}});
        }
        std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t n) override {
            std::int64_t k = std::max<std::int64_t>(0, std::min<std::int64_t>(n, Size() - offset));
            if (k > 0)
                std::memcpy(buffer, Bytes().constData() + offset, static_cast<std::size_t>(k));
            return static_cast<std::size_t>(k);
        }
        void WriteAt(std::int64_t offset, const void* data, std::size_t n) override {
            Grow(offset + static_cast<std::int64_t>(n));
            if (Size() < offset + static_cast<std::int64_t>(n)) Bytes().resize(offset + n, '\0');
            std::memcpy(Bytes().data() + offset, data, n);
            fs_.Record({Event::Write, inode_, path_, offset,
                        QByteArray(static_cast<const char*>(data), static_cast<qsizetype>(n))});
        }
        void Sync() override { fs_.Record({Event::Sync, inode_, path_, 0, {}}); }
        const QString& Path() const override { return path_; }

      private:
        void Grow(std::int64_t size) {
            if (fs_.bytesFree < 0 || size <= Size()) return;
            if (size - Size() > fs_.bytesFree) pv::ThrowIoError("pwrite()", path_, ENOSPC);
            fs_.bytesFree -= size - Size();
        }
        SimFiles& fs_;
        int inode_;
        QString path_;
    };
};

// What the disk holds after a power cut: the files as they were before the run, each synced
// change, and of the changes not yet synced those that `keep` picks (a write then perhaps only
// in part, sector by sector).
class Disk {
  public:
    Disk(const SimFiles& before, const std::vector<SimFiles::Event>& events)
        : before_(before), events_(events) {}

    // The points where a cut loses most: just before each sync, and after the last event.
    std::vector<std::size_t> CutPoints() const {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < events_.size(); ++i)
            if (events_[i].kind == SimFiles::Event::Sync ||
                events_[i].kind == SimFiles::Event::SyncDir)
                out.push_back(i);
        out.push_back(events_.size());
        return out;
    }

    // The changes not synced at point, in their order.
    std::vector<std::size_t> Pending(std::size_t point) const {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < point; ++i) {
            const auto& e = events_[i];
            if (e.kind == SimFiles::Event::Sync) {
                std::erase_if(out, [&](std::size_t j) {
                    return IsData(events_[j]) && events_[j].inode == e.inode;
                });
            } else if (e.kind == SimFiles::Event::SyncDir) {
                std::erase_if(out, [&](std::size_t j) { return !IsData(events_[j]); });
            } else {
                out.push_back(i);
            }
        }
        return out;
    }

    // The state after a cut at point, keeping the pending changes that keep says, tearing a
    // kept write where tear says.
    SimFiles State(std::size_t point, const std::function<bool(std::size_t)>& keep,
                   const std::function<bool(std::size_t, std::int64_t)>& tearKeepsSector) const {
        std::vector<std::size_t> pending = Pending(point);
        std::set<std::size_t> lost;
        for (std::size_t j : pending)
            if (!keep(j)) lost.insert(j);
        SimFiles out;
        out.inodes = before_.inodes;
        out.dir = before_.dir;
        for (std::size_t i = 0; i < point; ++i) {
            const auto& e = events_[i];
            if (lost.count(i)) continue;
            const bool synced = std::find(pending.begin(), pending.end(), i) == pending.end();
            if (e.kind == SimFiles::Event::Create) {
                if (static_cast<std::size_t>(e.inode) >= out.inodes.size())
                    out.inodes.resize(static_cast<std::size_t>(e.inode) + 1);
                out.inodes[static_cast<std::size_t>(e.inode)].clear();
                out.dir[e.path] = e.inode;
            } else if (e.kind == SimFiles::Event::Remove) {
                out.dir.remove(e.path);
            } else if (e.kind == SimFiles::Event::SetSize) {
                Inode(out, e.inode).resize(e.offset, '\0');
            } else if (e.kind == SimFiles::Event::Write) {
                QByteArray& b = Inode(out, e.inode);
                const std::int64_t end = e.offset + e.bytes.size();
                for (std::int64_t s = e.offset; s < end;) {
                    std::int64_t next = std::min(end, (s / kSector + 1) * kSector);
                    if (synced || tearKeepsSector(i, s)) {
                        if (b.size() < next) b.resize(next, '\0');
                        std::memcpy(b.data() + s, e.bytes.constData() + (s - e.offset),
                                    static_cast<std::size_t>(next - s));
                    }
                    s = next;
                }
            }
        }
        return out;
    }

  private:
    static bool IsData(const SimFiles::Event& e) {
        return e.kind == SimFiles::Event::Write || e.kind == SimFiles::Event::SetSize;
    }
    static QByteArray& Inode(SimFiles& fs, int inode) {
        if (static_cast<std::size_t>(inode) >= fs.inodes.size())
            fs.inodes.resize(static_cast<std::size_t>(inode) + 1);
        return fs.inodes[static_cast<std::size_t>(inode)];
    }
    const SimFiles& before_;
    const std::vector<SimFiles::Event>& events_;
};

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
        pv::SetMoveBlockRecords(4);
        pv::BuildTemplate(*tmpl, 9, 20, 0);
    }
    void TearDown() override {
        pv::SetMoveBlockRecords(0);
        pv::EventLog::Instance().Clear();
    }

    std::unique_ptr<pv::GroupDatabase> Group(Op op) const {
        auto g = std::make_unique<pv::GroupDatabase>();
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
        return fs.dir.contains(pv::MoveLogPath(kDb)) &&
               !pv::MoveLogIsEmpty(fs.Get(pv::MoveLogPath(kDb)).left(8));
    }

    static constexpr const char* kDb = "cut.pvd";
    static constexpr const char* kArc = "cut.arc";
    pv::CoreState core;
    std::unique_ptr<pv::DayRecord> tmpl = std::make_unique<pv::DayRecord>();
};

TEST_P(PowerCut, EveryStateACutCanLeaveIsRecoveredAtTheNextStart) {
    const Op op = GetParam().op;
    const QByteArray original = Original(op);

    // The recorded run.
    SimFiles before;
    before.Put(kDb, original);
    SimFiles live = before;
    live.recording = true;
    // Room for the side file and the first block's way through the scratch area behind the
    // end: the move is refused half-way.
    if (op == Op::RefusedInsertion) live.bytesFree = 5 * R + 30000;
    {
        pvtest::ScopedFiles scoped(&live);
        auto g = Group(op);
        Run(op, *g);
    }
    live.recording = false;
    live.bytesFree = -1;  // the space comes back before the next start
    ASSERT_NE(live.Get(kDb), original) << "the run changed nothing";
    ASSERT_TRUE(op != Op::RefusedInsertion || RecordLeft(live)) << "the refusal left no move";

    // What an uninterrupted run followed by the next start leaves.
    QByteArray expectedDb, expectedArc;
    {
        pvtest::ScopedFiles scoped(&live);
        auto g = Group(op);
        pv::PrepareDatabase(*g, kToday);
        expectedDb = live.Get(kDb);
        expectedArc = live.Get(kArc);
    }
    if (op == Op::RefusedInsertion) {
        ASSERT_FALSE(expectedDb.contains("changed")) << "the refused change reached the files";
    }

    Disk disk(before, live.events);
    const std::vector<std::size_t> points = disk.CutPoints();
    const char* replay = std::getenv("PV_POWERCUT_STATE");
    int states = 0, recovered = 0;
    std::string failure;

    // State seed: point index * 1000 + variant. Variants 0..31 are subsets (all of them when
    // there are at most 5 pending changes, else a sample, with none and all among them), 40..51
    // random subsets with torn writes.
    auto runState = [&](unsigned seed) {
        if (seed / 1000 >= points.size()) {
            failure = "no state has seed " + std::to_string(seed);
            return;
        }
        const std::size_t point = points[seed / 1000];
        const unsigned variant = seed % 1000;
        const std::vector<std::size_t> pending = disk.Pending(point);
        std::mt19937 random(seed);
        std::set<std::size_t> kept;
        if (variant < 32 && pending.size() <= 5) {
            for (std::size_t k = 0; k < pending.size(); ++k)
                if (variant & (1u << k)) kept.insert(pending[k]);
        } else if (variant == 0) {
        } else if (variant == 1) {
            kept.insert(pending.begin(), pending.end());
        } else {
            for (std::size_t j : pending)
                if (random() & 1) kept.insert(j);
        }
        const bool torn = variant >= 40;
        SimFiles state = disk.State(
            point, [&](std::size_t j) { return kept.count(j) > 0; },
            [&](std::size_t, std::int64_t) { return !torn || (random() & 1); });
        const bool leftMove = RecordLeft(state);
        {
            pvtest::ScopedFiles scoped(&state);
            auto g = Group(op);
            pv::PrepareDatabase(*g, kToday);
        }
        ++states;
        std::string v =
            Check(op, point == live.events.size(), state, original, expectedDb, expectedArc);
        if (!v.empty() && failure.empty())
            failure = "state seed " + std::to_string(seed) + " (cut before event " +
                      std::to_string(point) + " of " + std::to_string(live.events.size()) + ", " +
                      std::to_string(pending.size()) + " changes not synced): " + v +
                      "; replay it with PV_POWERCUT_STATE=" + std::to_string(seed);
        if (v.empty() && leftMove) ++recovered;
    };

    if (replay) {
        runState(static_cast<unsigned>(std::strtoul(replay, nullptr, 10)));
    } else {
        for (std::size_t p = 0; p < points.size() && failure.empty(); ++p) {
            const std::size_t pending = disk.Pending(points[p]).size();
            const unsigned subsets = pending <= 5 ? (1u << pending) : 20u;
            for (unsigned v = 0; v < subsets && failure.empty(); ++v)
                runState(static_cast<unsigned>(p * 1000 + v));
            for (unsigned v = 40; v < 52 && failure.empty() && pending > 0; ++v)
                runState(static_cast<unsigned>(p * 1000 + v));
        }
    }
    EXPECT_TRUE(failure.empty()) << failure;
    if (!replay) {
        EXPECT_GT(recovered, 0) << "no state left a move";
    }
    std::printf("%s: %d states from %zu cut points, %d finished a move left behind\n",
                GetParam().name, states, points.size(), recovered);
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
