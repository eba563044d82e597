// The spare spool file in POP3: made ahead by a worker and held open, so that taking a spool file
// for a large frame only renames it to the frame's spool name. Creating a file there can wait for
// the disk (its inode's block may have to be read first), which the UI thread must not do while
// it serves everybody else. Owned by reception (net/Reception.h), one per network state.
#pragma once

#include <QString>
#include <memory>

#include "db/DbFile.h"

namespace pv {

class DbState;
class WorkerGate;

// No spool file or message can have this name.
inline constexpr char kSpareSpoolName[] = "spool.spare";

class SpareJob;

class SpareSpool {
  public:
    // The db state whose file system the spares are made in, and the gate of the workers that
    // make them; both outlive this (and every worker inside the gate).
    SpareSpool(DbState& db, WorkerGate& workers);
    // Drops the spare (Drop): a worker still making one keeps what it needs alive by itself.
    ~SpareSpool();
    SpareSpool(const SpareSpool&) = delete;
    SpareSpool& operator=(const SpareSpool&) = delete;

    // UI thread. From now on a spare is kept ready in the current POP3 directory: one is made
    // now, and again once the frame that took one has ended. (The listener's start calls it,
    // once start-up has cleared POP3 of what a previous run left.)
    void Keep();
    // UI thread. No spare is made any more; the one held is closed and removed. Waits for a
    // spare being made.
    void Drop() noexcept;
    // Whether a spare is ready now, for tests.
    bool Ready() const;
    // UI thread: the job when a spare is due, else nullptr (see SpareJob).
    std::shared_ptr<SpareJob> TakeJob();
    // UI thread: a worker makes the next spare unless one is ready or on its way.
    void MakeNext() noexcept;
    // UI thread: the spare renamed to path, or nullptr when none fits (none ready, one made for
    // another POP3 directory or file system, or a file of that name there already, which the
    // ordinary create treats as it always has).
    std::unique_ptr<DbFile> Take(const QString& path);

    // What the spare's worker shares with its owner; it outlives either.
    struct State;

  private:
    std::shared_ptr<State> state_;
    WorkerGate& workers_;
};

// The making of the next spare, for a worker that is being started anyway (the stored-mail
// worker runs it first): a large mail then costs the UI thread one thread start, not two.
// While it exists the spare counts as on its way; one that goes without having run gives the
// making back, and the next frame's end asks for a spare again.
class SpareJob {
  public:
    SpareJob(std::shared_ptr<SpareSpool::State> state, QString directory)
        : state_(std::move(state)), directory_(std::move(directory)) {}
    ~SpareJob();
    SpareJob(const SpareJob&) = delete;
    SpareJob& operator=(const SpareJob&) = delete;
    // Any thread, once.
    void Run() noexcept;

  private:
    std::shared_ptr<SpareSpool::State> state_;
    QString directory_;  // empty once run
};

}  // namespace pv
