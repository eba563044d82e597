// Reception on the incoming connections: frames (an int32 length, then that many body bytes)
// assembled into whole bodies, small ones in memory and large ones spooled to a file in POP3,
// each handed to the mail routine (code 4000) or the database request routine (any other code).
// Everything here runs on the UI thread.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/FixedArray.h"
#include "core/UiThreadAccess.h"
#include "core/WireCodes.h"
#include "db/DbFile.h"
#include "net/SpareSpool.h"
#include "platform/ThreadAnnotations.h"

namespace pv {

struct User;
struct Group;
struct ReceiveState;
class DbState;
class WorkerGate;

// The body of a mail packet: the in-memory buffer, or the open spool file of a large one.
struct MailBody {
    const QByteArray* Memory = nullptr;
    // The handler may take the file over by moving it out; what is left here is closed and the
    // spool file deleted after dispatch.
    std::unique_ptr<DbFile>* Spool = nullptr;
    std::int64_t Size = 0;
};

// Where complete bodies go: the request and mail layers sit above this one, so the application
// gives reception the object that routes them (Reception::SetFrameHandler). UI thread; each
// logs its own failures.
class FrameHandler {
  public:
    virtual ~FrameHandler() = default;
    // Any code but 4000. A body shorter than a request record is passed with its real length.
    virtual void DatabaseRequest(User& user, const QString& host, const std::uint8_t* body,
                                 std::int32_t length) const noexcept = 0;
    // Code 4000; spoolName is empty for an in-memory body.
    virtual void MailPacket(User& user, const QString& host, MailBody& body,
                            const QString& spoolName) const noexcept = 0;
};

constexpr std::int32_t kInMemoryLimit = 0x80000;  // 524,288 bytes
// What one connection's turn of the event loop takes from its socket at most.
constexpr std::int32_t kTurnBudget = 0x10000;

// The spool files of large bodies, in one place so that tests can make them fail as a full disk
// or an unusable POP3 directory would. The real one is the file seam (db/DbFile.h), where the
// message file that a spool file becomes is made too; it takes the spare (net/SpareSpool.h) of
// the reception it is given to whenever one fits.
class SpoolIo {
  public:
    virtual ~SpoolIo() = default;
    // Each throws IoError on failure.
    virtual std::unique_ptr<DbFile> Create(const QString& path);
    virtual void Write(DbFile& file, std::int64_t offset, const void* data, std::size_t n);
    virtual std::size_t Read(DbFile& file, std::int64_t offset, void* buffer, std::size_t n);

  private:
    friend class Reception;
    SpareSpool* spare_ = nullptr;  // the reception's it is in use by
    DbState* db_ = nullptr;        // and that reception's db state
};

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
    bool StallLogged GUARDED_BY(kUiThread) = false;
};

enum class ReadOutcome {
    Drained,       // everything waiting has been taken
    Held,          // the user's reading is held (below): the bytes behind the frame wait
    Unidentified,  // row 18: nothing read, the bytes wait for identification
    Stalled,       // fewer than 4 bytes where a length begins; look again later
    Close,         // the stream cannot go on: close the incoming connection
};

// What a completed body was, as tests observe it; the server's behaviour does not depend on it.
struct DispatchRecord {
    User* user;
    std::int32_t Command;
    std::int32_t Length;
    bool Spooled;
    QString SpoolName;
    QByteArray Body;  // the in-memory body; empty for a spooled one
};
class DispatchObserver {
  public:
    virtual ~DispatchObserver() = default;
    // UI thread, before the body is handed to the frame handler.
    virtual void Dispatched(const DispatchRecord& record) = 0;
};

// Told when the last hold on a host's reading goes (the Sockets form watches that user's
// connection again, and what waits is read).
class ReadResumer {
  public:
    virtual ~ReadResumer() = default;
    virtual void ResumeReading(const QString& host) REQUIRES(kUiThread) = 0;
};

// Reception on every incoming connection, one per network state (NetState::reception); it owns
// its spool window, its spare spool file and the holds on reading. UI thread.
class Reception {
  public:
    // The db state the spool files are made in, the groups whose users send (searched by the
    // descriptor read from) and the gate of the spare spool's workers outlive this.
    Reception(DbState& db, FixedArray<Group>& groups, WorkerGate& workers);
    ~Reception();
    Reception(const Reception&) = delete;
    Reception& operator=(const Reception&) = delete;

    // The routes of complete bodies; a body that arrives while there is none is dropped.
    // Null removes it. The handler outlives its use here. Returns the one it replaced.
    const FrameHandler* SetFrameHandler(const FrameHandler* handler) {
        AssertUiThread();
        return std::exchange(handler_, handler);
    }
    void SetDispatchObserver(DispatchObserver* observer) {
        AssertUiThread();
        observer_ = observer;
    }
    // Installed by the Sockets form; null removes it.
    void SetReadResumer(ReadResumer* resumer) REQUIRES(kUiThread) { resumer_ = resumer; }
    // Puts other spool files in place (nullptr: the real ones again); returns the ones it
    // replaced.
    SpoolIo* SetSpoolFiles(SpoolIo* files);

    // The read event of one incoming connection.
    ReadOutcome ReadIncoming(ReceiveSource& socket) noexcept;
    // Drops a body in progress: its buffer freed, its spool file closed and deleted.
    void ClearReceiveState(User& user) noexcept REQUIRES(kUiThread);

    // Holds on reading a user's incoming connection, by the user's host: a host outlives any
    // one connection, so a hold let go of later never meets a connection that has gone or a
    // descriptor that has been given to somebody else. While a host has a hold, nothing more of
    // its connection is read, from the end of the frame that took the hold on: the frames
    // behind it wait in the socket, and TCP flow control holds the workstation back, while
    // every other connection is served. A connection that replaced the held one is held too: it
    // is the same workstation. The mail routine holds a sender until its mail is on the disk.
    void HoldReading(const QString& host);
    // When the last hold on host goes, the resumer is told.
    void ReleaseReading(const QString& host);
    bool ReadingHeld(const QString& host) const REQUIRES(kUiThread) {
        return holds_.contains(host);
    }

    SpareSpool& Spare() { return spare_; }
    const SpareSpool& Spare() const { return spare_; }

  private:
    void StartPacket(ReceiveSource& socket, User& user) REQUIRES(kUiThread);
    void CreateSpool(User& user) REQUIRES(kUiThread);
    void TakeChunk(User& user, long got) REQUIRES(kUiThread);
    void FinishPacket(User& user) REQUIRES(kUiThread);
    void Observe(User& user, const ReceiveState& c) REQUIRES(kUiThread);

    DbState& db_;
    FixedArray<Group>& groups_;
    // The routes, the holds and the spool files are the UI thread's: no worker reads a frame.
    const FrameHandler* handler_ GUARDED_BY(kUiThread) = nullptr;
    DispatchObserver* observer_ GUARDED_BY(kUiThread) = nullptr;
    ReadResumer* resumer_ GUARDED_BY(kUiThread) = nullptr;
    QHash<QString, int> holds_ GUARDED_BY(kUiThread);
    SpareSpool spare_;
    SpoolIo realSpoolFiles_;
    SpoolIo* spoolFiles_ GUARDED_BY(kUiThread) = &realSpoolFiles_;
    // The window every spooled body passes through on its way to its spool file: one for all
    // of them, since reception runs on the UI thread only and each piece goes to its file at
    // once. A window per frame would be mapped and unmapped for every large mail.
    std::unique_ptr<char[]> window_ GUARDED_BY(kUiThread);
};

}  // namespace pv
