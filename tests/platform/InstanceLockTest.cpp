// The single-instance lock: where it is taken, and which failures mean "another server runs".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <QFileInfo>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/Process.h"
#include "support/TempDir.h"

using pv::SingleInstanceLock;
using pvtest::TempDir;
using State = SingleInstanceLock::State;

namespace {

// Sets an environment variable for one scope (unset when value is empty) and restores it.
class ScopedEnv {
  public:
    // The old value is copied before the change, because setenv may invalidate the pointer getenv
    // returned. Only the pointer to the name is kept, so the name must outlive the object; the
    // callers pass literals.
    ScopedEnv(const char* name, const QString& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = QByteArray(old);
        if (value.isEmpty())
            ::unsetenv(name);
        else
            ::setenv(name, value.toLocal8Bit().constData(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->constData(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    // Empty means the variable was not set at all, which the destructor restores with unsetenv
    // rather than by setting an empty value.
    std::optional<QByteArray> old_;
};

QString TmpLock(const TempDir& tmp) {
    return tmp.File(QString("planvora-server-%1.lock").arg(::getuid()));
}

TEST(SingleInstanceLock, FallsBackToTheTemporaryDirectoryWhenTheRuntimeDirectoryCannotHoldIt) {
    TempDir runtime, tmp;
    runtime.Write("a-file", "not a directory");
    struct Case {
        const char* name;
        QString runtimeDir;
        QString expected;
    } cases[] = {
        {"usable runtime directory", runtime.Path(), runtime.File("planvora-server.lock")},
        {"no runtime directory set", "", TmpLock(tmp)},
        {"runtime directory missing", runtime.File("gone"), TmpLock(tmp)},
        {"runtime directory is a file", runtime.File("a-file"), TmpLock(tmp)},
    };
    // Set once for the whole loop, while XDG_RUNTIME_DIR changes with each case. Both must be in
    // place before the lock is constructed, since the constructor is what picks the path and takes
    // the lock.
    ScopedEnv tmpdir("TMPDIR", tmp.Path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv xdg("XDG_RUNTIME_DIR", c.runtimeDir);
        // Destroyed at the end of each round, which releases the lock. The last three cases expect
        // the same path under tmp, so a lock that outlived its round would make the next one
        // report HeldElsewhere.
        SingleInstanceLock lock;
        EXPECT_EQ(lock.Result(), State::Acquired);
        EXPECT_EQ(lock.Path(), c.expected);
        EXPECT_TRUE(QFileInfo::exists(c.expected));
        SingleInstanceLock second;
        EXPECT_EQ(second.Result(), State::HeldElsewhere) << "the fallback is a real lock too";
    }
}

TEST(SingleInstanceLock, NoPlaceForALockIsAFailureNotASecondServer) {
    TempDir dir;
    ScopedEnv xdg("XDG_RUNTIME_DIR", dir.File("no-runtime"));
    ScopedEnv tmpdir("TMPDIR", dir.File("no-tmp"));
    SingleInstanceLock lock;
    EXPECT_EQ(lock.Result(), State::Failed);
    // Path still names the last place tried, the fallback, and Error keeps the errno from there,
    // so a failure can be reported with both.
    EXPECT_EQ(lock.Path(), dir.File("no-tmp/planvora-server-%1.lock").arg(::getuid()));
    EXPECT_EQ(lock.Error(), ENOENT);
}

TEST(SingleInstanceLock, ALockHeldInTheRuntimeDirectoryIsNotSidesteppedByTheFallback) {
    TempDir runtime, tmp;
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.Path());
    ScopedEnv tmpdir("TMPDIR", tmp.Path());
    runtime.Write("planvora-server.lock", "");
    int holder = ::open(runtime.File("planvora-server.lock").toLocal8Bit().constData(), O_RDONLY);
    // An flock lock belongs to the open file description, so this descriptor conflicts with the
    // one SingleInstanceLock opens even within one process. A read-only descriptor is enough for
    // an exclusive lock.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    {
        SingleInstanceLock lock;
        EXPECT_EQ(lock.Result(), State::HeldElsewhere);
        EXPECT_FALSE(QFileInfo::exists(TmpLock(tmp)));
    }
    ::close(holder);
    // Closing the only descriptor released the flock, so the file left on disk does not count as a
    // held lock.
    SingleInstanceLock lock;
    EXPECT_EQ(lock.Result(), State::Acquired);
}

}  // namespace
