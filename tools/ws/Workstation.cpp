/*
 * Acts as one workstation: it sends requests on a connection to the server and collects the frames
 * that come in on connections the server opens back to it. A background thread polls the sockets,
 * cuts the incoming bytes into frames and notes when the server closes. Calls that open, close or
 * replace sockets hand a task to that thread and wait for it, while getters and waits read the
 * shared state under one mutex. Listen should come before Connect, so the server finds the port
 * open when it connects back. Frames and counters accumulate for the life of the object, so waits
 * are given totals, not increments.
 */
#include "ws/Workstation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace pvws {

namespace {

// A back-connection read with the time its last bytes reached this machine: the kernel's
// stamp of the last segment read, on the steady clock. That is when the workstation had them;
// when this thread got to run after it is no part of what the server did. Without a stamp (the
// kernel gave none), the time of the read.
ssize_t ReceiveStamped(int fd, char* buffer, std::size_t n,
                       std::chrono::steady_clock::time_point& arrived) {
    iovec io{buffer, n};
    // The buffer must be aligned for cmsghdr, because the CMSG macros read headers from it in
    // place.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t r = ::recvmsg(fd, &m, MSG_DONTWAIT);
    // Taken right after the read and used as the anchor for turning the kernel's wall-clock stamp
    // into steady time.
    const auto steadyNow = std::chrono::steady_clock::now();
    arrived = steadyNow;
    if (r <= 0) return r;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp{};
        // Copied out because the payload's address need not be aligned for a timespec.
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        timespec wallNow{};
        ::clock_gettime(CLOCK_REALTIME, &wallNow);
        // The age of the stamp in nanoseconds. With the wall clock at 100.2 s and the stamp at
        // 99.9 s, this is 1000000000 - 700000000 = 300000000, so the arrival is set 0.3 s before
        // steadyNow.
        const std::int64_t agoNs =
            (static_cast<std::int64_t>(wallNow.tv_sec) - stamp.tv_sec) * 1000000000 +
            (wallNow.tv_nsec - stamp.tv_nsec);
        // A stamp from the future, or one older than any wait here, means the wall clock was
        // set meanwhile: no measure of anything.
        if (agoNs >= 0 && agoNs < 10000000000LL)
            arrived = steadyNow - std::chrono::nanoseconds(agoNs);
    }
    return r;
}

}  // namespace

// Tests a port by binding to it and closing again. Nothing is reserved: another process may take
// the port before the caller does.
bool CanBind(const QString& address, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.toLatin1().constData(), &a.sin_addr);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Looks for a port P where P and P + 10 can be bound, the second at each station address too,
// since that is where a workstation listens. The start depends on the process id, which spreads
// parallel runs: id 1000 starts at 37000, then tries 37023. The ports lie between 20000 and 59999;
// 0 means that 2000 tries found none.
int FindFreePort(const QStringList& stationAddresses) {
    int base = static_cast<int>((::getpid() * 37) % 20000);
    for (int i = 0; i < 2000; ++i) {
        int port = 20000 + (base + i * 23) % 40000;
        bool ok = CanBind("0.0.0.0", port) && CanBind("0.0.0.0", port + 10);
        for (const QString& a : stationAddresses) ok = ok && CanBind(a, port + 10);
        if (ok) return port;
    }
    return 0;
}
namespace {

// One pump serves all workstations in the process. It is guarded by its own mutex, not by a
// workstation's.
std::function<void()> g_pump;
std::mutex g_pumpMutex;

// Accepts dotted IPv4 addresses only; a host name makes it return false, as no lookup is done.
bool MakeAddress(const QString& text, int port, sockaddr_in* out) {
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<std::uint16_t>(port));
    return ::inet_pton(AF_INET, text.toLatin1().constData(), &out->sin_addr) == 1;
}

