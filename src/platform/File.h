// Files as the server uses them: opened for one operation, unshared, closed on every path.
//
// "Unshared" is an flock(LOCK_EX | LOCK_NB) taken right after open(): a lock held by anyone,
// another descriptor of this process or another process, makes the open fail. flock locks
// belong to the open file description, so two descriptors of one process exclude each other,
// which fcntl locks would not do.
#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace pv {

// A failed file or directory call; what() names the call, the path and the system's reason.
class IoError : public std::runtime_error {
  public:
    IoError(const std::string& what, int err) : std::runtime_error(what), error_(err) {}
    int error() const { return error_; }

  private:
    int error_;
};

[[noreturn]] void ThrowIoError(const char* call, const QString& path, int err);
// The system's text for an errno value. Safe on any thread (workers report failures too, and
// strerror's buffer is shared by all of them).
std::string ErrnoText(int err);

enum class OpenMode { Read, ReadWrite };

// The permission bits a file gets when the server creates it. They are the new file's from its
// first moment (given to open() and set on its descriptor before a byte is written), whatever
// the umask, so there is no moment when it is readable by more people than they allow. A file
// that exists already keeps its own bits: nothing here ever changes an existing file's mode.
class FileMode {
  public:
    // Read and write for the server's user alone: mail, mailbox indexes, spool files.
    static FileMode Private() { return FileMode(0600, true); }
    // The bits of another file, for files that hold what it holds (a database's archive, journal
    // and side files): whoever may read the database may read them, and nobody else. The owner
    // keeps read and write, since the server opens them again. A model file that cannot be
    // looked at gives Private().
    static FileMode Like(const QString& modelPath);
    // 0644 less the umask: files that hold nothing private (Server.ini, exports, databases that
    // an administrator makes), as any program of the user would make them.
    static FileMode Ordinary() { return FileMode(0644, false); }
    // These bits as they are (0-0777).
    static FileMode Exactly(unsigned bits) { return FileMode(bits & 0777u, true); }

    unsigned Bits() const { return bits_; }
    // Whether the bits are set as they are (true) or the umask takes its part (false).
    bool Exact() const { return exact_; }

  private:
    FileMode(unsigned bits, bool exact) : bits_(bits), exact_(exact) {}
    unsigned bits_;
    bool exact_;
};

class File {
  public:
    File() = default;
    ~File() { Close(); }
    File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens an existing file without sharing; throws IoError when it is missing, cannot be
    // opened, or is held by anyone else.
    static File OpenExclusive(const QString& path, OpenMode mode);
    // The same, but a failure is an empty result (errno tells why).
    static std::optional<File> TryOpenExclusive(const QString& path, OpenMode mode);
    // Whether this thread's last failed open ran out of descriptors (no holder to wait for).
    static bool LastOpenOutOfDescriptors();
    // Opens an existing file for reading without any lock, neither taking one nor minding one
    // that is held: for readers that must never make the server's own exclusive opens fail.
    // Only a regular file opens.
    static File OpenShared(const QString& path);
    // Creates the file with the given mode, or empties it (its mode untouched) when it exists,
    // and holds it exclusively.
    static File Create(const QString& path, FileMode mode = FileMode::Ordinary());

    bool IsOpen() const { return fd_ >= 0; }
    int Descriptor() const { return fd_; }
    const QString& Path() const { return path_; }

    std::int64_t Size() const;
    void SetSize(std::int64_t size);
    // Reads up to n bytes at offset; returns how many were read (fewer only at the end).
    std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t n) const;
    // Reads exactly n bytes at offset or throws.
    void ReadExactAt(std::int64_t offset, void* buffer, std::size_t n) const;
    void WriteAt(std::int64_t offset, const void* data, std::size_t n);
    // Makes sure that later writes to [offset, offset + n) find room on the disk, without
    // changing the file's size (fallocate with FALLOC_FL_KEEP_SIZE): room reserved behind the
    // end stays invisible to anyone who goes by the size, until a write reaches it. A cut of
    // the file (SetSize, to its own size too) gives back what is reserved behind its new end.
    // Throws IoError (ENOSPC when the disk has not the room). On a file system that reserves
    // nothing, only a disk whose free space is already short of n refuses.
    void Reserve(std::int64_t offset, std::int64_t n);
    // The file's data (and its size) on the disk before it returns: fdatasync.
    void Sync();
    // Starts writing [offset, offset + n) to the disk and returns at once, so that the disk
    // works while the caller goes on writing; a later Sync then has less to wait for.
    void StartWriteback(std::int64_t offset, std::int64_t n);
    void Close();

  private:
    File(int fd, QString path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    QString path_;
};

bool FileExists(const QString& path);
bool DirectoryExists(const QString& path);
// Creates one directory level that only the server's user may enter (0700 whatever the umask);
// throws IoError on failure.
void CreatePrivateDirectory(const QString& path);
// Removes a file; a missing file is not an error. Returns false on any other failure.
bool DeleteFileIfExists(const QString& path);
void RenameFile(const QString& from, const QString& to);
// Makes the directory entries of the directory that holds path durable (a file created in it
// or removed from it survives a power cut only after this); throws IoError on failure.
void SyncDirectoryOf(const QString& path);
// A second name for an existing file (a hard link); throws IoError when newName exists.
void LinkFile(const QString& existing, const QString& newName);
// The same, but false when the file system keeps no second names there (another file system,
// no hard links, too many links, not permitted): the caller makes a copy instead. Any other
// failure throws IoError.
bool TryLinkFile(const QString& existing, const QString& newName);
// Writes data to path through a temporary file beside it, flushed and renamed over it, so a
// crash leaves either the old or the new file, never half of one. A file that is replaced keeps
// its mode (the new one is made with it); a new file gets mode.
void WriteFileAtomically(const QString& path, const QByteArray& data,
                         FileMode mode = FileMode::Ordinary());
// Appends data at the end of path, creating it with mode when missing (O_APPEND: appends of
// other writers are never overwritten); throws IoError when it cannot.
void AppendToFile(const QString& path, const QByteArray& data,
                  FileMode mode = FileMode::Ordinary());
// 0 when this process may open path for writing (a directory: make and remove files in it), else
// the errno that opening it would give: EROFS on a file system mounted read-only (as a service's
// sandbox shows every place it was not given), EACCES without the right. Asks the kernel with the
// effective ids and creates nothing.
int WriteAccessError(const QString& path);
// Size of a file, or -1 when it cannot be looked at.
std::int64_t FileSizeOf(const QString& path);
// Reads a whole file; throws IoError when it cannot be read.
QByteArray ReadWholeFile(const QString& path);

// The path with its extension replaced: the extension is what follows the last "." of the last
// path component; a component without one gets the new extension appended.
QString ReplaceExtension(const QString& path, const QString& extension);

}  // namespace pv
