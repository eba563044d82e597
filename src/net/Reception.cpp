#include "net/Reception.h"

#include <QApplication>
#include <QHash>
#include <cstring>
#include <vector>

#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/Messages.h"
#include "net/NetState.h"
#include "net/Registry.h"
#include "net/Sending.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Mutex.h"
#include "platform/Socket.h"
#include "platform/UiThread.h"

namespace pv {
namespace {

std::function<void(const DispatchRecord&)> g_observer;
PacketHandlers g_handlers;
// The holds on reading, by host (UI thread only).
QHash<QString, int> g_holds;
std::function<void(const QString&)> g_resumer;

SpoolIo g_realSpoolFiles;
SpoolIo* g_spoolFiles = &g_realSpoolFiles;

// The window every spooled body passes through on its way to its spool file: one for all of
// them, since reception runs on the UI thread only and each piece goes to its file at once. A
// window per frame would be mapped and unmapped for every large mail, on the UI thread.
char* SpoolWindow() {
    static char* window = new char[kInMemoryLimit];
    return window;
}

// The peer closed its side while a length was being read: the frame is abandoned.
struct StreamEnded {};

// The spare spool file and the worker that makes it. Never destroyed: like every worker, the
// one that makes it may still run when the process ends.
struct SpareSpool {
    Mutex Lock;
    CondVar Changed;
    bool Kept GUARDED_BY(Lock) = false;
    bool Making GUARDED_BY(Lock) = false;
    std::unique_ptr<DbFile> File GUARDED_BY(Lock);
    QString Directory GUARDED_BY(Lock);
    // Where File was made, and how many file-system replacements there had been by then.
    DbFileSystem* Files GUARDED_BY(Lock) = nullptr;
    std::uint64_t Changes GUARDED_BY(Lock) = 0;
};
SpareSpool& Spare() {
    static SpareSpool* spare = new SpareSpool;
    return *spare;
}

QString SparePath(const QString& directory) {
    return directory + "/" + kSpareSpoolName;
}

// Whether the file system the spare was made in is the one in use now. The real one never goes;
// a replacement may have gone with the spare's file since it was replaced.
bool SpareCurrent(const SpareSpool& s) REQUIRES(s.Lock) {
    return s.Files == &Net().db.Files() &&
           (s.Files == &Net().db.OwnFiles() || s.Changes == Net().db.FileChanges());
}

// The spare is let go of: closed and removed where its file system still exists. One made by a
// replacement that has been replaced since (only tests replace the real one) is never touched
// again: that file system may be gone, and its file's destructor with it. It is kept here.
void DiscardSpare(SpareSpool& s) REQUIRES(s.Lock) {
    if (!s.File) return;
    if (s.Files != &Net().db.OwnFiles() && s.Changes != Net().db.FileChanges()) {
        static auto* untouched = new std::vector<std::unique_ptr<DbFile>>;
        untouched->push_back(std::move(s.File));
        return;
    }
    s.File.reset();
    try {
        s.Files->Remove(SparePath(s.Directory));
    } catch (const IoError&) {
        // Start-up removes it.
    }
}

// UI thread: whether a spare is due (kept, none ready, none on its way); if so it is on its way
// from now on, in directory.
bool ClaimSpareMaking(QString& directory) {
    SpareSpool& s = Spare();
    try {
        directory = Core().pop3Dir;
    } catch (...) {
        return false;
    }
    MutexLock lock(s.Lock);
    if (!s.Kept || s.Making || s.File || directory.isEmpty()) return false;
    s.Making = true;
    return true;
}

// A claimed making that will not happen after all: the next frame's end asks again.
void AbandonSpareMaking() {
    SpareSpool& s = Spare();
    MutexLock lock(s.Lock);
    s.Making = false;
    s.Changed.NotifyAll();
}

// Worker: makes the claimed spare in directory.
void MakeClaimedSpare(const QString& directory) noexcept {
    SpareSpool& s = Spare();
    // Held to the end: a test that replaces the file system meanwhile waits for it.
    const DbState::Use use(Net().db);
    DbFileSystem& files = use.Files();
    std::unique_ptr<DbFile> file;
    try {
        file = files.Create(SparePath(directory), FileMode::Private());
    } catch (...) {
        // None now; the next large frame's spool file is created as it comes, and the next
        // spare tried after it.
    }
    MutexLock lock(s.Lock);
    s.Making = false;
    if (file) {
        s.File = std::move(file);
        s.Directory = directory;
        s.Files = &files;
        s.Changes = use.Changes();
        // Dropped while it was being made: it goes at once.
        if (!s.Kept) DiscardSpare(s);
    }
    s.Changed.NotifyAll();
}

// UI thread: a worker makes the next spare unless one is ready or on its way.
void MakeSpare() noexcept {
    QString directory;
    if (!ClaimSpareMaking(directory)) return;
    bool started = false;
    try {
        started = StartWorkerThread([directory] { MakeClaimedSpare(directory); });
    } catch (...) {
        // As when the gate is closed: no spare now.
    }
    if (!started) AbandonSpareMaking();
}

// A spool file taken from a spare answers to its new name.
class TakenSpare final : public PassThroughDbFile {
  public:
    TakenSpare(std::unique_ptr<DbFile> file, QString path)
        : PassThroughDbFile(std::move(file)), path_(std::move(path)) {}
    const QString& Path() const override { return path_; }

