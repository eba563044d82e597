// Work that network workers hand to the UI thread: closing a back-connection, recording an
// identified connection, starting the connect timer. Run on the UI thread in posting order.
//
// The functions wait in a queue of our own under a mutex; only a bare wake-up goes through Qt's
// event queue. The hand-over is then visible to ThreadSanitizer, which cannot see the
// synchronisation inside the uninstrumented Qt library.
#pragma once

#include <QObject>
#include <functional>

namespace pv {

void PostNetTask(std::function<void()> fn);

class TNetTasks : public QObject {
    Q_OBJECT
  public:
    Q_INVOKABLE void Drain();
};

}  // namespace pv
