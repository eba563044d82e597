/*
 * Swaps the file system that db operations go through while workers may still be using the old
 * one. Each Use enters its pointer in uses_ under the lock. A swap waits until the old pointer is
 * gone from that list, the destructor until the list is empty.
 */
#include "db/DbState.h"

#include <algorithm>

namespace pv {

DbState::DbState() : own_(real_), current_(&real_) {}

DbState::DbState(DbFileSystem& files) : own_(files), current_(&files) {}

DbState::~DbState() {
    MutexLock lock(usesLock_);
    while (!uses_.empty()) usesEnded_.Wait(lock);
}

DbFileSystem* DbState::ReplaceFiles(DbFileSystem* files) {
    MutexLock lock(usesLock_);
    DbFileSystem* old = current_.exchange(files ? files : &own_);
    ++changes_;
    while (std::find(uses_.begin(), uses_.end(), old) != uses_.end()) usesEnded_.Wait(lock);
    return old;
}

DbState::Use::Use(DbState& state) : state_(state) {
    MutexLock lock(state_.usesLock_);
    files_ = state_.current_.load();
    changes_ = state_.changes_.load();
    state_.uses_.push_back(files_);
}

DbState::Use::~Use() {
    {
        MutexLock lock(state_.usesLock_);
        // Erases a single entry, since several uses may hold the same pointer.
        state_.uses_.erase(std::find(state_.uses_.begin(), state_.uses_.end(), files_));
    }
    state_.usesEnded_.NotifyAll();
}

}  // namespace pv
