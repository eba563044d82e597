#include "platform/Signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>

namespace pv {
namespace {

sigset_t QuitSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    return set;
}

}  // namespace

void IgnoreBrokenPipe() {
    ::signal(SIGPIPE, SIG_IGN);
}

void HoldQuitSignals() {
    const sigset_t set = QuitSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

QuitSignals::QuitSignals(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {
    HoldQuitSignals();
    const sigset_t set = QuitSet();
    fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) return;
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
        signalfd_siginfo info[8];
        bool any = false;
        while (::read(fd_, info, sizeof info) > 0) any = true;
        if (any) onSignal_();
    });
}

// The signals stay held back: one that comes while the rest of the server closes waits without
// effect, instead of ending the process half-way through its going.
QuitSignals::~QuitSignals() {
    notifier_.reset();
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace pv
