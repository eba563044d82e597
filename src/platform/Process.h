// The running process: where its executable lives, and the lock that keeps it the only server
// of this user session.
#pragma once

#include <QString>

namespace pv {

// Directory of the running executable (from /proc/self/exe), without a trailing slash; "/"
// for an executable in the root directory stays "" so that its "/POP3" is "/POP3".
QString ExecutableDirectory();

// Makes path the working directory, so that relative file names resolve inside it; throws
// IoError when it cannot.
void ChangeDirectory(const QString& path);
// The absolute form of a directory path without a trailing slash ("/" stays ""), resolved from
// the working directory; empty when the path names no directory.
QString AbsoluteDirectory(const QString& path);

// Raises the soft limit on open descriptors to the hard one: every workstation online holds two
// (its connection and the back-connection), and the soft limit a session or a service manager
// starts a program with (often 1024) serves only about 500. A limit that cannot be raised stays
// as it was: the server runs with what it has.
void RaiseDescriptorLimit();

// An flock on $XDG_RUNTIME_DIR/planvora-server.lock, held for the life of the object. When the
// variable is unset, or no lock file can be made in that directory (missing, unwritable, not a
// directory), the lock is planvora-server-<uid>.lock in the system's temporary directory
// ($TMPDIR, else /tmp) instead. Only a lock that another process holds means a second server.
class SingleInstanceLock {
  public:
    enum class State { Acquired, HeldElsewhere, Failed };

    SingleInstanceLock();
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    State Result() const { return state_; }
    // The lock file in use, or the last one tried when none could be made.
    const QString& Path() const { return path_; }
    // errno of the last failed attempt when Result() is Failed.
    int Error() const { return error_; }

  private:
    int fd_ = -1;
    State state_ = State::Failed;
    QString path_;
    int error_ = 0;
};

}  // namespace pv