  private:
    QString path_;
};

// UI thread: the spare renamed to path, or nullptr when none fits (none ready, one made for
// another POP3 directory or file system, or a file of that name there already, which the
// ordinary create treats as it always has).
std::unique_ptr<DbFile> TakeSpare(const QString& path) {
    SpareSpool& s = Spare();
    const QString directory = path.left(path.lastIndexOf('/'));
    std::unique_ptr<DbFile> file;
    {
        MutexLock lock(s.Lock);
        if (!s.File) return nullptr;
        if (!SpareCurrent(s) || s.Directory != directory) {
            DiscardSpare(s);
            return nullptr;
        }
        if (Net().db.Files().Exists(path)) return nullptr;
        file = std::move(s.File);
    }
    try {
        Net().db.Files().Rename(SparePath(directory), path);
    } catch (const IoError&) {
        file.reset();
        try {
            Net().db.Files().Remove(SparePath(directory));
        } catch (const IoError&) {
        }
        return nullptr;
    }
    // Still empty: nothing writes a spare but the frame that takes it.
    return std::make_unique<TakenSpare>(std::move(file), path);
}

void ReceiveExact(ReceiveSource& socket, void* buffer, int n) {
    auto* out = static_cast<char*>(buffer);
    int got = 0;
    while (got < n) {
        long r = socket.Receive(out + got, static_cast<std::size_t>(n - got));
        if (r > 0) {
            got += static_cast<int>(r);
        } else if (r == 0) {
            throw StreamEnded{};
        } else {
            SleepMs(10);
            if (!socket.Connected()) throw StreamEnded{};
        }
    }
}

void DropSpool(ReceiveState& c) noexcept {
    if (c.Spool) {
        c.Spool.reset();
        try {
            Net().db.Files().Remove(c.SpoolName);
        } catch (const IoError&) {
            // Left for the start-up clean-up: nobody's entry names a spool file.
        }
    }
}

// The body can no longer be kept: it is read to its end and dropped, so that the frames behind
// it are still understood. Logged once for the frame.
void SpoolFailed(User& user) {
    ReceiveState& c = user.Conn;
    AddLog(Msg(Row::ReceiveError) + user.Host);
    DropSpool(c);
    c.Discarding = true;
}

void CreateSpool(User& user) {
    ReceiveState& c = user.Conn;
    bool existed = true;
    try {
        existed = Net().db.Files().Exists(c.SpoolName);
        c.Spool = g_spoolFiles->Create(c.SpoolName);
    } catch (const IoError&) {
        // A file the failed create made is ours to remove; one that was there before is not.
        try {
            if (!existed) Net().db.Files().Remove(c.SpoolName);
        } catch (const IoError&) {
        }
        SpoolFailed(user);
    }
}

void StartPacket(ReceiveSource& socket, User& user) {
    ReceiveState& c = user.Conn;
    std::int32_t length = 0;
    ReceiveExact(socket, &length, 4);
    c.Remaining = length;
    c.Buffer = QByteArray();
    DropSpool(c);
    c.SpoolName.clear();
    c.Received = 0;
    c.BufferPos = 0;
    c.Discarding = false;
    if (length < 0 || length > Core().settings.MailSizeLimit) return;  // the caller refuses it
    if (length <= kInMemoryLimit) {
        c.Spooled = false;
        c.Buffer.resize(length);
    } else {
        c.Spooled = true;
        c.SpoolName = Core().pop3Dir + "/" + user.Host + QString::number(TickCount()) + ".buf";
        CreateSpool(user);
    }
}

void Observe(User& user, const ReceiveState& c) {
    if (!g_observer) return;
    DispatchRecord r{&user,     c.Command,   c.Received,
                     c.Spooled, c.SpoolName, c.Spooled ? QByteArray() : c.Buffer};
    g_observer(r);
}

void FinishPacket(User& user) {
    ReceiveState& c = user.Conn;
    if (c.Received <= 0) return;
    c.Command = 0;
    if (c.Spooled && !c.Discarding) {
        try {
            g_spoolFiles->Read(*c.Spool, 0, &c.Command, 4);
        } catch (const IoError&) {
            SpoolFailed(user);
        }
    }
    try {
        if (!c.Spooled)
            std::memcpy(&c.Command, c.Buffer.constData(), std::min<qsizetype>(4, c.Buffer.size()));
        if (c.Discarding) {
            // Already reported; nothing of it is dispatched.
        } else if (c.Spooled && c.Command != kMailCode) {
            // Database requests are far below the in-memory limit: nothing can take this body.
            AddLog(Msg(Row::ReceiveError) + user.Host);
        } else {
            Observe(user, c);
            if (c.Command == kMailCode) {
                MailBody body;
                body.Memory = c.Spooled ? nullptr : &c.Buffer;
                body.Spool = c.Spooled ? &c.Spool : nullptr;
                body.Size = c.Received;
                if (g_handlers.MailPacket)
                    g_handlers.MailPacket(user, user.Host, body, c.SpoolName);
            } else if (g_handlers.DBRequest) {
                g_handlers.DBRequest(user, user.Host,
                                     reinterpret_cast<const std::uint8_t*>(c.Buffer.constData()),
                                     c.Received);
            }
        }
    } catch (...) {
        // The routines behind dispatch log their own failures.
    }
    c.Buffer = QByteArray();
    // Whatever the mail routine did not take over goes: no spool file outlives its frame.
    DropSpool(c);
    c.Discarding = false;
    c.Remaining = 0;
    c.ChunkSize = 0;
    if (c.Spooled) MakeSpare();
}

// Counts got received bytes into the frame: a spooled body's chunk goes on to its spool file
// (unless the body is being discarded), one held in memory stays where it was received.
void TakeChunk(User& user, long got) {
    ReceiveState& c = user.Conn;
    c.Received += static_cast<std::int32_t>(got);
    if (c.Spooled) {
        if (got > 0 && !c.Discarding) {
            try {
                g_spoolFiles->Write(*c.Spool, c.Received - got, SpoolWindow(),
                                    static_cast<std::size_t>(got));
            } catch (const IoError&) {
                SpoolFailed(user);
            }
        }
        c.BufferPos = 0;
    } else {
        c.BufferPos = c.Received;
    }
    c.Remaining -= static_cast<std::int32_t>(got);
}

}  // namespace

void KeepSpareSpool() {
    AssertUiThread();
    SpareSpool& s = Spare();
    {
        MutexLock lock(s.Lock);
        s.Kept = true;
    }
    MakeSpare();
}

void DropSpareSpool() noexcept {
    AssertUiThread();
    SpareSpool& s = Spare();
    MutexLock lock(s.Lock);
    s.Kept = false;
    while (s.Making) s.Changed.Wait(lock);
    DiscardSpare(s);
}

SpareJob::~SpareJob() {
    if (!directory_.isEmpty()) AbandonSpareMaking();
}

void SpareJob::Run() noexcept {
    if (directory_.isEmpty()) return;
    MakeClaimedSpare(directory_);
    directory_.clear();
}

std::shared_ptr<SpareJob> TakeSpareJob() {
    QString directory;
    if (!ClaimSpareMaking(directory)) return nullptr;
    return std::make_shared<SpareJob>(std::move(directory));
}

bool SpareSpoolReady() {
    SpareSpool& s = Spare();
    MutexLock lock(s.Lock);
    return s.File != nullptr;
}

std::unique_ptr<DbFile> SpoolIo::Create(const QString& path) {
    // The next spare is made once this frame has ended (FinishPacket, ClearReceiveState): a
    // create in POP3 holds the directory, so one made meanwhile could hold up this frame's own
    // rename at its end.
    std::unique_ptr<DbFile> file = TakeSpare(path);
    return file ? std::move(file) : Net().db.Files().Create(path, FileMode::Private());
}

void SpoolIo::Write(DbFile& file, std::int64_t offset, const void* data, std::size_t n) {
    file.WriteAt(offset, data, n);
}

std::size_t SpoolIo::Read(DbFile& file, std::int64_t offset, void* buffer, std::size_t n) {
    return file.ReadAt(offset, buffer, n);
}

void HoldReading(const QString& host) {
    AssertUiThread();
    ++g_holds[host];
}

void ReleaseReading(const QString& host) {
    AssertUiThread();
    auto it = g_holds.find(host);
    if (it == g_holds.end()) return;
    if (--it.value() > 0) return;
    g_holds.erase(it);
    if (g_resumer) g_resumer(host);
}

bool ReadingHeld(const QString& host) {
    return g_holds.contains(host);
}

void SetReadResumer(std::function<void(const QString& host)> resumer) {
    g_resumer = std::move(resumer);
}

SpoolIo* SetSpoolFiles(SpoolIo* files) {
    SpoolIo* old = g_spoolFiles == &g_realSpoolFiles ? nullptr : g_spoolFiles;
    g_spoolFiles = files ? files : &g_realSpoolFiles;
    return old;
}

void SetPacketHandlers(PacketHandlers handlers) {
    g_handlers = std::move(handlers);
}

void SetDispatchObserver(std::function<void(const DispatchRecord&)> observer) {
    g_observer = std::move(observer);
}

void ClearReceiveState(User& user) noexcept {
    ReceiveState& c = user.Conn;
    c.Buffer = QByteArray();
    DropSpool(c);
    if (c.Spooled) MakeSpare();
    c.SpoolName.clear();
    c.Remaining = 0;
    c.Received = 0;
    c.ChunkSize = 0;
    c.BufferPos = 0;
    c.Spooled = false;
    c.Discarding = false;
}

ReadOutcome ReadIncoming(ReceiveSource& socket) noexcept {
    AssertUiThread();
    int available = socket.Available();
    if (available <= 0 || socket.Handle() == -1) return ReadOutcome::Drained;
    User* found = FindUserByHandle(socket.Handle());
    if (!found) {
        AddLog(Msg(Row::UnregisteredUserMessage));
        return ReadOutcome::Unidentified;
    }
    User& user = *found;
    ReceiveState& c = user.Conn;
    if (ReadingHeld(user.Host)) return ReadOutcome::Held;
    int failures = 0;
    std::int32_t taken = 0;
    try {
        while (available > 0) {
            if (c.Remaining == 0) {
                if (available < 4) {
                    if (!socket.StallLogged) AddLog(Msg(Row::PacketSizeUnknown) + user.Host);
                    socket.StallLogged = true;
                    return ReadOutcome::Stalled;
                }
                socket.StallLogged = false;
                StartPacket(socket, user);
                available -= 4;
                if (c.Remaining < 0) {
                    // No meaning can be given to the bytes after it: the stream is lost.
                    AddLog(Msg(Row::ReceiveError) + user.Host);
                    ClearReceiveState(user);
                    return ReadOutcome::Close;
                }
                if (c.Remaining > Core().settings.MailSizeLimit) {
                    // Refused at its length: nothing of it is received, spooled or stored, and
                    // its bytes cannot be told from the frames behind them but by reading them
                    // all, which is what the limit is there to spare.
                    AddLog(Msg(Row::MailTooLarge) + user.Host);
                    ClearReceiveState(user);
                    return ReadOutcome::Close;
                }
            }
            c.ChunkSize = std::min({c.Remaining, kInMemoryLimit, available, kTurnBudget - taken});
            long got = 0;
            if (c.ChunkSize > 0) {
                got = socket.Receive(c.Spooled ? SpoolWindow() : c.Buffer.data() + c.BufferPos,
                                     static_cast<std::size_t>(c.ChunkSize));
                if (got < 0) {
                    got = 0;
                    ++failures;
                    SleepMs(5);
                    if (failures > 1000) {
                        AddLog(Msg(Row::ReceptionTimeout) + QString::number(LastSocketError()) +
                               " " + user.Host);
                        QApplication::beep();
                        failures = 0;
                        if (!socket.Connected()) {
                            AddLog("Reset Recieve from " + user.Host);
                            break;
                        }
                    }
                } else if (got == 0) {
                    // The peer has gone with the frame unfinished.
                    return ReadOutcome::Close;
                } else {
                    failures = 0;
                }
            }
            TakeChunk(user, got);
            available -= static_cast<int>(got);
            taken += static_cast<std::int32_t>(got);
            if (c.Remaining <= 0 && c.ChunkSize > 0) {
                FinishPacket(user);
                // The frame behind a mail that is not on the disk yet waits for it, unread.
                if (ReadingHeld(user.Host)) return ReadOutcome::Held;
            }
            // The rest waits for the next turn of the loop, which finds the socket readable
            // again: a large body never holds up the other users' requests for long.
            if (taken >= kTurnBudget) break;
        }
    } catch (const StreamEnded&) {
        ClearReceiveState(user);
        return ReadOutcome::Close;
    } catch (...) {
        // The bytes of the broken frame would wait in the socket and raise the same failure on
        // every notification: the stream is given up instead.
        AddLog(Msg(Row::ReceiveError) + user.Host);
        ClearReceiveState(user);
        return ReadOutcome::Close;
    }
    return ReadOutcome::Drained;
}

}  // namespace pv
