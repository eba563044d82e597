#include "app/Application.h"

#include "app/ServerState.h"
#include "app/Startup.h"

namespace pv {

bool Application::notify(QObject* receiver, QEvent* event) {
    if (App().loopEnded && App().forwardFailures != 0) return false;
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ++App().forwardFailures;
        return false;
    }
}

}  // namespace pv