// Setting the descriptor to -1 makes a second call harmless. Otherwise it could close an unrelated
// socket that had since been given the same number.
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// Reads four bytes in the machine's byte order. An offset that does not leave four bytes in the
// body gives 0, so a short frame has code 0.
std::int32_t Frame::Int(int offset) const {
    std::int32_t v = 0;
    if (offset >= 0 && offset + 4 <= Body.size()) std::memcpy(&v, Body.constData() + offset, 4);
    return v;
}

std::int32_t Frame::Code() const {
    return Int(0);
}

void SetPump(std::function<void()> pump) {
    std::lock_guard<std::mutex> lock(g_pumpMutex);
    g_pump = std::move(pump);
}

// A back-connection being read: frames are cut from the stream as it comes.
struct BackConn {
    int Fd = -1;
    // A read may end inside the length, so its bytes are gathered here until all four are in.
    char LengthBytes[4] = {};
    int LengthGot = 0;
    std::int32_t Length = 0;
    std::int64_t Remaining = -1;  // -1 while the length is being read
    QByteArray Body;
};

struct Workstation::State {
    // Guards every field below, and also connFd_ of the workstation. It is not held while polling
    // or reading sockets.
    mutable std::mutex M;
    mutable std::condition_variable Changed;
    bool Stop = false;
    int Listener = -1;
    int Incoming = -1;  // our connection to the server, watched for its end
    std::vector<BackConn> Backs;
    // When false, the back-connections are left out of the poll. Their data stays in the kernel's
    // buffers, which in time holds up the sender.
    bool Reading = true;
    // When false, frames are still counted and keep their Length, but their bodies are not stored,
    // which saves memory under heavy traffic.
    bool KeepBodies = true;
    std::vector<Frame> Frames;
    std::int64_t Bytes = 0;
    // Counts back-connections ever accepted, including those closed since.
    int Accepted = 0;
    bool ServerClosed = false;
    std::vector<std::function<void()>> Tasks;
};

Workstation::Workstation(QString address, QString serverHost, int serverPort)
    : address_(std::move(address)),
      serverHost_(std::move(serverHost)),
      serverPort_(serverPort),
      s_(std::make_unique<State>()) {
    // Created before the thread starts, because the loop polls this descriptor from its first
    // round.
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread_ = std::thread([this] { Loop(); });
}

Workstation::~Workstation() {
    {
        std::lock_guard<std::mutex> lock(s_->M);
        s_->Stop = true;
    }
    Wake();
    // The sockets are closed only after the join, when the loop can no longer be using them.
    thread_.join();
    for (BackConn& b : s_->Backs) CloseFd(b.Fd);
    CloseFd(s_->Listener);
    CloseFd(connFd_);
    CloseFd(wakeFd_);
}

// Makes the eventfd readable, which ends a poll in progress so that new tasks or the stop flag are
// seen at once.
void Workstation::Wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
}

// Runs fn on the loop thread and returns when it has finished, so fn may capture the caller's
// locals by reference. fn runs with M held and must not lock it again. Calling this from the loop
// thread, or with M held, would wait forever.
void Workstation::RunOnLoop(std::function<void()> fn) {
    bool done = false;
    std::unique_lock<std::mutex> lock(s_->M);
    s_->Tasks.push_back([&] {
        fn();
        done = true;
    });
    lock.unlock();
    Wake();
    lock.lock();
    s_->Changed.wait(lock, [&] { return done; });
}

bool Workstation::Listen() {
    // Must be non-blocking: the loop accepts until the call fails, and a blocking accept would
    // stop it there.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    if (!MakeAddress(address_, serverPort_ + 10, &a) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return false;
    }
    // Handed over only once it is listening, so the loop never polls a half-made socket.
    RunOnLoop([&] { s_->Listener = fd; });
    return true;
}

void Workstation::StopListening() {
    RunOnLoop([&] { CloseFd(s_->Listener); });
}

