/*
 * Breaks moves of day records into small operations grouped into steps, and runs them so that an
 * interrupted run can resume at a step. The methods of MovePlan that build operations pass each
 * one to Add, which ends the open step when the new write would hit something that step reads.
 * RunSteps runs the list in order through RunOp, syncs the files a step wrote and only then
 * reports the step done. Operations must be added in the order they are to run, because the
 * grouping depends on it.
 */
#include "db/Moves.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace pv {
namespace {

constexpr std::int64_t kToTheEnd = std::numeric_limits<std::int64_t>::max();

struct Range {
    std::uint8_t file;
    std::int64_t from, to;  // records [from, to)
    bool Meets(const Range& o) const { return file == o.file && from < o.to && o.from < to; }
};

bool Reads(const MoveOp& op, Range& r) {
    if (op.kind != MoveOp::Copy) return false;
    r = {op.srcFile, op.src, op.src + op.count};
    return true;
}

Range Writes(const MoveOp& op) {
    // A cut claims every record from the new end on, so it never shares a step with an earlier
    // copy that reads behind that end: a rerun would find the source gone.
    if (op.kind == MoveOp::Cut) return {op.dstFile, op.dst, kToTheEnd};
    return {op.dstFile, op.dst, op.dst + op.count};
}

}  // namespace

std::int64_t WholeDay(double date) {
    // NaN, infinities and values outside 32 bits give 0 instead of reaching the cast, which is
    // undefined for values the integer cannot hold. The time of day is dropped: 45000.75 gives
    // 45000.
    if (!std::isfinite(date)) return 0;
    double whole = std::trunc(date);
    if (whole < std::numeric_limits<std::int32_t>::min() ||
        whole > std::numeric_limits<std::int32_t>::max())
        return 0;
    return static_cast<std::int64_t>(whole);
}

// The buffer only grows, and a larger request may invalidate a pointer handed out earlier. Its
// size stops at kMoveBlockRecords, while RunOp reads op.count records into it, so no Copy
// operation may hold more than that.
char* MoveBuffer::Records(std::int64_t count) {
    auto bytes = static_cast<std::size_t>(std::min(count, kMoveBlockRecords) * kDayRecordSize);
    if (bytes_.size() < bytes) bytes_.resize(bytes);
    return bytes_.data();
}

MovePlan::MovePlan(std::int64_t databaseScratch, std::int64_t archiveScratch,
                   std::int64_t blockRecords)
    : scratch_{databaseScratch, archiveScratch},
      block_(blockRecords > 0 ? std::min(blockRecords, kMoveBlockRecords) : kMoveBlockRecords) {}

// A new step starts where an operation would write over what the current step reads: running
// the step again after a crash must find its sources as they were.
void MovePlan::Add(MoveOp op) {
    const Range w = Writes(op);
    Range r{};
    if (ops_.empty()) {
        op.newStep = 1;
    } else {
        // A copy may read what an earlier operation of the same step wrote, since a rerun writes
        // that again first. The new operation is not checked against its own source, so a single
        // copy must not overlap itself.
        for (std::size_t i = stepStart_; i < ops_.size() && !op.newStep; ++i)
            if (Reads(ops_[i], r) && w.Meets(r)) op.newStep = 1;
    }
    if (op.newStep) stepStart_ = ops_.size();
    // A later cut does not lower the extent, so it still counts scratch records that the plan
    // drops again.
    if (op.kind != MoveOp::Cut)
        extent_[op.dstFile] = std::max(extent_[op.dstFile], op.dst + op.count);
    ops_.push_back(op);
}

void MovePlan::Copy(std::uint8_t srcFile, std::int64_t from, std::uint8_t dstFile, std::int64_t to,
                    std::int64_t count) {
    const std::int64_t block = block_;
    for (std::int64_t done = 0; done < count;) {
        std::int64_t k = std::min(block, count - done);
        MoveOp op;
        op.kind = MoveOp::Copy;
        op.srcFile = srcFile;
        op.dstFile = dstFile;
        op.src = from + done;
        op.dst = to + done;
        op.count = k;
        Add(op);
        done += k;
    }
}

