// Permission bits as the tests look at them, and a umask held for the length of a test body.
#pragma once

#include <sys/stat.h>

#include <QString>

namespace pvtest {

// The permission bits of path (symbolic links not followed), or -1 when it cannot be looked at.
inline int ModeOf(const QString& path) {
    struct stat st {};
    if (::lstat(path.toLocal8Bit().constData(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
}

inline bool SetModeOf(const QString& path, int mode) {
    return ::chmod(path.toLocal8Bit().constData(), static_cast<mode_t>(mode)) == 0;
}

// The umask is the whole process's: only a test whose body runs on one thread may hold one.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t old_;
};

}  // namespace pvtest
