// The server's figures where the service manager shows them (`systemctl status`): how many of
// the users are online and how many messages wait in their mailboxes. Made only when a manager
// listens; the figures are looked at once a second and sent only when the line changed, so a
// busy server costs the manager one datagram a second at most and an idle one none.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include "net/Registry.h"

namespace pv {

// "12 of 40 users online, 7 messages waiting".
QString StatusLine(const ServerFigures& figures);

class ServiceStatus : public QObject {
  public:
    // Sends the first line at once. UI thread.
    explicit ServiceStatus(QObject* parent = nullptr);

    // Sends the line when it differs from the last one the manager took.
    void Update();

  private:
    QTimer timer_;
    QString sent_;
};

}  // namespace pv
