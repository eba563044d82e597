#include "net/SpareSpool.h"

#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define PV_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PV_LEAK_CHECKED 1
#endif
#endif
#ifndef PV_LEAK_CHECKED
#define PV_LEAK_CHECKED 0
#endif
#if PV_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

#include "core/CoreState.h"
#include "core/UiThreadAccess.h"
#include "db/DbState.h"
#include "net/WorkerGate.h"
#include "platform/File.h"
#include "platform/Mutex.h"

namespace pv {
namespace {

// Deliberately never destroyed, and never freed: the leak checker is told so.
void KeepUndestroyed(DbFile* file) {
#if PV_LEAK_CHECKED
    __lsan_ignore_object(file);
#else
    (void)file;
#endif
}

}  // namespace

// Shared by the owner and the worker that makes a spare: the worker may still run when its owner
// has gone, like every worker at the end of the process.
struct SpareSpool::State {
    explicit State(DbState& db) : Db(db) {}
    // The spares made by a replacement that has been replaced since stay undestroyed (see
    // DiscardSpare), here rather than anywhere else, and when this goes too.
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Used by a worker only while it is inside the workers' gate, which the db state outlives.
    DbState& Db;
    Mutex Lock;
    CondVar Changed;
    bool Kept GUARDED_BY(Lock) = false;
    bool Making GUARDED_BY(Lock) = false;
    std::unique_ptr<DbFile> File GUARDED_BY(Lock);
    QString Directory GUARDED_BY(Lock);
    // Where File was made, and how many file-system replacements there had been by then.
    DbFileSystem* Files GUARDED_BY(Lock) = nullptr;
    std::uint64_t Changes GUARDED_BY(Lock) = 0;
    // The spares that may belong to a file system that is gone (see DiscardSpare).
    std::vector<std::unique_ptr<DbFile>> Untouched GUARDED_BY(Lock);
};

SpareSpool::State::~State() {
    // Their file systems may be gone, and a file's destructor with its file system: they are let
    // go of undestroyed, a few objects of a run that replaced the real file system (only tests
    // do), and the leak checker is told so.
    MutexLock lock(Lock);
    for (std::unique_ptr<DbFile>& file : Untouched) KeepUndestroyed(file.release());
}

namespace {

using State = SpareSpool::State;

QString SparePath(const QString& directory) {
    return directory + "/" + kSpareSpoolName;
}

// Whether the file system the spare was made in is the one in use now. The real one never goes;
// a replacement may have gone with the spare's file since it was replaced.
bool SpareCurrent(const State& s) REQUIRES(s.Lock) {
    return s.Files == &s.Db.Files() &&
           (s.Files == &s.Db.OwnFiles() || s.Changes == s.Db.FileChanges());
}

// The spare is let go of: closed and removed where its file system still exists. One made by a
// replacement that has been replaced since (only tests replace the real one) is never touched
// again: that file system may be gone, and its file's destructor with it. It is kept here.
void DiscardSpare(State& s) REQUIRES(s.Lock) {
    if (!s.File) return;
    if (s.Files != &s.Db.OwnFiles() && s.Changes != s.Db.FileChanges()) {
        s.Untouched.push_back(std::move(s.File));
        return;
    }
    s.File.reset();
    try {
        s.Files->Remove(SparePath(s.Directory));
    } catch (const IoError&) {
        // Start-up removes it.
    }
}

// UI thread: whether a spare is due (kept, none ready, none on its way); if so it is on its way
// from now on, in directory.
bool ClaimSpareMaking(State& s, QString& directory) {
    try {
        directory = Core().pop3Dir;
    } catch (...) {
        return false;
    }
    MutexLock lock(s.Lock);
    if (!s.Kept || s.Making || s.File || directory.isEmpty()) return false;
    s.Making = true;
    return true;
}

// A claimed making that will not happen after all: the next frame's end asks again.
void AbandonSpareMaking(State& s) {
    MutexLock lock(s.Lock);
    s.Making = false;
    s.Changed.NotifyAll();
}

// Worker: makes the claimed spare in directory.
void MakeClaimedSpare(State& s, const QString& directory) noexcept {
    // Held to the end: a test that replaces the file system meanwhile waits for it.
    const DbState::Use use(s.Db);
    DbFileSystem& files = use.Files();
    std::unique_ptr<DbFile> file;
    try {
        file = files.Create(SparePath(directory), FileMode::Private());
    } catch (...) {
        // None now; the next large frame's spool file is created as it comes, and the next
        // spare tried after it.
    }
    MutexLock lock(s.Lock);
    s.Making = false;
    if (file) {
        s.File = std::move(file);
        s.Directory = directory;
        s.Files = &files;
        s.Changes = use.Changes();
        // Dropped while it was being made: it goes at once.
        if (!s.Kept) DiscardSpare(s);
    }
    s.Changed.NotifyAll();
}

// A spool file taken from a spare answers to its new name.
class TakenSpare final : public PassThroughDbFile {
  public:
    TakenSpare(std::unique_ptr<DbFile> file, QString path)
        : PassThroughDbFile(std::move(file)), path_(std::move(path)) {}
    const QString& Path() const override { return path_; }