void MovePlan::Move(std::uint8_t file, std::int64_t from, std::int64_t to, std::int64_t count) {
    const std::int64_t shift = to - from;
    if (shift == 0 || count <= 0) return;
    const std::int64_t block = block_;
    const std::int64_t distance = shift > 0 ? shift : -shift;

    // With from 0, to 3, count 7 and block 4 the pieces are [4,7) to 7, [1,4) to 4 and [0,1) to 3.
    // The second and third each write over what the piece before them read, so this takes three
    // steps.
    if (distance >= count || 2 * distance >= block) {
        // Pieces of at most the shift never overlap their own source. Towards the end they go
        // from the last record backwards, towards the start from the first on, so each piece
        // lands on records that have already reached their new place.
        const std::int64_t piece = std::min(distance, block);
        if (shift > 0) {
            for (std::int64_t e = from + count; e > from;) {
                std::int64_t s = std::max(from, e - piece);
                Copy(file, s, file, s + shift, e - s);
                e = s;
            }
        } else {
            for (std::int64_t s = from; s < from + count;) {
                std::int64_t e = std::min(from + count, s + piece);
                Copy(file, s, file, s + shift, e - s);
                s = e;
            }
        }
        return;
    }

    // A short shift: each block goes to a scratch slot and from there to its place. The two
    // slots take turns, so a block's way out of its slot and the next block's way in can
    // share one step.
    const std::int64_t scratchSlot[2] = {scratch_[file], scratch_[file] + block};
    int turn = 0;
    // With shift 1, count 10 and block 4 from record 0, the blocks [6,10), [2,6) and [0,2) take
    // four steps: the first way in, two steps that pair a way out with the next way in, and the
    // last way out. With a single slot each way in would overwrite what the open step reads,
    // making six.
    auto viaScratch = [&](std::int64_t s, std::int64_t e) {
        Copy(file, s, file, scratchSlot[turn], e - s);
        Copy(file, scratchSlot[turn], file, s + shift, e - s);
        turn ^= 1;
    };
    if (shift > 0) {
        for (std::int64_t e = from + count; e > from;) {
            std::int64_t s = std::max(from, e - block);
            viaScratch(s, e);
            e = s;
        }
    } else {
        for (std::int64_t s = from; s < from + count;) {
            std::int64_t e = std::min(from + count, s + block);
            viaScratch(s, e);
            s = e;
        }
    }
}

void MovePlan::Template(std::uint8_t file, std::int64_t to, std::int64_t count, double stopDate,
                        std::int64_t back) {
    if (count <= 0) return;
    MoveOp op;
    op.kind = MoveOp::Template;
    op.dstFile = file;
    op.dst = to;
    op.count = count;
    // Nothing is read from src here: it carries the distance in days from the first record to
    // stopDate. With stopDate 100, back 3 and count 3 the records are dated 97, 98 and 99.
    op.src = back;
    op.date = stopDate;
    Add(op);
}

void MovePlan::Day(std::uint8_t file, std::int64_t to) {
    MoveOp op;
    op.kind = MoveOp::Day;
    op.dstFile = file;
    op.dst = to;
    op.count = 1;
    Add(op);
}

void MovePlan::Rewrite(std::uint8_t file, std::int64_t to) {
    MoveOp op;
    op.kind = MoveOp::Rewrite;
    op.dstFile = file;
    op.dst = to;
    op.count = 1;
    Add(op);
}

void MovePlan::Cut(std::uint8_t file, std::int64_t records) {
    MoveOp op;
    op.kind = MoveOp::Cut;
    op.dstFile = file;
    op.dst = records;
    Add(op);
}

