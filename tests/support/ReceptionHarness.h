// Feeds a byte stream through reception as if it arrived on an identified connection in the
// chunks the input chooses, then checks what must hold whatever the bytes were: the state stays
// sane, and no spool file outlives the stream.
//
// Input: byte 0 seeds the chunk sizes, and when its top bit is set the spool files fail (a full
// disk) at one of the first calls; the rest is the stream. Shared by the fuzzer and by the
// test that replays the stored corpus.
#pragma once

#include <QDir>
#include <QString>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/UiThreadAccess.h"
#include "net/NetState.h"
#include "net/Reception.h"
#include "net/Registry.h"

namespace pvfuzz {

class MemorySource : public pv::ReceiveSource {
  public:
    MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    int Handle() const override { return kHandle; }
    int Available() override { return static_cast<int>(arrived_ - read_); }
    long Receive(void* buffer, std::size_t n) override {
        std::size_t take = std::min(n, arrived_ - read_);
        if (take == 0) return gone_ ? 0 : -1;
        std::memcpy(buffer, data_ + read_, take);
        read_ += take;
        return static_cast<long>(take);
    }
    bool Connected() override { return !gone_; }

    void Arrive(std::size_t n) { arrived_ = std::min(size_, arrived_ + n); }
    bool AllArrived() const { return arrived_ == size_; }
    void Vanish() { gone_ = true; }

    static constexpr int kHandle = 7;

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t arrived_ = 0;
    std::size_t read_ = 0;
    bool gone_ = false;
};

// Spool files whose nth call (create, write or read) fails.
class FailingSpoolFiles : public pv::SpoolIo {
  public:
    explicit FailingSpoolFiles(int nth) : nth_(nth) {}
    std::unique_ptr<pv::DbFile> Create(const QString& path) override {
        Maybe(path);
        return SpoolIo::Create(path);
    }
    void Write(pv::DbFile& f, std::int64_t at, const void* data, std::size_t n) override {
        Maybe(f.Path());
        SpoolIo::Write(f, at, data, n);
    }
    std::size_t Read(pv::DbFile& f, std::int64_t at, void* buffer, std::size_t n) override {
        Maybe(f.Path());
        return SpoolIo::Read(f, at, buffer, n);
    }

  private:
    void Maybe(const QString& path) {
        if (++calls_ == nth_) pv::ThrowIoError("spool", path, ENOSPC);
    }
    int nth_;
    int calls_ = 0;
};

inline bool NoSpoolFiles(const QString& pop3) {
    return QDir(pop3).entryList(QStringList() << "*.buf", QDir::Files).isEmpty();
}

// Returns false when an invariant broke (the fuzzer aborts on it, the corpus test fails).
inline bool FeedReception(const QString& pop3, const std::uint8_t* data, std::size_t size) {
    // Each input starts from a server state of its own.
    pv::CoreState core;
    pv::NetState net;
    pv::Core().ui.Open();
    pv::AssertUiThread();
    pv::EventLog::Instance().SetEcho(nullptr);
    pv::Core().pop3Dir = pop3;
    pv::CreateGroups(1);
    pv::CreateUsers(pv::Net().groups[0], 1);
    pv::BuildUser(0, 1, "127.0.0.2::Fuzz");
    pv::User& user = pv::Net().groups[0].Users[0];
    user.ServerHandle = MemorySource::kHandle;

    unsigned seed = size ? data[0] : 0;
    FailingSpoolFiles failing(static_cast<int>(seed & 7) + 1);
    if (seed & 0x80) net.reception.SetSpoolFiles(&failing);
    MemorySource source(size ? data + 1 : data, size ? size - 1 : 0);
    bool ok = true;
    bool closed = false;
    while (!closed && !source.AllArrived()) {
        seed = seed * 1103515245u + 12345u;
        std::size_t chunk = 1 + (seed >> 16) % ((seed & 0x100) ? 7 : 70000);
        source.Arrive(chunk);
        // As the event loop does: again while the socket holds bytes a call has left.
        pv::ReadOutcome r = pv::ReadOutcome::Drained;
        for (int left = source.Available(), was = left + 1;
             r == pv::ReadOutcome::Drained && left > 0 && left < was;
             was = left, left = source.Available())
            r = net.reception.ReadIncoming(source);
        closed = r == pv::ReadOutcome::Close;
        const pv::ReceiveState& c = user.Conn;
        if (c.Remaining < 0 || c.Received < 0 || (c.Remaining == 0 && c.Spool)) ok = false;
        // Inside an in-memory body, what is still expected fits exactly behind what came.
        if (c.Remaining > 0 && !c.Spooled && c.BufferPos + c.Remaining != c.Buffer.size())
            ok = false;
        // Inside a spooled one, the file takes it (or it is thrown away) and no memory is held.
        if (c.Remaining > 0 && c.Spooled && ((!c.Spool && !c.Discarding) || !c.Buffer.isEmpty()))
            ok = false;
    }
    if (!closed) {
        // The peer goes with whatever is left unread.
        source.Vanish();
        net.reception.ReadIncoming(source);
    }
    // What the disconnect does for the user.
    net.reception.ClearReceiveState(user);
    net.reception.SetSpoolFiles(nullptr);
    if (!NoSpoolFiles(pop3)) ok = false;
    pv::EventLog::Instance().Clear();
    return ok;
}

}  // namespace pvfuzz
