// The running process: where its executable lives, and the lock that keeps it the only server
// of this user session.
#pragma once

#include <QString>

namespace pv {

// Directory of the running executable (from /proc/self/exe), without a trailing slash; "/"
// for an executable in the root directory stays "" so that ExeDir + "/POP3" is "/POP3".
QString ExecutableDirectory();

// Makes path the working directory, so that relative file names resolve inside it; throws
// IoError when it cannot.
void ChangeDirectory(const QString& path);
// The absolute form of a directory path without a trailing slash ("/" stays ""), resolved from
// the working directory; empty when the path names no directory.
QString AbsoluteDirectory(const QString& path);

// An flock on $XDG_RUNTIME_DIR/planvora-server.lock (/tmp/planvora-server-<uid>.lock when the
// variable is unset), held for the life of the object.
class SingleInstanceLock {
  public:
    SingleInstanceLock();
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    // False when another server holds the lock.
    bool Acquired() const { return fd_ >= 0; }
    static QString LockPath();

  private:
    int fd_ = -1;
};

}  // namespace pv
