/*
 * Once a second the figures are counted, formatted as one line and sent if that line differs from
 * the last one the notifier took. The constructor also runs Update itself, so the first line does
 * not wait for the timer.
 */
#include "app/ServiceStatus.h"

#include <utility>

#include "core/UiThreadAccess.h"
#include "net/NetState.h"

namespace pv {

namespace {

constexpr int kStatusIntervalMs = 1000;

}  // namespace

QString StatusLine(const ServerFigures& figures) {
    // Exactly 1 takes the singular; 0 gives "0 messages waiting".
    return QString("%1 of %2 users online, %3 %4 waiting")
        .arg(figures.online)
        .arg(figures.users)
        .arg(figures.waiting)
        .arg(figures.waiting == 1 ? "message" : "messages");
}

ServiceStatus::ServiceStatus(std::unique_ptr<StatusNotifier> notifier, QString trouble,
                             QObject* parent)
    : QObject(parent), notifier_(std::move(notifier)), trouble_(std::move(trouble)) {
    AssertUiThread();
    timer_.setInterval(kStatusIntervalMs);
    connect(&timer_, &QTimer::timeout, this, &ServiceStatus::Update);
    timer_.start();
    Update();
}

void ServiceStatus::Update() {
    AssertUiThread();
    QString line = StatusLine(CountServerFigures());
    if (!trouble_.isEmpty()) line = trouble_ + " " + line;
    // A line the manager did not take (its queue full) goes again on the next tick.
    if (line != sent_ && notifier_->Send(line)) sent_ = line;
}

}  // namespace pv
