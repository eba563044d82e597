// The server's figures where the service manager shows them (`systemctl status`): how many of
// the users are online and how many messages wait in their mailboxes. Made only when a manager
// listens; the figures are looked at once a second and sent only when the line changed, so a
// busy server costs the manager one datagram a second at most and an idle one none. A start-up
// that ended with an error says so in front of the figures for as long as the server runs, since
// the service is active all the same (start-up never refuses to serve).
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>

#include "net/Registry.h"
#include "platform/ServiceNotify.h"
#include "platform/ThreadAnnotations.h"

namespace pv {

// "12 of 40 users online, 7 messages waiting".
QString StatusLine(const ServerFigures& figures);

class ServiceStatus : public QObject {
  public:
    // Sends the first line at once through notifier, whose manager listens; trouble (empty
    // after a clean start-up) goes in front of every line. UI thread.
    explicit ServiceStatus(std::unique_ptr<StatusNotifier> notifier, QString trouble = {},
                           QObject* parent = nullptr);

    // Sends the line when it differs from the last one the manager took.
    void Update();

  private:
    std::unique_ptr<StatusNotifier> notifier_;
    QTimer timer_;
    QString trouble_ GUARDED_BY(kUiThread);
    QString sent_ GUARDED_BY(kUiThread);
};

}  // namespace pv
