// Reception on the incoming connections: frames (an int32 length, then that many body bytes)
// assembled into whole bodies, small ones in memory and large ones spooled to a file in POP3,
// each handed to the mail routine (code 4000) or the database request routine (any other code).
// Everything here runs on the UI thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/WireCodes.h"
#include "db/DbFile.h"

namespace pv {

struct User;

// The body of a mail packet: the in-memory buffer, or the open spool file of a large one.
struct MailBody {
    const QByteArray* Memory = nullptr;
    // The handler may take the file over by moving it out; what is left here is closed and the
    // spool file deleted after dispatch.
    std::unique_ptr<DbFile>* Spool = nullptr;
    std::int64_t Size = 0;
};

// Where complete bodies go. The request and mail layers sit above this one, so the application
// installs them; a body that arrives while none is installed is dropped.
struct PacketHandlers {
    // Any code but 4000. A body shorter than a request record is passed with its real length.
    std::function<void(User& user, const QString& host, const std::uint8_t* body,
                       std::int32_t length)>
        DBRequest;
    // Code 4000; spoolName is empty for an in-memory body.
    std::function<void(User& user, const QString& host, MailBody& body, const QString& spoolName)>
        MailPacket;
};
void SetPacketHandlers(PacketHandlers handlers);

constexpr std::int32_t kInMemoryLimit = 0x80000;  // 524,288 bytes
// What one connection's turn of the event loop takes from its socket at most.
constexpr std::int32_t kTurnBudget = 0x10000;

// The spool files of large bodies, in one place so that tests can make them fail as a full disk
// or an unusable POP3 directory would. The real one is the file seam (db/DbFile.h), where the
// message file that a spool file becomes is made too.
class SpoolIo {
  public:
    virtual ~SpoolIo() = default;
    // Each throws IoError on failure.
    virtual std::unique_ptr<DbFile> Create(const QString& path);
    virtual void Write(DbFile& file, std::int64_t offset, const void* data, std::size_t n);
    virtual std::size_t Read(DbFile& file, std::int64_t offset, void* buffer, std::size_t n);
};
// Puts another one in place (nullptr: the real one again); returns the one it replaced.
SpoolIo* SetSpoolFiles(SpoolIo* files);

// The spare spool file in POP3: made ahead by a worker and held open, so that the real
// SpoolIo::Create only renames it to the frame's spool name. Creating a file there can wait
// for the disk (its inode's block may have to be read first), which the UI thread must not do
// while it serves everybody else. No spool file or message can have this name.
inline constexpr char kSpareSpoolName[] = "spool.spare";
// UI thread. From now on a spare is kept ready in the current POP3 directory: one is made now,
// and again once the frame that took one has ended. (The listener's start calls it, once
// start-up has cleared POP3 of what a previous run left.)
void KeepSpareSpool();
// UI thread. No spare is made any more; the one held is closed and removed. Waits for a spare
// being made.
void DropSpareSpool() noexcept;
// Whether a spare is ready now, for tests.
bool SpareSpoolReady();
// The making of the next spare, for a worker that is being started anyway (the stored-mail
// worker runs it first): a large mail then costs the UI thread one thread start, not two.
// While it exists the spare counts as on its way; one that goes without having run gives the
// making back, and the next frame's end asks for a spare again.
class SpareJob {
  public:
    explicit SpareJob(QString directory) : directory_(std::move(directory)) {}
    ~SpareJob();
    SpareJob(const SpareJob&) = delete;
    SpareJob& operator=(const SpareJob&) = delete;
    // Any thread, once.
    void Run() noexcept;

  private:
    QString directory_;  // empty once run
};
// UI thread: the job when a spare is due, else nullptr.
std::shared_ptr<SpareJob> TakeSpareJob();

// What reception reads from: an incoming connection, or bytes in memory for the fuzzer.
class ReceiveSource {
  public:
    virtual ~ReceiveSource() = default;
    virtual int Handle() const = 0;
    // Bytes waiting; 0 when none, -1 on error.
    virtual int Available() = 0;
    // >0 bytes, 0 end of stream, -1 error (LastSocketError).
    virtual long Receive(void* buffer, std::size_t n) = 0;
    virtual bool Connected() = 0;
    // Set once row 19 has been logged for the stall at the current frame boundary.
    bool StallLogged = false;
};

enum class ReadOutcome {
    Drained,       // everything waiting has been taken
    Held,          // the user's reading is held (below): the bytes behind the frame wait
    Unidentified,  // row 18: nothing read, the bytes wait for identification
    Stalled,       // fewer than 4 bytes where a length begins; look again later
    Close,         // the stream cannot go on: close the incoming connection
};

// The read event of one incoming connection.
ReadOutcome ReadIncoming(ReceiveSource& socket) noexcept;

// Holds on reading a user's incoming connection, by the user's host: a host outlives any one
// connection, so a hold let go of later never meets a connection that has gone or a descriptor
// that has been given to somebody else. While a host has a hold, nothing more of its connection
// is read, from the end of the frame that took the hold on: the frames behind it wait in the
// socket, and TCP flow control holds the workstation back, while every other connection is
// served. A connection that replaced the held one is held too: it is the same workstation. The
// mail routine holds a sender until its mail is on the disk. UI thread.
void HoldReading(const QString& host);
// When the last hold on host goes, the resumer is told (the Sockets form watches that user's
// connection again, and what waits is read).
void ReleaseReading(const QString& host);
bool ReadingHeld(const QString& host);
// Installed by the Sockets form; null removes it.
void SetReadResumer(std::function<void(const QString& host)> resumer);

// Drops a body in progress: its buffer freed, its spool file closed and deleted.
void ClearReceiveState(User& user) noexcept;

// What a completed body was, as tests observe it; the server's behaviour does not depend on it.
struct DispatchRecord {
    User* user;
    std::int32_t Command;
    std::int32_t Length;
    bool Spooled;
    QString SpoolName;
    QByteArray Body;  // the in-memory body; empty for a spooled one
};
void SetDispatchObserver(std::function<void(const DispatchRecord&)> observer);

}  // namespace pv
