#include "net/Reception.h"

#include <QApplication>
#include <cstring>
#include <vector>

#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/Messages.h"
#include "core/UiThreadAccess.h"
#include "db/DbState.h"
#include "net/Registry.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Mutex.h"
#include "platform/Socket.h"

namespace pv {
namespace {

// The peer closed its side while a length was being read: the frame is abandoned.
struct StreamEnded {};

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

void DropSpool(DbState& db, ReceiveState& c) noexcept {
    if (c.Spool) {
        c.Spool.reset();
        try {
            db.Files().Remove(c.SpoolName);
        } catch (const IoError&) {
            // Left for the start-up clean-up: nobody's entry names a spool file.
        }
    }
}

// The body can no longer be kept: it is read to its end and dropped, so that the frames behind
// it are still understood. Logged once for the frame.
void SpoolFailed(DbState& db, User& user) REQUIRES(kUiThread) {
    ReceiveState& c = user.Conn;
    AddLog(Msg(Row::ReceiveError) + user.Host);
    DropSpool(db, c);
    c.Discarding = true;
}

}  // namespace

void Reception::CreateSpool(User& user) {
    ReceiveState& c = user.Conn;
    bool existed = true;
    try {
        existed = db_.Files().Exists(c.SpoolName);
        c.Spool = spoolFiles_->Create(c.SpoolName);
    } catch (const IoError&) {
        // A file the failed create made is ours to remove; one that was there before is not.
        try {
            if (!existed) db_.Files().Remove(c.SpoolName);
        } catch (const IoError&) {
        }
        SpoolFailed(db_, user);
    }
}

void Reception::StartPacket(ReceiveSource& socket, User& user) {
    ReceiveState& c = user.Conn;
    std::int32_t length = 0;
    ReceiveExact(socket, c.LengthBytes + c.LengthHave, 4 - c.LengthHave);
    c.LengthHave = 0;
    std::memcpy(&length, c.LengthBytes, 4);
    c.Remaining = length;
    c.Buffer = QByteArray();
    DropSpool(db_, c);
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

void Reception::Observe(User& user, const ReceiveState& c) {
    if (!observer_) return;
    DispatchRecord r{&user,     c.Command,   c.Received,
                     c.Spooled, c.SpoolName, c.Spooled ? QByteArray() : c.Buffer};
    observer_->Dispatched(r);
}

void Reception::FinishPacket(User& user) {
    ReceiveState& c = user.Conn;
    if (c.Received <= 0) return;
    c.Command = 0;
    if (c.Spooled && !c.Discarding) {
        try {
            spoolFiles_->Read(*c.Spool, 0, &c.Command, 4);
        } catch (const IoError&) {
            SpoolFailed(db_, user);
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
                if (handler_) handler_->MailPacket(user, user.Host, body, c.SpoolName);
            } else if (handler_) {
                handler_->DatabaseRequest(
                    user, user.Host, reinterpret_cast<const std::uint8_t*>(c.Buffer.constData()),
                    c.Received);
            }
        }
    } catch (...) {
        // The routines behind dispatch log their own failures.
    }
    c.Buffer = QByteArray();
    // Whatever the mail routine did not take over goes: no spool file outlives its frame.
    DropSpool(db_, c);
    c.Discarding = false;
    c.Remaining = 0;
    c.ChunkSize = 0;
    if (c.Spooled) spare_.MakeNext();
}

// Counts got received bytes into the frame: a spooled body's chunk goes on to its spool file
// (unless the body is being discarded), one held in memory stays where it was received.
void Reception::TakeChunk(User& user, long got) {
    ReceiveState& c = user.Conn;
    c.Received += static_cast<std::int32_t>(got);
    if (c.Spooled) {
        if (got > 0 && !c.Discarding) {
            try {
                spoolFiles_->Write(*c.Spool, c.Received - got, window_.get(),
                                   static_cast<std::size_t>(got));
            } catch (const IoError&) {
                SpoolFailed(db_, user);
            }
        }
        c.BufferPos = 0;
    } else {
        c.BufferPos = c.Received;
    }
    c.Remaining -= static_cast<std::int32_t>(got);
}

Reception::Reception(DbState& db, FixedArray<Group>& groups, WorkerGate& workers)
    : db_(db),
      groups_(groups),
      spare_(db, workers),
      window_(std::make_unique<char[]>(kInMemoryLimit)) {
    realSpoolFiles_.spare_ = &spare_;
    realSpoolFiles_.db_ = &db_;
}

Reception::~Reception() = default;

std::unique_ptr<DbFile> SpoolIo::Create(const QString& path) {
    // The next spare is made once this frame has ended (FinishPacket, ClearReceiveState): a
    // create in POP3 holds the directory, so one made meanwhile could hold up this frame's own
    // rename at its end.
    std::unique_ptr<DbFile> file = spare_ ? spare_->Take(path) : nullptr;
    return file ? std::move(file) : db_->Files().Create(path, FileMode::Private());
}

void SpoolIo::Write(DbFile& file, std::int64_t offset, const void* data, std::size_t n) {
    file.WriteAt(offset, data, n);
}

std::size_t SpoolIo::Read(DbFile& file, std::int64_t offset, void* buffer, std::size_t n) {
    return file.ReadAt(offset, buffer, n);
}

void Reception::HoldReading(const QString& host) {
    AssertUiThread();
    ++holds_[host];
}

void Reception::ReleaseReading(const QString& host) {
    AssertUiThread();
    auto it = holds_.find(host);
    if (it == holds_.end()) return;
    if (--it.value() > 0) return;
    holds_.erase(it);
    if (resumer_) resumer_->ResumeReading(host);
}

SpoolIo* Reception::SetSpoolFiles(SpoolIo* files) {
    AssertUiThread();
    SpoolIo* old = spoolFiles_ == &realSpoolFiles_ ? nullptr : spoolFiles_;
    spoolFiles_ = files ? files : &realSpoolFiles_;
    spoolFiles_->spare_ = &spare_;
    spoolFiles_->db_ = &db_;
    return old;
}

void Reception::ClearReceiveState(User& user) noexcept {
    ReceiveState& c = user.Conn;
    c.Buffer = QByteArray();
    DropSpool(db_, c);
    if (c.Spooled) spare_.MakeNext();
    c.SpoolName.clear();
    c.Remaining = 0;
    c.Received = 0;
    c.ChunkSize = 0;
    c.BufferPos = 0;
    c.Spooled = false;
    c.Discarding = false;
    c.LengthHave = 0;
}

ReadOutcome Reception::ReadIncoming(ReceiveSource& socket) noexcept {
    AssertUiThread();
    int available = socket.Available();
    if (available <= 0 || socket.Handle() == -1) return ReadOutcome::Drained;
    User* found = FindUserByHandle(groups_, socket.Handle());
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
                if (c.LengthHave + available < 4) {
                    // What came of the length is taken now: bytes left unread in the kernel's
                    // buffer can keep the peer's next segment out (the window it was told of is
                    // only reopened by a read), and the rest of the length would never come.
                    const long got = socket.Receive(c.LengthBytes + c.LengthHave,
                                                    static_cast<std::size_t>(available));
                    if (got == 0) return ReadOutcome::Close;
                    if (got > 0) c.LengthHave += static_cast<std::int32_t>(got);
                    if (!socket.StallLogged) AddLog(Msg(Row::PacketSizeUnknown) + user.Host);
                    socket.StallLogged = true;
                    return ReadOutcome::Stalled;
                }
                socket.StallLogged = false;
                available -= 4 - c.LengthHave;
                StartPacket(socket, user);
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
                got = socket.Receive(c.Spooled ? window_.get() : c.Buffer.data() + c.BufferPos,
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
