/*
 * Keeps a file system in memory, notes each change made to it, and rebuilds from those notes the
 * contents a disk could hold after a power cut. Names lead to inode numbers and inode numbers to
 * bytes, so a handle, a rename and a link all work on shared contents under one mutex. While
 * recording is on, changes and syncs become an ordered list of events. From that list the static
 * methods work out which changes were not yet durable at a cut and replay a chosen part of them
 * onto a copy of the starting state. The functions at the end go through many such choices, run a
 * restart on each and report the first one the check rejects.
 */
#include "support/PowerCutSim.h"

#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>

namespace pvtest {
namespace {

// The unit in which an unsynced write can be torn: a piece within one sector is kept or lost as a
// whole.
constexpr std::int64_t kSector = 512;

// "a/b" gives "a" and a bare "b" gives ".". List and Pending compare this text exactly, so a
// directory must be spelled the same way everywhere.
QString DirectoryOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? QString(".") : path.left(slash);
}

QString NameOf(const QString& path) {
    return path.mid(path.lastIndexOf('/') + 1);
}

// Tells the two kinds of change apart: contents become durable through Sync on their inode, names
// through SyncDir on their directory.
bool IsData(const SimFiles::Event& e) {
    return e.kind == SimFiles::Event::Write || e.kind == SimFiles::Event::SetSize;
}

}  // namespace

// Holds an inode number, not a name, so it goes on working on the same bytes after its file is
// renamed or removed; path_ stays the name it was opened under. It refers to the SimFiles that
// made it and must not outlive it. Each method that touches the bytes takes fs_.mu_ itself,
// because Inode, Record and Grow expect it held.
class SimFiles::SimFile : public pv::DbFile {
  public:
    SimFile(SimFiles& fs, int inode, QString path)
        : fs_(fs), inode_(inode), path_(std::move(path)) {}
    std::int64_t Size() override {
        std::lock_guard<std::mutex> lock(fs_.mu_);
        return fs_.Inode(inode_).size();
    }
    void SetSize(std::int64_t size) override {
        std::lock_guard<std::mutex> lock(fs_.mu_);
        // Comes first because it may throw: a refused growth then leaves neither changed bytes nor
        // an event.
        Grow(size);
        fs_.Inode(inode_).resize(size, '\0');
        fs_.Record({Event::SetSize, inode_, path_, size, {}, {}});
    }
    std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t n) override {
        std::lock_guard<std::mutex> lock(fs_.mu_);
        const QByteArray& b = fs_.Inode(inode_);
        // A read at or past the end gives 0, and one that crosses it is short: 4 bytes at offset 8
        // of a 10-byte file give 2.
        const std::int64_t k = std::max<std::int64_t>(
            0, std::min<std::int64_t>(static_cast<std::int64_t>(n), b.size() - offset));
        if (k > 0) std::memcpy(buffer, b.constData() + offset, static_cast<std::size_t>(k));
        return static_cast<std::size_t>(k);
    }
    void WriteAt(std::int64_t offset, const void* data, std::size_t n) override {
        std::lock_guard<std::mutex> lock(fs_.mu_);
        const std::int64_t end = offset + static_cast<std::int64_t>(n);
        Grow(end);
        QByteArray& b = fs_.Inode(inode_);
        // A write that starts past the end fills the gap with zeros.
        if (b.size() < end) b.resize(end, '\0');
        if (n > 0) std::memcpy(b.data() + offset, data, n);
        fs_.Record({Event::Write,
                    inode_,
                    path_,
                    offset,
                    QByteArray(static_cast<const char*>(data), static_cast<qsizetype>(n)),
                    {}});
    }
    // Changes no bytes; the event only marks the place from which Pending counts this inode's
    // earlier data as durable.
    void Sync() override {
        std::lock_guard<std::mutex> lock(fs_.mu_);
        fs_.Record({Event::Sync, inode_, path_, 0, {}, {}});
    }
    const QString& Path() const override { return path_; }

  private:
    // With fs_.mu_ held.
    void Grow(std::int64_t size) {
        // A negative bytesFree_ means no limit. Only growth is charged, and shrinking or removing
        // gives nothing back: with 50 bytes free, a file of 100 may grow to 150, while 151 throws
        // ENOSPC.
        const std::int64_t now = fs_.Inode(inode_).size();
        if (fs_.bytesFree_ < 0 || size <= now) return;
        if (size - now > fs_.bytesFree_) pv::ThrowIoError("pwrite()", path_, ENOSPC);
        fs_.bytesFree_ -= size - now;
    }
    SimFiles& fs_;
    int inode_;
    QString path_;
};