// Binds to the workstation's own address with port 0, any free port, so the server sees the
// connection come from that address. The connect itself blocks the caller; the socket becomes
// non-blocking only afterwards.
bool Workstation::Connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in local{}, server{};
    if (!MakeAddress(address_, 0, &local) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        !MakeAddress(serverHost_, serverPort_, &server) ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        ::close(fd);
        return false;
    }
    // Turns off Nagle's algorithm, so that a small request goes out without waiting for earlier
    // data to be acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Replaces an earlier connection in one step under the mutex. Clearing ServerClosed matters,
    // because the loop does not watch the connection while it is set.
    RunOnLoop([&] {
        CloseFd(connFd_);
        connFd_ = fd;
        s_->Incoming = fd;
        s_->ServerClosed = false;
    });
    return true;
}

void Workstation::CloseConnection() {
    RunOnLoop([&] {
        // Cleared together with the descriptor, so the loop does not poll a number that the system
        // may hand out again.
        s_->Incoming = -1;
        CloseFd(connFd_);
    });
}

// Sends all the bytes or returns false. A failure may come after part of them went out, which
// leaves the stream in the middle of a frame, so the connection should not be used for another
// one.
bool Workstation::Send(const QByteArray& bytes) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(s_->M);
        fd = connFd_;
    }
    if (fd < 0) return false;
    qsizetype done = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
        // SIGPIPE that would end the process.
        ssize_t n =
            ::send(fd, bytes.constData() + done, static_cast<std::size_t>(bytes.size() - done),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += n;
            continue;
        }
        // A full send buffer or an interrupted call is tried again; other errors end the send.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() > deadline) return false;
        // The server may be running on this very thread: let it read.
        WaitFor([] { return false; }, 1);
    }
    return true;
}

// The length prefix does not count its own four bytes: a body of 300 bytes goes out as 304,
// beginning with the number 300.
bool Workstation::SendFrame(const QByteArray& body) {
    std::int32_t n = static_cast<std::int32_t>(body.size());
    QByteArray frame(reinterpret_cast<const char*>(&n), 4);
    frame.append(body);
    return Send(frame);
}

// With reset, a linger time of zero makes the close abort the connection with a TCP reset instead
// of the normal shutdown. Incomplete frames are dropped along with their connections.
void Workstation::DropBackConnection(bool reset) {
    RunOnLoop([&] {
        for (BackConn& b : s_->Backs) {
            if (reset) {
                linger l{1, 0};
                ::setsockopt(b.Fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
            CloseFd(b.Fd);
        }
        s_->Backs.clear();
    });
}

void Workstation::SetReading(bool on) {
    RunOnLoop([&] { s_->Reading = on; });
}

void Workstation::SetKeepBodies(bool keep) {
    std::lock_guard<std::mutex> lock(s_->M);
    s_->KeepBodies = keep;
}

std::vector<Frame> Workstation::Frames() const {
    std::lock_guard<std::mutex> lock(s_->M);
    return s_->Frames;
}

// Copies only the frames from first on; an index at or past the end gives an empty list.
std::vector<Frame> Workstation::FramesSince(std::size_t first) const {
    std::lock_guard<std::mutex> lock(s_->M);
    if (first >= s_->Frames.size()) return {};
    return std::vector<Frame>(s_->Frames.begin() + static_cast<std::ptrdiff_t>(first),
                              s_->Frames.end());
}

std::optional<std::chrono::steady_clock::time_point> Workstation::FrameArrived(
    std::size_t i) const {
    std::lock_guard<std::mutex> lock(s_->M);
    if (i >= s_->Frames.size()) return std::nullopt;
    return s_->Frames[i].Arrived;
}

std::size_t Workstation::FrameCount() const {
    std::lock_guard<std::mutex> lock(s_->M);
    return s_->Frames.size();
}

std::int64_t Workstation::BytesReceived() const {
    std::lock_guard<std::mutex> lock(s_->M);
    return s_->Bytes;
}

int Workstation::BackConnectionsAccepted() const {
    std::lock_guard<std::mutex> lock(s_->M);
    return s_->Accepted;
}

bool Workstation::BackConnected() const {
    std::lock_guard<std::mutex> lock(s_->M);
    return !s_->Backs.empty();
}

bool Workstation::ServerClosed() const {
    std::lock_guard<std::mutex> lock(s_->M);
    return s_->ServerClosed;
}

// Calls done with M held, so done must read the state directly: the public getters would lock the
// same mutex again. The condition is tested at least once, even with a timeout of 0.
bool Workstation::WaitFor(const std::function<bool()>& done, int timeoutMs) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::function<void()> pump;
            {
                std::lock_guard<std::mutex> lock(g_pumpMutex);
                // Copied so that the pump runs with neither mutex held. It may then take its time,
                // replace itself through SetPump or use a workstation.
                pump = g_pump;
            }
            if (pump) pump();
        }
        std::unique_lock<std::mutex> lock(s_->M);
        if (done()) return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Sleeps at most 1 ms at a time, so a server driven by the pump on this thread keeps
        // running while its reply is awaited.
        s_->Changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                       deadline - now, std::chrono::milliseconds(1)));
        if (done()) return true;
    }
}

