// SIGTERM, SIGINT and SIGHUP as an event of the UI thread. No handler runs: the three are held
// back from every thread, and a signalfd that a notifier on the loop watches takes them, so no
// state has to be reachable from inside a signal.
#pragma once

#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace pv {

// A log reader that goes away (a closed standard output) must not end the server: writes to it
// then fail quietly instead of raising SIGPIPE.
void IgnoreBrokenPipe();

// Holds the three signals back from the calling thread and every thread it makes from now on, so
// that whichever thread the kernel picks, a signal waits for a QuitSignals to take it. Called by
// the server before it makes any thread; one that comes meanwhile waits, and the first
// QuitSignals takes it.
void HoldQuitSignals();

// While it lives, the three signals run onSignal on the loop of the thread that made it (the UI
// thread, once the application object exists), once for each wake-up of that loop that found
// any. It holds them back from its own thread as well. After it has gone a signal waits, held
// back, and does nothing, as one that comes while the server closes always did.
class QuitSignals {
  public:
    explicit QuitSignals(std::function<void()> onSignal);
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

  private:
    int fd_ = -1;
    std::function<void()> onSignal_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace pv
