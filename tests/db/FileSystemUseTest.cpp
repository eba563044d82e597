// A worker's use of the file system in place: whoever replaces that file system waits for the
// use to end, so that a test may destroy its replacement as soon as it has put another back.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "db/DbFile.h"
#include "support/PowerCutSim.h"

namespace {

TEST(FileSystemUse, AReplacementWaitsForTheUsesOfTheFileSystemItReplaces) {
    pvtest::SimFiles files;
    pv::SetDbFileSystem(&files);
    const std::uint64_t changes = pv::DbFileSystemChanges();
    std::promise<void> release;
    std::promise<pv::DbFileSystem*> used;
    std::thread worker([&] {
        const pv::DbFileSystemUse use;
        used.set_value(&use.Files());
        EXPECT_EQ(use.Changes(), changes);
        release.get_future().wait();
    });
    EXPECT_EQ(used.get_future().get(), &files);

    std::future<void> putBack =
        std::async(std::launch::async, [] { pv::SetDbFileSystem(nullptr); });
    EXPECT_EQ(putBack.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the worker still uses the replacement";
    release.set_value();
    putBack.get();
    worker.join();
    EXPECT_EQ(&pv::DbFiles(), &pv::RealDbFiles());
    EXPECT_EQ(pv::DbFileSystemChanges(), changes + 1);
}

}  // namespace