// n is the total since the workstation was made; to wait for one new frame, pass the earlier count
// plus 1.
bool Workstation::WaitFrames(std::size_t n, int timeoutMs) const {
    return WaitFor([&] { return s_->Frames.size() >= n; }, timeoutMs);
}

bool Workstation::WaitBackConnection(int timeoutMs) const {
    return WaitFor([&] { return !s_->Backs.empty(); }, timeoutMs);
}

// Counts accepted connections, so it also succeeds when some of them have closed since;
// WaitBackConnection needs one that is open.
bool Workstation::WaitBackConnections(int n, int timeoutMs) const {
    return WaitFor([&] { return s_->Accepted >= n; }, timeoutMs);
}

bool Workstation::WaitServerClosed(int timeoutMs) const {
    return WaitFor([&] { return s_->ServerClosed; }, timeoutMs);
}

bool Workstation::WaitBytes(std::int64_t n, int timeoutMs) const {
    return WaitFor([&] { return s_->Bytes >= n; }, timeoutMs);
}

// Each round runs waiting tasks, takes a snapshot of the sockets, polls them and serves those that
// are ready. Sockets are read without the mutex; it is taken only to store what came in.
void Workstation::Loop() {
    std::vector<char> buffer(1 << 18);
    std::vector<pollfd> fds;
    for (;;) {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard<std::mutex> lock(s_->M);
            if (s_->Stop) return;
            // Swapped out so that tasks queued from now on wait for the next round.
            tasks.swap(s_->Tasks);
        }
        if (!tasks.empty()) {
            // Tasks change the sockets; only this thread does, so nothing closes under a poll.
            std::lock_guard<std::mutex> lock(s_->M);
            for (auto& t : tasks) t();
            s_->Changed.notify_all();
            // Starts over, so the poll list is built from the state the tasks left behind.
            continue;
        }
        fds.clear();
        fds.push_back({wakeFd_, POLLIN, 0});
        int listener, incoming;
        bool reading;
        std::vector<int> backs;
        {
            std::lock_guard<std::mutex> lock(s_->M);
            listener = s_->Listener;
            // Once the end has been seen the connection is left out: a closed socket polls as
            // ready every time and would keep the loop spinning.
            incoming = s_->ServerClosed ? -1 : s_->Incoming;
            reading = s_->Reading;
            for (BackConn& b : s_->Backs) backs.push_back(b.Fd);
        }
        if (listener >= 0) fds.push_back({listener, POLLIN, 0});
        if (incoming >= 0) fds.push_back({incoming, POLLIN | POLLRDHUP, 0});
        if (reading)
            for (int b : backs) fds.push_back({b, POLLIN, 0});
        // The mutex is free during the poll. A timeout or an interrupted call just starts a new
        // round.
        if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
        if (fds[0].revents) {
            // Reading resets the eventfd's counter; left unread, it would make every later poll
            // return at once.
            std::uint64_t v;
            [[maybe_unused]] ssize_t r = ::read(wakeFd_, &v, sizeof v);
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            int fd = fds[i].fd;
            if (fd == listener) {
                // Takes all pending connections, until the non-blocking accept has no more.
                for (;;) {
                    int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c < 0) break;
                    // Asks the kernel to stamp incoming data, which is what ReceiveStamped looks
                    // for.
                    int one = 1;
                    ::setsockopt(c, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
                    std::lock_guard<std::mutex> lock(s_->M);
                    BackConn b;
                    b.Fd = c;
                    s_->Backs.push_back(std::move(b));
                    ++s_->Accepted;
                    s_->Changed.notify_all();
                }
            } else if (fd == incoming) {
                char scratch[256];
                // Data on this connection is thrown away; the read serves to notice its end or an
                // error.
                ssize_t r = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
                if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                    std::lock_guard<std::mutex> lock(s_->M);
                    s_->ServerClosed = true;
                    s_->Changed.notify_all();
                }
            } else {
                // Reads until the socket is empty or closed, each time storing the result under a
                // fresh lock so that waiting threads can get in between.
                for (;;) {
                    std::chrono::steady_clock::time_point now;
                    ssize_t r = ReceiveStamped(fd, buffer.data(), buffer.size(), now);
                    std::lock_guard<std::mutex> lock(s_->M);
                    auto it = std::find_if(s_->Backs.begin(), s_->Backs.end(),
                                           [&](const BackConn& b) { return b.Fd == fd; });
                    if (it == s_->Backs.end()) break;
                    // The end of the stream or a real error removes the connection, and a frame
                    // not yet complete is lost with it.
                    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                        CloseFd(it->Fd);
                        s_->Backs.erase(it);
                        s_->Changed.notify_all();
                        break;
                    }
                    if (r < 0) break;
                    s_->Bytes += r;
                    const char* p = buffer.data();
                    std::int64_t left = r;
                    // One read may hold several frames or only part of one. Ten bytes made of a
                    // length of 2, two body bytes, the next length and two more bytes complete the
                    // first frame and begin the second.
                    while (left > 0) {
                        BackConn& b = *it;
                        if (b.Remaining < 0) {
                            int take =
                                static_cast<int>(std::min<std::int64_t>(4 - b.LengthGot, left));
                            std::memcpy(b.LengthBytes + b.LengthGot, p,
                                        static_cast<std::size_t>(take));
                            b.LengthGot += take;
                            p += take;
                            left -= take;
                            // The bytes of this read are used up; the next read continues with the
                            // length at LengthGot.
                            if (b.LengthGot < 4) break;
                            std::memcpy(&b.Length, b.LengthBytes, 4);
                            b.LengthGot = 0;
                            // A negative length is read as an empty body, while the frame's Length
                            // keeps the number received.
                            b.Remaining = std::max(0, b.Length);
                            b.Body.clear();
                            if (s_->KeepBodies) b.Body.reserve(b.Remaining);
                        }
                        // There is no check for left here, so a frame with an empty body is
                        // finished in this same pass even when its length ended the read.
                        std::int64_t take = std::min(b.Remaining, left);
                        if (s_->KeepBodies) b.Body.append(p, static_cast<qsizetype>(take));
                        p += take;
                        left -= take;
                        b.Remaining -= take;
                        if (b.Remaining == 0) {
                            Frame f;
                            f.Body = std::move(b.Body);
                            f.Length = b.Length;
                            // The time of the read that brought the frame's last byte. Frames
                            // completed by the same read share it.
                            f.Arrived = now;
                            s_->Frames.push_back(std::move(f));
                            b.Body = QByteArray();
                            // Back to reading a length; the next byte belongs to the following
                            // frame.
                            b.Remaining = -1;
                        }
                    }
                    // Sent once per read, after all its frames are stored, so waits on bytes and
                    // on frames both see the new state.
                    s_->Changed.notify_all();
                }
            }
        }
    }
}

}  // namespace pvws