// Written out because a mutex cannot be copied. Inode numbers stay the same in the copy, which
// lets CutState apply recorded events to it.
SimFiles::SimFiles(const SimFiles& other) {
    std::lock_guard<std::mutex> lock(other.mu_);
    dir_ = other.dir_;
    inodes_ = other.inodes_;
    events_ = other.events_;
    recording_ = other.recording_;
    bytesFree_ = other.bytesFree_;
}

SimFiles& SimFiles::operator=(const SimFiles& other) {
    if (this == &other) return *this;
    // Takes both mutexes without risk of deadlock when two objects are assigned to each other at
    // once. The self-assignment test above is needed because both would then be the same mutex.
    std::scoped_lock lock(mu_, other.mu_);
    dir_ = other.dir_;
    inodes_ = other.inodes_;
    events_ = other.events_;
    recording_ = other.recording_;
    bytesFree_ = other.bytesFree_;
    return *this;
}

// Sets up contents outside the simulation: no event, no charge against the free bytes. The path
// gets a fresh inode, so a handle already open on the old one keeps the old bytes.
void SimFiles::Put(const QString& path, const QByteArray& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    dir_[path] = static_cast<int>(inodes_.size());
    inodes_.push_back(bytes);
}

// A missing file and an empty one both give empty bytes; Has tells them apart.
QByteArray SimFiles::Get(const QString& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = dir_.find(path);
    return it == dir_.end() ? QByteArray() : inodes_[static_cast<std::size_t>(*it)];
}

bool SimFiles::Has(const QString& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    return dir_.contains(path);
}

QStringList SimFiles::Paths() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dir_.keys();
}

void SimFiles::SetBytesFree(std::int64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    bytesFree_ = bytes;
}

// Drops the events of an earlier recording. The state passed as before to CutState has to be the
// one at this moment, since the events are replayed on top of it.
void SimFiles::StartRecording() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
    recording_ = true;
}

void SimFiles::StopRecording() {
    std::lock_guard<std::mutex> lock(mu_);
    recording_ = false;
}

std::vector<SimFiles::Event> SimFiles::Events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
}

// With mu_ held. Outside a recording the event is dropped.
void SimFiles::Record(Event e) {
    if (recording_) events_.push_back(std::move(e));
}

// With mu_ held. Grows the table on demand, because a replay starts from a state that lacks the
// inodes created later: with 3 inodes, an event for inode 3 makes it 4. The reference is good only
// until the table grows again.
QByteArray& SimFiles::Inode(int inode) {
    if (static_cast<std::size_t>(inode) >= inodes_.size())
        inodes_.resize(static_cast<std::size_t>(inode) + 1);
    return inodes_[static_cast<std::size_t>(inode)];
}

// The mode is ignored, so a handle opened for reading can write too.
std::unique_ptr<pv::DbFile> SimFiles::Open(const QString& path, pv::OpenMode) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!dir_.contains(path)) pv::ThrowIoError("open()", path, ENOENT);
    return std::make_unique<SimFile>(*this, dir_[path], path);
}

std::unique_ptr<pv::DbFile> SimFiles::Create(const QString& path, pv::FileMode) {
    std::lock_guard<std::mutex> lock(mu_);
    if (dir_.contains(path)) {
        const int inode = dir_[path];
        // An existing file keeps its inode and is emptied in place. That is a change of data, so
        // it is recorded as SetSize and becomes durable through Sync; a new file's Create needs
        // SyncDir.
        Inode(inode).clear();
        Record({Event::SetSize, inode, path, 0, {}, {}});
        return std::make_unique<SimFile>(*this, inode, path);
    }
    const int inode = static_cast<int>(inodes_.size());
    inodes_.emplace_back();
    dir_[path] = inode;
    Record({Event::Create, inode, path, 0, {}, {}});
    return std::make_unique<SimFile>(*this, inode, path);
}

bool SimFiles::Exists(const QString& path) {
    std::lock_guard<std::mutex> lock(mu_);
    return dir_.contains(path);
}

void SimFiles::Remove(const QString& path) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!dir_.contains(path)) return;
    // Recorded while the name still leads to its inode. The inode's bytes stay in the table for
    // handles that are still open.
    Record({Event::Remove, dir_[path], path, 0, {}, {}});
    dir_.remove(path);
}

void SimFiles::SyncDirectoryOf(const QString& path) {
    std::lock_guard<std::mutex> lock(mu_);
    Record({Event::SyncDir, -1, DirectoryOf(path), 0, {}, {}});
}

void SimFiles::Rename(const QString& from, const QString& to) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!dir_.contains(from)) pv::ThrowIoError("rename()", from, ENOENT);
    const int inode = dir_[from];
    dir_.remove(from);
    // A file already at the new name is replaced; its inode stays, without that name.
    dir_[to] = inode;
    Record({Event::Rename, inode, to, 0, {}, from});
}

