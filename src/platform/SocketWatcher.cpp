#include <sys/epoll.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <cstdint>
#include <unordered_map>

#include "platform/Socket.h"

namespace pv {

// One watched descriptor. The hub holds it by its id, never by its descriptor: a number that
// was closed and given to a new socket must not reach the old socket's handlers.
struct SocketWatcher::Registration {
    int Fd = -1;  // -1 once no longer watched
    std::uint64_t Id = 0;
    std::function<void()> OnReadable;
    std::function<void()> OnWritable;
    bool Read = true;
    bool Write = true;
    std::uint32_t Armed = 0;  // the events it is in the epoll set for; 0: not in it
    QPointer<WatchHub::Loop> Hub;
};

namespace {

using Registration = SocketWatcher::Registration;

// As a socket notifier sees them: a hang-up or an error wakes the reader, an error the writer.
constexpr std::uint32_t kReadable = EPOLLIN | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t kWritable = EPOLLOUT | EPOLLERR;
constexpr int kEventsPerTurn = 128;

}  // namespace

class WatchHub::Loop : public QObject {
  public:
    explicit Loop(QObject* parent) : QObject(parent), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        if (epoll_ < 0) return;
        notifier_ = new QSocketNotifier(epoll_, QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this] { Dispatch(); });
    }
    ~Loop() override {
        delete notifier_;
        if (epoll_ >= 0) ::close(epoll_);
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    void Add(const std::shared_ptr<Registration>& r) {
        r->Id = ++lastId_;
        r->Hub = this;
        registrations_[r->Id] = r;
        owners_[r->Fd] = r->Id;
        Arm(*r);
    }

    void Remove(Registration& r) {
        if (r.Armed != 0 && Owns(r)) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, r.Fd, nullptr);
        if (Owns(r)) owners_.erase(r.Fd);
        registrations_.erase(r.Id);
        r.Armed = 0;
        r.Fd = -1;
    }

    // Brings the epoll set in line with what the registration has enabled. A registration that
    // wants nothing leaves the set: epoll reports hang-ups even to an empty interest, and a
    // level-triggered hang-up nobody reads would wake the loop on every turn.
    void Arm(Registration& r) {
        if (r.Fd < 0 || !Owns(r)) return;
        const std::uint32_t want = (r.Read && r.OnReadable ? EPOLLIN : 0u) |
                                   (r.Write && r.OnWritable ? EPOLLOUT : 0u);
        if (want == r.Armed) return;
        epoll_event ev{};
        ev.events = want;
        ev.data.u64 = r.Id;
        if (want == 0) {
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, r.Fd, nullptr);
        } else if (r.Armed == 0) {
            // Still in the set under an earlier registration of the same descriptor (a number
            // closed and reused while a copy of it lived on): this registration takes it over.
            if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, r.Fd, &ev) != 0 && errno == EEXIST)
                ::epoll_ctl(epoll_, EPOLL_CTL_MOD, r.Fd, &ev);
        } else {
            ::epoll_ctl(epoll_, EPOLL_CTL_MOD, r.Fd, &ev);
        }
        r.Armed = want;
    }

  private:
    bool Owns(const Registration& r) const {
        auto it = owners_.find(r.Fd);
        return it != owners_.end() && it->second == r.Id;
    }

    void Dispatch() {
        epoll_event events[kEventsPerTurn];
        const int n = ::epoll_wait(epoll_, events, kEventsPerTurn, 0);
        for (int i = 0; i < n; ++i) {
            // Copied out: the kernel's event layout is packed, its id not aligned for a reference.
            const std::uint64_t id = events[i].data.u64;
            auto it = registrations_.find(id);
            if (it == registrations_.end()) continue;
            // Held while its handlers run: a handler may stop its own watcher.
            const std::shared_ptr<Registration> r = it->second;
            const std::uint32_t e = events[i].events;
            if ((e & kReadable) && r->Read && r->OnReadable) r->OnReadable();
            if ((e & kWritable) && r->Fd >= 0 && r->Write && r->OnWritable) r->OnWritable();
        }
    }

    const int epoll_;
    QSocketNotifier* notifier_ = nullptr;
    std::uint64_t lastId_ = 0;
    std::unordered_map<std::uint64_t, std::shared_ptr<Registration>> registrations_;
    std::unordered_map<int, std::uint64_t> owners_;  // descriptor -> the registration watching it
};

WatchHub::WatchHub() = default;

WatchHub::~WatchHub() {
    delete loop_.data();
}

WatchHub::Loop& WatchHub::Current() {
    if (!loop_) {
        QCoreApplication* app = QCoreApplication::instance();
        const bool own = app && app->thread() == QThread::currentThread();
        loop_ = new Loop(own ? app : nullptr);
    }
    return *static_cast<Loop*>(loop_.data());
}

SocketWatcher::~SocketWatcher() {
    Stop();
}

void SocketWatcher::Watch(int fd, std::function<void()> onReadable,
                          std::function<void()> onWritable) {
    Stop();
    if (fd < 0 || (!onReadable && !onWritable)) return;
    auto r = std::make_shared<Registration>();
    r->Fd = fd;
    r->OnReadable = std::move(onReadable);
    r->OnWritable = std::move(onWritable);
    hub_.Current().Add(r);
    watched_ = std::move(r);
}

void SocketWatcher::Stop() {
    if (!watched_) return;
    if (watched_->Hub) watched_->Hub->Remove(*watched_);
    watched_.reset();
}

void SocketWatcher::EnableRead(bool on) {
    if (!watched_ || !watched_->Hub) return;
    watched_->Read = on;
    watched_->Hub->Arm(*watched_);
}

void SocketWatcher::EnableWrite(bool on) {
    if (!watched_ || !watched_->Hub) return;
    watched_->Write = on;
    watched_->Hub->Arm(*watched_);
}

}  // namespace pv