  private:
    QString path_;
};

}  // namespace

SpareSpool::SpareSpool(DbState& db, WorkerGate& workers)
    : state_(std::make_shared<State>(db)), workers_(workers) {}

SpareSpool::~SpareSpool() {
    Drop();
}

void SpareSpool::MakeNext() noexcept {
    QString directory;
    if (!ClaimSpareMaking(*state_, directory)) return;
    bool started = false;
    try {
        started = workers_.Start([state = state_, directory](WorkerGate::Pass&) {
            MakeClaimedSpare(*state, directory);
        });
    } catch (...) {
        // As when the gate is closed: no spare now.
    }
    if (!started) AbandonSpareMaking(*state_);
}

std::unique_ptr<DbFile> SpareSpool::Take(const QString& path) {
    State& s = *state_;
    const QString directory = path.left(path.lastIndexOf('/'));
    std::unique_ptr<DbFile> file;
    {
        MutexLock lock(s.Lock);
        if (!s.File) return nullptr;
        if (!SpareCurrent(s) || s.Directory != directory) {
            DiscardSpare(s);
            return nullptr;
        }
        if (s.Db.Files().Exists(path)) return nullptr;
        file = std::move(s.File);
    }
    try {
        s.Db.Files().Rename(SparePath(directory), path);
    } catch (const IoError&) {
        file.reset();
        try {
            s.Db.Files().Remove(SparePath(directory));
        } catch (const IoError&) {
        }
        return nullptr;
    }
    // Still empty: nothing writes a spare but the frame that takes it.
    return std::make_unique<TakenSpare>(std::move(file), path);
}

void SpareSpool::Keep() {
    AssertUiThread();
    {
        MutexLock lock(state_->Lock);
        state_->Kept = true;
    }
    MakeNext();
}

void SpareSpool::Drop() noexcept {
    State& s = *state_;
    MutexLock lock(s.Lock);
    s.Kept = false;
    while (s.Making) s.Changed.Wait(lock);
    DiscardSpare(s);
}

bool SpareSpool::Ready() const {
    MutexLock lock(state_->Lock);
    return state_->File != nullptr;
}

std::shared_ptr<SpareJob> SpareSpool::TakeJob() {
    QString directory;
    if (!ClaimSpareMaking(*state_, directory)) return nullptr;
    return std::make_shared<SpareJob>(state_, std::move(directory));
}

SpareJob::~SpareJob() {
    if (!directory_.isEmpty()) AbandonSpareMaking(*state_);
}

void SpareJob::Run() noexcept {
    if (directory_.isEmpty()) return;
    MakeClaimedSpare(*state_, directory_);
    directory_.clear();
}

}  // namespace pv
