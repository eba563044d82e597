#include "platform/Signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

namespace pv {
namespace {

// The write end of the live QuitSignals' pipe, or -1. The one thing kept outside an object: a
// signal handler is given the signal's number and nothing else, so it cannot be passed where to
// write. A lock-free atomic is all a handler may safely read.
std::atomic<int> g_quitSignalFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void OnSignal(int) {
    const int fd = g_quitSignalFd.load();
    if (fd < 0) return;
    char b = 1;
    ssize_t ignored = ::write(fd, &b, 1);
    (void)ignored;
}

}  // namespace

void IgnoreBrokenPipe() {
    ::signal(SIGPIPE, SIG_IGN);
}

QuitSignals::QuitSignals(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
        char buf[64];
        while (::read(pipe_[0], buf, sizeof buf) > 0) {
        }
        onSignal_();
    });
    g_quitSignalFd.store(pipe_[1]);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

// The handler stays: a signal that comes while the rest of the server closes finds no pipe and
// is taken without effect, instead of ending the process half-way through its going.
QuitSignals::~QuitSignals() {
    int expected = pipe_[1];
    g_quitSignalFd.compare_exchange_strong(expected, -1);
    notifier_.reset();
    for (int fd : pipe_)
        if (fd >= 0) ::close(fd);
}

}  // namespace pv