// Both names then share one inode, so a write through either shows under both. Failure is thrown,
// not returned: ENOENT for a missing source, EEXIST for a taken name.
bool SimFiles::TryLink(const QString& existing, const QString& newName) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!dir_.contains(existing)) pv::ThrowIoError("link()", existing, ENOENT);
    if (dir_.contains(newName)) pv::ThrowIoError("link()", newName, EEXIST);
    const int inode = dir_[existing];
    dir_[newName] = inode;
    Record({Event::Link, inode, newName, 0, {}, {}});
    return true;
}

QStringList SimFiles::List(const QString& directory, const QString& wildcard) {
    std::lock_guard<std::mutex> lock(mu_);
    const QRegularExpression match(QRegularExpression::wildcardToRegularExpression(wildcard));
    QStringList out;
    for (auto it = dir_.begin(); it != dir_.end(); ++it)
        if (DirectoryOf(it.key()) == directory && match.match(NameOf(it.key())).hasMatch())
            out << NameOf(it.key());
    out.sort();
    return out;
}

// A point p means the cut came just before event p. Points right before a sync and at the end are
// enough: between syncs the pending changes only add up, so losing the latest of them gives the
// earlier cuts as well. Write, Sync, Write gives 1 and 3.
std::vector<std::size_t> SimFiles::CutPoints(const std::vector<Event>& events) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < events.size(); ++i)
        if (events[i].kind == Event::Sync || events[i].kind == Event::SyncDir) out.push_back(i);
    out.push_back(events.size());
    return out;
}

// Returns the indexes, ascending, of the changes before point that no later sync made durable.
// After Create, Write and Sync of one file, the Create is still pending: its bytes are durable,
// but its name may be lost until SyncDir.
std::vector<std::size_t> SimFiles::Pending(const std::vector<Event>& events, std::size_t point) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < point; ++i) {
        const Event& e = events[i];
        if (e.kind == Event::Sync) {
            std::erase_if(out, [&](std::size_t j) {
                return IsData(events[j]) && events[j].inode == e.inode;
            });
        } else if (e.kind == Event::SyncDir) {
            // Names change in the directory they are in; a rename's old name is in the same one
            // wherever the server renames.
            std::erase_if(out, [&](std::size_t j) {
                return !IsData(events[j]) && DirectoryOf(events[j].path) == e.path;
            });
        } else {
            out.push_back(i);
        }
    }
    return out;
}

// Replays the events before point in order, leaving out the pending ones that keep refuses. Any of
// them may be left out, so a later change can survive an earlier one that was lost. Changes
// already durable are applied whatever the callbacks say.
SimFiles SimFiles::CutState(const SimFiles& before, const std::vector<Event>& events,
                            std::size_t point, const std::function<bool(std::size_t)>& keep,
                            const std::function<bool(std::size_t, std::int64_t)>& tearKeepsSector) {
    const std::vector<std::size_t> pending = Pending(events, point);
    const std::set<std::size_t> pendingSet(pending.begin(), pending.end());
    std::set<std::size_t> lost;
    for (std::size_t j : pending)
        if (!keep(j)) lost.insert(j);
    SimFiles out(before);
    out.events_.clear();
    out.recording_ = false;
    for (std::size_t i = 0; i < point; ++i) {
        const Event& e = events[i];
        if (lost.count(i)) continue;
        const bool synced = pendingSet.count(i) == 0;
        switch (e.kind) {
            case Event::Create:
                out.Inode(e.inode).clear();
                out.dir_[e.path] = e.inode;
                break;
            case Event::Remove:
                out.dir_.remove(e.path);
                break;
            case Event::Rename:
                // One event covers both names, so a cut leaves the old name or the new one, not a
                // half-done rename.
                out.dir_.remove(e.from);
                out.dir_[e.path] = e.inode;
                break;
            case Event::Link:
                out.dir_[e.path] = e.inode;
                break;
            case Event::SetSize:
                out.Inode(e.inode).resize(e.offset, '\0');
                break;
            case Event::Write: {
                QByteArray& b = out.Inode(e.inode);
                const std::int64_t end = e.offset + e.bytes.size();
                for (std::int64_t s = e.offset; s < end;) {
                    // Goes up to the next sector boundary or the end of the write: 600 bytes at
                    // offset 500 fall into 500-512, 512-1024 and 1024-1100.
                    const std::int64_t next = std::min(end, (s / kSector + 1) * kSector);
                    if (synced || tearKeepsSector(i, s)) {
                        // Done only for a kept piece, so losing the last sectors leaves the file
                        // shorter, and losing one in the middle of a growing file leaves zeros
                        // there.
                        if (b.size() < next) b.resize(next, '\0');
                        std::memcpy(b.data() + s, e.bytes.constData() + (s - e.offset),
                                    static_cast<std::size_t>(next - s));
                    }
                    s = next;
                }
                break;
            }
            case Event::Sync:
            case Event::SyncDir:
                break;
        }
    }
    return out;
}

