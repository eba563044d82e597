/*
 * Turns quit signals into a callback on the event loop, where code may do what a signal handler
 * must not.
 */
#include "platform/Signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>

namespace pv {
namespace {

int g_pipe[2] = {-1, -1};

void OnSignal(int) {
    char b = 1;
    ssize_t ignored = ::write(g_pipe[1], &b, 1);
    (void)ignored;
}

}  // namespace

void IgnoreBrokenPipe() {
    ::signal(SIGPIPE, SIG_IGN);
}

void InstallQuitSignals(std::function<void()> onSignal) {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Owned by the application object, which outlives the loop.
    auto* notifier =
        new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [onSignal] {
        char buf[64];
        // Empties the pipe, or the notifier would fire again at once; signals that came close
        // together thus give one callback.
        while (::read(g_pipe[0], buf, sizeof buf) > 0) {
        }
        onSignal();
    });
    // The handlers go in last because OnSignal needs the pipe to exist.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace pv
