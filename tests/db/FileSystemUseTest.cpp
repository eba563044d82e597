// A worker's use of the file system in place in a DbState: whoever replaces that file system
// waits for the use to end, so that a test may destroy its replacement as soon as it has put
// another back.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "db/DbFile.h"
#include "db/DbState.h"
#include "support/PowerCutSim.h"

namespace {

TEST(FileSystemUse, AReplacementWaitsForTheUsesOfTheFileSystemItReplaces) {
    pv::DbState db;
    pvtest::SimFiles files;
    db.ReplaceFiles(&files);
    const std::uint64_t changes = db.FileChanges();
    std::promise<void> release;
    std::promise<pv::DbFileSystem*> used;
    std::thread worker([&] {
        const pv::DbState::Use use(db);
        used.set_value(&use.Files());
        EXPECT_EQ(use.Changes(), changes);
        release.get_future().wait();
    });
    EXPECT_EQ(used.get_future().get(), &files);

    std::future<void> putBack = std::async(std::launch::async, [&] { db.ReplaceFiles(nullptr); });
    EXPECT_EQ(putBack.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the worker still uses the replacement";
    release.set_value();
    putBack.get();
    worker.join();
    EXPECT_EQ(&db.Files(), &db.OwnFiles());
    EXPECT_EQ(db.FileChanges(), changes + 1);
}

// A state made with a seam uses it from the start, and goes back to it, not to the disk's own
// file system, when a replacement is taken away.
TEST(FileSystemUse, AStateMadeWithASeamKeepsItAsItsOwn) {
    pvtest::SimFiles seam;
    pvtest::SimFiles other;
    pv::DbState db(seam);
    EXPECT_EQ(&db.Files(), &seam);
    db.ReplaceFiles(&other);
    EXPECT_EQ(&db.Files(), &other);
    db.ReplaceFiles(nullptr);
    EXPECT_EQ(&db.Files(), &seam);
    EXPECT_EQ(&db.OwnFiles(), &seam);
}

}  // namespace