// The check's flag is true only for cuts after the last event. Even then, changes that were not
// synced may be missing.
CutStatesResult ForEachCutState(pv::DbState& db, const SimFiles& before,
                                const std::vector<SimFiles::Event>& events,
                                const std::function<void(SimFiles& state)>& restart,
                                const std::function<std::string(const SimFiles&, bool)>& check) {
    return ForEachCutStateAt(db, before, events, restart,
                             [&](const SimFiles& state, std::size_t point) {
                                 return check(state, point == events.size());
                             });
}

CutStatesResult ForEachCutStateAt(
    pv::DbState& db, const SimFiles& before, const std::vector<SimFiles::Event>& events,
    const std::function<void(SimFiles& state)>& restart,
    const std::function<std::string(const SimFiles&, std::size_t point)>& check) {
    const std::vector<std::size_t> points = SimFiles::CutPoints(events);
    CutStatesResult result;
    // A seed names one state: the index of the cut point times 1000, plus a variant, so 3017 is
    // variant 17 at points[3]. The generator starts from the same number, which makes the random
    // choices repeatable.
    auto runState = [&](unsigned seed) {
        if (seed / 1000 >= points.size()) {
            result.failure = "no state has seed " + std::to_string(seed);
            return;
        }
        const std::size_t point = points[seed / 1000];
        const unsigned variant = seed % 1000;
        const std::vector<std::size_t> pending = SimFiles::Pending(events, point);
        std::mt19937 random(seed);
        std::set<std::size_t> kept;
        // With at most 5 pending changes, the variant's bits choose the kept ones: 5 is binary 101
        // and keeps the first and the third. With more, 0 keeps none and 1 keeps all.
        if (variant < 32 && pending.size() <= 5) {
            for (std::size_t k = 0; k < pending.size(); ++k)
                if (variant & (1u << k)) kept.insert(pending[k]);
        } else if (variant == 0) {
        } else if (variant == 1) {
            kept.insert(pending.begin(), pending.end());
        } else {
            // The other variants toss a coin for each change, as do those from 40 up even when few
            // are pending.
            for (std::size_t j : pending)
                if (random() & 1) kept.insert(j);
        }
        const bool torn = variant >= 40;
        // Sector tosses go on from the same generator after the choice of kept changes, so
        // changing the order of the draws changes what a seed stands for.
        SimFiles state = SimFiles::CutState(
            before, events, point, [&](std::size_t j) { return kept.count(j) > 0; },
            [&](std::size_t, std::int64_t) { return !torn || (random() & 1); });
        pv::DbFileSystem* previous = db.ReplaceFiles(&state);
        try {
            restart(state);
        } catch (...) {
            // state is local to this call, so db must get its former files back even when restart
            // throws.
            db.ReplaceFiles(previous);
            throw;
        }
        db.ReplaceFiles(previous);
        ++result.states;
        const std::string wrong = check(state, point);
        // Only the first failure is kept, with the seed that brings its state back.
        if (!wrong.empty() && result.failure.empty())
            result.failure = "state seed " + std::to_string(seed) + " (cut before event " +
                             std::to_string(point) + " of " + std::to_string(events.size()) + ", " +
                             std::to_string(pending.size()) + " changes not durable): " + wrong +
                             "; replay it with PV_POWERCUT_STATE=" + std::to_string(seed);
    };
    // Runs the one named state in place of the whole search. Text that is no number reads as 0,
    // the first state.
    if (const char* replay = std::getenv("PV_POWERCUT_STATE")) {
        runState(static_cast<unsigned>(std::strtoul(replay, nullptr, 10)));
        return result;
    }
    for (std::size_t p = 0; p < points.size() && result.failure.empty(); ++p) {
        const std::size_t pending = SimFiles::Pending(events, points[p]).size();
        // Up to 5 pending changes give every subset, such as 8 for 3 of them; beyond that there
        // are 20 variants: none, all and 18 random. At most 32 are used, which stays clear of the
        // torn ones from 40.
        const unsigned subsets = pending <= 5 ? (1u << pending) : 20u;
        for (unsigned v = 0; v < subsets && result.failure.empty(); ++v)
            runState(static_cast<unsigned>(p * 1000 + v));
        // Twelve more variants with torn writes, skipped when nothing is pending, since a durable
        // write cannot tear.
        for (unsigned v = 40; v < 52 && result.failure.empty() && pending > 0; ++v)
            runState(static_cast<unsigned>(p * 1000 + v));
    }
    return result;
}

}  // namespace pvtest