std::size_t StepCount(const std::vector<MoveOp>& ops) {
    return static_cast<std::size_t>(
        std::count_if(ops.begin(), ops.end(), [](const MoveOp& op) { return op.newStep != 0; }));
}

// The target file must be set for every operation, the source file for Copy, tmpl for Template,
// and day for Day and Rewrite; none of them is checked for null.
void RunOp(const MoveTargets& targets, const MoveOp& op, MoveBuffer& buffer) {
    DbFile& out = *targets.files[op.dstFile];
    switch (op.kind) {
        case MoveOp::Copy: {
            DbFile& in = *targets.files[op.srcFile];
            char* buf = buffer.Records(op.count);
            auto bytes = static_cast<std::size_t>(RecordOffset(op.count));
            in.ReadExactAt(RecordOffset(op.src), buf, bytes);
            out.WriteAt(RecordOffset(op.dst), buf, bytes);
            break;
        }
        case MoveOp::Template: {
            auto day = std::make_unique<DayRecord>(*targets.tmpl);
            for (std::int64_t j = 0; j < op.count; ++j) {
                day->Date = op.date - static_cast<double>(op.src - j);
                out.WriteAt(RecordOffset(op.dst + j), day.get(), sizeof *day);
            }
            break;
        }
        case MoveOp::Day:
            out.WriteAt(RecordOffset(op.dst), targets.day, sizeof *targets.day);
            break;
        case MoveOp::Rewrite: {
            double stored = 0;
            // The day is written only over a record of the same whole date, so replaying an old
            // rewrite leaves the record alone once another day lies there. A record too short to
            // hold a date is left alone too.
            if (out.ReadAt(RecordOffset(op.dst), &stored, sizeof stored) == sizeof stored &&
                WholeDay(stored) == WholeDay(targets.day->Date))
                out.WriteAt(RecordOffset(op.dst), targets.day, sizeof *targets.day);
            break;
        }
        case MoveOp::Cut:
            out.SetSize(RecordOffset(op.dst));
            break;
        default:
            break;
    }
}

// first is the number of steps already done. With three steps and first 1, step 0 is skipped and
// afterStep gets 2, then 3; with first 3 nothing runs.
void RunSteps(const MoveTargets& targets, const std::vector<MoveOp>& ops, std::size_t first,
              const std::function<void(std::size_t)>& afterStep) {
    MoveBuffer buffer;
    bool written[kMoveFiles] = {false, false};
    auto finish = [&](std::size_t done) {
        // The sync must come before afterStep: progress recorded ahead of the data could make a
        // resumed run skip a step whose records never reached the disk.
        for (int f = 0; f < kMoveFiles; ++f)
            if (written[f]) targets.files[f]->Sync();
        written[0] = written[1] = false;
        afterStep(done);
    };
    std::size_t step = 0;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (i > 0 && ops[i].newStep) {
            if (step >= first) finish(step + 1);
            ++step;
        }
        if (step < first) continue;
        RunOp(targets, ops[i], buffer);
        written[ops[i].dstFile] = true;
    }
    // No further step mark follows the last step, so it is closed here.
    if (!ops.empty() && step >= first) finish(step + 1);
}

void MoveRecords(DbFile& file, std::int64_t from, std::int64_t to, std::int64_t count) {
    const std::int64_t records = file.Size() / kDayRecordSize;
    // Scratch starts behind both the stored records and the place the moved ones will reach, so it
    // overwrites neither.
    const std::int64_t end = std::max(records, std::max(from, to) + count);
    MovePlan plan(end);
    plan.Move(kDatabaseFile, from, to, count);
    if (plan.Extent(kDatabaseFile) > end) plan.Cut(kDatabaseFile, end);
    MoveTargets targets;
    targets.files[kDatabaseFile] = &file;
    RunSteps(targets, plan.Ops(), 0, [](std::size_t) {});
}

}  // namespace pv
