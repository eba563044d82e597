// SIGTERM, SIGINT and SIGHUP as an event of the UI thread: the handler only writes a byte to a
// pipe, and a notifier on the pipe runs the callback from the event loop.
#pragma once

#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace pv {

// A log reader that goes away (a closed standard output) must not end the server: writes to it
// then fail quietly instead of raising SIGPIPE.
void IgnoreBrokenPipe();

// While it lives, the three signals run onSignal on the loop of the thread that made it (the UI
// thread, once the application object exists). One at a time. After it has gone a signal is
// taken and does nothing, as one that comes while the server closes always did.
class QuitSignals {
  public:
    explicit QuitSignals(std::function<void()> onSignal);
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

  private:
    int pipe_[2] = {-1, -1};
    std::function<void()> onSignal_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace pv
